// Tells the program's window that its display's scale changed, as Windows does when a window moves to
// a monitor of another DPI (Wine has one DPI for all its displays, so a test says it instead).
// Usage: send_dpi_change DPI   Exit code 0 once the window has handled it, 1 when there is no window.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// The top-level window whose title starts with the program's name.
BOOL CALLBACK FindProgramWindow(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (IsWindowVisible(window) != 0 && std::wstring(title).rfind(L"Tessaly1.0", 0) == 0) {
    *reinterpret_cast<HWND*>(found) = window;  // NOLINT(performance-no-int-to-ptr)
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const auto dpi = static_cast<WORD>(std::strtol(argv[1], nullptr, 10));
  HWND window = nullptr;
  EnumWindows(FindProgramWindow, reinterpret_cast<LPARAM>(&window));
  if (window == nullptr) {
    return 1;
  }
  // No suggested rectangle: one cannot be handed to another process; the window keeps its place.
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0, SMTO_NORMAL, 20000, &result) != 0
             ? 0
             : 1;
}
