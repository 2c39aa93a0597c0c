// Writing whole files and finding the pictures folder on Windows: wide-character names, a temporary
// file written through to the disk, then swapped in with ReplaceFileW (which keeps the replaced file's
// attributes and permissions) or moved in with MoveFileExW.
#include <windows.h>
// The shell's headers need windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "platform/file/file_handle_win.h"
#include "platform/file/write_file.h"

namespace tessaly {
namespace {

FileError ErrorOf(DWORD error) {
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return FileError::kNoSpace;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileError::kNoPermission;
    case ERROR_WRITE_PROTECT:
      return FileError::kReadOnly;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return FileError::kFolderMissing;
    case ERROR_FILENAME_EXCED_RANGE:
      return FileError::kNameTooLong;
    case ERROR_INVALID_NAME:
      return FileError::kBadName;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE:
      return FileError::kIoError;
    default:
      return FileError::kOther;
  }
}

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The temporary file beside the target: created with a name of its own, removed again unless it has
// been moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::wstring& target) {
    std::size_t cut = target.size();
    while (cut > 0 && !IsSeparator(target[cut - 1]) && target[cut - 1] != L':') {
      --cut;
    }
    const std::wstring folder = target.substr(0, cut);
    const std::wstring name = target.substr(cut, 200);
    // A name nobody else uses: CREATE_NEW refuses one that exists, so a clash just tries the next.
    const unsigned long long seed =
        GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      path_ = folder + L"." + name + L"." + std::to_wstring((seed + attempt * 7919) % 1000000) + L".tmp";
      file_ = FileHandle(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
      if (file_.Valid()) {
        return;
      }
      error_ = GetLastError();
      if (error_ != ERROR_FILE_EXISTS && error_ != ERROR_ALREADY_EXISTS) {
        break;
      }
    }
    path_.clear();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.Close();
    if (!path_.empty()) {
      DeleteFileW(path_.c_str());
    }
  }

  DWORD CreateError() const { return error_; }
  HANDLE Handle() const { return file_.Get(); }
  const std::wstring& Path() const { return path_; }
  bool Close() { return file_.Close(); }
  // The file now has its final name: nothing is left to remove.
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
  FileHandle file_;
  DWORD error_ = ERROR_GEN_FAILURE;
};

// Writes all of `bytes`; 0, or the error of the failed write.
DWORD WriteAll(HANDLE file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD count = 0;
    if (WriteFile(file, bytes.data() + done, chunk, &count, nullptr) == 0) {
      return GetLastError();
    }
    if (count == 0) {
      return ERROR_DISK_FULL;
    }
    done += count;
  }
  return 0;
}

std::string WithoutClosingSeparator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
    path.pop_back();
  }
  return path;
}

}  // namespace

FileError WriteFileAtomically(std::string_view path, std::span<const std::uint8_t> bytes) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return FileError::kBadName;
  }
  const std::wstring target = WidePath(path);
  if (target.empty()) {
    return FileError::kBadName;
  }
  if (IsSeparator(target.back()) || IsFolder(target)) {
    return FileError::kIsFolder;
  }
  TemporaryFile temporary(target);
  if (temporary.Path().empty()) {
    return ErrorOf(temporary.CreateError());
  }
  if (const DWORD error = WriteAll(temporary.Handle(), bytes)) {
    return ErrorOf(error);
  }
  // Flushed before the swap, so that after a crash the name holds either the old or the whole new file.
  if (FlushFileBuffers(temporary.Handle()) == 0 || !temporary.Close()) {
    return ErrorOf(GetLastError());
  }
  const bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  bool placed = exists && ReplaceFileW(target.c_str(), temporary.Path().c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
  if (!placed) {
    // A new name, or a file ReplaceFileW cannot take over (another volume, no right to its attributes).
    placed = MoveFileExW(temporary.Path().c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!placed) {
    return ErrorOf(GetLastError());
  }
  temporary.Keep();
  return FileError::kNone;
}

std::string PicturesFolderOf(std::string_view home, std::string_view /*configHome*/) {
  // Windows keeps no user-dirs file: the pictures folder of a profile is its "Pictures" folder.
  const std::string homeFolder = WithoutClosingSeparator(std::string(home));
  const std::string pictures = homeFolder + "\\Pictures";
  if (!homeFolder.empty() && IsFolder(WidePath(pictures))) {
    return pictures;
  }
  return homeFolder;
}

std::string PicturesFolder() {
  PWSTR known = nullptr;
  std::string folder;
  if (SHGetKnownFolderPath(FOLDERID_Pictures, KF_FLAG_DEFAULT, nullptr, &known) == S_OK && known != nullptr) {
    folder = Utf8Path(known);
  }
  CoTaskMemFree(known);
  if (!folder.empty() && IsFolder(WidePath(folder))) {
    return folder;
  }
  wchar_t profile[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
  return PicturesFolderOf(length > 0 && length < MAX_PATH ? Utf8Path(profile) : std::string(), "");
}

}  // namespace tessaly
