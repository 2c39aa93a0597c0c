/*
 * Turns the PNG arrays linked into the program into Bytes objects, each copied on first request
 * and then handed out by reference to the same object.
 */
#include "assets/assets.h"

#include <cstddef>
#include <cstdint>

// Byte arrays written at build time by embed_file.cmake, one source file per picture.
namespace tessaly::embedded {
// An array declared without a bound has no sizeof here, so its length comes as a symbol of its
// own.
extern const std::uint8_t kBackgroundPng[];
extern const std::size_t kBackgroundPngSize;
extern const std::uint8_t kMergeButtonPng[];
extern const std::size_t kMergeButtonPngSize;
extern const std::uint8_t kIcon16Png[];
extern const std::size_t kIcon16PngSize;
extern const std::uint8_t kIcon32Png[];
extern const std::size_t kIcon32PngSize;
extern const std::uint8_t kIcon48Png[];
extern const std::size_t kIcon48PngSize;
}  // namespace tessaly::embedded

namespace tessaly {
namespace {

Bytes Copy(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

}  // namespace

const Bytes& BackgroundArt() {
  // Being static, the copy outlives the call, so the returned reference stays valid until exit.
  static const Bytes bytes = Copy(embedded::kBackgroundPng, embedded::kBackgroundPngSize);
  return bytes;
}

const Bytes& MergeButtonArt() {
  static const Bytes bytes = Copy(embedded::kMergeButtonPng, embedded::kMergeButtonPngSize);
  return bytes;
}

const Bytes& ProgramIcon(int size) {
  // The first call copies all three icons, whichever size it asks for.
  static const Bytes icon16 = Copy(embedded::kIcon16Png, embedded::kIcon16PngSize);
  static const Bytes icon32 = Copy(embedded::kIcon32Png, embedded::kIcon32PngSize);
  static const Bytes icon48 = Copy(embedded::kIcon48Png, embedded::kIcon48PngSize);
  // Static too, since the default case returns a reference to it.
  static const Bytes none;
  switch (size) {
    case 16:
      return icon16;
    case 32:
      return icon32;
    case 48:
      return icon48;
    default:
      return none;
  }
}

}  // namespace tessaly
