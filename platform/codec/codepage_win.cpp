// Code-page conversion through Windows' own functions, code page 936 with flags 0 as the system's
// own conversions use it; codepage.cpp decodes UTF-8 and steps through GBK itself, so malformed input
// gives the same text on every system.
#include <windows.h>

#include <climits>
#include <string>

#include "platform/codec/codepage_backend.h"

namespace tessaly {
namespace {

constexpr UINT kGbk = 936;
constexpr wchar_t kReplacement = 0xFFFD;
constexpr wchar_t kEuro = 0x20AC;

// Appends the UTF-16 form of `stretch` (ASCII bytes and GBK pairs only) to `wide`; a pair the code
// page does not define becomes U+FFFD.
void AppendWide(std::string_view stretch, std::wstring& wide) {
  const std::size_t oldSize = wide.size();
  wide.resize(oldSize + stretch.size());
  const int units =
      MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, stretch.data(), static_cast<int>(stretch.size()),
                          wide.data() + oldSize, static_cast<int>(stretch.size()));
  if (units > 0) {
    wide.resize(oldSize + static_cast<std::size_t>(units));
    return;
  }
  // Some pair is undefined: one character at a time.
  wide.resize(oldSize);
  for (std::size_t at = 0; at < stretch.size();) {
    const std::size_t length = static_cast<unsigned char>(stretch[at]) < 0x80 ? 1 : 2;
    wchar_t character = kReplacement;
    if (MultiByteToWideChar(kGbk, MB_ERR_INVALID_CHARS, stretch.data() + at, static_cast<int>(length),
                            &character, 1) != 1) {
      character = kReplacement;
    }
    wide.push_back(character);
    at += length;
  }
}

}  // namespace

void AppendGbk(std::span<const wchar_t> wide, Text& out) {
  if (wide.empty() || wide.size() > INT_MAX / 2) {
    return;
  }
  const std::size_t oldSize = out.size();
  // Two bytes at most per character of the Basic Multilingual Plane.
  out.resize(oldSize + wide.size() * 2);
  const int written =
      WideCharToMultiByte(kGbk, 0, wide.data(), static_cast<int>(wide.size()), out.data() + oldSize,
                          static_cast<int>(wide.size() * 2), nullptr, nullptr);
  out.resize(oldSize + static_cast<std::size_t>(written > 0 ? written : 0));
}

void AppendUtf8OfGbk(std::string_view run, std::string& out) {
  if (run.size() > INT_MAX / 3) {
    return;
  }
  std::wstring wide;
  wide.reserve(run.size());
  std::size_t at = 0;
  while (at < run.size()) {
    std::size_t end = at;
    while (end < run.size() && (static_cast<unsigned char>(run[end]) < 0x80 || IsGbkPair(run, end))) {
      end += static_cast<unsigned char>(run[end]) < 0x80 ? 1 : 2;
    }
    if (end > at) {
      AppendWide(run.substr(at, end - at), wide);
    }
    if (end < run.size()) {
      // A byte that stands alone: 0x80 is the euro sign, anything else (0xFF, a lead byte without its
      // trail byte) is not GBK.
      wide.push_back(static_cast<unsigned char>(run[end]) == 0x80 ? kEuro : kReplacement);
      ++end;
    }
    at = end;
  }
  if (wide.empty()) {
    return;
  }
  const std::size_t oldSize = out.size();
  out.resize(oldSize + wide.size() * 3);
  const int written =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data() + oldSize,
                          static_cast<int>(wide.size() * 3), nullptr, nullptr);
  out.resize(oldSize + static_cast<std::size_t>(written > 0 ? written : 0));
}

}  // namespace tessaly
