// A window over Windows' own window manager and GDI: one window that has its content paint it into an
// off-screen bitmap and hands it every pointer, key, drop and timer event; what it shows and what an
// event means are the content's (window_model.h), as on Linux.
#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/codec/codepage.h"
#include "platform/picture/picture.h"
#include "platform/toolkit/native_window.h"
#include "platform/toolkit/ole_drop_win32.h"
#include "platform/toolkit/toolkit_text.h"
#include "platform/toolkit/win_handles.h"

namespace tessaly {
namespace {

constexpr wchar_t kDefaultClassName[] = L"TessalyWindow";
// Clipboard text handed to the window arrives through the message queue, like a drop.
constexpr UINT kPasteMessage = WM_APP + 1;

std::uint8_t Mix(std::uint8_t below, std::uint8_t above, int alpha) {
  return static_cast<std::uint8_t>((below * (255 - alpha) + above * alpha + 127) / 255);
}

// The window's pixels off screen: a top-down 32-bit bitmap, blue-green-red-unused, with a memory
// device context for the text GDI draws into it.
class Canvas {
 public:
  bool Make(int width, int height) {
    dc_.Reset();  // first: a bitmap still selected into it could not be released
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_.Reset(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    dc_.Reset(CreateCompatibleDC(nullptr));
    if (!bitmap_ || !dc_) {
      return false;
    }
    SelectObject(dc_.Get(), bitmap_.Get());
    pixels_ = static_cast<std::uint8_t*>(bits);
    width_ = width;
    height_ = height;
    return true;
  }

  HDC Dc() const { return dc_.Get(); }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Pixel work stays inside this rectangle; so does GDI's.
  void Clip(const Bounds& clip) {
    clip_ = Intersect(clip, {0, 0, width_, height_});
    SelectClipRgn(dc_.Get(), nullptr);
    IntersectClipRect(dc_.Get(), clip_.x, clip_.y, clip_.x + clip_.width, clip_.y + clip_.height);
  }

  void Fill(const Bounds& area, Rgb colour) {
    ForEach(area, [&](std::uint8_t* p, int /*x*/, int /*y*/) {
      p[0] = colour.b;
      p[1] = colour.g;
      p[2] = colour.r;
    });
  }

  // A one-pixel rectangle line.
  void Frame(const Bounds& area, Rgb colour) {
    if (area.Empty()) {
      return;
    }
    Fill({area.x, area.y, area.width, 1}, colour);
    Fill({area.x, area.y + area.height - 1, area.width, 1}, colour);
    Fill({area.x, area.y, 1, area.height}, colour);
    Fill({area.x + area.width - 1, area.y, 1, area.height}, colour);
  }

  // RGB pixels of `width` × `height` with their top-left corner at x, y.
  void DrawRgb(const std::uint8_t* rgb, int width, int height, int x, int y) {
    ForEach({x, y, width, height}, [&](std::uint8_t* p, int px, int py) {
      const std::uint8_t* s = rgb + (static_cast<std::size_t>(py - y) * width + (px - x)) * 3;
      p[0] = s[2];
      p[1] = s[1];
      p[2] = s[0];
    });
  }

  void DrawImage(const ImageView& image, int x, int y) {
    if (image.pixels == nullptr) {
      return;
    }
    if (image.channels == 4) {
      BlendRgba(image.pixels, image.width, image.height, x, y);
    } else {
      DrawRgb(image.pixels, image.width, image.height, x, y);
    }
  }

  // RGBA pixels laid over what is there, by their opacity.
  void BlendRgba(const std::uint8_t* rgba, int width, int height, int x, int y) {
    ForEach({x, y, width, height}, [&](std::uint8_t* p, int px, int py) {
      const std::uint8_t* s = rgba + (static_cast<std::size_t>(py - y) * width + (px - x)) * 4;
      p[0] = Mix(p[0], s[2], s[3]);
      p[1] = Mix(p[1], s[1], s[3]);
      p[2] = Mix(p[2], s[0], s[3]);
    });
  }

 private:
  template <typename Visit>
  void ForEach(const Bounds& area, Visit visit) {
    const Bounds part = Intersect(area, clip_);
    for (int y = part.y; y < part.y + part.height; ++y) {
      std::uint8_t* row = pixels_ + static_cast<std::size_t>(y) * width_ * 4;
      for (int x = part.x; x < part.x + part.width; ++x) {
        visit(row + static_cast<std::size_t>(x) * 4, x, y);
      }
    }
  }

  win::Bitmap bitmap_;
  win::MemoryDc dc_;
  std::uint8_t* pixels_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  Bounds clip_;
};

// An icon of the window from RGBA pixels.
win::Icon IconFromRgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = width;
  header.bV5Height = -height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  win::Bitmap colour(
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  win::Bitmap mask(CreateBitmap(width, height, 1, 1, nullptr));
  if (!colour || !mask || bits == nullptr) {
    return {};
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.Get();
  info.hbmColor = colour.Get();
  return win::Icon(CreateIconIndirect(&info));
}

// A virtual key as window contents know keys: letters lower-case, digits, signs and the few others by
// their ASCII codes (Enter, Escape and the space bar have them as virtual keys already).
int KeyOf(WPARAM key) {
  if (key >= 'A' && key <= 'Z') {
    return static_cast<int>(key - 'A' + 'a');
  }
  if (key >= VK_NUMPAD0 && key <= VK_NUMPAD9) {
    return static_cast<int>(key - VK_NUMPAD0 + '0');
  }
  switch (key) {
    case VK_ADD:
    case VK_OEM_PLUS:
      return '+';
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
      return '-';
    default:
      return static_cast<int>(key);
  }
}

// The caption, size and icons of a window laid out at 96 dots per inch, for a display of `dpi`.
WindowSpec ScaledSpec(WindowSpec spec, int dpi) {
  spec.clientWidth = ScaledLength(spec.clientWidth, dpi);
  spec.clientHeight = ScaledLength(spec.clientHeight, dpi);
  spec.outerWidth = ScaledLength(spec.outerWidth, dpi);
  spec.outerHeight = ScaledLength(spec.outerHeight, dpi);
  return spec;
}

// Which of Ctrl, Shift and Alt are down now.
int KeysDown() {
  return ((GetKeyState(VK_CONTROL) & 0x8000) != 0 ? kCtrlKey : 0) |
         ((GetKeyState(VK_SHIFT) & 0x8000) != 0 ? kShiftKey : 0) |
         ((GetKeyState(VK_MENU) & 0x8000) != 0 ? kAltKey : 0);
}

}  // namespace

namespace {

// The program windows that are shown, for the dialogs' owner and the end of the message loop.
std::vector<HWND>& ShownWindows() {
  static std::vector<HWND> windows;
  return windows;
}

}  // namespace

namespace win {

HWND DialogOwner() {
  HWND active = GetActiveWindow();
  if (active != nullptr) {
    return active;
  }
  return ShownWindows().empty() ? nullptr : ShownWindows().back();
}

bool AnyWindowShown() { return !ShownWindows().empty(); }

}  // namespace win

namespace {

class GdiPainter final : public Painter {
 public:
  explicit GdiPainter(Canvas& canvas) : canvas_(canvas) {}
  ~GdiPainter() override { SelectClipRgn(canvas_.Dc(), nullptr); }
  GdiPainter(const GdiPainter&) = delete;
  GdiPainter& operator=(const GdiPainter&) = delete;

  void Clip(const Bounds& area) override { canvas_.Clip(Intersect(area, painted_)); }
  void Fill(const Bounds& area, Rgb colour) override { canvas_.Fill(area, colour); }
  void Frame(const Bounds& area, Rgb colour) override { canvas_.Frame(area, colour); }
  void DrawImage(const ImageView& image, int x, int y) override { canvas_.DrawImage(image, x, y); }

  void DrawString(const std::string& utf8, const Bounds& area, const TextStyle& style) override {
    HDC dc = canvas_.Dc();
    const win::Selected font(dc, win::GuiFont(style.fontHeight));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(style.colour.r, style.colour.g, style.colour.b));
    // "&" is drawn as it stands: captions have no access keys.
    UINT format = DT_NOPREFIX;
    if (style.horizontalAlign == HorizontalAlign::kCenter) {
      format |= DT_CENTER;
    } else if (style.horizontalAlign == HorizontalAlign::kRight) {
      format |= DT_RIGHT;
    }
    RECT box{area.x, area.y, area.x + area.width, area.y + area.height};
    if (style.wordWrap) {
      // Broken into lines at the control's width ourselves, character by character where Chinese has
      // no blanks, the same way on every desktop.
      const std::wstring wrapped = win::Wide(WrapText(
          utf8, area.width, [dc](std::string_view character) { return win::TextWidth(dc, character); }));
      ::DrawTextW(dc, wrapped.c_str(), static_cast<int>(wrapped.size()), &box, format | DT_TOP);
      return;
    }
    format |= DT_SINGLELINE;
    if (style.verticalAlign == VerticalAlign::kCenter) {
      format |= DT_VCENTER;
    } else if (style.verticalAlign == VerticalAlign::kBottom) {
      format |= DT_BOTTOM;
    }
    const std::wstring text = win::Wide(utf8);
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
  }

  // The part of the window this paint covers; no clip reaches beyond it.
  void SetPainted(const Bounds& area) { painted_ = area; }

 private:
  Canvas& canvas_;
  Bounds painted_;
};

class Win32Window final : public NativeWindow {
 public:
  Win32Window(const WindowSpec& spec, WindowContent& content);
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  void Show() override;
  void Hide() override;
  bool IsShown() const override { return shown_; }
  void PasteClipboardAt(int x, int y) override;
  void Invalidate(const Bounds& area) override;
  void SetCursor(PointerShape shape) override;
  void StartTimer(int id, int delayMs) override;
  int ClientWidth() const override { return clientWidth_; }
  int ClientHeight() const override { return clientHeight_; }

 private:
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Create();
  void ApplyCursor();
  void OnPointerMove(int x, int y);
  void OnCloseRequest();
  // The window moved to a display of `newDpi` dots per inch: a content that scales is laid out for it
  // and the window takes its size at that scale; it goes where the system suggests.
  void OnDpiChanged(int newDpi, const RECT* suggested);
  PointerPress PressAt(MouseButton button, LPARAM lParam, int clicks) const;

  WindowSpec logicalSpec_;  // as given, 96 to the inch
  WindowSpec spec_;         // at the display's scale when the content scales, else as given
  WindowContent& content_;
  int dpi_ = 96;         // of the display the window is drawn for
  bool scales_ = false;  // the content lays itself out for the display's scale
  HWND hwnd_ = nullptr;
  Canvas canvas_;
  std::wstring className_;
  std::vector<win::Icon> icons_;  // big, small
  std::vector<TextDrop> pastes_;  // clipboard text on its way to the content
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  PointerShape cursor_ = PointerShape::kArrow;
  bool attached_ = false;
  bool tracking_ = false;  // asked to hear when the pointer leaves
  bool dragging_ = false;  // the left button is down: the pointer is captured
  bool shown_ = false;
  win::DropRegistration drops_;  // revoked before the window goes, so that OLE lets go of it
};

Win32Window::Win32Window(const WindowSpec& spec, WindowContent& content)
    : logicalSpec_(spec), spec_(spec), content_(content), dpi_(win::DpiOf(nullptr)) {
  // Drawn at the display's scale: the controls, their text and the window in device pixels, so that
  // pictures are drawn pixel for pixel; only art made for 96 dots per inch is resampled.
  scales_ = content_.ScaleTo(dpi_);
  if (scales_) {
    spec_ = ScaledSpec(logicalSpec_, dpi_);
  }
  clientWidth_ = spec_.clientWidth;
  clientHeight_ = spec_.clientHeight;
  Create();
  content_.Attach(*this);
  attached_ = true;
}

Win32Window::~Win32Window() {
  Hide();
  drops_ = {};
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

void Win32Window::Create() {
  className_ = spec_.windowClass.empty() ? std::wstring(kDefaultClassName) : win::Wide(spec_.windowClass);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // The program's own icon resource, when it has one, is what the taskbar shows before the window's.
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_DBLCLKS;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = nullptr;  // chosen at each WM_SETCURSOR
  windowClass.lpszClassName = className_.c_str();
  RegisterClassExW(&windowClass);  // fails harmlessly when a second window registers it again

  // A fixed-size window has no resizing frame and no maximise box.
  const DWORD style =
      spec_.resizable ? WS_OVERLAPPEDWINDOW : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT frame{0, 0, spec_.clientWidth, spec_.clientHeight};
  AdjustWindowRectEx(&frame, style, FALSE, WS_EX_ACCEPTFILES);
  hwnd_ =
      CreateWindowExW(WS_EX_ACCEPTFILES, className_.c_str(), win::Wide(Cp936ToUtf8(spec_.caption)).c_str(),
                      style, CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                      nullptr, nullptr, instance, this);
  canvas_.Make(spec_.clientWidth, spec_.clientHeight);
  // Drops through OLE (files, a browser's addresses and pictures) are queued like a paste: the drag
  // source waits until the drop returns.
  drops_ = win::RegisterDropTarget(hwnd_, [this](TextDrop drop) {
    pastes_.push_back(std::move(drop));
    PostMessageW(hwnd_, kPasteMessage, 0, 0);
  });

  // The sizes closest to what the system shows in Alt+Tab and in the caption bar, each picture decoded
  // once.
  std::vector<Picture> decoded;
  for (const Bytes& bytes : spec_.icons) {
    if (std::optional<Picture> icon = DecodePicture(bytes)) {
      decoded.push_back(std::move(*icon));
    }
  }
  for (const int size : {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CXSMICON)}) {
    const Picture* best = nullptr;
    for (const Picture& icon : decoded) {
      if (best == nullptr || std::abs(icon.width - size) < std::abs(best->width - size)) {
        best = &icon;
      }
    }
    if (best != nullptr) {
      icons_.push_back(IconFromRgba(best->frames.front().rgba, best->width, best->height));
    }
  }
  if (hwnd_ != nullptr && icons_.size() == 2) {
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons_[0].Get()));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons_[1].Get()));
  }
}

LRESULT CALLBACK Win32Window::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);  // NOLINT(performance-no-int-to-ptr)
    auto* creating = static_cast<Win32Window*>(create->lpCreateParams);
    creating->hwnd_ = hwnd;  // the messages of the making already need it
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating));
  }
  auto* self = reinterpret_cast<Win32Window*>(
      GetWindowLongPtrW(hwnd, GWLP_USERDATA));  // NOLINT(performance-no-int-to-ptr)
  if (self == nullptr) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  return self->Handle(message, wParam, lParam);
}

PointerPress Win32Window::PressAt(MouseButton button, LPARAM lParam, int clicks) const {
  PointerPress press;
  press.button = button;
  press.x = GET_X_LPARAM(lParam);
  press.y = GET_Y_LPARAM(lParam);
  press.clicks = clicks;
  press.keys = KeysDown();
  return press;
}

LRESULT Win32Window::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(hwnd_, &paint);
      const Bounds area{paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right - paint.rcPaint.left,
                        paint.rcPaint.bottom - paint.rcPaint.top};
      if (attached_) {
        GdiPainter painter(canvas_);
        painter.SetPainted(area);
        content_.Paint(painter, area);
      }
      BitBlt(dc, area.x, area.y, area.width, area.height, canvas_.Dc(), area.x, area.y, SRCCOPY);
      EndPaint(hwnd_, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;  // everything is painted from the canvas
    case WM_SIZE: {
      const int width = LOWORD(lParam);
      const int height = HIWORD(lParam);
      if (width > 0 && height > 0 && (width != clientWidth_ || height != clientHeight_)) {
        clientWidth_ = width;
        clientHeight_ = height;
        canvas_.Make(width, height);
        if (attached_) {
          content_.Resized(width, height);
        }
        InvalidateRect(hwnd_, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetCapture(hwnd_);
      dragging_ = true;
      content_.ButtonPressed(PressAt(MouseButton::kLeft, lParam, 1));
      return 0;
    case WM_LBUTTONDBLCLK:
      // The second press of a double click; a third one comes as WM_LBUTTONDOWN again.
      content_.ButtonPressed(PressAt(MouseButton::kLeft, lParam, 2));
      return 0;
    case WM_LBUTTONUP:
      if (dragging_) {
        dragging_ = false;
        ReleaseCapture();
        content_.ButtonReleased(MouseButton::kLeft, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      }
      return 0;
    case WM_CAPTURECHANGED:
      dragging_ = false;
      return 0;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      content_.ButtonPressed(PressAt(MouseButton::kRight, lParam, 1));
      return 0;
    case WM_MOUSEMOVE:
      OnPointerMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_MOUSELEAVE:
      tracking_ = false;
      content_.PointerLeft();
      return 0;
    case WM_MOUSEWHEEL: {
      // The point comes in screen coordinates; a turn away from the user is positive.
      POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ScreenToClient(hwnd_, &point);
      const int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
      content_.WheelTurned(point.x, point.y, notches, KeysDown());
      return 0;
    }
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT) {
        ApplyCursor();
        return TRUE;
      }
      break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      KeyStroke stroke;
      stroke.key = KeyOf(wParam);
      stroke.keys = KeysDown();
      // The pointer, not the event: a shortcut may reach the window while the pointer is elsewhere.
      POINT pointer{};
      GetCursorPos(&pointer);
      ScreenToClient(hwnd_, &pointer);
      stroke.x = pointer.x;
      stroke.y = pointer.y;
      if (content_.KeyPressed(stroke)) {
        return 0;
      }
      break;
    }
    case WM_DROPFILES: {
      const auto drop = reinterpret_cast<HDROP>(wParam);  // NOLINT(performance-no-int-to-ptr)
      POINT point{};
      DragQueryPoint(drop, &point);
      TextDrop text;
      text.x = point.x;
      text.y = point.y;
      text.utf8 = win::FileListText(drop);
      DragFinish(drop);
      content_.TextArrived(text);
      return 0;
    }
    case kPasteMessage: {
      std::vector<TextDrop> arrived = std::move(pastes_);
      pastes_.clear();
      for (const TextDrop& drop : arrived) {
        content_.TextArrived(drop);
      }
      return 0;
    }
    case WM_TIMER:
      KillTimer(hwnd_, wParam);
      content_.TimerFired(static_cast<int>(wParam) - 1);
      return 0;
    case WM_DPICHANGED:
      OnDpiChanged(HIWORD(wParam),
                   reinterpret_cast<const RECT*>(lParam));  // NOLINT(performance-no-int-to-ptr)
      return 0;
    case WM_CLOSE:
      OnCloseRequest();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

void Win32Window::OnPointerMove(int x, int y) {
  if (!tracking_) {
    TRACKMOUSEEVENT track{};
    track.cbSize = sizeof(track);
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = hwnd_;
    tracking_ = TrackMouseEvent(&track) != 0;
  }
  content_.PointerMoved(x, y);
}

void Win32Window::OnDpiChanged(int newDpi, const RECT* suggested) {
  RECT place{};
  GetWindowRect(hwnd_, &place);
  if (suggested != nullptr) {
    place = *suggested;
  }
  int width = place.right - place.left;
  int height = place.bottom - place.top;
  if (scales_ && newDpi > 0 && newDpi != dpi_ && content_.ScaleTo(newDpi)) {
    dpi_ = newDpi;
    spec_ = ScaledSpec(logicalSpec_, dpi_);
    RECT frame{0, 0, spec_.clientWidth, spec_.clientHeight};
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)));
    width = frame.right - frame.left;
    height = frame.bottom - frame.top;
  }
  // Where the system suggests, so the window stays under the pointer that dragged it.
  SetWindowPos(hwnd_, nullptr, place.left, place.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void Win32Window::OnCloseRequest() {
  if (!shown_) {
    return;
  }
  Hide();
  content_.Closed();
}

void Win32Window::Show() {
  if (hwnd_ == nullptr) {
    return;
  }
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT frame{};
  GetWindowRect(hwnd_, &frame);
  const int outerWidth = spec_.outerWidth > 0 ? spec_.outerWidth : frame.right - frame.left;
  const int outerHeight = spec_.outerHeight > 0 ? spec_.outerHeight : frame.bottom - frame.top;
  const FramePosition place =
      CentredFrame(work.right - work.left, work.bottom - work.top, outerWidth, outerHeight);
  SetWindowPos(hwnd_, nullptr, work.left + place.left, work.top + place.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (!shown_) {
    shown_ = true;
    ShownWindows().push_back(hwnd_);
  }
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);
  SetForegroundWindow(hwnd_);
}

void Win32Window::Hide() {
  if (!shown_) {
    return;
  }
  shown_ = false;
  ShowWindow(hwnd_, SW_HIDE);
  std::erase(ShownWindows(), hwnd_);
  if (ShownWindows().empty()) {
    PostQuitMessage(0);
  }
}

void Win32Window::Invalidate(const Bounds& area) {
  if (hwnd_ == nullptr || area.Empty()) {
    return;
  }
  const RECT rect{area.x, area.y, area.x + area.width, area.y + area.height};
  InvalidateRect(hwnd_, &rect, FALSE);
}

void Win32Window::SetCursor(PointerShape shape) {
  cursor_ = shape;
  ApplyCursor();
}

void Win32Window::ApplyCursor() {
  POINT pointer{};
  GetCursorPos(&pointer);
  if (WindowFromPoint(pointer) != hwnd_) {
    return;
  }
  const wchar_t* cursor = IDC_ARROW;
  switch (cursor_) {
    case PointerShape::kArrow:
      break;
    case PointerShape::kHand:
      cursor = IDC_HAND;
      break;
    case PointerShape::kWait:
      cursor = IDC_WAIT;
      break;
    case PointerShape::kMove:
      cursor = IDC_SIZEALL;
      break;
  }
  ::SetCursor(LoadCursorW(nullptr, cursor));
}

void Win32Window::StartTimer(int id, int delayMs) {
  const auto timer = static_cast<UINT_PTR>(id) + 1;
  KillTimer(hwnd_, timer);
  if (delayMs > 0) {
    SetTimer(hwnd_, timer, static_cast<UINT>(delayMs), nullptr);
  }
}

void Win32Window::PasteClipboardAt(int x, int y) {
  if (OpenClipboard(hwnd_) == 0) {
    return;
  }
  TextDrop drop;
  drop.x = x;
  drop.y = y;
  // Files copied in Explorer come as a file list; anything else as text.
  if (HANDLE files = GetClipboardData(CF_HDROP)) {
    drop.utf8 = win::FileListText(static_cast<HDROP>(files));
  } else if (HANDLE text = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(text))) {
      const std::size_t units = wcsnlen(wide, GlobalSize(text) / sizeof(wchar_t));
      drop.utf8 = win::Utf8(std::wstring_view(wide, units));
      GlobalUnlock(text);
    }
  }
  CloseClipboard();
  if (drop.utf8.empty()) {
    return;
  }
  pastes_.push_back(std::move(drop));
  PostMessageW(hwnd_, kPasteMessage, 0, 0);
}

}  // namespace

std::unique_ptr<NativeWindow> MakeNativeWindow(const WindowSpec& spec, WindowContent& content) {
  return std::make_unique<Win32Window>(spec, content);
}

}  // namespace tessaly
