// Toolkit start-up, the modal dialogs, the message loop and waiting for blocking work, over FLTK.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/filename.H>
#include <FL/fl_draw.H>
#include <FL/fl_utf8.h>
#include <FL/x.H>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codec/codepage.h"
#include "platform/toolkit/chinese_font.h"
#include "platform/toolkit/toolkit.h"
#include "platform/toolkit/toolkit_text.h"

namespace tessaly {
namespace {

// The longest message the error box shows; a service answer can be many megabytes, which no one reads
// in a message box and which would make the box crawl.
constexpr std::size_t kMaxMessageBytes = std::size_t{256} * 1024;

std::future<std::string>& ChineseFontLookup() {
  static std::future<std::string> lookup;
  return lookup;
}

std::vector<std::function<void()>>& ExitList() {
  static std::vector<std::function<void()>> routines;
  return routines;
}

// Text drawn as given: no "@" symbols, no "&" access keys, broken into lines at the widget's width.
class PlainText final : public Fl_Widget {
 public:
  PlainText(int x, int y, int width, int height, std::string text)
      : Fl_Widget(x, y, width, height), text_(std::move(text)) {}

  void draw() override {
    fl_font(FL_HELVETICA, kDefaultFontSize);
    fl_color(FL_FOREGROUND_COLOR);
    fl_draw(WrapToWidth(text_, w()).c_str(), x(), y(), w(), h(),
            static_cast<Fl_Align>(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_CLIP), nullptr, 0);
  }

 private:
  std::string text_;
};

// The error icon: a red disc with a white cross.
class ErrorIcon final : public Fl_Widget {
 public:
  ErrorIcon(int x, int y, int size) : Fl_Widget(x, y, size, size) {}

  void draw() override {
    fl_color(fl_rgb_color(212, 44, 44));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID | FL_CAP_ROUND, std::max(2, w() / 10));
    const int inset = w() * 3 / 10;
    fl_line(x() + inset, y() + inset, x() + w() - inset, y() + h() - inset);
    fl_line(x() + w() - inset, y() + inset, x() + inset, y() + h() - inset);
    fl_line_style(0);
  }
};

// The question icon: a blue disc with a white question mark.
class QuestionIcon final : public Fl_Widget {
 public:
  QuestionIcon(int x, int y, int size) : Fl_Widget(x, y, size, size) {}

  void draw() override {
    fl_color(fl_rgb_color(38, 110, 200));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(FL_WHITE);
    fl_font(FL_HELVETICA_BOLD, h() * 2 / 3);
    fl_draw("?", x(), y(), w(), h(), FL_ALIGN_CENTER, nullptr, 0);
  }
};

// Shows `window` modally with the keyboard focus on `focus` (when given) and waits until it is hidden.
void RunModal(Fl_Window& window, Fl_Widget* focus = nullptr) {
  window.set_modal();
  int screenX = 0;
  int screenY = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  Fl::screen_xywh(screenX, screenY, screenWidth, screenHeight, 0);
  window.position(screenX + (screenWidth - window.w()) / 2, screenY + (screenHeight - window.h()) / 2);
  window.show();
  if (focus != nullptr) {
    focus->take_focus();
  }
  while (window.shown()) {
    Fl::wait();
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  // FLTK's stat takes the chooser's UTF-8 names on every system (wide names on Windows).
  return fl_stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Makes the user's data folder (XDG_DATA_HOME, else ~/.local/share) when it is missing, as the XDG
// base directory rules ask of a program that writes there. The desktop's file dialog records each use
// in a recent-files list in that folder and, unlike the rules, does not make it: it warns twice on the
// terminal instead, and the list is lost.
void EnsureUserDataFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string folder;
  if (dataHome != nullptr && dataHome[0] == '/') {
    folder = dataHome;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.local/share";
  } else {
    return;
  }
  // Each missing level in turn, private to the user like the rules say.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string level = folder.substr(0, slash);
    mkdir(level.c_str(), 0700);  // an existing level is left as it is
    if (slash == std::string::npos) {
      break;
    }
  }
}

// The folder part of a path ("" when it has none).
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void InitToolkit() {
  // The display first, while this is the only thread: the input method reads the locale's compose
  // table a character at a time, and once a second thread exists each of those reads takes the C
  // library's stream lock, which made opening the display three times slower.
  fl_open_display();
  Fl::lock();  // lets other threads wake the message loop
  Fl::scheme("gtk+");
  Fl::background(240, 240, 240);
  // The face lookup (fontconfig's first use reads its configuration and caches) can take longer than
  // everything else before the window appears; it runs meanwhile and is needed only for drawing.
  ChineseFontLookup() = std::async(std::launch::async, ChineseFontFamily);
}

void UseChineseFont() {
  static bool done = false;
  if (done || !ChineseFontLookup().valid()) {
    return;
  }
  done = true;
  const std::string family = ChineseFontLookup().get();
  if (!family.empty()) {
    // FLTK's font names start with a style letter: ' ' plain, 'B' bold, 'I' italic, 'P' both. The
    // strings must outlive the toolkit.
    static const std::string plain = " " + family;
    static const std::string bold = "B" + family;
    Fl::set_font(FL_HELVETICA, plain.c_str());
    Fl::set_font(FL_HELVETICA_BOLD, bold.c_str());
  }
}

std::string WrapToWidth(const std::string& utf8, int width) {
  return WrapText(utf8, width, [](std::string_view character) {
    return static_cast<int>(std::lround(fl_width(character.data(), static_cast<int>(character.size()))));
  });
}

void OpenFileDialog::SetFilter(const Text& filter) { filter_ = CompleteOpenFilter(filter); }

bool ChooserPatternMatches(const std::string& pattern, const std::string& name) {
  return fl_filename_match(name.c_str(), pattern.c_str()) != 0;
}

bool OpenFileDialog::Show(const Text& title, const std::string& startFolder) {
  UseChineseFont();
  EnsureUserDataFolder();
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_FILE);
  const std::string caption = Cp936ToUtf8(title);
  chooser.title(caption.c_str());
  const ChooserFilterText filter = ChooserFilter(filter_);
  // The toolkit adds an all-files entry of its own to every filter: it takes the filter's label, so
  // the list holds it once. The text must outlive the chooser.
  static std::string allFilesLabel;
  allFilesLabel = filter.allFilesLabel.empty() ? std::string("All Files (*)") : filter.allFilesLabel;
  Fl_File_Chooser::all_files_label = allFilesLabel.c_str();
  chooser.filter(filter.entries.c_str());
  chooser.filter_value(0);
  // The file chosen last, by its own bytes; the chooser shows its name as the desktop does.
  std::string preset = fileName_;
  std::string folder = preset.empty() ? startFolder : FolderOf(preset);
  for (;;) {
    if (!folder.empty()) {
      chooser.directory(folder.c_str());
    }
    if (!preset.empty()) {
      chooser.preset_file(preset.c_str());
    }
    if (chooser.show() != 0 || chooser.filename() == nullptr || chooser.filename()[0] == '\0') {
      return false;
    }
    const std::string chosen = chooser.filename();
    // An Open dialog takes only a file that exists; anything else opens it again on that name.
    if (IsRegularFile(chosen)) {
      fileName_ = chosen;
      return true;
    }
    preset = chosen;
    folder = FolderOf(preset);
  }
}

bool ShowInputDialog(const InputDialogTexts& texts, Text& value) {
  fl_open_display();
  UseChineseFont();
  const std::string caption = Cp936ToUtf8(texts.caption);
  Fl_Double_Window window(420, 140);
  window.copy_label(caption.c_str());
  window.xclass("tessaly-input");
  PlainText prompt(16, 14, 388, 22, ToDisplayText(texts.prompt, true));
  Fl_Input input(16, 42, 388, 28);
  input.textsize(kDefaultFontSize);
  const std::string initial = Cp936ToUtf8(texts.defaultText);
  input.value(initial.c_str(), static_cast<int>(initial.size()));
  Fl_Return_Button ok(184, 94, 124, 30);
  ok.copy_label(Cp936ToUtf8(texts.okLabel).c_str());
  Fl_Button cancel(316, 94, 88, 30);
  // No shortcut of its own: a button with one no longer answers to the access key of its label
  // (Alt and the marked letter). Escape reaches the window's close callback, which cancels too.
  cancel.copy_label(Cp936ToUtf8(texts.cancelLabel).c_str());
  window.end();

  bool confirmed = false;
  struct Outcome {
    Fl_Window* window;
    bool* confirmed;
  } outcome{&window, &confirmed};
  ok.callback(
      [](Fl_Widget* /*widget*/, void* data) {
        auto* o = static_cast<Outcome*>(data);
        *o->confirmed = true;
        o->window->hide();
      },
      &outcome);
  cancel.callback([](Fl_Widget* /*widget*/, void* data) { static_cast<Outcome*>(data)->window->hide(); },
                  &outcome);
  window.callback([](Fl_Widget* widget, void* /*data*/) { widget->hide(); });

  input.take_focus();
  input.position(input.size(), 0);  // everything selected, the cursor at the end
  RunModal(window);
  if (!confirmed) {
    return false;
  }
  value = Utf8ToCp936(std::string_view(input.value(), static_cast<std::size_t>(input.size())));
  return true;
}

int ShowPopupMenu(const std::vector<MenuEntry>& entries) {
  if (entries.empty()) {
    return -1;
  }
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const MenuEntry& entry : entries) {
    // An "&" of the text is drawn as it is, not taken as an access key.
    std::string label;
    for (const char c : ToDisplayText(entry.label, false)) {
      label += c;
      if (c == '&') {
        label += '&';
      }
    }
    labels.push_back(std::move(label));
  }
  // The toolkit's menu table: one item per entry, then an all-zero item that ends it.
  std::vector<Fl_Menu_Item> items(entries.size() + 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    items[i].label(labels[i].c_str());
    items[i].labelsize(kDefaultFontSize);
    if (!entries[i].enabled) {
      items[i].deactivate();
    }
  }
  const Fl_Menu_Item* chosen = items.front().popup(Fl::event_x(), Fl::event_y());
  if (chosen == nullptr || !chosen->active()) {
    return -1;
  }
  return static_cast<int>(chosen - items.data());
}

bool ShowSaveDialog(const Text& title, const std::string& suggestedPath, std::string& chosenPath) {
  EnsureUserDataFolder();
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_SAVE_FILE);
  const std::string caption = Cp936ToUtf8(title);
  chooser.title(caption.c_str());
  chooser.options(Fl_Native_File_Chooser::NEW_FOLDER);
  const std::string folder = FolderOf(suggestedPath);
  chooser.directory(folder.empty() ? nullptr : folder.c_str());
  // The whole path: a bare name would be taken relative to the working folder, not to `folder`.
  chooser.preset_file(suggestedPath.c_str());
  if (chooser.show() != 0 || chooser.filename() == nullptr || chooser.filename()[0] == '\0') {
    return false;
  }
  chosenPath = chooser.filename();
  return true;
}

bool ShowQuestionBox(const Text& caption, const Text& message, const Text& yesLabel, const Text& noLabel) {
  fl_open_display();
  const std::string text = ToDisplayText(message, true);
  fl_font(FL_HELVETICA, kDefaultFontSize);
  constexpr int kIconSize = 36;
  constexpr int kMargin = 18;
  constexpr int kMaxTextWidth = 440;
  constexpr int kButtonWidth = 88;
  constexpr int kButtonHeight = 30;
  const std::string wrapped = WrapToWidth(text, kMaxTextWidth);
  int textWidth = 0;
  int textHeight = 0;
  fl_measure(wrapped.c_str(), textWidth, textHeight, 0);
  textWidth = std::max(textWidth, 2 * kButtonWidth + 10);
  textHeight = std::min(std::max(textHeight, kIconSize), 320);
  const int width = kMargin + kIconSize + 14 + textWidth + kMargin;
  const int height = kMargin + textHeight + 16 + kButtonHeight + 12;

  Fl_Double_Window window(width, height);
  window.copy_label(Cp936ToUtf8(caption).c_str());
  window.xclass("tessaly-question");
  QuestionIcon icon(kMargin, kMargin, kIconSize);
  PlainText plain(kMargin + kIconSize + 14, kMargin + std::max(0, (kIconSize - textHeight) / 2), textWidth,
                  textHeight, text);
  const int buttonY = height - 12 - kButtonHeight;
  Fl_Button yes(width - kMargin - 2 * kButtonWidth - 10, buttonY, kButtonWidth, kButtonHeight);
  yes.copy_label(Cp936ToUtf8(yesLabel).c_str());
  // Replacing is the choice that loses something, so it is never the default.
  Fl_Return_Button no(width - kMargin - kButtonWidth, buttonY, kButtonWidth, kButtonHeight);
  no.copy_label(Cp936ToUtf8(noLabel).c_str());
  window.end();

  bool answeredYes = false;
  struct Outcome {
    Fl_Window* window;
    bool* yes;
  } outcome{&window, &answeredYes};
  yes.callback(
      [](Fl_Widget* /*widget*/, void* data) {
        auto* o = static_cast<Outcome*>(data);
        *o->yes = true;
        o->window->hide();
      },
      &outcome);
  no.callback([](Fl_Widget* /*widget*/, void* data) { static_cast<Outcome*>(data)->window->hide(); },
              &outcome);
  window.callback([](Fl_Widget* widget, void* /*data*/) { widget->hide(); });
  // The focus mark belongs on the button that Return presses.
  RunModal(window, &no);
  return answeredYes;
}

void ShowErrorBox(const Text& caption, const Text& message) {
  fl_open_display();
  UseChineseFont();
  const std::string text =
      ToDisplayText(CapText(message, kMaxMessageBytes, Utf8ToCp936("\n……（以下内容过长，未显示）")), true);
  fl_font(FL_HELVETICA, kDefaultFontSize);
  constexpr int kIconSize = 36;
  constexpr int kMargin = 18;
  constexpr int kMaxTextWidth = 440;
  constexpr int kMaxTextHeight = 320;
  constexpr int kButtonWidth = 88;
  constexpr int kButtonHeight = 30;

  // Short messages sit beside the icon like any message box; long ones scroll.
  int textWidth = 0;
  int textHeight = 0;
  bool scrolls = text.size() > 4096;
  std::string wrapped;
  if (!scrolls) {
    wrapped = WrapToWidth(text, kMaxTextWidth);
    fl_measure(wrapped.c_str(), textWidth, textHeight, 0);
    scrolls = textHeight > kMaxTextHeight;
  }
  if (scrolls) {
    textWidth = 520;
    textHeight = kMaxTextHeight;
  }
  textWidth = std::max(textWidth, 160);
  textHeight = std::max(textHeight, kIconSize);
  const int width = kMargin + kIconSize + 14 + textWidth + kMargin;
  const int height = kMargin + textHeight + 16 + kButtonHeight + 12;

  Fl_Double_Window window(width, height);
  window.copy_label(Cp936ToUtf8(caption).c_str());
  window.xclass("tessaly-message");
  ErrorIcon icon(kMargin, kMargin, kIconSize);
  const int textX = kMargin + kIconSize + 14;
  std::unique_ptr<Fl_Text_Buffer> buffer;
  std::unique_ptr<Fl_Text_Display> display;
  std::unique_ptr<PlainText> plain;
  if (scrolls) {
    buffer = std::make_unique<Fl_Text_Buffer>();
    buffer->text(text.c_str());
    display = std::make_unique<Fl_Text_Display>(textX, kMargin, textWidth, textHeight);
    display->buffer(buffer.get());
    display->textfont(FL_HELVETICA);
    display->textsize(kDefaultFontSize);
    display->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  } else {
    plain = std::make_unique<PlainText>(textX, kMargin + std::max(0, (kIconSize - textHeight) / 2), textWidth,
                                        textHeight, text);
  }
  Fl_Return_Button ok(width - kMargin - kButtonWidth, height - 12 - kButtonHeight, kButtonWidth,
                      kButtonHeight);
  ok.copy_label("确定");
  ok.callback([](Fl_Widget* /*widget*/, void* data) { static_cast<Fl_Window*>(data)->hide(); }, &window);
  window.callback([](Fl_Widget* widget, void* /*data*/) { widget->hide(); });
  window.end();
  RunModal(window);
  if (display) {
    display->buffer(nullptr);
  }
}

void RunWhileResponsive(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&work, &done] {
    work();
    done.store(true);
    Fl::awake();
  });
  while (!done.load()) {
    Fl::wait(0.5);
  }
  worker.join();
}

void AddExitRoutine(std::function<void()> routine) { ExitList().push_back(std::move(routine)); }

void RunMessageLoop() {
  Fl::run();
  std::vector<std::function<void()>> routines = std::move(ExitList());
  ExitList().clear();
  for (const std::function<void()>& routine : routines) {
    routine();
  }
}

}  // namespace tessaly
