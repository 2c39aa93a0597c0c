#include "platform/file/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/codec/codepage.h"
#include "platform/file/file_descriptor.h"

namespace tessaly {
namespace {

constexpr std::size_t kReadBlock = std::size_t{256} * 1024;

}  // namespace

Bytes ReadWholeFile(std::string_view path, std::size_t limit) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return {};
  }
  const std::string fileName(path);
  // O_NONBLOCK: opening a FIFO without a writer must not wait; a regular file ignores it.
  const FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid()) {
    return {};
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > limit) {
    return {};
  }
  Bytes bytes;
  // The size is only a hint: the file may grow or shrink while it is read, and some files (under
  // /proc) report none. One block more leaves room for the read that finds the end.
  bytes.reserve(static_cast<std::size_t>(status.st_size) + kReadBlock);
  for (;;) {
    const std::size_t room = std::min(kReadBlock, limit + 1 - bytes.size());
    const std::size_t used = bytes.size();
    bytes.resize(used + room);
    const ssize_t count = ::read(file.Get(), bytes.data() + used, room);
    if (count < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (count < 0) {
      return {};
    }
    bytes.resize(used + static_cast<std::size_t>(count));
    if (count == 0) {
      return bytes;
    }
    if (bytes.size() > limit) {
      return {};
    }
  }
}

bool IsRegularFile(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return false;
  }
  struct stat status {};
  return ::stat(std::string(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

std::string PathOfFileUri(std::string_view decoded) { return std::string(decoded); }

Text ShownFileName(std::string_view path) { return Utf8ToCp936(path); }

}  // namespace tessaly
