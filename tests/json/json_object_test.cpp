/*
 * Drives JsonObject through its public calls and reads the result back, either as the whole
 * document with ToJson or piecewise with the getters. The document lives in a script engine:
 * clones share it, sub-objects hold copies in engines of their own, and a Parse moves the object
 * to a new engine. The fixture's Make and Parsed build objects for the current parameter, so one
 * set of expectations binds both JSON implementations. The closing tests leave the fixture to
 * supply a factory that yields no engine and to count host initialisations. Text outside ASCII
 * passes through Gbk on the way in and in the expectations.
 */
#include "json/json_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/script/script_host.h"
#include "tests/json/json_test_support.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;
using testing::JsonSupport;
using namespace std::string_literals;

// Every case runs twice: on the engine's own JSON and on the JSON script's.
class JsonObjectTest : public ::testing::TestWithParam<JsonSupport> {
 protected:
  // GetParam is valid only while a parameterised test is running, which is why this helper belongs
  // to the fixture.
  std::unique_ptr<JsonObject> Make() const {
    return std::make_unique<JsonObject>(testing::EngineFactory(GetParam()));
  }
  // For texts that Parse accepts; "null" would record a failure here although it is valid JSON.
  // The object is returned even then, so the caller never gets a null pointer.
  std::unique_ptr<JsonObject> Parsed(const std::string& json) const {
    auto object = Make();
    EXPECT_TRUE(object->Parse(json)) << json;
    return object;
  }
};

// JsonSupportName supplies the suffix of the test names, which gtest requires to be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(Engines, JsonObjectTest, ::testing::Values(JsonSupport::Native, JsonSupport::Script),
                         testing::JsonSupportName);

// --- Construction, Parse, ToJson ----------------------------------------------------------------------

TEST_P(JsonObjectTest, StartsAsAnEmptyObject) { EXPECT_EQ(Make()->ToJson(), "{}"); }

// The verdict and the document are listed separately because neither follows from the other:
// "null" yields a null document and false, while 0, false and the empty string are falsy in script
// and still count as parsed.
TEST_P(JsonObjectTest, ParseJudgesTheTextAndToJsonWritesItCompactly) {
  const struct {
    std::string text;
    bool parsed;
    std::string json;
  } cases[] = {
      {"{}", true, "{}"},
      {"null", false, "null"},
      {"0", true, "0"},
      {"false", true, "false"},
      {"\"\"", true, "\"\""},
      {"", false, "null"},
      {"<html><body>502 Bad Gateway</body></html>", false, "null"},
      {"alert('x')", false, "null"},
      {"{\"a\":1,}", false, "null"},
      {" {\r\n  \"a\" : [ 1 , 2.5 , \"x\" ],\n\t\"b\" : { \"c\" : null }\r\n} ", true,
       R"({"a":[1,2.5,"x"],"b":{"c":null}})"},
      {R"({"msg":"成功","list":["图片"]})", true, R"({"msg":"成功","list":["图片"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new object per case, so that nothing left by an earlier text can pass for this one's
    // result.
    auto object = Make();
    EXPECT_EQ(object->Parse(Gbk(c.text)), c.parsed);
    EXPECT_EQ(object->ToJson(), Gbk(c.json));
  }
}

TEST_P(JsonObjectTest, EachParseStartsAFreshEngineAndEarlierClonesKeepTheirs) {
  auto object = Parsed(R"({"first":1})");
  // Written before the clone is taken, so the clone's later output shows that it kept the edited
  // document and not just the parsed text.
  object->SetProperty("extra", "x");
  auto earlier = object->Clone();
  ASSERT_TRUE(object->Parse(R"({"second":2})"));
  EXPECT_EQ(object->ToJson(), R"({"second":2})");
  TextList keys;
  // One key means that neither "first" nor "extra" was carried into the new engine.
  EXPECT_EQ(object->GetKeys(keys), 1);
  EXPECT_EQ(earlier->ToJson(), R"({"first":1,"extra":"x"})");
  // A rejected text leaves a null document, not the earlier one.
  EXPECT_FALSE(object->Parse("{"));
  EXPECT_EQ(object->ToJson(), "null");
}

TEST_P(JsonObjectTest, ClonesShareTheDocumentBothWays) {
  auto object = Parsed(R"({"a":1})");
  auto clone = object->Clone();
  clone->SetProperty("b", "two");
  EXPECT_EQ(object->ToJson(), R"({"a":1,"b":"two"})");
  // Clear puts a new root in place, yet the clone sees it too: the two share the engine's document
  // variable, not merely a reference to the same root object.
  object->Clear();
  EXPECT_EQ(clone->ToJson(), "{}");
  // The engine outlives the object it came from.
  object.reset();
  clone->SetPropertyNumber("c", 3);
  EXPECT_EQ(clone->ToJson(), R"({"c":3})");
}

// --- Reading ------------------------------------------------------------------------------------------

TEST_P(JsonObjectTest, GetPropertyGivesStringsBareAndNumbersWithThirteenDigits) {
  auto object = Parsed(Gbk(R"({"s":"text","q":"say \"hi\"","n":1234567890.123456,"i":42,"neg":-0.5,)"
                           R"("big":1e21,"c":"中文","o":{"a":1},"t":true,"in":{"deep":7}})"));
  // Without asJson a number is cut to thirteen significant digits: 1234567890.123456 has ten
  // before the point, which leaves three after it. With asJson it keeps all its digits. An object
  // read without asJson gives the script's plain string conversion. The empty path reads as empty
  // text here, although GetType and GetCount take it as the whole document.
  const struct {
    std::string path;
    bool asJson;
    std::string expected;
  } cases[] = {
      {"s", false, "text"},
      {"s", true, "\"text\""},
      {"q", false, "say \"hi\""},
      {"q", true, R"("say \"hi\"")"},
      {"n", false, "1234567890.123"},
      {"n", true, "1234567890.123456"},
      {"i", false, "42"},
      {"neg", false, "-0.5"},
      {"big", false, "1e+21"},
      {"c", false, Gbk("中文")},
      {"o", true, R"({"a":1})"},
      {"o", false, "[object Object]"},
      {"t", false, "true"},
      {"in.deep", false, "7"},
      {"missing", false, ""},
      {"missing", true, ""},
      {"missing.deeper", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.asJson ? " as JSON" : ""));
    EXPECT_EQ(object->GetProperty(c.path, c.asJson), c.expected);
  }
}

TEST_P(JsonObjectTest, BracketPathsReadElementsInTheEnginesOwnForm) {
  auto object = Parsed(R"([10,1.23456789012345,"x",{"a":[true]}])");
  // GetType cannot evaluate "da.[1]", so a number element is not rounded.
  EXPECT_EQ(object->GetProperty("[1]"), "1.23456789012345");
  // The string element comes back bare, as it does for a named path.
  EXPECT_EQ(object->GetProperty("[2]"), "x");
  EXPECT_EQ(object->GetProperty("[3].a", true), "[true]");
  EXPECT_EQ(object->GetProperty("[3]", true), R"({"a":[true]})");
  EXPECT_EQ(object->GetPropertyObject("[3]")->ToJson(), R"({"a":[true]})");
}

TEST_P(JsonObjectTest, NumbersGoInAndComeOutWithThirteenDigits) {
  auto object = Make();
  // The first number shows the rounding: 3.14159265358979 to thirteen digits is 3.141592653590,
  // which equals 3.14159265359. Exact comparison works because the stored text and the C++ literal
  // denote the same double.
  const std::pair<double, double> cases[] = {
      {3.14159265358979, 3.14159265359},
      {1234567890123456789.0, 1.234567890123e18},
      {-2.5, -2.5},
      {1e-300, 1e-300},
      {0, 0},
  };
  for (const auto& [number, stored] : cases) {
    SCOPED_TRACE(number);
    object->SetPropertyNumber("n", number);
    EXPECT_EQ(object->GetPropertyNumber("n"), stored);
  }
  object->SetProperty("s", "12.5");
  EXPECT_EQ(object->GetPropertyNumber("s"), 12.5);
  object->SetProperty("s", "twelve");
  // Text that is not a number gives 0 and not NaN, so the result alone can't tell it from a stored
  // zero or a missing member.
  EXPECT_EQ(object->GetPropertyNumber("s"), 0);
  EXPECT_EQ(object->GetPropertyNumber("missing"), 0);
  EXPECT_EQ(object->GetPropertyNumber("missing.deeper"), 0);
}

TEST_P(JsonObjectTest, GetPropertyJsonWritesTheValueOrNothing) {
  auto object = Parsed(R"({"o":{"a":[1,{"b":null}]},"s":"x\ny","n":null})");
  EXPECT_EQ(object->GetPropertyJson("o"), R"({"a":[1,{"b":null}]})");
  EXPECT_EQ(object->GetPropertyJson("s"), R"("x\ny")");
  // A member that holds null gives the text "null", while an absent one gives empty text, so the
  // two can be told apart here.
  EXPECT_EQ(object->GetPropertyJson("n"), "null");
  EXPECT_EQ(object->GetPropertyJson("missing"), "");
  EXPECT_EQ(object->GetPropertyJson("missing.deeper"), "");
}

TEST_P(JsonObjectTest, GetPropertyObjectHoldsACopy) {
  auto answer = Parsed(R"({"errno":0,"msg":"success","data":{"log_id":1,"result":{"merge_image":"QUJD"}}})");
  auto data = answer->GetPropertyObject("data");
  // The copy must serialise exactly as the member did in its parent.
  EXPECT_EQ(data->ToJson(), answer->GetPropertyJson("data"));
  auto result = data->GetPropertyObject("result");
  EXPECT_EQ(result->GetProperty("merge_image"), "QUJD");
  // Changes stay on their own side.
  data->Clear();
  EXPECT_EQ(answer->GetPropertyJson("data.log_id"), "1");
  answer->SetProperty("data.result.merge_image", "changed");
  // The sub-object was taken before this write, so it still has the old picture text.
  EXPECT_EQ(result->GetProperty("merge_image"), "QUJD");
  // Nothing at the path: an object whose document is null.
  auto nothing = answer->GetPropertyObject("missing");
  // ASSERT, because the pointer is dereferenced next.
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing->ToJson(), "null");
  EXPECT_EQ(answer->GetPropertyObject("missing.deeper")->ToJson(), "null");
  // A scalar can be the root of a sub-object's document as well.
  EXPECT_EQ(answer->GetPropertyObject("errno")->ToJson(), "0");
}

// Zero, false and the empty string are falsy in script, so a plain truth test would wrongly report
// them as absent. A path whose parent is missing can't be evaluated and also counts as absent.
TEST_P(JsonObjectTest, HasPropertyIsFalseOnlyForNullAndUndefined) {
  auto object = Parsed(R"({"zero":0,"f":false,"empty":"","z":null,"o":{"a":1}})");
  const std::pair<std::string, bool> cases[] = {
      {"zero", true}, {"f", true},        {"empty", true},           {"o.a", true},
      {"z", false},   {"missing", false}, {"missing.deeper", false}, {"o.missing", false},
  };
  for (const auto& [path, has] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(object->HasProperty(path), has);
  }
}

// A missing member evaluates to undefined and gives Null, but a step below it fails to evaluate
// and gives Other. "[0]" gives Other for the same reason, and so does a boolean, though that
// evaluates normally. The empty path asks about the document itself.
TEST_P(JsonObjectTest, GetTypeCodes) {
  auto object = Parsed(R"({"s":"x","n":1.5,"o":{"a":1},"eo":{},"a":[1],"ea":[],"t":true,"z":null})");
  const std::pair<std::string, JsonType> cases[] = {
      {"s", JsonType::String},     {"n", JsonType::Number},
      {"o", JsonType::Object},     {"eo", JsonType::Object},
      {"a", JsonType::Array},      {"ea", JsonType::Array},
      {"t", JsonType::Other},      {"z", JsonType::Null},
      {"missing", JsonType::Null}, {"missing.deeper", JsonType::Other},
      {"[0]", JsonType::Other},    {"", JsonType::Object},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(object->GetType(path), type);
  }
  EXPECT_EQ(Parsed("[1,2]")->GetType(), JsonType::Array);
  EXPECT_EQ(Parsed("\"s\"")->GetType(), JsonType::String);
  // Fixes the numeric codes too, so that renumbering the enum fails here even if the names still
  // match.
  EXPECT_EQ(static_cast<int>(JsonType::Other), -1);
  EXPECT_EQ(static_cast<int>(JsonType::Array), 5);
}

// Direct children alone are counted: the root has the four members o, a, m and s whatever they
// contain, and in [1,[2,3],4,5] the inner array counts as one element.
TEST_P(JsonObjectTest, GetCountCountsOwnMembersAndElements) {
  auto object = Parsed(R"({"o":{},"a":[1,2,3],"m":{"x":1,"y":2},"s":"abc"})");
  const std::pair<std::string, int> cases[] = {
      {"o", 0}, {"a", 3}, {"m", 2}, {"", 4}, {"missing.deeper", 0},
  };
  for (const auto& [path, count] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(object->GetCount(path), count);
  }
  EXPECT_EQ(Parsed("[1,[2,3],4,5]")->GetCount(), 4);
  EXPECT_EQ(Parsed("[1,[2,3],4,5]")->GetCount("[1]"), 2);
  EXPECT_EQ(Make()->GetCount(), 0);
}

TEST_P(JsonObjectTest, GetKeysListsOwnNamesInOrder) {
  // The stale entry shows that GetKeys replaces the list's contents and does not append to them.
  TextList keys = {"stale"};
  auto object = Parsed(Gbk(R"({"a":1,"b":{"名字":2,"c":3},"":4})"));
  EXPECT_EQ(object->GetKeys(keys), 3);
  // The empty name is a real member and must not be dropped from the list.
  EXPECT_EQ(keys, (TextList{"a", "b", ""}));
  EXPECT_EQ(object->GetKeys(keys, "b"), 2);
  EXPECT_EQ(keys, (TextList{Gbk("名字"), "c"}));
  EXPECT_EQ(Parsed("[7,8]")->GetKeys(keys), 2);
  // For an array the keys are the indexes, as text.
  EXPECT_EQ(keys, (TextList{"0", "1"}));
  EXPECT_EQ(Make()->GetKeys(keys), 0);
  EXPECT_TRUE(keys.empty());
  // Refilled so that the next check can show that a path that fails to evaluate still empties the
  // list.
  keys = {"stale"};
  EXPECT_EQ(object->GetKeys(keys, "missing.deeper"), 0);
  EXPECT_TRUE(keys.empty());
  // The listing leaves its two globals behind; the document is untouched.
  EXPECT_EQ(object->GetPropertyJson("b"), Gbk(R"({"名字":2,"c":3})"));
}

// --- Writing ------------------------------------------------------------------------------------------

TEST_P(JsonObjectTest, SetPropertyStoresTextExactly) {
  auto object = Make();
  const std::string values[] = {
      "",
      "quote \" apostrophe ' backslash \\",
      "line\r\nbreaks\nand\ttab",
      "control \x01\x1F and zero \0 inside"s,
      Gbk("中文与昞"),
      "\"; da.injected = 1; \"",
      "</script>\\u0041",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    object->SetProperty("v", value);
    EXPECT_EQ(object->GetProperty("v"), value);
    // Guards against text that looks like script or JSON being stored as some other type.
    EXPECT_EQ(object->GetType("v"), JsonType::String);
  }
  // Would be true if the value that closes the quote and assigns da.injected had been run as
  // script.
  EXPECT_FALSE(object->HasProperty("injected"));
}

TEST_P(JsonObjectTest, SetPropertyAsJsonStoresTheValueTheTextDenotes) {
  auto object = Make();
  object->SetProperty("j", R"([1,{"a":"b"}])", true);
  EXPECT_EQ(object->GetPropertyJson("j"), R"([1,{"a":"b"}])");
  // Empty text as JSON stands for an empty object in SetProperty, whereas SetPropertyJson below
  // stores nothing for it.
  object->SetProperty("e", "", true);
  EXPECT_EQ(object->GetPropertyJson("e"), "{}");
  // Malformed text must not raise an error or leave a half-made member behind.
  object->SetProperty("bad", "{nope", true);
  EXPECT_FALSE(object->HasProperty("bad"));
  object->SetPropertyJson("k", "\"str\"");
  EXPECT_EQ(object->GetProperty("k"), "str");
  object->SetPropertyJson("n", "12");
  EXPECT_EQ(object->GetType("n"), JsonType::Number);
  object->SetPropertyJson("empty", "");
  EXPECT_FALSE(object->HasProperty("empty"));
  // The member already exists, so this shows that a rejected text leaves the old value in place.
  object->SetPropertyJson("j", "not json");
  EXPECT_EQ(object->GetPropertyJson("j"), R"([1,{"a":"b"}])");
  // A member under a missing member cannot be written.
  object->SetProperty("missing.deeper", "x");
  object->SetPropertyNumber("missing.deeper", 1);
  // Comparing the whole document also proves that bad, empty and missing were not created as side
  // effects.
  EXPECT_EQ(object->ToJson(), R"({"j":[1,{"a":"b"}],"e":{},"k":"str","n":12})");
}

TEST_P(JsonObjectTest, AppendMemberMakesAnArrayWhereThereIsNone) {
  auto object = Parsed(R"({"o":{"a":1},"arr":[1],"s":"text"})");
  // The target is an object, so its member a is discarded and a new array takes its place; the
  // string s below is treated the same way.
  object->AppendMember("x", "o");
  EXPECT_EQ(object->GetPropertyJson("o"), R"(["x"])");
  // With the last argument true the text is read as JSON, so the number 2 is appended and not the
  // string "2".
  object->AppendMember("2", "arr", true);
  object->AppendMember("{\"k\":null}", "arr", true);
  EXPECT_EQ(object->GetPropertyJson("arr"), R"([1,2,{"k":null}])");
  object->AppendMember("y", "s");
  EXPECT_EQ(object->GetPropertyJson("s"), R"(["y"])");
  object->AppendMember("v", "created");
  EXPECT_EQ(object->GetPropertyJson("created"), R"(["v"])");
  object->AppendMember("{bad", "arr", true);
  EXPECT_EQ(object->GetPropertyJson("arr"), R"([1,2,{"k":null}])");

  auto whole = Make();
  // Without a path the document itself is the target, and the initial empty object gives way to an
  // array.
  whole->AppendMember("first");
  EXPECT_EQ(whole->ToJson(), R"(["first"])");
  // The parsed array is added as one element; it is not joined to the existing ones.
  whole->AppendMember("[2]", "", true);
  EXPECT_EQ(whole->ToJson(), R"(["first",[2]])");
}

TEST_P(JsonObjectTest, MembersOfArrays) {
  auto object = Parsed(R"(["a",2,{"k":"v"},[1]])");
  EXPECT_EQ(object->GetMember(0), "a");
  EXPECT_EQ(object->GetMember(0, "", true), "\"a\"");
  EXPECT_EQ(object->GetMember(1), "2");
  EXPECT_EQ(object->GetMember(2, "", true), R"({"k":"v"})");
  // Indexes past the end and below zero both read as empty text.
  EXPECT_EQ(object->GetMember(9), "");
  EXPECT_EQ(object->GetMember(-1), "");
  EXPECT_EQ(object->GetMemberObject(2)->ToJson(), R"({"k":"v"})");
  EXPECT_EQ(object->GetMemberObject(9)->ToJson(), "null");
  object->SetMember(1, "two");
  // Index 4 equals the current length, so this write extends the array by one.
  object->SetMember(4, R"({"n":1})", true);
  EXPECT_EQ(object->ToJson(), R"(["a","two",{"k":"v"},[1],{"n":1}])");
  // The later elements move down by one and leave no hole: "two" goes from index 1 to index 0.
  object->RemoveMember(0);
  EXPECT_EQ(object->ToJson(), R"(["two",{"k":"v"},[1],{"n":1}])");

  auto nested = Parsed(R"({"list":[5,{"x":6}]})");
  EXPECT_EQ(nested->GetMember(0, "list"), "5");
  EXPECT_EQ(nested->GetMember(1, "list", true), R"({"x":6})");
  // The member object is a document of its own, so x is read without the list's path.
  EXPECT_EQ(nested->GetMemberObject(1, "list")->GetProperty("x"), "6");
  // Removing from a document that is not an array changes nothing.
  nested->RemoveMember(0);
  EXPECT_EQ(nested->ToJson(), R"({"list":[5,{"x":6}]})");
}

TEST_P(JsonObjectTest, ResetSetValueAndClearReplaceTheWholeDocument) {
  auto object = Parsed("[1]");
  // These codes must leave the document alone; starting from [1] makes a change visible, since a
  // reset would give {} or [].
  for (const JsonType ignored : {JsonType::Number, JsonType::String, JsonType::Other, JsonType{7}}) {
    object->Reset(ignored);
    EXPECT_EQ(object->ToJson(), "[1]");
  }
  // Null resets to an empty object, not to a null document.
  object->Reset(JsonType::Null);
  EXPECT_EQ(object->ToJson(), "{}");
  object->Reset(JsonType::Array);
  EXPECT_EQ(object->ToJson(), "[]");
  object->Reset(JsonType::Object);
  EXPECT_EQ(object->ToJson(), "{}");

  // Without the JSON flag the text becomes a string root, which is why ToJson adds quotes.
  object->SetValue("abc");
  EXPECT_EQ(object->ToJson(), "\"abc\"");
  object->SetValue("[1,2]", true);
  EXPECT_EQ(object->ToJson(), "[1,2]");
  // Rejected text keeps the current document, unlike Parse, which leaves null after a failure.
  object->SetValue("{bad", true);
  EXPECT_EQ(object->ToJson(), "[1,2]");
  object->Clear();
  EXPECT_EQ(object->ToJson(), "{}");
}

TEST_P(JsonObjectTest, ChineseTextSurvivesTheRoundTrip) {
  // Already compact, so ToJson must return it byte for byte.
  const std::string answer = Gbk(R"({"msg":"图片由Tessaly生成，请勿用于非法用途!","名":{"值":"中文"}})");
  auto object = Parsed(answer);
  EXPECT_EQ(object->ToJson(), answer);
  EXPECT_EQ(object->GetProperty("msg"), Gbk("图片由Tessaly生成，请勿用于非法用途!"));
  // Paths are in GBK like the values, so member names need the same conversion.
  EXPECT_EQ(object->GetPropertyObject(Gbk("名"))->GetProperty(Gbk("值")), Gbk("中文"));
  object->SetProperty(Gbk("新"), Gbk("简体中文"));
  EXPECT_EQ(object->GetProperty(Gbk("新")), Gbk("简体中文"));
  // Characters beyond GBK come back as "?".
  ASSERT_TRUE(object->Parse(R"({"e":"a\ud83d\ude00b\u0e01c"})"));
  EXPECT_EQ(object->GetProperty("e"), "a?b?c");
}

// --- Without an engine --------------------------------------------------------------------------------

TEST(JsonObjectWithoutEngine, EveryOperationGivesItsZeroValue) {
  int made = 0;
  // The factory counts its calls and returns an engine that can't evaluate anything.
  JsonObject object([&made] {
    ++made;
    return ScriptEngine();
  });
  // The engine is requested during construction, before any operation needs it.
  EXPECT_EQ(made, 1);
  TextList keys = {"stale"};
  // Empty text means that there is no engine; an object with an engine but no value would give
  // "null".
  EXPECT_EQ(object.Clone()->ToJson(), "");
  EXPECT_FALSE(object.Parse("{}"));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(object.ToJson(), "");
  object.SetProperty("a", "x");
  object.SetPropertyJson("a", "1");
  object.SetPropertyNumber("a", 1);
  EXPECT_EQ(object.GetPropertyNumber("a"), 0);
  EXPECT_EQ(object.GetPropertyJson("a"), "");
  EXPECT_EQ(object.GetProperty("a"), "");
  EXPECT_EQ(object.GetProperty("a", true), "");
  // Sub-objects are still returned as non-null pointers, so callers can chain calls without
  // checking.
  EXPECT_EQ(object.GetPropertyObject("a")->ToJson(), "");
  EXPECT_EQ(object.GetCount(), 0);
  object.AppendMember("x");
  EXPECT_EQ(object.GetMemberObject(0)->ToJson(), "");
  EXPECT_EQ(object.GetMember(0), "");
  object.SetMember(0, "x");
  object.RemoveMember(0);
  object.Reset(JsonType::Array);
  object.SetValue("x");
  EXPECT_FALSE(object.HasProperty("a"));
  EXPECT_EQ(object.GetKeys(keys), 0);
  // The list is emptied here as well, so a caller can't mistake old keys for a result.
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(object.GetType(), JsonType::Other);
  object.Clear();
  EXPECT_EQ(object.ToJson(), "");
}

TEST(JsonObjectWithoutEngine, ParseDoesNotTryAgainLater) {
  int made = 0;
  // Fails on the first call and would succeed on the second, so a retry inside Parse would show up
  // both as a true result and as made reaching 2.
  JsonObject object([&made] { return made++ == 0 ? ScriptEngine() : ScriptEngine::Create(); });
  EXPECT_FALSE(object.Parse("{}"));
  EXPECT_FALSE(object.Parse("{}"));
  EXPECT_EQ(made, 1);
  // A new object does get an engine once one can be made.
  JsonObject later;
  // This object uses the default factory, so the failure above did not affect it.
  EXPECT_TRUE(later.Parse("{}"));
}

TEST(JsonObjectLifecycle, InitialisesPerEngineAndUninitialisesPerObject) {
  // The counter is shared by the whole process, so the checks compare with this starting value and
  // not with zero.
  const int before = ScriptHostInitializations();
  {
    // Construction brings the count to +1 and the engine made by Parse to +2. A clone adds nothing
    // because it shares an engine, but destroying it takes one off, giving +1. The end of the
    // block destroys the object and returns the count to the start.
    JsonObject object;
    EXPECT_EQ(ScriptHostInitializations(), before + 1);
    object.Parse("{}");
    EXPECT_EQ(ScriptHostInitializations(), before + 2);
    auto clone = object.Clone();
    EXPECT_EQ(ScriptHostInitializations(), before + 2);
    clone.reset();
    EXPECT_EQ(ScriptHostInitializations(), before + 1);
  }
  EXPECT_EQ(ScriptHostInitializations(), before);
}

}  // namespace
}  // namespace tessaly
