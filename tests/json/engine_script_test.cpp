/*
 * Loads the text from EngineScript() into live script engines and checks, from C++, what scripts
 * can then see and call. LoadedEngine builds an engine for a JsonSupport mode and adds the script
 * to it: a Native engine brings its own JSON object, while a Script engine starts without one and
 * depends on the script's. The comparison tests evaluate the same expression in both and treat the
 * native result as the reference. Globals set by one evaluation stay in that engine for the next.
 */
#include "json/engine_script.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/script/script_engine.h"
#include "tests/json/json_test_support.h"

namespace tessaly {
namespace {

using testing::JsonSupport;

// The load is checked with EXPECT because gtest's ASSERT macros need a void function; after a
// failed load the caller carries on with the engine as it is.
ScriptEngine LoadedEngine(JsonSupport support) {
  ScriptEngine engine = testing::MakeEngine(support);
  EXPECT_TRUE(engine.AddCode(EngineScript()));
  return engine;
}

TEST(EngineScript, IsAsciiWithCrLfLinesAndTheCountingFunctionFirst) {
  const Text& script = EngineScript();
  // Counting starts at -2 because for-in also visits the two names the script adds to
  // Object.prototype: {a: 1, b: 2} gives four visits, so -2 + 4 = 2.
  const std::string counting =
      "function get__count(c){\r\n\tvar i=-2;\r\n\tfor (v in c) i++;\r\n\treturn i;\r\n}";
  // Strictly greater, so that the index counting.size() + 4 used below exists.
  ASSERT_GT(script.size(), counting.size() + 4);
  EXPECT_EQ(script.substr(0, counting.size() + 4), counting + "\r\n\r\n");
  EXPECT_NE(script[counting.size() + 4], '\r');
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed and would pass
    // the comparison.
    ASSERT_LT(static_cast<unsigned char>(script[i]), 0x80) << i;
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << i;
    }
  }
  EXPECT_EQ(script.back(), '}');
}

TEST(EngineScript, KeepsTheEnginesJsonAndAddsTwoEnumerableMembers) {
  const ScriptEngine engine = LoadedEngine(JsonSupport::Native);
  EXPECT_NE(engine.EvalText("String(JSON.stringify)").find("[native code]"), std::string::npos);
  EXPECT_NE(engine.EvalText("String(JSON.parse)").find("[native code]"), std::string::npos);
  for (const auto& support : {JsonSupport::Native, JsonSupport::Script}) {
    const ScriptEngine loaded = LoadedEngine(support);
    // An empty array has no elements of its own, so the loop collects just inherited enumerable
    // names, in the order they were added.
    EXPECT_EQ(loaded.EvalText("var names = ''; for (var n in []) { names += n + ','; } names"),
              "toJSONString,parseJSON,");
    EXPECT_TRUE(loaded.EvalBoolean("Object.prototype.propertyIsEnumerable('toJSONString')"));
    EXPECT_TRUE(loaded.EvalBoolean("Object.prototype.propertyIsEnumerable('parseJSON')"));
    EXPECT_EQ(loaded.EvalText("({a: [1, 'x']}).toJSONString()"), R"({"a":[1,"x"]})");
    EXPECT_EQ(loaded.EvalNumber("'[4,5,6]'.parseJSON().length"), 3);
    // get__count discounts the two inherited names.
    EXPECT_EQ(loaded.EvalNumber("get__count({a: 1, b: 2})"), 2);
    EXPECT_EQ(loaded.EvalNumber("get__count([1, 2, 3])"), 3);
    EXPECT_EQ(loaded.EvalNumber("get__count({})"), 0);
  }
}

TEST(EngineScript, SuppliesJsonWhereTheEngineHasNone) {
  const ScriptEngine bare = testing::MakeEngine(JsonSupport::Script);
  // Confirms the precondition: if this engine had its own JSON, the checks below would say nothing
  // about the script's.
  EXPECT_EQ(bare.EvalText("typeof JSON"), "undefined");
  const ScriptEngine engine = LoadedEngine(JsonSupport::Script);
  EXPECT_EQ(engine.EvalText("typeof JSON.stringify + typeof JSON.parse"), "functionfunction");
  EXPECT_EQ(engine.EvalText("String(JSON.stringify)").find("[native code]"), std::string::npos);
}

// The script's stringify writes what the engine's own writes.
TEST(EngineScript, StringifyWritesCompactJsonOfOwnMembers) {
  const ScriptEngine native = LoadedEngine(JsonSupport::Native);
  const ScriptEngine script = LoadedEngine(JsonSupport::Script);
  const struct {
    std::string expression;
    std::string json;
  } cases[] = {
      {"{a: 1, b: [1, 'x', null, true, false], c: {}}", R"({"a":1,"b":[1,"x",null,true,false],"c":{}})"},
      {"[]", "[]"},
      {"'q\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f'", R"("q\"\\\n\r\t\b\f\u0001\u001f)"
                                                        "\x7f\""},
      {"'\\u2028\\u2029'", R"("\u2028\u2029")"},
      {"{a: undefined, b: function () {}, c: 1}", R"({"c":1})"},
      {"[undefined, function () {}]", "[null,null]"},
      {"[NaN, Infinity, -0, 1e21, 0.1, -5]", "[null,null,0,1e+21,0.1,-5]"},
      {"(function () { function F() { this.own = 1; } F.prototype.inherited = 2; return new F(); })()",
       R"({"own":1})"},
      {"{z: 1, a: 2, 10: 3, 2: 4}", R"({"2":4,"10":3,"z":1,"a":2})"},
      {"[new Number(3), new String('s'), new Boolean(false)]", R"([3,"s",false])"},
      {"new Date(0)", R"("1970-01-01T00:00:00.000Z")"},
      {"{toJSON: function (key) { return 'key ' + key; }}", R"("key ")"},
      {"'\\u4e2d'", "\"\xD6\xD0\""},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // Inside the call's parentheses a leading brace starts an object literal; at the start of a
    // statement it would open a block.
    const Text program = "JSON.stringify(" + c.expression + ")";
    EXPECT_EQ(native.EvalText(program), c.json);
    EXPECT_EQ(script.EvalText(program), c.json);
  }
  for (const std::string expression : {"undefined", "function () {}"}) {
    SCOPED_TRACE(expression);
    // typeof turns the undefined result into text that can be told apart from an empty string.
    EXPECT_EQ(script.EvalText("typeof JSON.stringify(" + expression + ")"), "undefined");
  }
  // Extras of the standard interface: a replacer function or list, and indentation.
  const std::string extras[] = {
      "JSON.stringify({a: 1, b: [2, {c: 3}], d: {}}, null, 2)",
      "JSON.stringify({a: 1, b: 2, c: 3}, ['c', 'a'])",
      "JSON.stringify({a: 1, b: 'x', c: [4]}, function (k, v) { return typeof v === 'number' ? v * 2 : v; })",
      "JSON.stringify([1, [2]], null, '--')",
  };
  for (const auto& program : extras) {
    SCOPED_TRACE(program);
    EXPECT_EQ(script.EvalText(program), native.EvalText(program));
  }
  // An object that contains itself has no JSON form, so the evaluation must yield empty text and
  // no partial output.
  EXPECT_EQ(script.EvalText("var o = {}; o.self = o; JSON.stringify(o)"), "");
}

TEST(EngineScript, ParseAcceptsJsonAndThrowsOnAnythingElse) {
  const ScriptEngine native = LoadedEngine(JsonSupport::Native);
  const ScriptEngine script = LoadedEngine(JsonSupport::Script);
  // The catch clause returns the exception's name, so a rejected text reads "SyntaxError" and
  // differs from an evaluation that yields nothing.
  const auto parseAndWrite = [](const ScriptEngine& engine, const std::string& text) {
    ScriptSource program("try { JSON.stringify(JSON.parse(");
    program.AppendString(text).Append(")); } catch (e) { e.name; }");
    return engine.EvalText(program);
  };
  const std::string accepted[] = {
      "{}",
      " [ 1 , -2.5e+3 , 0 , -0.125 , 1E2 , 3e-2 ] ",
      R"({"a":{"b":[true,false,null]},"c":"d"})",
      R"("\"\\\/\b\f\n\r\t\u0041\u4e2d\ud83d\ude00")",
      "\t\r\n 7 \n",
      "\"\x7f\"",
      R"({"a":1,"a":2})",
      R"({"toJSONString":1,"parseJSON":2})",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    const Text written =
        native.EvalText(ScriptSource("JSON.stringify(JSON.parse(").AppendString(text).Append("))"));
    // Stops two failures from passing as a match: the expected text comes from the native engine
    // and must not itself be empty.
    ASSERT_NE(written, "");
    EXPECT_EQ(parseAndWrite(script, text), written);
  }
  const std::string rejected[] = {
      "",      "{",         "[1,]",       "{'a':1}",   "{a:1}",     "01",       "1.",  ".5",    "+1",
      "-",     "1e",        "\"\t\"",     "\"\\x41\"", "\"\\u12\"", "tru",      "nul", "[1] x", "NaN",
      "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "\"abc",     "undefined", "Infinity", "(1)", "/**/1", "[",
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseAndWrite(native, text), "SyntaxError");
    EXPECT_EQ(parseAndWrite(script, text), "SyntaxError");
  }
  // A reviver sees every member, innermost first.
  const std::string revived =
      "var seen = []; JSON.stringify(JSON.parse('{\"a\":[1,2],\"b\":{\"c\":3}}', function (k, v) {"
      " seen.push(k); return typeof v === 'number' ? v + 1 : v; })) + seen.join(',')";
  // The keys arrive as 0, 1, a, c, b and finally the empty name of the root, while the numbers
  // grow by one to {"a":[2,3],"b":{"c":4}}.
  EXPECT_EQ(script.EvalText(revived), native.EvalText(revived));
  // A member named __proto__ stays a member.
  EXPECT_EQ(script.EvalText("JSON.stringify(JSON.parse('{\"__proto__\":{\"x\":1}}'))"),
            R"({"__proto__":{"x":1}})");
  // If the parsed object had become the prototype, x would be found here by inheritance.
  EXPECT_EQ(script.EvalText("typeof JSON.parse('{\"__proto__\":{\"x\":1}}').x"), "undefined");
}

}  // namespace
}  // namespace tessaly
