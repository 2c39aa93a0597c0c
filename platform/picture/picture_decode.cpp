#include <algorithm>
#include <array>
#include <utility>

#include "platform/picture/picture.h"
#include "platform/picture/picture_decoders.h"

namespace tessaly {
namespace {

template <std::size_t N>
bool StartsWith(const Bytes& bytes, const std::array<std::uint8_t, N>& signature) {
  return bytes.size() >= N && std::equal(signature.begin(), signature.end(), bytes.begin());
}

}  // namespace

namespace picture_detail {

Picture StillPicture(PictureFormat format, int width, int height, std::vector<std::uint8_t> rgba) {
  Picture picture;
  picture.format = format;
  picture.width = width;
  picture.height = height;
  picture.sourceWidth = width;
  picture.sourceHeight = height;
  picture.frames.push_back(PictureFrame{std::move(rgba), 0});
  return picture;
}

}  // namespace picture_detail

PictureFormat DetectPictureFormat(const Bytes& bytes) {
  constexpr std::size_t kShortest = 8;
  if (bytes.size() < kShortest) {
    return PictureFormat::kNone;
  }
  constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  constexpr std::array<std::uint8_t, 3> kJpeg = {0xFF, 0xD8, 0xFF};
  constexpr std::array<std::uint8_t, 6> kGif87 = {'G', 'I', 'F', '8', '7', 'a'};
  constexpr std::array<std::uint8_t, 6> kGif89 = {'G', 'I', 'F', '8', '9', 'a'};
  constexpr std::array<std::uint8_t, 2> kBmp = {'B', 'M'};
  if (StartsWith(bytes, kPng)) {
    return PictureFormat::kPng;
  }
  if (StartsWith(bytes, kJpeg)) {
    return PictureFormat::kJpeg;
  }
  if (StartsWith(bytes, kGif87) || StartsWith(bytes, kGif89)) {
    return PictureFormat::kGif;
  }
  if (StartsWith(bytes, kBmp)) {
    return PictureFormat::kBmp;
  }
  return PictureFormat::kNone;
}

std::optional<Picture> DecodePicture(const Bytes& bytes, DecodeHint hint) {
  switch (DetectPictureFormat(bytes)) {
    case PictureFormat::kPng:
      return picture_detail::DecodePng(bytes);
    case PictureFormat::kJpeg:
      return picture_detail::DecodeJpeg(bytes, hint);
    case PictureFormat::kGif:
      return picture_detail::DecodeGif(bytes, hint);
    case PictureFormat::kBmp:
      return picture_detail::DecodeBmp(bytes);
    case PictureFormat::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace tessaly
