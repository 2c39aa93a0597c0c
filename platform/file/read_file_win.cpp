// Reading whole files on Windows: the path (UTF-8) becomes a UTF-16 name for the wide-character API,
// so any name the file system holds can be read, not only those of the current ANSI code page.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/codec/codepage.h"
#include "platform/file/file_handle_win.h"
#include "platform/file/read_file.h"

namespace tessaly {
namespace {

constexpr std::size_t kReadBlock = std::size_t{256} * 1024;

}  // namespace

Bytes ReadWholeFile(std::string_view path, std::size_t limit) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return {};
  }
  const std::wstring name = WidePath(path);
  if (name.empty()) {
    return {};
  }
  // Others may go on reading, writing, renaming or deleting the file meanwhile, as on Linux.
  const FileHandle file(CreateFileW(name.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A pipe, console or device is no file to read whole, and reading it could block.
  if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK) {
    return {};
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.Get(), &size) == 0 || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > limit) {
    return {};
  }
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(size.QuadPart) + kReadBlock);
  for (;;) {
    const std::size_t room = std::min(kReadBlock, limit + 1 - bytes.size());
    const std::size_t used = bytes.size();
    bytes.resize(used + room);
    DWORD count = 0;
    if (ReadFile(file.Get(), bytes.data() + used, static_cast<DWORD>(room), &count, nullptr) == 0) {
      return {};
    }
    bytes.resize(used + count);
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
  const std::wstring name = WidePath(path);
  const DWORD attributes = name.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

namespace {

bool IsDrive(std::string_view path) {
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
  return IsDrive(path) || path.starts_with("\\\\") || path.starts_with("//");
}

std::string PathOfFileUri(std::string_view decoded) {
  if (decoded.starts_with('/') && IsDrive(decoded.substr(1))) {
    decoded.remove_prefix(1);
  }
  return std::string(decoded);
}

Text ShownFileName(std::string_view path) { return Utf8ToCp936(path); }

}  // namespace tessaly
