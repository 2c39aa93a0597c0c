// Fuzz target over Parse and the getters the merge answer goes through, on the engine's own JSON and
// on the JSON script's. Every input must give a defined result without a fault, and a text stored as
// a value must come back as the engine received it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "json/json_object.h"
#include "platform/codec/codepage.h"
#include "platform/script/script_engine.h"
#include "text/text.h"

namespace {

tessaly::ScriptEngine EngineWithoutJson() {
  tessaly::ScriptEngine engine = tessaly::ScriptEngine::Create();
  engine.EvalNone("delete JSON");
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  static JsonObject native;
  static JsonObject script(EngineWithoutJson);
  static JsonObject probe;
  if (size == 0) {
    return 0;
  }
  JsonObject& object = (data[0] & 1) != 0 ? script : native;
  const Text text(reinterpret_cast<const char*>(data + 1), size - 1);

  const bool parsed = object.Parse(text);
  const Text json = object.ToJson();
  if (!parsed && json != "null") {
    __builtin_trap();
  }
  TextList keys;
  (void)object.GetKeys(keys);
  (void)object.GetCount();
  (void)object.GetType();
  (void)object.GetMember(0);
  (void)object.HasProperty("data");
  const auto inner = object.GetPropertyObject("data");
  const auto result = inner->GetPropertyObject("result");
  (void)result->GetProperty("merge_image");
  if (parsed && json != "null") {
    // What the engine wrote, read back, is the same document (a lone Infinity is written as null).
    auto again = object.Clone();
    if (!again->Parse(json) || again->ToJson() != json) {
      __builtin_trap();
    }
  }

  probe.Clear();
  probe.SetProperty("value", text);
  if (probe.GetProperty("value") != Utf8ToCp936(Cp936ToUtf8(text))) {
    __builtin_trap();
  }
  return 0;
}
