#include "platform/codec/codepage.h"

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

#include "platform/codec/codepage_backend.h"

namespace tessaly {
namespace {

constexpr char32_t kUnmappable = U'?';
// ASCII runs at least this long are copied straight through instead of going through the converter.
constexpr std::size_t kDirectRun = 16;
constexpr std::size_t kPendingLimit = 8192;

// Decodes one UTF-8 character at `at`; returns the character (or "?" for a malformed sequence) and the
// number of bytes taken, which for a malformed sequence is its longest valid beginning or one byte.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(at);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t needed = 0;
  unsigned secondLo = 0x80;
  unsigned secondHi = 0xBF;
  char32_t value = 0;
  if (InRange(lead, 0xC2, 0xDF)) {
    needed = 1;
    value = lead & 0x1Fu;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    needed = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) {
      secondLo = 0xA0;
    } else if (lead == 0xED) {
      secondHi = 0x9F;  // surrogates are not characters
    }
  } else if (InRange(lead, 0xF0, 0xF4)) {
    needed = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) {
      secondLo = 0x90;
    } else if (lead == 0xF4) {
      secondHi = 0x8F;
    }
  } else {
    return {kUnmappable, 1};
  }
  std::size_t taken = 1;
  for (; taken <= needed; ++taken) {
    if (at + taken >= text.size()) {
      return {kUnmappable, taken};
    }
    const unsigned char next = byteAt(at + taken);
    const bool ok = taken == 1 ? InRange(next, secondLo, secondHi) : InRange(next, 0x80, 0xBF);
    if (!ok) {
      return {kUnmappable, taken};
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, taken};
}

// Appends the GBK form of `pending` to `out` and empties it.
void FlushWide(std::vector<wchar_t>& pending, Text& out) {
  if (!pending.empty()) {
    AppendGbk(pending, out);
    pending.clear();
  }
}

std::size_t AsciiRunLength(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) {
    ++end;
  }
  return end - at;
}

}  // namespace

Text Utf8ToCp936(std::string_view utf8) {
  Text out;
  out.reserve(utf8.size());
  std::vector<wchar_t> pending;
  pending.reserve(std::min(utf8.size(), kPendingLimit));
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t ascii = AsciiRunLength(utf8, at);
    if (ascii >= kDirectRun) {
      FlushWide(pending, out);
      out.append(utf8.substr(at, ascii));
      at += ascii;
      continue;
    }
    for (std::size_t i = 0; i < ascii; ++i) {
      pending.push_back(static_cast<wchar_t>(utf8[at + i]));
    }
    at += ascii;
    if (at >= utf8.size()) {
      break;
    }
    const auto [character, taken] = DecodeUtf8(utf8, at);
    // GBK covers only the Basic Multilingual Plane.
    pending.push_back(static_cast<wchar_t>(character > 0xFFFF ? kUnmappable : character));
    at += taken;
    if (pending.size() >= kPendingLimit) {
      FlushWide(pending, out);
    }
  }
  FlushWide(pending, out);
  return out;
}

std::string Cp936ToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  std::size_t at = 0;
  while (at < gbk.size()) {
    const std::size_t ascii = AsciiRunLength(gbk, at);
    out.append(gbk.substr(at, ascii));
    at += ascii;
    if (at >= gbk.size()) {
      break;
    }
    // A run of double-byte characters, with short ASCII gaps kept inside it to save converter calls.
    std::size_t end = at;
    while (end < gbk.size()) {
      if (static_cast<unsigned char>(gbk[end]) >= 0x80) {
        // Step as the converter does: 0x80 (the euro sign) and 0xFF stand alone, and so does a lead
        // byte without a valid trail byte, so a run never ends between a lead byte and its trail.
        end += IsGbkPair(gbk, end) ? 2 : 1;
        continue;
      }
      const std::size_t gap = AsciiRunLength(gbk, end);
      if (gap >= kDirectRun || end + gap >= gbk.size()) {
        break;
      }
      end += gap;
    }
    AppendUtf8OfGbk(gbk.substr(at, end - at), out);
    at = end;
  }
  return out;
}

}  // namespace tessaly
