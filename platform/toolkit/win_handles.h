#pragma once
// Owned GDI and window-manager handles and the few things the Windows window and dialogs share, for the
// Windows adapters of this folder only.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace tessaly::win {

// One owned handle, released by `Release` when the holder goes.
template <typename Handle, auto Release>
class Owned {
 public:
  Owned() = default;
  explicit Owned(Handle handle) : handle_(handle) {}
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Reset(); }

  Handle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset(Handle handle = nullptr) {
    if (handle_ != nullptr) {
      Release(handle_);
    }
    handle_ = handle;
  }

 private:
  Handle handle_ = nullptr;
};

inline void ReleaseGdiObject(HGDIOBJ object) { DeleteObject(object); }
inline void ReleaseMemoryDc(HDC dc) { DeleteDC(dc); }
inline void ReleaseIcon(HICON icon) { DestroyIcon(icon); }
inline void ReleaseMenu(HMENU menu) { DestroyMenu(menu); }
inline void ReleaseKernelHandle(HANDLE handle) { CloseHandle(handle); }

using Font = Owned<HFONT, ReleaseGdiObject>;
using Bitmap = Owned<HBITMAP, ReleaseGdiObject>;
using MemoryDc = Owned<HDC, ReleaseMemoryDc>;
using Icon = Owned<HICON, ReleaseIcon>;
using Menu = Owned<HMENU, ReleaseMenu>;
using Event = Owned<HANDLE, ReleaseKernelHandle>;

// Selects an object into a device context for as long as the holder lives.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), before_(SelectObject(dc, object)) {}
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  ~Selected() { SelectObject(dc_, before_); }

 private:
  HDC dc_;
  HGDIOBJ before_;
};

// UTF-8 as UTF-16 and back; bytes that are no UTF-8 become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// How wide `utf8` is in the font selected into `dc`, in pixels.
int TextWidth(HDC dc, std::string_view utf8);

// The Chinese face the toolkit draws with, in the default size when `pixels` is 0.
HFONT GuiFont(int pixels = 0);

// The dots per inch of the display `window` is on (the system's when the system cannot say per
// window, or for no window); 96 is 100 %.
int DpiOf(HWND window);

// The window dialogs and menus belong to: the program window that is shown, else none.
HWND DialogOwner();

// Whether a program window is shown; the message loop runs until none is.
bool AnyWindowShown();

}  // namespace tessaly::win
