// Code-page conversion on Windows: through UTF-16 with the system's own code-page functions, each called
// once to measure and once to convert, with flags 0, so the results are exactly those of Windows.
#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

#include "platform/codec/codepage.h"

namespace tessaly {
namespace {

constexpr UINT kGbk = 936;

// The UTF-16 form of `bytes` in `codePage`; empty when the input is too long for the API or the
// conversion fails.
std::wstring ToWide(UINT codePage, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) {
    return {};
  }
  const int length = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (units <= 0) {
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  const int written = MultiByteToWideChar(codePage, 0, bytes.data(), length, wide.data(), units);
  wide.resize(static_cast<std::size_t>(written > 0 ? written : 0));
  return wide;
}

// The bytes of `wide` in `codePage`, with the code page's default character for what it lacks.
std::string FromWide(UINT codePage, std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) {
    return {};
  }
  const int length = static_cast<int>(wide.size());
  const int size = WideCharToMultiByte(codePage, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return {};
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  const int written = WideCharToMultiByte(codePage, 0, wide.data(), length, bytes.data(), size, nullptr, nullptr);
  bytes.resize(static_cast<std::size_t>(written > 0 ? written : 0));
  return bytes;
}

}  // namespace

Text Utf8ToCp936(std::string_view utf8) { return FromWide(kGbk, ToWide(CP_UTF8, utf8)); }

std::string Cp936ToUtf8(std::string_view gbk) { return FromWide(CP_UTF8, ToWide(kGbk, gbk)); }

}  // namespace tessaly
