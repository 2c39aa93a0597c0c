#pragma once
// Writing a whole file (its path as the file system's own bytes, see read_file.h) so that readers only ever
// see the old file or the complete new one, and finding the user's pictures folder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Why a write failed, in the terms a user can act on.
enum class FileError {
  kNone,           // written
  kNoSpace,        // the disk or the user's quota is full, or the file is larger than allowed
  kNoPermission,   // the folder (or the file being replaced) may not be written
  kReadOnly,       // the file system is mounted read-only
  kFolderMissing,  // a folder on the path does not exist (or is no folder)
  kIsFolder,       // the name is that of an existing folder
  kNameTooLong,    // the name or the path is longer than the file system allows
  kBadName,        // an empty path or one with a zero byte in it
  kIoError,        // the device reported an error
  kOther,          // anything else
};

// Writes `bytes` to `path`: into a new
// temporary file in the same folder, flushed to the disk, then renamed over `path`, replacing a file
// of that name. On any failure the temporary file is removed and `path` is left as it was.
FileError WriteFileAtomically(std::string_view path, std::span<const std::uint8_t> bytes);

// The folder a "save picture" dialog starts in (the file system's bytes, without a closing "/"): the pictures
// folder of the XDG user directories ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs) when it
// is set and exists, else ~/Pictures when it exists, else the home folder.
std::string PicturesFolder();

// The same for a given home folder and configuration folder ("" for the default ~/.config).
std::string PicturesFolderOf(std::string_view home, std::string_view configHome);

}  // namespace tessaly
