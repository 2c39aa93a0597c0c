// The program's start-up as a user meets it: from the process being started to its window being mapped,
// beside a minimal FLTK program showing one picture in a window of the same size, and the resident memory of
// the program once idle. The clock runs here, in the benchmark process: it watches the root window for maps
// (selected before the fork), stops at the map of the child's top-level window, then ends the child. Without
// $DISPLAY the benchmarks run on a private Xvfb.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/x_bench_support.h"

namespace {

using tessaly::bench::MapWatcher;
using tessaly::bench::ResidentMemory;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kMapTimeout{20};
// How long the program is left alone after its window is mapped before its memory is read.
constexpr std::chrono::seconds kSettleTime{1};

struct Program {
  const char* path;
  const char* windowClass;
};

constexpr Program kTessaly{TESSALY_PROGRAM, "tessaly"};
constexpr Program kMinimal{MINIMAL_FLTK_PROGRAM, "tessaly-minimal-bench"};

tessaly::bench::BenchDisplay* benchDisplay = nullptr;

// A started program, ended (SIGTERM, then reaped) when this goes.
class ChildProcess {
 public:
  explicit ChildProcess(const char* path) {
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, STDIN_FILENO);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execl(path, path, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Ends the program (SIGTERM) and gives the CPU time it used, user and system, in seconds.
  double End() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      int status = 0;
      rusage usage{};
      if (wait4(pid_, &status, 0, &usage) == pid_) {
        exited_ = true;
        cpuSeconds_ = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
      }
    }
    return cpuSeconds_;
  }

  // False once the program has ended (it is reaped then).
  bool Running() {
    int status = 0;
    if (pid_ > 0 && !exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
    }
    return pid_ > 0 && !exited_;
  }

 private:
  static double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  double cpuSeconds_ = 0;
};

// One start: the child with its window mapped, and how long that took.
struct Start {
  std::unique_ptr<ChildProcess> child;
  double seconds = 0;
};

std::optional<Start> StartAndWaitForMap(MapWatcher& watcher, const Program& program, std::string& error) {
  watcher.DiscardPending();
  Start start;
  const Clock::time_point begin = Clock::now();
  start.child = std::make_unique<ChildProcess>(program.path);
  ChildProcess& child = *start.child;
  const std::optional<unsigned long> window =
      watcher.WaitForMap(program.windowClass, kMapTimeout, [&child] { return child.Running(); });
  const Clock::time_point mapped = Clock::now();
  if (!window) {
    error = std::string(program.path) + (child.Running() ? ": no window mapped in time" : ": exited early");
    return std::nullopt;
  }
  start.seconds = std::chrono::duration<double>(mapped - begin).count();
  return start;
}

// Gives the benchmark a watcher, or marks it skipped and gives nothing.
std::unique_ptr<MapWatcher> WatcherFor(benchmark::State& state) {
  if (!benchDisplay->Error().empty()) {
    state.SkipWithError(benchDisplay->Error().c_str());
    return nullptr;
  }
  auto watcher = std::make_unique<MapWatcher>();
  if (!watcher->IsOpen()) {
    state.SkipWithError("cannot open the X display");
    return nullptr;
  }
  return watcher;
}

double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One start to map; when it fails, the benchmark is marked skipped with the reason and nothing is given.
std::optional<Start> StartOrSkip(MapWatcher& watcher, const Program& program, benchmark::State& state) {
  std::string error;
  std::optional<Start> start = StartAndWaitForMap(watcher, program, error);
  if (!start) {
    state.SkipWithError(error.c_str());
  }
  return start;
}

// One untimed start, so the first timed one does not pay for a cold page cache or font cache.
bool WarmUp(MapWatcher& watcher, const Program& program, benchmark::State& state) {
  return StartOrSkip(watcher, program, state).has_value();
}

// Start to map of one program; the reported time is per start. The counters: the median start, and
// the median CPU time the program used until it was ended right after the map.
void StartToMap(benchmark::State& state, const Program& program) {
  const std::unique_ptr<MapWatcher> watcher = WatcherFor(state);
  if (!watcher || !WarmUp(*watcher, program, state)) {
    return;
  }
  std::vector<double> times;
  std::vector<double> cpuTimes;
  for ([[maybe_unused]] auto _ : state) {
    const std::optional<Start> start = StartOrSkip(*watcher, program, state);
    if (!start) {
      return;
    }
    cpuTimes.push_back(start->child->End());
    state.SetIterationTime(start->seconds);
    times.push_back(start->seconds);
  }
  state.counters["median_ms"] = Median(times) * 1000;
  state.counters["cpu_ms"] = Median(cpuTimes) * 1000;
}

void BM_StartToMap_MinimalFltk(benchmark::State& state) { StartToMap(state, kMinimal); }
BENCHMARK(BM_StartToMap_MinimalFltk)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_StartToMap_Tessaly(benchmark::State& state) { StartToMap(state, kTessaly); }
BENCHMARK(BM_StartToMap_Tessaly)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// Both programs started in turn, the order swapped every round, so a busy machine slows both alike. The
// time is the program's; the counters are the medians of each, their ratio (the goal: 1.5 at most), and
// the median CPU time each used until it was ended right after its map.
void BM_StartToMap_SideBySide(benchmark::State& state) {
  const std::unique_ptr<MapWatcher> watcher = WatcherFor(state);
  if (!watcher || !WarmUp(*watcher, kMinimal, state) || !WarmUp(*watcher, kTessaly, state)) {
    return;
  }
  std::vector<double> tessalyTimes;
  std::vector<double> minimalTimes;
  std::vector<double> tessalyCpu;
  std::vector<double> minimalCpu;
  bool tessalyFirst = false;
  for ([[maybe_unused]] auto _ : state) {
    double tessalySeconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool tessalyTurn = (turn == 0) == tessalyFirst;
      const std::optional<Start> start = StartOrSkip(*watcher, tessalyTurn ? kTessaly : kMinimal, state);
      if (!start) {
        return;
      }
      (tessalyTurn ? tessalyTimes : minimalTimes).push_back(start->seconds);
      (tessalyTurn ? tessalyCpu : minimalCpu).push_back(start->child->End());
      if (tessalyTurn) {
        tessalySeconds = start->seconds;
      }
    }
    tessalyFirst = !tessalyFirst;
    state.SetIterationTime(tessalySeconds);
  }
  const double tessalyMedian = Median(tessalyTimes);
  const double minimalMedian = Median(minimalTimes);
  state.counters["tessaly_ms"] = tessalyMedian * 1000;
  state.counters["minimal_ms"] = minimalMedian * 1000;
  state.counters["ratio"] = minimalMedian > 0 ? tessalyMedian / minimalMedian : 0;
  state.counters["tessaly_cpu_ms"] = Median(tessalyCpu) * 1000;
  state.counters["minimal_cpu_ms"] = Median(minimalCpu) * 1000;
  state.SetLabel("goal: ratio <= 1.5");
}
BENCHMARK(BM_StartToMap_SideBySide)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// Resident memory of an idle program, a second after its window is mapped. The time is start to map.
void IdleMemory(benchmark::State& state, const Program& program) {
  const std::unique_ptr<MapWatcher> watcher = WatcherFor(state);
  if (!watcher) {
    return;
  }
  std::vector<double> totals;
  std::vector<double> anonymous;
  for ([[maybe_unused]] auto _ : state) {
    const std::optional<Start> start = StartOrSkip(*watcher, program, state);
    if (!start) {
      return;
    }
    std::this_thread::sleep_for(kSettleTime);
    const std::optional<ResidentMemory> memory = tessaly::bench::ResidentMemoryOf(start->child->Pid());
    if (!memory) {
      state.SkipWithError("cannot read the program's /proc status");
      return;
    }
    totals.push_back(memory->total);
    anonymous.push_back(memory->anonymous);
    state.SetIterationTime(start->seconds);
  }
  state.counters["VmRSS_MB"] = Median(totals);
  state.counters["RssAnon_MB"] = Median(anonymous);
}

void BM_IdleMemory_MinimalFltk(benchmark::State& state) { IdleMemory(state, kMinimal); }
BENCHMARK(BM_IdleMemory_MinimalFltk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IdleMemory_Tessaly(benchmark::State& state) {
  IdleMemory(state, kTessaly);
  state.SetLabel("goal: VmRSS < 40 MB");
}
BENCHMARK(BM_IdleMemory_Tessaly)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tessaly::bench::BenchDisplay display;
  benchDisplay = &display;
  return tessaly::bench::RunBenchmarks(argc, argv);
}
