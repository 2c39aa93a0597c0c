// What the desktop's libraries say under the file dialog goes into the program's log, through the
// system's real GLib (the one GTK loads): the dialog's domains there, others where GLib puts them.
#include "platform/toolkit/desktop_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// GLib's log levels, as its C interface numbers them.
constexpr int kCritical = 1 << 3;
constexpr int kWarning = 1 << 4;
constexpr int kMessage = 1 << 5;
constexpr int kDebug = 1 << 7;

using ClassicLog = void (*)(const char* domain, int level, const char* format, ...);
using StructuredLog = void (*)(const char* domain, int level, ...);

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A state folder of the test's own, and GLib's log functions; skips the test on a system without GLib.
class DesktopLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaly-desktop-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("XDG_STATE_HOME", folder_.c_str(), 1);
    glib_ = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(glib_, nullptr) << "GLib is not installed (libglib2.0-0)";
    classic_ = reinterpret_cast<ClassicLog>(dlsym(glib_, "g_log"));
    structured_ = reinterpret_cast<StructuredLog>(dlsym(glib_, "g_log_structured"));
    ASSERT_NE(classic_, nullptr);
    ASSERT_NE(structured_, nullptr);
  }
  void TearDown() override {
    if (glib_ != nullptr) {
      dlclose(glib_);
    }
    std::error_code error;
    fs::remove_all(folder_, error);
  }

  fs::path LogPath() const { return folder_ / "tessaly" / "tessaly.log"; }

  // Logs one message the classic way (g_warning, g_critical) or the structured way, and gives what
  // reached the terminal meanwhile.
  std::string Log(const char* domain, int level, bool structured, const std::string& text) {
    const fs::path terminal = folder_ / "terminal";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int capture = open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(capture, STDERR_FILENO);
    if (structured) {
      structured_(domain, level, "MESSAGE", "%s", text.c_str());
    } else {
      classic_(domain, level, "%s", text.c_str());
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    return Contents(terminal);
  }

  fs::path folder_;
  void* glib_ = nullptr;
  ClassicLog classic_ = nullptr;
  StructuredLog structured_ = nullptr;
};

TEST_F(DesktopLogTest, TheDialogsDomainsGoToTheLogOthersStayWhereGlibPutsThem) {
  RouteDesktopLibraryLog();
  RouteDesktopLibraryLog();  // once more, as every dialog asks: GLib would end the program at a second writer
  EXPECT_EQ(ProgramLogPath(), LogPath().string());
  struct Case {
    const char* name = nullptr;
    const char* domain = nullptr;
    int level = 0;
    bool structured = false;
    const char* text = nullptr;
    const char* logLine = nullptr;  // nullptr: not in the log
    bool onTerminal = false;
  };
  const Case cases[] = {
      {"a fault of GTK's", "Gtk", kCritical, false, "tree model", "Gtk-CRITICAL: tree model\n", false},
      {"a warning of GObject's", "GLib-GObject", kWarning, false, "signal", "GLib-GObject-WARNING: signal\n",
       false},
      {"a structured message of GDK's", "Gdk", kMessage, true, "display", "Gdk-Message: display\n", false},
      {"a structured fault of GLib's", "GLib", kCritical, true, "source", "GLib-CRITICAL: source\n", false},
      {"GTK's debugging chatter", "Gtk", kDebug, false, "chatter", nullptr, false},
      {"another library's warning", "Elsewhere", kWarning, false, "other 1", nullptr, true},
      {"another library's structured warning", "Elsewhere", kWarning, true, "other 2", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Contents(LogPath());
    const std::string terminal = Log(c.domain, c.level, c.structured, c.text);
    const std::string added = Contents(LogPath()).substr(before.size());
    if (c.logLine != nullptr) {
      // A time stamp ("2027-01-03T13:35:29Z "), then what GLib itself would have said.
      ASSERT_GE(added.size(), 21U);
      EXPECT_EQ(added[4], '-');
      EXPECT_EQ(added[19], 'Z');
      EXPECT_EQ(added.substr(21), c.logLine);
    } else {
      EXPECT_EQ(added, "");
    }
    if (c.onTerminal) {
      EXPECT_NE(terminal.find(c.text), std::string::npos) << terminal;
    } else {
      EXPECT_EQ(terminal, "");
    }
  }
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopLogTest, WithoutALogTheLinesStayOnTheTerminal) {
  // The state folder is a file: no log can be made there.
  std::ofstream(folder_ / "not a folder") << "x";
  setenv("XDG_STATE_HOME", (folder_ / "not a folder").c_str(), 1);
  RouteDesktopLibraryLog();
  const std::string terminal = Log("Gtk", kCritical, false, "still seen");
  EXPECT_NE(terminal.find("Gtk-CRITICAL: still seen"), std::string::npos) << terminal;
}

TEST_F(DesktopLogTest, ALogPastItsBoundIsBegunAnew) {
  fs::create_directories(LogPath().parent_path());
  std::ofstream(LogPath()) << std::string((std::size_t{1} << 20) + 1, 'x');
  RouteDesktopLibraryLog();
  EXPECT_EQ(Log("Gtk", kWarning, false, "fresh"), "");
  const std::string log = Contents(LogPath());
  EXPECT_LT(log.size(), 100U);
  EXPECT_NE(log.find("Gtk-WARNING: fresh"), std::string::npos);
}

}  // namespace
}  // namespace tessaly
