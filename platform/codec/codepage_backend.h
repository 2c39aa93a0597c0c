#pragma once
// The system's code-page converter under the conversions of codepage.cpp, which decode UTF-8 and step
// through GBK themselves: glibc iconv on Linux (codepage_iconv.cpp), Windows' own code-page functions
// on Windows (codepage_win.cpp). For this folder only.

#include <span>
#include <string>
#include <string_view>

#include "text/text.h"

namespace tessaly {

inline bool InRange(unsigned char byte, unsigned lo, unsigned hi) { return byte >= lo && byte <= hi; }

// Whether a GBK lead byte and its trail byte start at `at`.
inline bool IsGbkPair(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) {
    return false;
  }
  const auto lead = static_cast<unsigned char>(text[at]);
  const auto trail = static_cast<unsigned char>(text[at + 1]);
  return InRange(lead, 0x81, 0xFE) && InRange(trail, 0x40, 0xFE) && trail != 0x7F;
}

// Appends the GBK form of `wide` (characters of the Basic Multilingual Plane) to `out`: one "?" for
// each character GBK lacks.
void AppendGbk(std::span<const wchar_t> wide, Text& out);

// Appends the UTF-8 form of `run`, GBK text stepped as IsGbkPair does, to `out`: U+FFFD for each pair
// or lone byte that is not GBK.
void AppendUtf8OfGbk(std::string_view run, std::string& out);

}  // namespace tessaly
