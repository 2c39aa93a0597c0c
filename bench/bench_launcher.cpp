// How soon tessaly-launch is gone after the program it started has ended, with the real local service
// on loopback: alone (it stops the service it started), the last of two (it stops the service the
// other one started), and while another Tessaly still uses the service (it leaves it running). The
// program is a stand-in that ends when told to and writes one byte on its way out; the clock runs from
// that byte to the launcher being reaped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path workFolder;
int servicePort = 0;

// A free loopback port, as the system hands one out.
int FreePort() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(listener);
  return port;
}

// The launcher beside a stand-in program and the service, in a folder of their own.
bool MakeWorkFolder() {
  char pattern[] = "/tmp/tessaly-bench-launcher-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return false;
  }
  workFolder = pattern;
  std::error_code error;
  fs::copy_file(TESSALY_LAUNCHER, workFolder / "tessaly-launch", error);
  fs::create_symlink(TESSALY_SERVICE, workFolder / "tessaly-service", error);
  {
    std::ofstream program(workFolder / "tessaly");
    program << "#!/bin/sh\n"
            << "touch \"$BENCH_DIR/running-$1\"\n"
            << "while [ ! -e \"$BENCH_DIR/release-$1\" ]; do sleep 0.01; done\n"
            << "printf x >&3\n";
  }
  fs::permissions(workFolder / "tessaly", fs::perms::owner_all);
  fs::create_directory(workFolder / "runtime");
  servicePort = FreePort();
  setenv("BENCH_DIR", workFolder.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (workFolder / "runtime").c_str(), 1);
  setenv("TESSALY_LAUNCH_STATE_DIR", (workFolder / "state").c_str(), 1);
  setenv("TESSALY_LAUNCH_PORT", std::to_string(servicePort).c_str(), 1);
  return !error && servicePort != 0;
}

// One launcher with its stand-in program named `name`; the program's last byte arrives on a pipe.
class Launcher {
 public:
  explicit Launcher(const std::string& name) : name_(name) {
    int ends[2] = {-1, -1};
    if (pipe(ends) != 0) {
      return;
    }
    byteEnd_ = ends[0];
    fs::remove(workFolder / ("running-" + name));
    fs::remove(workFolder / ("release-" + name));
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_RDWR);
      dup2(quiet, STDIN_FILENO);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      dup2(ends[1], 3);
      const std::string launcher = (workFolder / "tessaly-launch").string();
      execl(launcher.c_str(), launcher.c_str(), name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
  }
  ~Launcher() {
    Release();
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
    if (byteEnd_ >= 0) {
      close(byteEnd_);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Waits (up to a minute: the service loads its models first) for the program to run.
  bool WaitUntilRunning() const {
    for (int i = 0; i < 6000; ++i) {
      if (fs::exists(workFolder / ("running-" + name_))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Release() const { std::ofstream(workFolder / ("release-" + name_)).put('\n'); }

  // Ends the program and gives the seconds from its last byte to the launcher's exit (< 0: failed).
  double EndAndTime() {
    Release();
    char byte = 0;
    if (read(byteEnd_, &byte, 1) != 1) {
      return -1;
    }
    const Clock::time_point programGone = Clock::now();
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    return std::chrono::duration<double>(Clock::now() - programGone).count();
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int byteEnd_ = -1;
};

void BM_LauncherExit_Alone(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    Launcher only("alone");
    if (!only.WaitUntilRunning()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const double seconds = only.EndAndTime();
    if (seconds < 0) {
      state.SkipWithError("the launcher did not end");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_LauncherExit_Alone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// `measureFirst`: the first launcher's exit while the second still runs; else the second's, after.
void LauncherExitOfTwo(benchmark::State& state, bool measureFirst) {
  for ([[maybe_unused]] auto _ : state) {
    Launcher first("first");
    if (!first.WaitUntilRunning()) {
      state.SkipWithError("the first program did not start");
      return;
    }
    Launcher second("second");
    if (!second.WaitUntilRunning()) {
      state.SkipWithError("the second program did not start");
      return;
    }
    const double firstSeconds = first.EndAndTime();
    const double secondSeconds = second.EndAndTime();
    const double seconds = measureFirst ? firstSeconds : secondSeconds;
    if (seconds < 0) {
      state.SkipWithError("a launcher did not end");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_LauncherExit_WhileAnotherUsesTheService(benchmark::State& state) { LauncherExitOfTwo(state, true); }
BENCHMARK(BM_LauncherExit_WhileAnotherUsesTheService)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_LauncherExit_LastOfTwo(benchmark::State& state) { LauncherExitOfTwo(state, false); }
BENCHMARK(BM_LauncherExit_LastOfTwo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!MakeWorkFolder()) {
    return 1;
  }
  const int status = tessaly::bench::RunBenchmarks(argc, argv);
  std::error_code error;
  fs::remove_all(workFolder, error);
  return status;
}
