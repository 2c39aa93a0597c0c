#pragma once
// Reading a whole file. Paths here are the file system's own bytes (on Linux, the bytes of the name as
// the directory holds it, UTF-8 by convention): a path goes from the dialog, a drop or a paste to the
// read unchanged, so every name opens, also one that program text (GBK) cannot spell. Only a name that
// is shown is converted.

#include <cstddef>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Largest file ReadWholeFile accepts. A picture for the service is a few megabytes; this only keeps a
// huge or endless file from filling the memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024 * 1024;

// The bytes of the regular file at `path`.
// Empty bytes when the path is empty, the file is missing, unreadable, not a regular file (a FIFO, a
// device, a directory), larger than `limit`, or a read fails. Never blocks on a FIFO or device.
Bytes ReadWholeFile(std::string_view path, std::size_t limit = kMaxFileBytes);

// Whether `path` names an existing regular file (or a link to one).
bool IsRegularFile(std::string_view path);

// Whether `path` is a whole path on this system: "/..." on Linux; "C:\...", "C:/..." or "\\server\..."
// on Windows.
bool IsAbsolutePath(std::string_view path);

// The path a file URI's path part names, already percent-decoded: the same on Linux; on Windows a
// drive's "/C:/..." is "C:/...".
std::string PathOfFileUri(std::string_view decoded);

// `path` as program text, for showing it: a character GBK lacks, and a byte that is no UTF-8, shows
// as "?". Never use the result to open the file.
Text ShownFileName(std::string_view path);

}  // namespace tessaly
