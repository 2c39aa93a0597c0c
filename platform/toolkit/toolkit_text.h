#pragma once
// Text as the toolkit draws it: GBK turned into UTF-8 with line breaks the toolkit understands, and
// broken into lines at a width character by character (the toolkit itself breaks only at blanks, which
// Chinese text has none of).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// The size of the default GUI font, in pixels.
inline constexpr int kDefaultFontSize = 14;

// Makes the Chinese face that start-up looked up the default GUI font, once; call before drawing text.
void UseChineseFont();

// `text` as UTF-8 to draw: "\r\n" and a lone "\r" become "\n"; on one line (`multiLine` false) line
// breaks are dropped. Other control characters are dropped too, so nothing is drawn as "^X".
std::string ToDisplayText(const Text& text, bool multiLine);

// `utf8` broken into lines no wider than `width` as `measure` counts: at the last blank that fits, or
// between two characters when a word alone is too wide. Existing line breaks stay.
std::string WrapText(std::string_view utf8, int width, const std::function<int(std::string_view)>& measure);

// The same with the toolkit's current font.
std::string WrapToWidth(const std::string& utf8, int width);

// At most `maxBytes` of `text`, cut between two characters, followed by `note` when anything was cut.
Text CapText(const Text& text, std::size_t maxBytes, const Text& note);

}  // namespace tessaly
