#pragma once
// An embedded JavaScript engine behind a shared, reference-counted handle.
//
// Script texts and answers are program text (GBK); they cross into the engine as UTF-8 and come back
// converted, a character that GBK lacks becoming "?". Every call names the kind of answer it wants;
// when the handle is empty, the script fails or the answer does not convert, the call gives the zero
// value of that kind. Nothing is thrown, printed or shown, and a fault inside the engine stays inside
// it. Every engine has a global environment of its own: its own global object and built-ins.
//
// An engine and its clones belong to the thread that created it: on any other thread every call gives
// its zero value and touches nothing (releasing a handle there is safe). Engines made on one thread
// reuse each other's memory once released, so making one costs little after the first.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// The most memory one engine may hold; an answer that needs more fails like a script error. It covers
// all its heap holds, small blocks kept free for reuse included (a new engine starts with at most an
// eighth of its limit held that way); big blocks kept for reuse between engines do not count.
inline constexpr std::size_t kScriptMemoryLimit = std::size_t{512} << 20;

// An answer taken as it is: what kind of value it was and, where it has one, its value.
struct ScriptValue {
  enum class Kind { Empty, Null, Boolean, Number, String, Object };
  Kind kind = Kind::Empty;
  bool boolean = false;
  double number = 0;
  Text text;
};

// A script text built from program text and string values. A value enters as a string literal whose
// value inside the engine is exactly that text: it is escaped after its conversion to UTF-8, so no
// character of it can end the literal.
class ScriptSource {
 public:
  ScriptSource() = default;
  explicit ScriptSource(std::string_view code) { Append(code); }

  // Adds script code, written in program text.
  ScriptSource& Append(std::string_view code);
  // Adds a string literal whose value is `value`.
  ScriptSource& AppendString(std::string_view value);

  // The script as the engine reads it (UTF-8).
  const std::string& Utf8() const { return utf8_; }

 private:
  std::string utf8_;
};

class ScriptEngine {
 public:
  // An empty handle: every call gives its zero value.
  ScriptEngine() noexcept;
  ~ScriptEngine();
  ScriptEngine(ScriptEngine&& other) noexcept;
  ScriptEngine& operator=(ScriptEngine&& other) noexcept;
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // A new engine holding at most `memoryLimit` bytes; an empty handle when it cannot be created.
  static ScriptEngine Create(std::size_t memoryLimit = kScriptMemoryLimit);

  // One more handle to the same engine; the engine ends with its last handle.
  ScriptEngine Clone() const;
  // Drops this handle's reference; the handle is empty afterwards.
  void Release();
  // Whether this handle holds no engine.
  bool Empty() const;

  // Compiles and runs `code` as global code: its functions and variables become globals.
  // Returns whether it ran without error. A long text is compiled once per process and kept as
  // bytecode for the engines that run it again.
  bool AddCode(const ScriptSource& code) const;
  bool AddCode(const Text& code) const { return AddCode(ScriptSource(code)); }

  // Evaluates `script` at global scope (a "var" in it declares a global) and converts its value, the
  // value of the last expression evaluated, to the kind asked for.
  void EvalNone(const ScriptSource& script) const;
  void EvalNone(const Text& script) const { EvalNone(ScriptSource(script)); }
  // A string as it is; a number, boolean or object as the engine writes it; empty for undefined,
  // null and anything that does not convert.
  Text EvalText(const ScriptSource& script) const;
  Text EvalText(const Text& script) const { return EvalText(ScriptSource(script)); }
  // A number as it is; true 1 and false 0; a string that reads as a number that number; else 0.
  double EvalNumber(const ScriptSource& script) const;
  double EvalNumber(const Text& script) const { return EvalNumber(ScriptSource(script)); }
  // A boolean as it is; a number other than 0 and NaN true; else false.
  bool EvalBoolean(const ScriptSource& script) const;
  bool EvalBoolean(const Text& script) const { return EvalBoolean(ScriptSource(script)); }
  // The answer with its kind; objects, arrays and functions come back as a bare Object.
  ScriptValue EvalVariant(const ScriptSource& script) const;
  ScriptValue EvalVariant(const Text& script) const { return EvalVariant(ScriptSource(script)); }

  // Assigns to the global `variableName` what the script's JSON.parse returns for `jsonText`. The text
  // is handed over as a string value, never compiled, so nothing in it runs. Returns false, leaving
  // the variable as it was, when JSON.parse rejects the text or the engine is empty.
  bool ParseJsonInto(const Text& variableName, const Text& jsonText) const;

  // Drives the engine into its fatal-error path, as an internal engine fault would. The fault stays
  // inside the engine: this call returns, and the engine answers every later call with zero values.
  void SimulateFatalError() const;

 private:
  class Core;
  explicit ScriptEngine(std::shared_ptr<Core> core) noexcept;

  std::shared_ptr<Core> core_;
};

}  // namespace tessaly
