#include "platform/file/write_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/file/file_descriptor.h"

namespace tessaly {
namespace {

FileError ErrorOf(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::kNoSpace;
    case EACCES:
    case EPERM:
      return FileError::kNoPermission;
    case EROFS:
      return FileError::kReadOnly;
    case ENOENT:
    case ENOTDIR:
      return FileError::kFolderMissing;
    case EISDIR:
      return FileError::kIsFolder;
    case ENAMETOOLONG:
      return FileError::kNameTooLong;
    case EIO:
      return FileError::kIoError;
    default:
      return FileError::kOther;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The permission bits a new file gets from the process's file-creation mask. The mask is read from
// /proc, since asking umask() for it means changing it for a moment under every other thread.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      const unsigned long mask = std::strtoul(line.c_str() + 6, nullptr, 8);
      return static_cast<mode_t>(0666 & ~mask);
    }
  }
  return 0644;
}

// The temporary file beside the target: created with a name of its own, removed again unless it has
// been renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A leading dot keeps the half-written file out of file managers' sight.
    path_ = folder + "." + name.substr(0, 200) + ".XXXXXX";
    file_ = FileDescriptor(::mkostemp(path_.data(), O_CLOEXEC));
    if (!file_.Valid()) {
      error_ = errno;
      path_.clear();
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.Close();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  int CreateError() const { return error_; }
  int Descriptor() const { return file_.Get(); }
  const std::string& Path() const { return path_; }
  int Close() { return file_.Close(); }
  // The file now has its final name: nothing is left to remove.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  FileDescriptor file_;
  int error_ = 0;
};

// Writes all of `bytes`; 0, or the errno of the failed write.
int WriteAll(int descriptor, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (count == 0) {
      return ENOSPC;
    }
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

// The value of one `XDG_..._DIR="..."` line of user-dirs.dirs with $HOME expanded; empty when the line
// is not that entry or not in the form the file's writer uses.
std::string UserDirValue(std::string_view line, std::string_view key, std::string_view home) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || !line.substr(start).starts_with(key)) {
    return {};
  }
  std::string_view rest = line.substr(start + key.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (!rest.starts_with("=")) {
    return {};
  }
  rest.remove_prefix(1);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (!rest.starts_with("\"")) {
    return {};
  }
  rest.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size()) {
      value += rest[++i];
    } else if (rest[i] == '"') {
      closed = true;
      break;
    } else {
      value += rest[i];
    }
  }
  if (!closed) {
    return {};
  }
  if (value.starts_with("$HOME")) {
    const std::string_view after = std::string_view(value).substr(5);
    if (!after.empty() && after.front() != '/') {
      return {};
    }
    return std::string(home) + std::string(after);
  }
  return value.starts_with("/") ? value : std::string();
}

std::string WithoutClosingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

}  // namespace

FileError WriteFileAtomically(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return FileError::kBadName;
  }
  const std::string target(path);
  if (target.back() == '/' || IsDirectory(target)) {
    return FileError::kIsFolder;
  }
  TemporaryFile temporary(target);
  if (temporary.Path().empty()) {
    return ErrorOf(temporary.CreateError());
  }
  if (::fchmod(temporary.Descriptor(), NewFileMode()) != 0) {
    return ErrorOf(errno);
  }
  if (const int error = WriteAll(temporary.Descriptor(), bytes)) {
    return ErrorOf(error);
  }
  // Flushed before the rename, so that after a crash the name holds either the old or the whole new
  // file, never an empty one.
  if (::fsync(temporary.Descriptor()) != 0 || temporary.Close() != 0) {
    return ErrorOf(errno);
  }
  if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
    return ErrorOf(errno);
  }
  temporary.Keep();
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Valid()) {
    ::fsync(directory.Get());  // makes the rename itself durable; the file is in place either way
  }
  return FileError::kNone;
}

std::string PicturesFolderOf(std::string_view home, std::string_view configHome) {
  const std::string homeFolder = WithoutClosingSlash(std::string(home));
  const std::string config =
      configHome.empty() || !configHome.starts_with("/") ? homeFolder + "/.config" : std::string(configHome);
  std::ifstream dirs(config + "/user-dirs.dirs");
  std::string line;
  std::string configured;
  while (std::getline(dirs, line)) {
    // The last entry wins, as when the shell reads the file.
    if (std::string value = UserDirValue(line, "XDG_PICTURES_DIR", homeFolder); !value.empty()) {
      configured = WithoutClosingSlash(std::move(value));
    }
  }
  // An entry naming the home folder itself means "no pictures folder".
  if (!configured.empty() && configured != homeFolder && IsDirectory(configured)) {
    return configured;
  }
  if (IsDirectory(homeFolder + "/Pictures")) {
    return homeFolder + "/Pictures";
  }
  return homeFolder.empty() ? "/" : homeFolder;
}

std::string PicturesFolder() {
  const char* home = std::getenv("HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  return PicturesFolderOf(home != nullptr ? home : "", configHome != nullptr ? configHome : "");
}

}  // namespace tessaly
