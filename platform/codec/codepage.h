#pragma once
// Conversions between UTF-8 and code page 936 (GBK), the program's text encoding.

#include <string>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Converts UTF-8 to GBK. Each malformed UTF-8 sequence (its longest valid beginning, or one byte) and
// each character that GBK lacks becomes one "?", as a conforming decoder replaces maximal subparts with
// U+FFFD. An encoded surrogate (ED A0..BF xx, as CESU-8 writes each half of a pair) is malformed: its
// longest valid beginning is the ED alone, so each half gives three "?". A zero character is kept as
// a zero byte.
Text Utf8ToCp936(std::string_view utf8);

// Converts GBK to UTF-8. A byte sequence that is not GBK becomes U+FFFD.
std::string Cp936ToUtf8(std::string_view gbk);

}  // namespace tessaly
