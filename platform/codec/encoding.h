#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) and URL (percent) encoding of text.

#include <optional>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Base64 text of `data`.
Text Base64Encode(std::string_view data);
// Base64 text of `data`.
Text Base64Encode(const Bytes& data);

// The bytes that Base64 `text` stands for. Padding may be left out; anything else outside the
// alphabet (white space included), a misplaced "=" or a dangling sixth of a byte gives empty bytes.
Bytes Base64Decode(std::string_view text);

// Percent-encodes every byte of `text` except the RFC 3986 unreserved characters A-Z a-z 0-9 - . _ ~;
// escapes are upper-case hex ("%2B").
Text UrlEncode(std::string_view text);
// UrlEncode(text) appended to `out`, without an intermediate copy (for multi-megabyte form values).
void AppendUrlEncoded(Text& out, std::string_view text);

// The value of hex digit `c` (0-9, a-f, A-F), or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// What "+" stands for in percent-encoded text: itself (URIs), or a blank (HTML form fields).
enum class PlusSign { kItself, kBlank };

// The bytes percent-encoded `text` stands for: "%XX" as byte XX; a "%" that two hex digits do not
// follow stays as it is.
Text PercentDecode(std::string_view text, PlusSign plus = PlusSign::kItself);

// The bytes an application/x-www-form-urlencoded name or value stands for ("+" is a blank); nothing
// when a "%" is not followed by two hex digits.
std::optional<Text> FormDecode(std::string_view text);

}  // namespace tessaly
