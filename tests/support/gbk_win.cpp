#include <windows.h>

#include <stdexcept>

#include "tests/support/gbk.h"

namespace tessaly::testing {

// Strict where the program's converter is lenient: a fixture that is not valid UTF-8 or has a
// character GBK lacks is a fault of the test, not something to replace silently.
std::string Gbk(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  const int length = static_cast<int>(utf8.size());
  std::wstring wide(utf8.size(), L'\0');
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(),
                                        static_cast<int>(wide.size()));
  if (units <= 0) {
    throw std::runtime_error("fixture is not UTF-8");
  }
  std::string out(utf8.size() * 2 + 4, '\0');
  BOOL lacking = FALSE;
  const int size = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), units, out.data(),
                                       static_cast<int>(out.size()), nullptr, &lacking);
  if (size <= 0 || lacking != FALSE) {
    throw std::runtime_error("fixture is not convertible to GBK");
  }
  out.resize(static_cast<std::size_t>(size));
  return out;
}

}  // namespace tessaly::testing
