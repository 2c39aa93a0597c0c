#include "text/text.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace tessaly {
namespace {

constexpr auto kNpos = std::string_view::npos;

bool IsHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsFullWidthSpaceAt(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xA1 &&
         static_cast<unsigned char>(text[at + 1]) == 0xA1;
}

// Length of the character that starts at `at`: two bytes for a high byte with a byte after it.
std::size_t CharLengthAt(std::string_view text, std::size_t at) {
  return (IsHigh(text[at]) && at + 1 < text.size()) ? 2 : 1;
}

// Tells, for offsets asked in ascending order, whether each starts a character. It needs one offset
// known to start a character; a byte below 0x80 always ends a character, so only the run of high
// bytes just before an offset decides its parity. The back scan never passes the last answer, which
// keeps a whole left-to-right search linear.
class CharacterStarts {
 public:
  CharacterStarts(std::string_view text, std::size_t knownStart) : text_(text), known_(knownStart) {}

  bool StartsCharacter(std::size_t offset) {
    std::size_t runStart = offset;
    while (runStart > known_ && IsHigh(text_[runStart - 1])) {
      --runStart;
    }
    const bool starts = (offset - runStart) % 2 == 0;
    known_ = starts ? offset : offset + 1;
    return starts;
  }

 private:
  std::string_view text_;
  std::size_t known_;
};

std::size_t FindExactFrom(std::string_view text, std::string_view needle, std::size_t from) {
  CharacterStarts starts(text, from);
  while (from < text.size()) {
    const std::size_t candidate = text.find(needle, from);
    if (candidate == kNpos) {
      return kNpos;
    }
    if (starts.StartsCharacter(candidate)) {
      return candidate;
    }
    from = candidate + 1;
  }
  return kNpos;
}

// Whether `text` from `at` (a character start) matches `foldedNeedle` with A-Z folded. The needle's
// characters decide the steps: a double-byte character must match byte for byte, so the second byte of
// one is never folded, and a byte that matches folded is never the second byte of a text character.
bool EqualsFoldedAt(std::string_view text, std::size_t at, std::string_view foldedNeedle) {
  std::size_t i = 0;
  while (i < foldedNeedle.size()) {
    const std::size_t length = CharLengthAt(foldedNeedle, i);
    if (length == 2) {
      if (text[at + i] != foldedNeedle[i] || text[at + i + 1] != foldedNeedle[i + 1]) {
        return false;
      }
    } else if (FoldAscii(text[at + i]) != foldedNeedle[i]) {
      return false;
    }
    i += length;
  }
  return true;
}

std::size_t FindFoldedFrom(std::string_view text, std::string_view foldedNeedle, std::size_t from) {
  std::size_t at = from;
  while (at < text.size() && text.size() - at >= foldedNeedle.size()) {
    if (EqualsFoldedAt(text, at, foldedNeedle)) {
      return at;
    }
    at += CharLengthAt(text, at);
  }
  return kNpos;
}

// One search, exact or folded; `needle` must already be folded for a folded search.
std::size_t FindFrom(std::string_view text, std::string_view needle, std::size_t from, bool folded) {
  if (needle.empty() || from >= text.size()) {
    return kNpos;
  }
  return folded ? FindFoldedFrom(text, needle, from) : FindExactFrom(text, needle, from);
}

std::size_t StartOffset(int start) { return start < 1 ? 0 : static_cast<std::size_t>(start) - 1; }

int ToPosition(std::size_t offset) {
  // kNpos is also past the int range.
  return offset >= static_cast<std::size_t>(INT_MAX) ? kNotFound : static_cast<int>(offset) + 1;
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Text ToText(const Bytes& bytes) { return Text(bytes.begin(), bytes.end()); }

std::string_view AsView(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int Find(std::string_view text, std::string_view needle, int start, bool ignoreCase) {
  if (ignoreCase) {
    const Text folded = ToLowerAscii(needle);
    return ToPosition(FindFrom(text, folded, StartOffset(start), true));
  }
  return ToPosition(FindFrom(text, needle, StartOffset(start), false));
}

bool Contains(std::string_view text, std::string_view needle) {
  return FindFrom(text, needle, 0, false) != kNpos;
}

int FindLast(std::string_view text, std::string_view needle, int before, bool ignoreCase) {
  // A match that ends before position p lies wholly inside the first p - 1 bytes.
  if (before > 0) {
    text = text.substr(0, std::min(text.size(), static_cast<std::size_t>(before) - 1));
  }
  const Text folded = ignoreCase ? ToLowerAscii(needle) : Text();
  const std::string_view wanted = ignoreCase ? std::string_view(folded) : needle;
  std::size_t last = kNpos;
  std::size_t from = 0;
  while (true) {
    const std::size_t match = FindFrom(text, wanted, from, ignoreCase);
    if (match == kNpos) {
      break;
    }
    last = match;
    from = match + CharLengthAt(text, match);
  }
  return ToPosition(last);
}

Text Replace(std::string_view text, std::string_view from, std::string_view to, int start, int count,
             bool ignoreCase) {
  const std::size_t begin = std::min(StartOffset(start), text.size());
  if (from.empty() || count == 0) {
    return Text(text);
  }
  const Text folded = ignoreCase ? ToLowerAscii(from) : Text();
  const std::string_view wanted = ignoreCase ? std::string_view(folded) : from;
  Text result(text.substr(0, begin));
  result.reserve(text.size());
  std::size_t copied = begin;
  int replaced = 0;
  while (count < 0 || replaced < count) {
    const std::size_t match = FindFrom(text, wanted, copied, ignoreCase);
    if (match == kNpos) {
      break;
    }
    result.append(text.substr(copied, match - copied));
    result.append(to);
    copied = match + from.size();
    ++replaced;
  }
  result.append(text.substr(copied));
  return result;
}

Text RemoveAll(std::string_view text, std::string_view what, bool ignoreCase) {
  return Replace(text, what, {}, 1, -1, ignoreCase);
}

TextList Split(std::string_view text, std::string_view separator) {
  TextList pieces;
  if (text.empty()) {
    return pieces;
  }
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t pieceStart = 0;
  while (true) {
    const std::size_t match = FindExactFrom(text, separator, pieceStart);
    if (match == kNpos) {
      break;
    }
    pieces.emplace_back(text.substr(pieceStart, match - pieceStart));
    pieceStart = match + separator.size();
  }
  if (pieceStart < text.size()) {
    pieces.emplace_back(text.substr(pieceStart));
  }
  return pieces;
}

Text Trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (text[begin] == ' ') {
      ++begin;
    } else if (IsFullWidthSpaceAt(text, begin)) {
      begin += 2;
    } else {
      break;
    }
  }
  // The end can only be found walking forwards: a trailing A1 A1 may be the tail of another character.
  std::size_t end = begin;
  std::size_t at = begin;
  while (at < text.size()) {
    const bool space = text[at] == ' ' || IsFullWidthSpaceAt(text, at);
    at += CharLengthAt(text, at);
    if (!space) {
      end = at;
    }
  }
  return Text(text.substr(begin, end - begin));
}

Text RemoveSpaces(std::string_view text) {
  Text result;
  result.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = CharLengthAt(text, at);
    if (text[at] != ' ' && !IsFullWidthSpaceAt(text, at)) {
      result.append(text.substr(at, length));
    }
    at += length;
  }
  return result;
}

Text Left(std::string_view text, int count) {
  if (count <= 0) {
    return {};
  }
  return Text(text.substr(0, static_cast<std::size_t>(count)));
}

Text Right(std::string_view text, int count) {
  if (count <= 0) {
    return {};
  }
  const auto wanted = std::min(text.size(), static_cast<std::size_t>(count));
  return Text(text.substr(text.size() - wanted));
}

Text Middle(std::string_view text, int start, int count) {
  const std::size_t begin = StartOffset(start);
  if (count <= 0 || begin >= text.size()) {
    return {};
  }
  return Text(text.substr(begin, static_cast<std::size_t>(count)));
}

Text ToLowerAscii(std::string_view text) {
  Text result(text);
  std::size_t at = 0;
  while (at < result.size()) {
    const std::size_t length = CharLengthAt(result, at);
    if (length == 1) {
      result[at] = FoldAscii(result[at]);
    }
    at += length;
  }
  return result;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualsFoldedAt(a, 0, ToLowerAscii(b));
}

int TextToInt(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                              text[at] == '\v' || text[at] == '\f')) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  long long value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<long long>(value * 10 + (text[at] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) {
    value = -value;
  }
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

Text IntToText(long long number) { return std::to_string(number); }

Text NumberToText(double number) {
  char buffer[64];
  const int written = std::snprintf(buffer, sizeof buffer, "%.13g", number);
  return Text(buffer, written > 0 ? static_cast<std::size_t>(written) : 0);
}

}  // namespace tessaly
