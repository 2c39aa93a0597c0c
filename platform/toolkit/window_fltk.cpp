// A window over FLTK: one double-buffered window that has its content paint it through fl_draw and
// hands it every pointer, key, drop and timer event; what it shows and what an event means are the
// content's (window_model.h).
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/codec/codepage.h"
#include "platform/picture/picture.h"
#include "platform/toolkit/native_window.h"
#include "platform/toolkit/toolkit_text.h"

namespace tessaly {
namespace {

Fl_Color ToFlColor(Rgb colour) { return fl_rgb_color(colour.r, colour.g, colour.b); }

// Which of Ctrl, Shift and Alt are down in the event being handled.
int KeysDown() {
  const int state = Fl::event_state();
  return ((state & FL_CTRL) != 0 ? kCtrlKey : 0) | ((state & FL_SHIFT) != 0 ? kShiftKey : 0) |
         ((state & FL_ALT) != 0 ? kAltKey : 0);
}

// The key of the event being handled as the content knows keys.
int KeyOfEvent() {
  const int key = Fl::event_key();
  switch (key) {
    case FL_Enter:
    case FL_KP_Enter:
      return kEnterKey;
    case FL_Escape:
      return kEscapeKey;
    case FL_KP + '+':
      return '+';
    case FL_KP + '-':
      return '-';
    default:
      break;
  }
  if (key >= FL_KP + '0' && key <= FL_KP + '9') {
    return key - FL_KP;
  }
  // "+" is Shift and "=" on most keyboards.
  if (key == '=' && (Fl::event_state() & FL_SHIFT) != 0) {
    return '+';
  }
  return key;
}

// The toolkit's images made from the content's pixels, kept while the content keeps drawing them, so
// the display holds each one uploaded once.
class ImageCache {
 public:
  Fl_RGB_Image* Get(const ImageView& view) {
    auto found = images_.find(view.id);
    if (found == images_.end()) {
      auto image = std::make_unique<Fl_RGB_Image>(view.pixels, view.width, view.height, view.channels);
      found = images_.emplace(view.id, Entry{std::move(image), 0}).first;
    }
    found->second.lastPaint = paint_;
    return found->second.image.get();
  }

  // After a paint: an image not drawn in the last few paints is one the content no longer shows.
  void EndPaint() {
    ++paint_;
    std::erase_if(images_,
                  [this](const auto& entry) { return paint_ - entry.second.lastPaint > kPaintsKept; });
  }

 private:
  static constexpr unsigned kPaintsKept = 16;
  struct Entry {
    std::unique_ptr<Fl_RGB_Image> image;
    unsigned lastPaint = 0;
  };
  std::map<std::uint64_t, Entry> images_;
  unsigned paint_ = 0;
};

class FltkPainter final : public Painter {
 public:
  explicit FltkPainter(ImageCache& cache) : cache_(cache) {}
  ~FltkPainter() override {
    if (clipped_) {
      fl_pop_clip();
    }
  }
  FltkPainter(const FltkPainter&) = delete;
  FltkPainter& operator=(const FltkPainter&) = delete;

  void Clip(const Bounds& area) override {
    if (clipped_) {
      fl_pop_clip();
    }
    fl_push_clip(area.x, area.y, area.width, area.height);
    clipped_ = true;
  }

  void Fill(const Bounds& area, Rgb colour) override {
    fl_color(ToFlColor(colour));
    fl_rectf(area.x, area.y, area.width, area.height);
  }

  void Frame(const Bounds& area, Rgb colour) override {
    if (area.Empty()) {
      return;
    }
    fl_color(ToFlColor(colour));
    fl_rect(area.x, area.y, area.width, area.height);
  }

  void DrawImage(const ImageView& image, int x, int y) override {
    if (image.pixels == nullptr || image.width <= 0 || image.height <= 0 ||
        !fl_not_clipped(x, y, image.width, image.height)) {
      return;
    }
    cache_.Get(image)->draw(x, y);
  }

  void DrawString(const std::string& utf8, const Bounds& area, const TextStyle& style) override {
    UseChineseFont();
    fl_font(FL_HELVETICA, style.fontHeight > 0 ? style.fontHeight : kDefaultFontSize);
    fl_color(ToFlColor(style.colour));
    int align = FL_ALIGN_CLIP;
    if (style.horizontalAlign == HorizontalAlign::kLeft) {
      align |= FL_ALIGN_LEFT;
    } else if (style.horizontalAlign == HorizontalAlign::kRight) {
      align |= FL_ALIGN_RIGHT;
    }
    if (style.wordWrap) {
      // Broken into lines at the control's width ourselves: the toolkit breaks only at blanks, and
      // Chinese has none.
      const std::string wrapped = WrapToWidth(utf8, area.width);
      fl_draw(wrapped.c_str(), area.x, area.y, area.width, area.height,
              static_cast<Fl_Align>(align | FL_ALIGN_TOP), nullptr, 0);
      return;
    }
    if (style.verticalAlign == VerticalAlign::kTop) {
      align |= FL_ALIGN_TOP;
    } else if (style.verticalAlign == VerticalAlign::kBottom) {
      align |= FL_ALIGN_BOTTOM;
    }
    fl_draw(utf8.c_str(), area.x, area.y, area.width, area.height, static_cast<Fl_Align>(align), nullptr, 0);
  }

 private:
  ImageCache& cache_;
  bool clipped_ = false;
};

class FltkWindow;

// The state of one timer the content asked for.
struct TimerSlot {
  FltkWindow* owner = nullptr;
  int id = 0;
  bool pending = false;
  bool firing = false;  // inside its own callback: a new start keeps the pace of the old one
};

class FltkWindow final : public NativeWindow {
 public:
  FltkWindow(const WindowSpec& spec, WindowContent& content);
  ~FltkWindow() override;
  FltkWindow(const FltkWindow&) = delete;
  FltkWindow& operator=(const FltkWindow&) = delete;

  void Show() override;
  void Hide() override;
  bool IsShown() const override;
  void PasteClipboardAt(int x, int y) override;
  void Invalidate(const Bounds& area) override;
  void SetCursor(PointerShape shape) override;
  void StartTimer(int id, int delayMs) override;
  int ClientWidth() const override;
  int ClientHeight() const override;

 private:
  class Canvas;

  void Paint();
  int Handle(int event);
  void OnPaste();
  void OnCloseRequest();
  // Decodes the program's icon pictures and gives them to the window.
  void SetIcons();
  static void OnTimer(void* data);

  WindowSpec spec_;
  WindowContent& content_;
  std::unique_ptr<Canvas> window_;
  std::vector<std::vector<std::uint8_t>> iconPixels_;
  std::vector<std::unique_ptr<Fl_RGB_Image>> iconImages_;
  ImageCache images_;
  std::map<int, TimerSlot> timers_;
  // Where the text that arrives next belongs: a drop's release point, or the point a clipboard paste
  // was asked for.
  std::optional<std::pair<int, int>> dropPoint_;
  std::optional<std::pair<int, int>> pastePoint_;
  // The left button is down: moves are drags, and the release goes to the content.
  bool dragging_ = false;
  int lastPush_ = 0;  // the button of the latest press, 0 after a turn of the wheel
};

class FltkWindow::Canvas final : public Fl_Double_Window {
 public:
  Canvas(int width, int height, FltkWindow& owner) : Fl_Double_Window(width, height), owner_(owner) {}

  void draw() override { owner_.Paint(); }
  int handle(int event) override {
    const int handled = owner_.Handle(event);
    return handled >= 0 ? handled : Fl_Double_Window::handle(event);
  }
  void resize(int x, int y, int width, int height) override {
    const bool resized = width != w() || height != h();
    Fl_Double_Window::resize(x, y, width, height);
    if (resized) {
      owner_.content_.Resized(width, height);
    }
  }

 private:
  FltkWindow& owner_;
};

FltkWindow::FltkWindow(const WindowSpec& spec, WindowContent& content) : spec_(spec), content_(content) {
  window_ = std::make_unique<Canvas>(spec.clientWidth, spec.clientHeight, *this);
  window_->end();
  window_->copy_label(Cp936ToUtf8(spec.caption).c_str());
  if (spec.resizable) {
    window_->resizable(window_.get());
    window_->size_range(std::min(spec.clientWidth, 320), std::min(spec.clientHeight, 240));
  } else {
    window_->size_range(spec.clientWidth, spec.clientHeight, spec.clientWidth, spec.clientHeight);
  }
  if (!spec.windowClass.empty()) {
    window_->xclass(spec.windowClass.c_str());
  }
  window_->callback(
      [](Fl_Widget* /*widget*/, void* data) { static_cast<FltkWindow*>(data)->OnCloseRequest(); }, this);
  content_.Attach(*this);
}

void FltkWindow::SetIcons() {
  std::vector<const Fl_RGB_Image*> icons;
  for (const Bytes& bytes : spec_.icons) {
    std::optional<Picture> icon = DecodePicture(bytes);
    if (!icon) {
      continue;
    }
    std::vector<std::uint8_t>& pixels = iconPixels_.emplace_back(std::move(icon->frames.front().rgba));
    icons.push_back(
        iconImages_.emplace_back(std::make_unique<Fl_RGB_Image>(pixels.data(), icon->width, icon->height, 4))
            .get());
  }
  if (!icons.empty()) {
    window_->icons(icons.data(), static_cast<int>(icons.size()));
  }
}

void FltkWindow::Hide() { window_->hide(); }

bool FltkWindow::IsShown() const { return window_->shown() != 0; }

void FltkWindow::PasteClipboardAt(int x, int y) {
  pastePoint_ = std::make_pair(x, y);
  Fl::paste(*window_, 1, Fl::clipboard_plain_text);
}

void FltkWindow::Invalidate(const Bounds& area) {
  if (!area.Empty()) {
    window_->damage(FL_DAMAGE_ALL, area.x, area.y, area.width, area.height);
  }
}

int FltkWindow::ClientWidth() const { return window_->w(); }

int FltkWindow::ClientHeight() const { return window_->h(); }

FltkWindow::~FltkWindow() {
  for (auto& [id, slot] : timers_) {
    Fl::remove_timeout(OnTimer, &slot);
  }
}

void FltkWindow::Show() {
  fl_open_display();
  int screenX = 0;
  int screenY = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  Fl::screen_xywh(screenX, screenY, screenWidth, screenHeight, 0);
  const int outerWidth = spec_.outerWidth > 0 ? spec_.outerWidth : spec_.clientWidth;
  const int outerHeight = spec_.outerHeight > 0 ? spec_.outerHeight : spec_.clientHeight;
  const FramePosition frame = CentredFrame(screenWidth, screenHeight, outerWidth, outerHeight);
  // The frame's side borders are equal; what is left of its height is the caption bar on top.
  const int side = std::max(0, (outerWidth - spec_.clientWidth) / 2);
  const int top = std::max(0, outerHeight - spec_.clientHeight - side);
  window_->position(screenX + frame.left + side, screenY + frame.top + top);
  window_->show();
  // The map goes to the display now, not after the first paint (which waits for the start-up
  // pictures); the icons follow it, since a desktop takes them from the mapped window as well.
  XFlush(fl_display);
  if (iconImages_.empty()) {
    SetIcons();
  }
}

void FltkWindow::Paint() {
  // Only the damaged part, as the toolkit clips to it.
  Bounds area;
  fl_clip_box(0, 0, window_->w(), window_->h(), area.x, area.y, area.width, area.height);
  {
    FltkPainter painter(images_);
    content_.Paint(painter, area);
  }
  images_.EndPaint();
}

int FltkWindow::Handle(int event) {
  switch (event) {
    case FL_PUSH: {
      PointerPress press;
      const int button = Fl::event_button();
      press.button = button == FL_RIGHT_MOUSE    ? MouseButton::kRight
                     : button == FL_MIDDLE_MOUSE ? MouseButton::kMiddle
                                                 : MouseButton::kLeft;
      press.x = Fl::event_x();
      press.y = Fl::event_y();
      // event_clicks() counts the presses after the first of a quick series, whatever came between:
      // a press of another button, or a turn of the wheel (which X sends as button presses), ends one.
      press.clicks = Fl::event_clicks() % 2 == 1 && lastPush_ == button ? 2 : 1;
      lastPush_ = button;
      press.keys = KeysDown();
      dragging_ = press.button == MouseButton::kLeft;
      content_.ButtonPressed(press);
      return 1;
    }
    case FL_RELEASE:
      if (dragging_ && Fl::event_button() == FL_LEFT_MOUSE) {
        dragging_ = false;
        content_.ButtonReleased(MouseButton::kLeft, Fl::event_x(), Fl::event_y());
      }
      return 1;
    case FL_KEYBOARD:
    case FL_SHORTCUT: {
      KeyStroke key;
      key.key = KeyOfEvent();
      key.keys = KeysDown();
      // The pointer, not the event: a shortcut may reach the window while the pointer is elsewhere.
      Fl::get_mouse(key.x, key.y);
      key.x -= window_->x_root();
      key.y -= window_->y_root();
      return content_.KeyPressed(key) ? 1 : -1;
    }
    case FL_MOUSEWHEEL:
      // The toolkit counts a turn towards the user as positive.
      content_.WheelTurned(Fl::event_x(), Fl::event_y(), -Fl::event_dy(), KeysDown());
      lastPush_ = 0;
      return 1;
    // Taking the focus brings the key presses made over the window here.
    case FL_FOCUS:
    case FL_UNFOCUS:
    // Every drop is accepted; what it means is decided once its text has come.
    case FL_DND_ENTER:
    case FL_DND_DRAG:
    case FL_DND_LEAVE:
      return 1;
    case FL_DND_RELEASE:
      dropPoint_ = std::make_pair(Fl::event_x(), Fl::event_y());
      return 1;
    case FL_PASTE:
      OnPaste();
      return 1;
    case FL_MOVE:
    case FL_ENTER:
    case FL_DRAG:
      content_.PointerMoved(Fl::event_x(), Fl::event_y());
      return 1;
    case FL_LEAVE:
      content_.PointerLeft();
      return 1;
    default:
      return -1;
  }
}

void FltkWindow::OnPaste() {
  std::optional<std::pair<int, int>> point = dropPoint_ ? dropPoint_ : pastePoint_;
  dropPoint_.reset();
  pastePoint_.reset();
  if (!point || Fl::event_text() == nullptr) {
    return;
  }
  TextDrop drop;
  drop.x = point->first;
  drop.y = point->second;
  drop.utf8.assign(Fl::event_text(), static_cast<std::size_t>(std::max(0, Fl::event_length())));
  content_.TextArrived(drop);
}

void FltkWindow::OnCloseRequest() {
  // Escape is not a way to close this window: it has no keyboard shortcuts.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
    return;
  }
  if (!window_->shown()) {
    return;
  }
  window_->hide();
  content_.Closed();
}

void FltkWindow::SetCursor(PointerShape shape) {
  switch (shape) {
    case PointerShape::kArrow:
      window_->cursor(FL_CURSOR_DEFAULT);
      return;
    case PointerShape::kHand:
      window_->cursor(FL_CURSOR_HAND);
      return;
    case PointerShape::kWait:
      window_->cursor(FL_CURSOR_WAIT);
      return;
    case PointerShape::kMove:
      window_->cursor(FL_CURSOR_MOVE);
      return;
  }
}

void FltkWindow::StartTimer(int id, int delayMs) {
  TimerSlot& slot = timers_[id];
  slot.owner = this;
  slot.id = id;
  if (slot.pending) {
    Fl::remove_timeout(OnTimer, &slot);
    slot.pending = false;
  }
  if (delayMs <= 0) {
    return;
  }
  slot.pending = true;
  if (slot.firing) {
    Fl::repeat_timeout(delayMs / 1000.0, OnTimer, &slot);
  } else {
    Fl::add_timeout(delayMs / 1000.0, OnTimer, &slot);
  }
}

void FltkWindow::OnTimer(void* data) {
  auto& slot = *static_cast<TimerSlot*>(data);
  slot.pending = false;
  slot.firing = true;
  slot.owner->content_.TimerFired(slot.id);
  slot.firing = false;
}

}  // namespace

std::unique_ptr<NativeWindow> MakeNativeWindow(const WindowSpec& spec, WindowContent& content) {
  return std::make_unique<FltkWindow>(spec, content);
}

}  // namespace tessaly
