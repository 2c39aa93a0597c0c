#pragma once
// Program text and the rules every part applies to it.
//
// A Text is a byte string in code page 936 (GBK). Positions are 1-based byte positions and a search
// that finds nothing gives -1. Searching, replacing and splitting step through the text character by
// character: a byte of 0x80 or above and the byte after it form one character, so a match never begins
// on the second byte of a double-byte character. A search that is given a start position treats that
// position as the start of a character. Folding case steps the same way, so it changes A-Z only where
// such a byte is a character of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

using Text = std::string;
using Bytes = std::vector<std::uint8_t>;
using TextList = std::vector<Text>;

inline constexpr int kNotFound = -1;

// The bytes of a text, without a terminator.
Bytes ToBytes(std::string_view text);
// The bytes read back as text (a zero byte stays part of it).
Text ToText(const Bytes& bytes);
// A view of bytes as characters, without copying.
std::string_view AsView(const Bytes& bytes);

// Position of the first `needle` at or after `start`; -1 when absent or when `needle` is empty.
int Find(std::string_view text, std::string_view needle, int start = 1, bool ignoreCase = false);
// Whether `needle` occurs in `text` (exact case, character-stepped).
bool Contains(std::string_view text, std::string_view needle);
// Position of the last `needle` that ends before position `before`; before <= 0 searches the whole text.
int FindLast(std::string_view text, std::string_view needle, int before = 0, bool ignoreCase = false);

// Replaces occurrences left to right, without overlap, from position `start`; count < 0 replaces all.
Text Replace(std::string_view text, std::string_view from, std::string_view to, int start = 1, int count = -1,
             bool ignoreCase = false);
// Removes every occurrence of `what`.
Text RemoveAll(std::string_view text, std::string_view what, bool ignoreCase = false);

// Pieces between separators; empty inner pieces stay, a separator at the end adds no empty piece.
TextList Split(std::string_view text, std::string_view separator);

// Strips ASCII spaces and GBK full-width spaces (A1 A1) from both ends.
Text Trim(std::string_view text);
// Removes every ASCII space and GBK full-width space.
Text RemoveSpaces(std::string_view text);

// The first `count` bytes (may cut a double-byte character).
Text Left(std::string_view text, int count);
// The last `count` bytes.
Text Right(std::string_view text, int count);
// `count` bytes from the 1-based position `start`.
Text Middle(std::string_view text, int start, int count);

// Lower-cases A-Z only; the second byte of a double-byte character is never a letter, whatever its value.
Text ToLowerAscii(std::string_view text);
// Exact comparison ignoring the case of A-Z only, character by character as ToLowerAscii folds.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Leading blanks, an optional sign and decimal digits; 0 without digits; saturates at the int range.
int TextToInt(std::string_view text);
// An integer in plain decimal.
Text IntToText(long long number);
// A 64-bit float as "%.13g" writes it.
Text NumberToText(double number);

}  // namespace tessaly
