// The Chinese face on Windows: Microsoft YaHei, the system's own face for simplified Chinese since
// Vista, else SimSun, which every Chinese Windows has.
#include <windows.h>

#include <string>

#include "platform/toolkit/chinese_font.h"

namespace tessaly {
namespace {

int CALLBACK NoteFamily(const LOGFONTW* /*font*/, const TEXTMETRICW* /*metrics*/, DWORD /*type*/,
                        LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;  // NOLINT(performance-no-int-to-ptr)
  return 0;
}

// Whether a face of this family is installed.
bool IsInstalled(const wchar_t* family) {
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) {
    return false;
  }
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(wanted.lfFaceName, family, LF_FACESIZE);
  bool found = false;
  EnumFontFamiliesExW(screen, &wanted, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, screen);
  return found;
}

}  // namespace

std::string ChineseFontFamily() {
  // FLTK takes face names in UTF-8.
  if (IsInstalled(L"Microsoft YaHei")) {
    return "Microsoft YaHei";
  }
  return "SimSun";
}

}  // namespace tessaly
