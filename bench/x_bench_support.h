#pragma once
// What the window benchmarks need from the X server, without Xlib in their own code: a display to run
// on, the moment a top-level window of a given class is mapped, how many drawing operations reach a
// window, and how much memory a process holds.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaly::bench {

// Makes Xlib safe for connections used on different threads; call first thing in main, before any
// other X call (the toolkit's included).
void InitXThreads();

// An X display for the benchmarks: the one $DISPLAY names, or, when it is unset, a private Xvfb started
// here (1280 × 800 × 24, no TCP, no reset) and named in $DISPLAY until this object goes, which stops it.
class BenchDisplay {
 public:
  BenchDisplay();
  ~BenchDisplay();
  BenchDisplay(const BenchDisplay&) = delete;
  BenchDisplay& operator=(const BenchDisplay&) = delete;

  // Empty when there is a display; otherwise why there is none.
  const std::string& Error() const { return error_; }
  // True when the display is the private Xvfb.
  bool IsPrivate() const { return server_ > 0; }
  // The private Xvfb's process (-1 without one).
  pid_t ServerPid() const { return server_; }

 private:
  pid_t server_ = -1;
  std::string error_;
};

// A connection of its own that sees every top-level window being mapped (SubstructureNotify on the
// root window), selected when it is made, so a program started afterwards cannot map unseen.
class MapWatcher {
 public:
  MapWatcher();
  ~MapWatcher();
  MapWatcher(const MapWatcher&) = delete;
  MapWatcher& operator=(const MapWatcher&) = delete;

  bool IsOpen() const;
  // Forgets the maps seen so far.
  void DiscardPending();
  // Waits for the map of a top-level window whose WM_CLASS has `windowClass` as its instance or class
  // name (with a window manager: the frame that holds such a window). Gives the window's X id, or
  // nothing when `timeout` passes or `stillWorthWaiting` says no (checked a few times a second).
  std::optional<unsigned long> WaitForMap(const std::string& windowClass, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& stillWorthWaiting);
  // The client window of that class under a top-level window (the window itself without a window
  // manager), or 0.
  unsigned long ClientWindow(unsigned long topLevel, const std::string& windowClass);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// What reached a window while the counter ran.
struct DamageTally {
  std::int64_t operations = 0;  // drawing operations (copies, fills, swaps) that changed the window
  std::int64_t pixels = 0;      // the area they covered, summed
};

// Counts, on a thread and connection of its own, the drawing operations that reach one window, through
// the X DAMAGE extension (raw rectangles: every operation is reported, nothing is merged).
class DamageCounter {
 public:
  DamageCounter();
  ~DamageCounter();
  DamageCounter(const DamageCounter&) = delete;
  DamageCounter& operator=(const DamageCounter&) = delete;

  // Starts counting what reaches `window`; empty when it runs, otherwise why not.
  std::string Start(unsigned long window);
  // Stops counting and gives the tally since Start.
  DamageTally Stop();

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

// Resident memory of a process, from /proc/PID/status, in megabytes (2^20 bytes).
struct ResidentMemory {
  double total = 0;      // VmRSS
  double anonymous = 0;  // RssAnon: the process's own heap and stacks, not shared library pages
};
std::optional<ResidentMemory> ResidentMemoryOf(pid_t pid);

// The CPU time a process has used so far, user and system, in seconds, from /proc/PID/stat.
std::optional<double> CpuSecondsOf(pid_t pid);

}  // namespace tessaly::bench
