// Tessaly: merges two face pictures through a face-merge service.
#if !defined(_WIN32)
#include <malloc.h>
#endif

#include "app/startup.h"
#include "platform/script/script_engine.h"

int main() {
#if !defined(_WIN32)
  // Request bodies and answers run to megabytes. By default glibc maps each such block afresh and
  // returns it on free, so every request would pay zero-filling page faults on all of it; kept in the
  // heap instead, the memory of one request serves the next.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
  tessaly::StartupOptions options;
  options.makeEngine = [] { return tessaly::ScriptEngine::Create(); };
  return tessaly::RunTessaly(options);
}
