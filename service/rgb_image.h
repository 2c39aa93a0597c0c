#pragma once
// Pictures as the face-merge service works on them: 8-bit RGB pixels, and their conversion from and to
// the bytes of a picture file.

#include <cstdint>
#include <optional>
#include <vector>

#include "text/text.h"

namespace tessaly::service {

// width × height pixels, 3 bytes each (R, G, B), rows top to bottom without padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  bool Empty() const { return width <= 0 || height <= 0; }
};

// The first frame of a PNG, JPEG, GIF or BMP picture, flattened over white where it is transparent.
// No value for anything the program's own decoders refuse (unknown format, corrupt data, over the
// pixel limits).
std::optional<RgbImage> DecodeRgb(const Bytes& bytes);

// Baseline JPEG (4:2:0, the given quality 1..100); empty bytes for an empty image.
Bytes EncodeJpeg(const RgbImage& image, int quality = 92);

// An 8-bit RGB PNG; empty bytes for an empty image.
Bytes EncodePng(const RgbImage& image);

}  // namespace tessaly::service
