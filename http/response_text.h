#pragma once
// Turning the service's UTF-8 answers into program text.

#include "text/text.h"

namespace tessaly {

// The GBK text of UTF-8 `data`. Malformed UTF-8 and characters GBK lacks become "?"; the text ends
// before the first zero character; a byte-order mark is converted like any other character.
Text Utf8ToGbk(const Bytes& data);

}  // namespace tessaly
