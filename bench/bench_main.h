#pragma once
// The end of a benchmark program's main, for programs that have work of their own to do first.

namespace tessaly::bench {

// Reads the benchmark flags, runs the benchmarks they select and gives main's exit status: 1 when an
// argument is not a benchmark flag (reported), otherwise 0.
int RunBenchmarks(int argc, char** argv);

}  // namespace tessaly::bench
