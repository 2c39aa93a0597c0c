#pragma once
// What a window shows and how it answers the pointer and the keys, apart from any desktop. A desktop
// adapter (FLTK, Win32) makes a plain top-level window, hands its content every paint and every event,
// draws through a Painter and does what the content asks of it through a WindowHost. Everything else
// (captions, pictures and their animation, busy state, tints, outlines, what a press reaches) lives
// here once, for every desktop, and runs without a display.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/controls.h"
#include "platform/toolkit/picture_box.h"
#include "text/text.h"

namespace tessaly {

// Key states that come with a press.
inline constexpr int kCtrlKey = 1;
inline constexpr int kShiftKey = 2;
inline constexpr int kAltKey = 4;

// Keys that are no letter, as every adapter reports them (letters come as their lower-case ASCII code,
// digits and signs as their ASCII code).
inline constexpr int kEnterKey = 13;
inline constexpr int kEscapeKey = 27;

// A left-button press on a clickable control: where, in the control's client area, and which of Ctrl,
// Shift and Alt were down.
struct Press {
  int control = -1;
  int x = 0;
  int y = 0;
  int keys = 0;
};

// A key pressed over the window: the key (see above), which of Ctrl, Shift and Alt were down, and
// where the pointer was, in window coordinates.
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

enum class MouseButton { kLeft, kMiddle, kRight };

// A button going down at a window point; `clicks` is 2 for the second press of a double click (a
// third press counts as a first again).
struct PointerPress {
  MouseButton button = MouseButton::kLeft;
  int x = 0;
  int y = 0;
  int clicks = 1;
  int keys = 0;
};

enum class PointerShape { kArrow, kHand, kWait, kMove };

// Pixels to draw, with a number that changes whenever they do, so an adapter may keep what it made of
// them (an uploaded image) for as long as the number stays.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int channels = 3;  // 3: RGB, drawn as they are; 4: RGBA, laid over what is there by their opacity
  std::uint64_t id = 0;
};

// A number no other image has had in this process.
std::uint64_t NewImageId();

// How a text is set in its rectangle.
struct TextStyle {
  int fontHeight = 0;  // pixels; 0: the default GUI font
  Rgb colour;
  HorizontalAlign horizontalAlign = HorizontalAlign::kLeft;
  VerticalAlign verticalAlign = VerticalAlign::kTop;
  bool wordWrap = false;  // broken into lines at the rectangle's width, drawn from the top
};

// The drawing a desktop does for a window's content, in window pixels.
class Painter {
 public:
  virtual ~Painter() = default;
  // From now on nothing is drawn outside `area` (nor outside the part of the window being painted).
  virtual void Clip(const Bounds& area) = 0;
  virtual void Fill(const Bounds& area, Rgb colour) = 0;
  // A one-pixel line around the inside of `area`.
  virtual void Frame(const Bounds& area, Rgb colour) = 0;
  // The image with its top-left corner at x, y.
  virtual void DrawImage(const ImageView& image, int x, int y) = 0;
  // UTF-8 text without control characters (but line breaks), "&" drawn as it stands.
  virtual void DrawString(const std::string& utf8, const Bounds& area, const TextStyle& style) = 0;
};

// What a window's content asks of the desktop window that shows it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The part of the window to paint again.
  virtual void Invalidate(const Bounds& area) = 0;
  virtual void SetCursor(PointerShape shape) = 0;
  // Calls the content's TimerFired(id) once, in `delayMs`; replaces a timer of the same id not yet
  // fired. A delay of 0 or less stops it.
  virtual void StartTimer(int id, int delayMs) = 0;
  // The window's client size now.
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
};

// What a desktop window hands the content it shows.
class WindowContent {
 public:
  virtual ~WindowContent() = default;
  // Called once the window exists, before any other call but ScaleTo.
  virtual void Attach(WindowHost& host) = 0;
  // The window is drawn for a display of `dpi` dots per inch (96 is 100 %): asked as the window is
  // made, perhaps before Attach, and again when it moves to a display of another scale. True when the
  // content lays itself out for that scale from a table made for 96 (the window then takes the client size
  // of its `WindowSpec` at that scale); false when it draws in the display's pixels whatever the scale.
  virtual bool ScaleTo(int /*dpi*/) { return false; }
  // Paints the part `area` of the window.
  virtual void Paint(Painter& painter, const Bounds& area) = 0;
  virtual void PointerMoved(int x, int y) = 0;
  virtual void PointerLeft() = 0;
  virtual void ButtonPressed(const PointerPress& press) = 0;
  virtual void ButtonReleased(MouseButton /*button*/, int /*x*/, int /*y*/) {}
  // The wheel turned `notches` (positive: away from the user) over window point x, y.
  virtual void WheelTurned(int /*x*/, int /*y*/, int /*notches*/, int /*keys*/) {}
  // True when the content used the key (an unused one goes on to the desktop's own handling).
  virtual bool KeyPressed(const KeyStroke& key) = 0;
  // Text dropped on the window, or clipboard text asked for, arrived.
  virtual void TextArrived(const TextDrop& /*drop*/) {}
  virtual void TimerFired(int /*id*/) {}
  virtual void Resized(int /*width*/, int /*height*/) {}
  // The user closed the window; it is already hidden.
  virtual void Closed() = 0;
};

// What a window's events mean to the program: one listener for all of them.
class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // A left-button press on a clickable control (not for the second press of a double click).
  virtual void OnPress(const Press& /*press*/) {}
  // The second press of a double click, at a window point (it is no press of its own).
  virtual void OnDoublePress(int /*x*/, int /*y*/) {}
  // A left press on a picture box that shows outlines, with the point in the picture's own pixels.
  virtual void OnOutlinePress(int /*control*/, int /*x*/, int /*y*/) {}
  // A right-button press at a window point.
  virtual void OnContextPress(int /*x*/, int /*y*/) {}
  // A key pressed while the window has the keyboard; true when it was used.
  virtual bool OnKey(const KeyStroke& /*key*/) { return false; }
  // Text dropped on the window, or clipboard text asked for, arrived.
  virtual void OnDrop(const TextDrop& /*drop*/) {}
  // The user closed the window; it is already hidden.
  virtual void OnClose() {}
};

// The main window's content: its control table with everything that changes in it.
class WindowModel final : public WindowContent {
 public:
  explicit WindowModel(ControlLayout layout);

  // The control table as the window draws it: at the display's scale (see ScaleTo), in window pixels.
  const ControlLayout& Layout() const { return layout_; }
  // Hands the pictures the boxes start with, decoded on another thread since the model was made (the
  // backdrop art above all), to their boxes; once, before they are first drawn or looked at. Paint
  // calls it.
  void TakeStartPictures();
  // Who hears the window's events (none: nobody); it must outlive the model or be replaced first.
  void SetListener(WindowListener* listener) { listener_ = listener; }

  // Replaces the picture of a picture box with what `bytes` decode to; empty or undecodable bytes leave
  // only the background colour. An animation then plays on the host's timers.
  void SetPicture(int control, const Bytes& bytes);
  // The same for a picture decoded elsewhere from `bytes` (nullopt: it did not decode).
  void TakePicture(int control, Bytes bytes, std::optional<Picture> picture);
  // True when the picture box shows a picture.
  bool HasPicture(int control) const;
  // The bytes the shown picture was made from; empty when the box shows none.
  Bytes PictureBytes(int control) const;
  // What the box shows, for a look at its pixels; null for a control that is no picture box.
  const PictureBoxState* Box(int control) const;
  // Outlines rectangles of the box's picture, in its own pixels, the one at `selected` standing out;
  // a left press on the box then reaches OnOutlinePress. An empty list removes them; so does a new
  // picture.
  void SetOutlines(int control, std::vector<Bounds> outlines, int selected);
  // Replaces the caption of a label or the text of a transparent label (GBK).
  void SetCaption(int control, const Text& caption);
  // The caption as it is drawn, UTF-8.
  const std::string& Caption(int control) const;
  // Replaces the background and text colours of a label.
  void SetLabelColours(int control, Rgb background, Rgb text);
  // The busy cursor over the window, or the usual one again.
  void SetBusy(bool busy);
  // True while the busy cursor shows.
  bool Busy() const { return busy_; }
  // Draws a clickable control dimmed, as one whose work is under way, or as usual again.
  void SetControlBusy(int control, bool busy);
  // The clickable control the pointer lights up, or -1.
  int Hovered() const { return hovered_; }
  // The pointer's shape over the window: busy, a hand over a clickable control, else the arrow.
  PointerShape Cursor() const;
  // The colour of the edge drawn around the letters of an outlined text: black over a light
  // background, white over a dark one, judged by what lies beneath the control.
  Rgb TextOutlineColour(int control) const;

  // The window's events (see WindowContent).
  void Attach(WindowHost& host) override;
  // Lays the window out for `dpi`: the controls and their text scaled, the art resampled, every
  // picture drawn again at its box's new size.
  bool ScaleTo(int dpi) override;
  void Paint(Painter& painter, const Bounds& area) override;
  void PointerMoved(int x, int y) override;
  void PointerLeft() override;
  void ButtonPressed(const PointerPress& press) override;
  bool KeyPressed(const KeyStroke& key) override;
  void TextArrived(const TextDrop& drop) override;
  void TimerFired(int id) override;
  void Closed() override;

 private:
  struct Tint {
    std::vector<std::uint8_t> rgba;
    std::uint64_t id = 0;
  };
  struct Tile {
    std::vector<std::uint8_t> rgb;
    int width = 0;
    int height = 0;
    std::uint64_t id = 0;
  };
  struct ControlState {
    PictureBoxState box;        // picture boxes
    std::uint64_t frameId = 0;  // the number of the box's drawn frame
    Tile tile;                  // labels with a background picture
    std::string caption;        // UTF-8, as drawn
    Tint hoverTint;             // clickable controls
    Tint busyTint;
    bool busy = false;
  };

  bool Valid(int control) const { return control >= 0 && control < layout_.Count(); }
  void Redraw(int control);
  void UpdateCursor();
  // Draws the box's current frame and, for an animation, asks for the timer of the next one.
  void ShowFrame(int control);
  void PaintPictureBox(Painter& painter, int control);
  void PaintLabel(Painter& painter, int control);
  void PaintText(Painter& painter, int control, const Bounds& area);
  void PaintTint(Painter& painter, int control);
  void PaintOutlines(Painter& painter, int control);
  // The tints of a clickable control and the tile of a label with art, for the table as scaled now.
  void MakeControlArt(int control);

  ControlLayout logicalLayout_;  // as given, 96 to the inch
  ControlLayout layout_;         // at the display's scale
  int dpi_ = 96;
  std::vector<ControlState> controls_;
  std::future<std::vector<std::pair<int, std::optional<Picture>>>> startPictures_;
  WindowHost* host_ = nullptr;
  WindowListener* listener_ = nullptr;
  int hovered_ = -1;
  bool busy_ = false;
};

}  // namespace tessaly
