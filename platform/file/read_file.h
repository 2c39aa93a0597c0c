#pragma once
// Reading a whole file named by a program (GBK) path.

#include <cstddef>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Largest file ReadWholeFile accepts. A picture for the service is a few megabytes; this only keeps a
// huge or endless file from filling the memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024 * 1024;

// The bytes of the regular file at the GBK path `path` (converted to the file system's UTF-8 names).
// Empty bytes when the path is empty, the file is missing, unreadable, not a regular file (a FIFO, a
// device, a directory), larger than `limit`, or a read fails. Never blocks on a FIFO or device.
Bytes ReadWholeFile(std::string_view path, std::size_t limit = kMaxFileBytes);

// Whether the GBK path `path` names an existing regular file (or a link to one).
bool IsRegularFile(std::string_view path);

}  // namespace tessaly
