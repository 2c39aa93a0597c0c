// The program as the end-to-end tests start it: the same start-up, against a stand-in service.
//   --service-host HOST:PORT  --sample-host HOST:PORT  --ca-file PEM  --no-engine
#include <string>
#include <string_view>

#include "app/startup.h"
#include "platform/script/script_engine.h"

int main(int argc, char** argv) {
  tessaly::StartupOptions options;
  options.makeEngine = [] { return tessaly::ScriptEngine::Create(); };
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--no-engine") {
      options.makeEngine = [] { return tessaly::ScriptEngine(); };
    } else if (option == "--service-host" && hasValue) {
      options.hosts.serviceHost = argv[++i];
    } else if (option == "--sample-host" && hasValue) {
      options.hosts.sampleHost = argv[++i];
    } else if (option == "--ca-file" && hasValue) {
      options.extraCaFile = argv[++i];
    }
  }
  return tessaly::RunTessaly(options);
}
