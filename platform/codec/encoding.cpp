/*
 * Turns bytes into Base64 or percent-encoded text and back, driven by lookup tables that are built
 * at compile time and never change, so calls share no mutable state. Both Base64 encoders run
 * through EncodeRaw, which takes 3-byte groups and then a padded tail; decoding mirrors this with
 * 4-character groups and an unpadded tail. Percent-encoding measures its output before writing it,
 * and both percent decoders share one loop that differs only in how it treats "+" and a bad
 * escape.
 */
#include "platform/codec/encoding.h"

#include <array>
#include <cstdint>

namespace tessaly {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers have the top two bits set, while real values stay below 64, so a single test
// against 0xC0 tells them apart, even after several values are ORed together.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

// Two output characters per 12 input bits, so one lookup serves half of a 3-byte group.
struct PairTable {
  std::array<char, std::size_t{4096} * 2> chars{};
  constexpr PairTable() {
    for (int value = 0; value < 4096; ++value) {
      chars[static_cast<std::size_t>(value) * 2] = kAlphabet[value >> 6];
      chars[static_cast<std::size_t>(value) * 2 + 1] = kAlphabet[value & 0x3F];
    }
  }
};
constexpr PairTable kPairs;

struct DecodeTable {
  std::array<std::uint8_t, 256> values{};
  constexpr DecodeTable() {
    for (auto& value : values) {
      value = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    values['='] = kPad;
  }
};
constexpr DecodeTable kDecode;

Text EncodeRaw(const unsigned char* data, std::size_t size) {
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and empty input gives none.
  Text out((size + 2) / 3 * 4, '\0');
  char* write = out.data();
  std::size_t at = 0;
  for (; at + 3 <= size; at += 3) {
    const std::uint32_t group =
        (std::uint32_t{data[at]} << 16) | (std::uint32_t{data[at + 1]} << 8) | data[at + 2];
    // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, look up "TW" and the lower 12, 0x16E, look up
    // "Fu".
    const char* high = &kPairs.chars[std::size_t{group >> 12} * 2];
    const char* low = &kPairs.chars[std::size_t{group & 0xFFFU} * 2];
    write[0] = high[0];
    write[1] = high[1];
    write[2] = low[0];
    write[3] = low[1];
    write += 4;
  }
  const std::size_t rest = size - at;
  if (rest > 0) {
    // One or two bytes remain, and the second is read only if it exists. "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    const std::uint32_t group =
        (std::uint32_t{data[at]} << 16) | (rest == 2 ? std::uint32_t{data[at + 1]} << 8 : 0U);
    write[0] = kAlphabet[(group >> 18) & 0x3F];
    write[1] = kAlphabet[(group >> 12) & 0x3F];
    write[2] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    write[3] = '=';
  }
  return out;
}

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
std::uint8_t ValueOf(char c) { return kDecode.values[static_cast<unsigned char>(c)]; }

}  // namespace

Text Base64Encode(std::string_view data) {
  return EncodeRaw(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

Text Base64Encode(const Bytes& data) { return EncodeRaw(data.data(), data.size()); }

Bytes Base64Decode(std::string_view text) {
  // Padding only at the very end: strip up to two "=" once the length shows they belong there.
  std::size_t length = text.size();
  // With any other length an "=" stays in the text and fails the value check below, so "TQ=" gives
  // empty bytes while "TQ==" and "TQ" both decode.
  if (length % 4 == 0 && length >= 4) {
    if (text[length - 1] == '=') {
      --length;
      if (text[length - 1] == '=') {
        --length;
      }
    }
  }
  // A single leftover character carries 6 bits, too few for a byte.
  if (length % 4 == 1) {
    return {};
  }
  // Two leftover characters hold one byte and three hold two, so length 6 gives 3 + 1 = 4 bytes.
  Bytes out(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1));
  std::uint8_t* write = out.data();
  std::size_t at = 0;
  for (; at + 4 <= length; at += 4) {
    const std::uint8_t a = ValueOf(text[at]);
    const std::uint8_t b = ValueOf(text[at + 1]);
    const std::uint8_t c = ValueOf(text[at + 2]);
    const std::uint8_t d = ValueOf(text[at + 3]);
    if ((a | b | c | d) & 0xC0) {
      return {};
    }
    const std::uint32_t group =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    write[0] = static_cast<std::uint8_t>(group >> 16);
    write[1] = static_cast<std::uint8_t>(group >> 8);
    write[2] = static_cast<std::uint8_t>(group);
    write += 3;
  }
  const std::size_t rest = length - at;
  if (rest >= 2) {
    const std::uint8_t a = ValueOf(text[at]);
    const std::uint8_t b = ValueOf(text[at + 1]);
    const std::uint8_t c = rest == 3 ? ValueOf(text[at + 2]) : 0;
    if ((a | b | c) & 0xC0) {
      return {};
    }
    // The bits left over below the last whole byte are dropped unchecked: "TQ" and "TR" both give
    // "M".
    write[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) {
      write[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
    }
  }
  return out;
}

namespace {

struct UrlTable {
  std::array<bool, 256> keep{};
  constexpr UrlTable() {
    for (int c = 0; c < 256; ++c) {
      keep[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                          c == '~';
    }
  }
};
constexpr UrlTable kUrl;
constexpr char kHex[] = "0123456789ABCDEF";

// Appends what percent-encoded `text` stands for to `out`. A "%" without two hex digits after it is
// kept as it is, or, with `refuseBadEscape`, stops the decoding and gives false.
bool AppendPercentDecoded(Text& out, std::string_view text, PlusSign plus, bool refuseBadEscape) {
  // Decoding never lengthens text, so this reservation is enough. On a refusal `out` keeps what
  // was decoded up to the bad escape.
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const bool twoFollow = i + 2 < text.size();
      const int high = twoFollow ? HexDigitValue(text[i + 1]) : -1;
      const int low = twoFollow ? HexDigitValue(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes the whole escape, so its result is not
        // decoded again: "%2541" gives "%41".
        i += 2;
      } else if (refuseBadEscape) {
        return false;
      } else {
        // Only the "%" is consumed and the next character is read afresh, so "%%41" gives "%A".
        out.push_back(c);
      }
    } else if (c == '+' && plus == PlusSign::kBlank) {
      // Only a literal "+" gets here; "%2B" was already decoded above and stays a plus.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

Text UrlEncode(std::string_view text) {
  Text out;
  AppendUrlEncoded(out, text);
  return out;
}

void AppendUrlEncoded(Text& out, std::string_view text) {
  // The first pass sizes the output exactly, as "a b" needs 1 + 3 + 1 = 5 characters for "a%20b".
  // Both passes must ask the same table, or the writes would miss the end of the buffer. `text`
  // must not view `out`, whose bytes the resize may move.
  std::size_t size = 0;
  for (const char c : text) {
    size += kUrl.keep[static_cast<unsigned char>(c)] ? 1 : 3;
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  char* write = out.data() + start;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kUrl.keep[byte]) {
      *write++ = c;
    } else {
      write[0] = '%';
      write[1] = kHex[byte >> 4];
      write[2] = kHex[byte & 0x0F];
      write += 3;
    }
  }
}

Text PercentDecode(std::string_view text, PlusSign plus) {
  Text out;
  AppendPercentDecoded(out, text, plus, false);
  return out;
}

std::optional<Text> FormDecode(std::string_view text) {
  Text out;
  // The partly decoded text is discarded on a bad escape. Empty input is valid and gives an empty
  // Text, not nullopt.
  if (!AppendPercentDecoded(out, text, PlusSign::kBlank, true)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tessaly
