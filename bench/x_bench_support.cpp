/*
 * Finds or starts an X display, reports when a top-level window of a given class is mapped, and
 * reads a process's memory and CPU time from /proc. BenchDisplay has to come first, because it
 * sets the $DISPLAY that MapWatcher's connection is opened with. The watcher selects root window
 * events in its constructor, and they queue on its connection until DiscardPending drops them or
 * WaitForMap examines them. A caller therefore checks IsOpen, discards old events, starts its
 * program and then waits. Failures come back as an error text, an empty optional or 0.
 */
#include "bench/x_bench_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace tessaly::bench {
namespace {

constexpr std::chrono::seconds kServerStartTimeout{10};

// Reads the display number Xvfb writes to -displayfd, up to its newline.
std::string ReadDisplayNumber(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
  for (;;) {
    // The deadline is fixed once for the whole line, so a server that writes slowly cannot stretch
    // the wait with each byte.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return {};
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return {};
    }
    char c = 0;
    // A read of 0 bytes means the write end was closed, as when Xvfb exits early, so a failed
    // start is noticed without waiting for the timeout.
    if (read(fd, &c, 1) != 1) {
      return {};
    }
    if (c == '\n') {
      return number;
    }
    number.push_back(c);
  }
}

void StopProcess(pid_t pid) {
  // kill gives 0 and negative numbers a wider meaning: -1, the value for no server, would signal
  // every process this user may signal.
  if (pid <= 0) {
    return;
  }
  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the exit and reaps the process, so no zombie is left.
  waitpid(pid, &status, 0);
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

bool HasClass(Display* display, Window window, const std::string& windowClass) {
  XClassHint hint{};
  // Gives 0 when the window has no WM_CLASS or is already gone; both count as no match.
  if (XGetClassHint(display, window, &hint) == 0) {
    return false;
  }
  const bool matches = (hint.res_name != nullptr && windowClass == hint.res_name) ||
                       (hint.res_class != nullptr && windowClass == hint.res_class);
  if (hint.res_name != nullptr) {
    XFree(hint.res_name);
  }
  if (hint.res_class != nullptr) {
    XFree(hint.res_class);
  }
  return matches;
}

// The window of that class at or below `window`, looking `depth` levels down (window manager frames).
Window FindClassBelow(Display* display, Window window, const std::string& windowClass, int depth) {
  // The window itself is tested before its children. With a depth of 2, an unframed window matches
  // at once, and a client directly inside a frame matches one level down.
  if (HasClass(display, window, windowClass)) {
    return window;
  }
  if (depth == 0) {
    return 0;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
    return 0;
  }
  Window found = 0;
  // The loop ends at the first match instead of returning, so the child list is still freed below.
  for (unsigned i = 0; i < count && found == 0; ++i) {
    found = FindClassBelow(display, children[i], windowClass, depth - 1);
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

// A window gone between its map and the look at its class is no error worth dying for.
int IgnoreXErrors(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

}  // namespace

BenchDisplay::BenchDisplay() {
  const char* given = std::getenv("DISPLAY");
  if (given != nullptr && given[0] != '\0') {
    return;
  }
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) {
    error_ = "no $DISPLAY, and no pipe to start Xvfb with";
    return;
  }
  // Xvfb must not inherit the read end. The write end stays inheritable, since Xvfb is given its
  // number on the command line.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string displayFd = std::to_string(fds[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    // No reset when the last client leaves: between two benchmarks there may be none for a moment, and a
    // server in the middle of a reset refuses the next connection.
    execlp("Xvfb", "Xvfb", "-displayfd", displayFd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit skips the exit handlers and buffered output copied
    // from the parent.
    _exit(127);
  }
  // The parent has to drop its own write end, or the pipe would never report its end after Xvfb
  // dies.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error_ = "no $DISPLAY, and Xvfb could not be started";
    return;
  }
  server_ = pid;
  const std::string number = ReadDisplayNumber(fds[0]);
  close(fds[0]);
  if (number.empty()) {
    // The server is reaped here and the id cleared, so the destructor does not signal a process id
    // that may since belong to another program.
    StopProcess(server_);
    server_ = -1;
    error_ = "no $DISPLAY, and Xvfb did not start (is it installed?)";
    return;
  }
  // A reported number of 99 becomes ":99". Programs started later inherit the variable and so
  // reach the same server.
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

BenchDisplay::~BenchDisplay() {
  if (server_ > 0) {
    StopProcess(server_);
    unsetenv("DISPLAY");
  }
}

struct MapWatcher::Connection {
  DisplayHandle display;
};

MapWatcher::MapWatcher() : connection_(std::make_unique<Connection>()) {
  connection_->display.reset(XOpenDisplay(nullptr));
  if (!connection_->display) {
    return;
  }
  // The handler holds for the whole process, not just this connection; Xlib's default one would
  // end the program.
  XSetErrorHandler(IgnoreXErrors);
  Display* display = connection_->display.get();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Waits until the server has handled the selection. Without it the request could sit in Xlib's
  // buffer while a new program maps its window unseen.
  XSync(display, False);
}

MapWatcher::~MapWatcher() = default;

bool MapWatcher::IsOpen() const { return connection_->display != nullptr; }

void MapWatcher::DiscardPending() {
  Display* display = connection_->display.get();
  // The round trip brings in events the server has already sent, so the loop below drops those
  // too.
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

std::optional<unsigned long> MapWatcher::WaitForMap(const std::string& windowClass,
                                                    std::chrono::milliseconds timeout,
                                                    const std::function<bool()>& stillWorthWaiting) {
  Display* display = connection_->display.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue is emptied before polling, because events Xlib has already read no longer make the
    // socket readable.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // Override-redirect windows, such as menus and tooltips, are passed over even when their
      // class matches.
      if (event.type == MapNotify && event.xmap.event == DefaultRootWindow(display) &&
          event.xmap.override_redirect == False &&
          FindClassBelow(display, event.xmap.window, windowClass, 2) != 0) {
        return event.xmap.window;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Asked only after the queue is drained, so a map already queued is reported even if the
    // program has just ended.
    if (left.count() <= 0 || !stillWorthWaiting()) {
      return std::nullopt;
    }
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    // Sleeps 200 ms at most, so stillWorthWaiting is asked again soon; with 50 ms left it sleeps
    // only 50. The result of poll does not matter, as the loop looks at the queue again.
    poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
  }
}

unsigned long MapWatcher::ClientWindow(unsigned long topLevel, const std::string& windowClass) {
  return FindClassBelow(connection_->display.get(), topLevel, windowClass, 2);
}

std::optional<ResidentMemory> ResidentMemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) {
    return std::nullopt;
  }
  ResidentMemory memory;
  bool found = false;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    double kilobytes = 0;
    // A line "VmRSS: 20480 kB" gives the key and 20480, which becomes 20 MB. Lines without a
    // number fail to parse and match neither key.
    fields >> key >> kilobytes;
    if (key == "VmRSS:") {
      memory.total = kilobytes / 1024;
      found = true;
    } else if (key == "RssAnon:") {
      memory.anonymous = kilobytes / 1024;
    }
  }
  // Only VmRSS is required; without a RssAnon line the anonymous part stays 0.
  if (!found) {
    return std::nullopt;
  }
  return memory;
}

std::optional<double> CpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // The command name, in parentheses, may hold blanks: the fields are counted after its closing one.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  // After the name: state, then ten numbers, then user and system time in clock ticks.
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string skipped;
  for (int i = 0; i < 11; ++i) {
    fields >> skipped;
  }
  double user = 0;
  double system = 0;
  if (!(fields >> user >> system)) {
    return std::nullopt;
  }
  // At 100 ticks a second, 150 user and 50 system ticks make 2 seconds.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tessaly::bench
