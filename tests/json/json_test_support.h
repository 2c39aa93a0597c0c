#pragma once
// Engines for the JSON tests: the engine as it comes, or one whose own JSON was removed before
// EngineScript is loaded, so that the script's JSON.stringify and JSON.parse do the work.

#include <gtest/gtest.h>

#include <string>

#include "json/json_object.h"
#include "platform/script/script_engine.h"

namespace tessaly::testing {

enum class JsonSupport { Native, Script };

inline ScriptEngine MakeEngine(JsonSupport support) {
  ScriptEngine engine = ScriptEngine::Create();
  if (support == JsonSupport::Script) {
    engine.EvalNone("delete JSON");
  }
  return engine;
}

inline ScriptEngineFactory EngineFactory(JsonSupport support) {
  return [support] { return MakeEngine(support); };
}

inline std::string JsonSupportName(const ::testing::TestParamInfo<JsonSupport>& info) {
  return info.param == JsonSupport::Native ? "EngineJson" : "ScriptJson";
}

}  // namespace tessaly::testing
