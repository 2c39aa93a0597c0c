// GLib is not linked: the toolkit loads GTK, and GLib with it, only when the file dialog first opens.
// Its log functions are found by name in the same library the dialog uses, and its types are declared
// here as its stable C interface has them.
#include "platform/toolkit/desktop_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessaly {
namespace {

// GLib's log levels (GLogLevelFlags).
constexpr int kGlibLevelError = 1 << 2;
constexpr int kGlibLevelCritical = 1 << 3;
constexpr int kGlibLevelWarning = 1 << 4;
constexpr int kGlibLevelMessage = 1 << 5;
constexpr int kGlibLevelInfo = 1 << 6;
constexpr int kGlibLevelDebug = 1 << 7;
constexpr int kGlibLevelMask = ~3;  // without the recursion and fatal flags
// GLogWriterOutput.
constexpr int kGlibWriterHandled = 1;

struct GlibLogField {  // GLogField
  const char* key;
  const void* value;
  long length;  // gssize: -1 for a NUL-terminated text
};
using GlibLogFunc = void (*)(const char* domain, int level, const char* message, void* data);
using GlibWriterFunc = int (*)(int level, const GlibLogField* fields, std::size_t count, void* data);
using SetDefaultHandler = GlibLogFunc (*)(GlibLogFunc handler, void* data);
using SetWriterFunc = void (*)(GlibWriterFunc writer, void* data, void (*destroy)(void*));

// The messages of these domains come from the dialog and the libraries under it.
constexpr std::array<std::string_view, 9> kDialogDomains = {
    "Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO", "GdkPixbuf", "Pango", "Atk", "GModule"};

// The log grows by at most this much in one run of the program, and a larger one is begun anew.
constexpr off_t kMaxLogBytes = off_t{1} << 20;
constexpr std::size_t kMaxLinesPerRun = 2000;

struct LibraryCloser {
  void operator()(void* library) const { dlclose(library); }
};

struct LogState {
  std::mutex mutex;
  int descriptor = -2;  // -2: not opened yet; -1: cannot be opened (the terminal then)
  std::size_t lines = 0;
  GlibLogFunc defaultHandler = nullptr;  // GLib's own, for other domains
  GlibWriterFunc defaultWriter = nullptr;
  std::unique_ptr<void, LibraryCloser> glib;
};

LogState& State() {
  static LogState state;
  return state;
}

bool IsDialogDomain(const char* domain) {
  if (domain == nullptr) {
    return false;
  }
  for (std::string_view known : kDialogDomains) {
    if (known == domain) {
      return true;
    }
  }
  return false;
}

std::string_view LevelName(int level) {
  switch (level & kGlibLevelMask & -(level & kGlibLevelMask)) {  // the most severe level set
    case kGlibLevelError:
      return "ERROR";
    case kGlibLevelCritical:
      return "CRITICAL";
    case kGlibLevelWarning:
      return "WARNING";
    case kGlibLevelMessage:
      return "Message";
    case kGlibLevelInfo:
      return "INFO";
    default:
      return "DEBUG";
  }
}

// Makes each missing level of `folder`, private to the user.
void MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    mkdir(folder.substr(0, slash).c_str(), 0700);  // an existing level is left as it is
    if (slash == std::string::npos) {
      break;
    }
  }
}

int OpenLog() {
  const std::string path = ProgramLogPath();
  if (path.empty()) {
    return -1;
  }
  MakeFolders(path.substr(0, path.rfind('/')));
  struct stat info {};
  const bool tooLarge = stat(path.c_str(), &info) == 0 && info.st_size > kMaxLogBytes;
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (tooLarge ? O_TRUNC : 0), 0600);
}

void WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written <= 0) {
      return;  // a full disk loses the line, not the program
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One line in the log: the time, the domain and level as GLib names them, the message.
void Record(const char* domain, int level, std::string_view message) {
  LogState& state = State();
  const std::lock_guard<std::mutex> lock(state.mutex);
  if (state.descriptor == -2) {
    state.descriptor = OpenLog();
  }
  if (state.lines >= kMaxLinesPerRun) {
    return;
  }
  ++state.lines;
  std::array<char, 32> when{};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const std::size_t whenLength = std::strftime(when.data(), when.size(), "%Y-%m-%dT%H:%M:%SZ ", &utc);
  std::string line(when.data(), whenLength);
  line.append(domain).append("-").append(LevelName(level)).append(": ").append(message);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  // Without a log file the line goes where it would have gone: a fault must stay visible somewhere.
  WriteAll(state.descriptor >= 0 ? state.descriptor : STDERR_FILENO, line);
}

// GLib's default handler for messages logged the classic way (g_warning, g_critical).
void HandleClassic(const char* domain, int level, const char* message, void* data) {
  if (IsDialogDomain(domain)) {
    if ((level & (kGlibLevelInfo | kGlibLevelDebug)) == 0) {
      Record(domain, level, message != nullptr ? message : "");
    }
    return;
  }
  if (GlibLogFunc original = State().defaultHandler) {
    original(domain, level, message, data);
  }
}

// GLib's writer for structured messages, which the classic ones also reach through GLib's own
// default handler.
int HandleStructured(int level, const GlibLogField* fields, std::size_t count, void* data) {
  const char* domain = nullptr;
  std::string_view message;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key != nullptr ? fields[i].key : "";
    const auto* text = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && fields[i].length < 0) {
      domain = text;
    } else if (key == "MESSAGE" && text != nullptr) {
      message = fields[i].length < 0 ? std::string_view(text)
                                     : std::string_view(text, static_cast<std::size_t>(fields[i].length));
    }
  }
  if (IsDialogDomain(domain)) {
    if ((level & (kGlibLevelInfo | kGlibLevelDebug)) == 0) {
      Record(domain, level, message);
    }
    return kGlibWriterHandled;
  }
  return State().defaultWriter != nullptr ? State().defaultWriter(level, fields, count, data)
                                          : kGlibWriterHandled;
}

}  // namespace

std::string ProgramLogPath() {
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  std::string folder;
  if (stateHome != nullptr && stateHome[0] == '/') {
    folder = stateHome;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return folder + "/tessaly/tessaly.log";
}

void RouteDesktopLibraryLog() {
  LogState& state = State();
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (state.glib) {
      return;
    }
    // The same library the toolkit loads for its dialog (loaded once, whoever asks first), never
    // unloaded: its handlers point here, and GTK above it cannot be unloaded either.
    state.glib.reset(dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE));
    if (!state.glib) {
      return;  // no GLib, so no GTK dialog either
    }
  }
  auto* setDefaultHandler =
      reinterpret_cast<SetDefaultHandler>(dlsym(state.glib.get(), "g_log_set_default_handler"));
  auto* setWriter = reinterpret_cast<SetWriterFunc>(dlsym(state.glib.get(), "g_log_set_writer_func"));
  auto* defaultWriter = reinterpret_cast<GlibWriterFunc>(dlsym(state.glib.get(), "g_log_writer_default"));
  if (setDefaultHandler != nullptr) {
    state.defaultHandler = setDefaultHandler(HandleClassic, nullptr);
  }
  // GLib allows one writer a process and ends the program at a second: this is the only one.
  if (setWriter != nullptr && defaultWriter != nullptr) {
    state.defaultWriter = defaultWriter;
    setWriter(HandleStructured, nullptr, nullptr);
  }
}

}  // namespace tessaly
