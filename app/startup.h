#pragma once
// The spine of the process: start-up in its fixed order, the message loop, and the release of the
// program state at exit.

#include <string>

#include "json/json_object.h"
#include "merge/app_state.h"
#include "merge/workflow.h"

namespace tessaly {

// Releases what the program state holds, in order: the source and path texts of the target and the
// template, then the answer document (its engine goes with it). Registered on the exit list.
void ReleaseAppState(AppState& state);

// What the program is started with. The program itself uses the defaults; tests start it against a
// stand-in service, or without a script engine.
struct StartupOptions {
  ScriptEngineFactory makeEngine;  // the answer document's engine
  ServiceHosts hosts = BuiltInHosts();
  std::string extraCaFile;  // a certificate authority to trust besides the build's ("": none)
};

// Starts the program: toolkit, program state, the answer document on an engine from the options, the
// exit list, the main window; runs the message loop until the window is closed, then the exit list.
// Gives the process's exit code.
int RunTessaly(const StartupOptions& options);

}  // namespace tessaly
