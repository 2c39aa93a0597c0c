#include "merge/hand_over.h"

#include <algorithm>
#include <string>

#include "platform/codec/codepage.h"
#include "platform/codec/encoding.h"
#include "platform/file/read_file.h"

namespace tessaly {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The first line that is neither empty nor a comment.
std::string_view FirstEntry(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    const std::string_view line = TrimBlanks(text.substr(0, end));
    if (!line.empty() && !line.starts_with("#")) {
      return line;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {};
}

// A local path, its bytes as the file system's own: a name program text cannot spell opens too.
std::optional<HandedPicture> LocalFile(const std::string& path) {
  if (!IsAbsolutePath(path) || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return HandedPicture{HandedPicture::Kind::kFile, path};
}

}  // namespace

std::optional<HandedPicture> ParseHandedText(std::string_view utf8) {
  const std::string_view entry = FirstEntry(utf8);
  if (entry.empty()) {
    return std::nullopt;
  }
  if (StartsWithIgnoreCase(entry, "http://") || StartsWithIgnoreCase(entry, "https://")) {
    if (entry.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    return HandedPicture{HandedPicture::Kind::kAddress, Utf8ToCp936(entry)};
  }
  if (StartsWithIgnoreCase(entry, "file:")) {
    std::string_view rest = entry.substr(5);
    if (rest.starts_with("//")) {
      // file://host/path: only this machine's files can be read.
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string_view host = rest.substr(0, std::min(slash, rest.size()));
      if (slash == std::string_view::npos || !(host.empty() || EqualsIgnoreCase(host, "localhost"))) {
        return std::nullopt;
      }
      rest.remove_prefix(slash);
    }
    // A query or fragment is no part of a file's name.
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    return LocalFile(PathOfFileUri(PercentDecode(rest)));
  }
  if (IsAbsolutePath(entry)) {
    return LocalFile(std::string(entry));
  }
  return std::nullopt;
}

}  // namespace tessaly
