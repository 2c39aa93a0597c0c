/*
 * Drives the benchmark library from flag parsing to shutdown.
 */
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>

namespace tessaly::bench {

int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so anything left after argv[0] is unknown.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessaly::bench
