/*
 * A thread-local counter backs these functions, so they need no lock.
 */
#include "platform/script/script_host.h"

namespace tessaly {
namespace {

thread_local int initializations = 0;

}  // namespace

void ScriptHostInitialize() { ++initializations; }

void ScriptHostUninitialize() {
  // Without this test an unmatched call would cancel a later initialisation.
  if (initializations > 0) {
    --initializations;
  }
}

int ScriptHostInitializations() { return initializations; }

}  // namespace tessaly
