#pragma once
// Pictures handed to the window the way desktops hand them over: dropped from a file manager or a
// browser, or pasted. What arrives is text: a text/uri-list (one URI a line, "#" lines are comments)
// or a plain address or path.

#include <optional>
#include <string_view>

#include "text/text.h"

namespace tessaly {

struct HandedPicture {
  enum class Kind {
    kFile,     // a local file: `location` is its path, as the file system's own bytes
    kAddress,  // an http or https address: `location` is the address, as program text (GBK)
  };
  Kind kind = Kind::kFile;
  Text location;
};

// The first picture named by handed-over UTF-8 text: a "file:" URI of this machine (percent-decoded
// UTF-8), an absolute path, or an http or https address. Nothing for anything else: an empty text,
// another scheme, a file URI of another host, a path with a zero byte.
std::optional<HandedPicture> ParseHandedText(std::string_view utf8);

}  // namespace tessaly
