#pragma once
// The window toolkit (FLTK underneath, never named here): the one top-level window with its controls,
// the modal dialogs, the message loop with its exit list, and a way to wait for blocking work while the
// window keeps painting. All of it runs on the GUI thread; texts are GBK and converted here, and only
// here, to what the toolkit speaks.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolkit/controls.h"
#include "text/text.h"

namespace tessaly {

// Key states that come with a press.
inline constexpr int kCtrlKey = 1;
inline constexpr int kShiftKey = 2;
inline constexpr int kAltKey = 4;

// A left-button press on a clickable control: where, in the control's client area, and which of Ctrl,
// Shift and Alt were down.
struct Press {
  int control = -1;
  int x = 0;
  int y = 0;
  int keys = 0;
};

// A key pressed over the window: the key (a letter as its lower-case ASCII code), which of Ctrl,
// Shift and Alt were down, and where the pointer was, in window coordinates.
struct KeyStroke {
  int key = 0;
  int keys = 0;
  int x = 0;
  int y = 0;
};

// Text dropped on the window or pasted into it, and the window point it was given to. The text is as
// the desktop handed it over, UTF-8: a file drop is a list of URIs (file:///...), one a line.
struct TextDrop {
  int x = 0;
  int y = 0;
  std::string utf8;
};

struct WindowSpec {
  Text caption;
  int outerWidth = 0;  // the frame, for centring on the screen
  int outerHeight = 0;
  int clientWidth = 0;  // what the controls are drawn in
  int clientHeight = 0;
  std::vector<Bytes> icons;  // pictures of the program's icon, one per size
  Text windowClass;          // the name desktops match to the program's desktop entry
};

// Prepares the toolkit: fonts that cover Chinese as the default GUI font, thread wake-ups. Call once,
// first thing.
void InitToolkit();

// A fixed-size top-level window that draws its controls itself and reports presses on clickable ones.
// Closing it hides it; the message loop ends when no window is shown.
class ToolkitWindow {
 public:
  ToolkitWindow(const WindowSpec& spec, ControlLayout layout);
  ~ToolkitWindow();
  ToolkitWindow(const ToolkitWindow&) = delete;
  ToolkitWindow& operator=(const ToolkitWindow&) = delete;

  // Places the window centred on the screen and shows it.
  void Show();
  // False once the user has closed it.
  bool IsShown() const;
  // Hides the window, as closing it does (the close handler is not called).
  void Close();

  // Replaces the picture of a picture box with what `bytes` decode to; empty or undecodable bytes leave
  // only the background colour. Decodes once here; an animation then plays on timers.
  void SetPicture(int control, const Bytes& bytes);
  // True when the picture box shows a picture.
  bool HasPicture(int control) const;

  // Called for each left-button press on a clickable control (not for the second press of a double
  // click).
  void SetPressHandler(std::function<void(const Press&)> handler);
  // Called once when the user closes the window, after it has been hidden.
  void SetCloseHandler(std::function<void()> handler);
  // Shows the busy cursor over the window, or the standard arrow again. Otherwise the pointer is a hand
  // over a clickable control, which is lit up while the pointer is over it.
  void SetBusy(bool busy);
  // Draws a clickable control dimmed, as one whose work is under way, or as usual again.
  void SetControlBusy(int control, bool busy);
  // Replaces the caption of a label or the text of a transparent label (GBK).
  void SetCaption(int control, const Text& caption);
  // Replaces the background and text colours of a label.
  void SetLabelColours(int control, Rgb background, Rgb text);
  // Outlines rectangles of the picture a picture box shows, given in the picture's own pixels; the one
  // at `selected` stands out. While a box shows outlines, a left press on it reaches the outline
  // handler. An empty list removes them; so does a new picture.
  void SetOutlines(int control, std::vector<Bounds> outlines, int selected);
  // Called for each left press on a picture box that shows outlines, with the point in the picture's
  // own pixels.
  void SetOutlinePressHandler(std::function<void(int control, int x, int y)> handler);

  // The bytes given last to a picture box that shows the picture made from them; empty when it shows
  // none.
  Bytes PictureBytes(int control) const;

  // Called for each right-button press in the window, with the window point.
  void SetContextHandler(std::function<void(int x, int y)> handler);
  // Called for each key pressed while the window has the keyboard; the handler tells whether it used
  // the key (an unused one goes on to the toolkit's own handling).
  void SetKeyHandler(std::function<bool(const KeyStroke&)> handler);
  // Called when text is dropped on the window, and when clipboard text asked for by PasteClipboardAt
  // arrives. The window accepts every drop; what a drop means is the handler's.
  void SetDropHandler(std::function<void(const TextDrop&)> handler);
  // Asks the desktop for the clipboard's text; it reaches the drop handler as if dropped at window
  // point x, y (now, or later when another program owns the clipboard; not at all when it holds none).
  void PasteClipboardAt(int x, int y);

  const ControlLayout& Layout() const;

 private:
  friend class CanvasWindow;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The open-file dialog component: it keeps its filter and the file chosen last between openings.
class OpenFileDialog {
 public:
  // Sets the filter: label and pattern pairs separated by "|"; a closing "||" is added when missing.
  void SetFilter(const Text& filter);
  const Text& Filter() const { return filter_; }
  // Shows the modal Open dialog titled `title`, starting at the file chosen last (else in
  // `startFolder`, the file system's own bytes); true when the user confirmed an existing file (then
  // FileName() is that file's full path), false when cancelled (nothing changes).
  bool Show(const Text& title, const std::string& startFolder);
  // The path as the file system names it (its own bytes, not program text).
  const std::string& FileName() const { return fileName_; }

 private:
  Text filter_;
  std::string fileName_;
};

// What the user did in the input dialog.
struct InputDialogTexts {
  Text caption;      // the dialog's title
  Text prompt;       // above the edit field
  Text defaultText;  // pre-filled, all of it selected
  Text okLabel;      // the default button; "&" marks its access key
  Text cancelLabel;  // closes without a value; Escape too
};
// Shows the modal one-line input dialog; on OK writes the text as typed into `value` and gives true, on
// cancel or close leaves `value` alone and gives false.
bool ShowInputDialog(const InputDialogTexts& texts, Text& value);

// One entry of a pop-up menu.
struct MenuEntry {
  Text label;  // GBK
  bool enabled = true;
};
// Shows a pop-up menu at the pointer (during the handling of a press) and waits until it closes; the
// index of the chosen entry, or -1 when the menu was dismissed or a disabled entry was clicked.
int ShowPopupMenu(const std::vector<MenuEntry>& entries);

// Shows the modal Save dialog titled `title`, in the folder of `suggestedPath` with its file name
// filled in; true when the user confirmed a name (then `chosenPath` is its full path). Both paths are
// the file system's own bytes. It asks nothing about replacing a file: that is the caller's question.
bool ShowSaveDialog(const Text& title, const std::string& suggestedPath, std::string& chosenPath);

// Shows the modal question box (question icon, a "yes" and a default "no" button, Escape for "no")
// with `caption` as its title; true when the user chose "yes".
bool ShowQuestionBox(const Text& caption, const Text& message, const Text& yesLabel, const Text& noLabel);

// Shows the modal error box (error icon, one OK button) with `caption` as its title; returns when the
// user has closed it. A long message scrolls inside the box instead of growing past the screen.
void ShowErrorBox(const Text& caption, const Text& message);

// Runs `work` on another thread while the GUI thread keeps handling events (painting, animation, input
// to the shown windows), and returns once `work` has finished.
void RunWhileResponsive(const std::function<void()>& work);

// Adds a routine to the exit list, run once after the message loop has ended, in the order added.
void AddExitRoutine(std::function<void()> routine);

// Runs the message loop until no window is shown, then the exit list.
void RunMessageLoop();

}  // namespace tessaly
