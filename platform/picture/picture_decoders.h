#pragma once
// The per-format decoders behind DecodePicture. Each one is given bytes whose signature already
// matched its format, and returns no value for anything it cannot decode completely.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/picture/picture.h"

namespace tessaly::picture_detail {

std::optional<Picture> DecodePng(const Bytes& bytes);
std::optional<Picture> DecodeJpeg(const Bytes& bytes, DecodeHint hint);
// A GIF with its first frame; the frames after it are left to `rest`.
std::optional<OpenedPicture> OpenGifPicture(const Bytes& bytes, DecodeHint hint);
std::optional<Picture> DecodeBmp(const Bytes& bytes);

// Whether a width × height picture is within the size limits (sides 1..kMaxPictureSide, area at most
// kMaxPicturePixels). Every decoder asks this before allocating pixels.
constexpr bool SizeAllowed(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

// Bytes of one RGBA frame of an allowed size.
constexpr std::size_t RgbaSize(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// The orientation (1..8, as EXIF numbers them) that an APP1 segment's payload ("Exif\0\0" and a TIFF
// structure) gives for its picture; 1 (stored upright) when it gives none or cannot be read.
int ExifOrientation(const std::uint8_t* data, std::size_t size);
// Whether showing a picture of this orientation swaps its width and height (a quarter turn).
bool OrientationSwapsSides(int orientation);
// width × height RGBA pixels as stored, turned and mirrored to be shown upright for `orientation`;
// the sides are swapped when OrientationSwapsSides says so.
std::vector<std::uint8_t> OrientRgba(std::vector<std::uint8_t> rgba, int width, int height, int orientation);

// A still picture holding one frame of `rgba`.
Picture StillPicture(PictureFormat format, int width, int height, std::vector<std::uint8_t> rgba);

}  // namespace tessaly::picture_detail
