// Tessaly: merges two face pictures through a face-merge service.
#include "app/startup.h"
#include "platform/script/script_engine.h"

int main() {
  tessaly::StartupOptions options;
  options.makeEngine = [] { return tessaly::ScriptEngine::Create(); };
  return tessaly::RunTessaly(options);
}
