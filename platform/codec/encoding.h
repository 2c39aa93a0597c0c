#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) and URL encoding of text.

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

}  // namespace tessaly
