// Fuzz target over picture decoding: any bytes give a consistent picture or none, and a decoded
// picture can be fitted into a box without a fault.
#include <cstddef>
#include <cstdint>

#include "platform/picture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  const Bytes bytes(data, data + size);
  // The length picks the box, so every input is still decoded from its very first byte.
  const DecodeHint hints[] = {{0, 0}, {255, 162}, {16, 16}};
  const DecodeHint hint = hints[size % 3];
  const std::optional<Picture> picture = DecodePicture(bytes, hint);
  // Opened a frame at a time (as a picture box plays it), the picture gives well-formed frames, no more
  // than it announces, and all of them exactly when DecodePicture takes it.
  std::optional<OpenedPicture> opened = OpenPicture(bytes, hint);
  if (opened.has_value() != picture.has_value() && !(opened && opened->rest)) {
    __builtin_trap();
  }
  if (opened) {
    const std::size_t frameBytes = static_cast<std::size_t>(opened->picture.width) *
                                   static_cast<std::size_t>(opened->picture.height) * 4;
    std::size_t count = opened->picture.frames.size();
    while (std::optional<PictureFrame> frame =
               opened->rest ? opened->rest->NextFrame() : std::optional<PictureFrame>()) {
      if (++count > opened->frameCount || frame->rgba.size() != frameBytes) {
        __builtin_trap();
      }
    }
    if (count != 1 && !opened->rest) {
      __builtin_trap();
    }
    if (picture && count != picture->frames.size()) {
      __builtin_trap();
    }
  }
  if (!picture) {
    return 0;
  }
  const bool consistent = picture->width >= 1 && picture->height >= 1 && picture->width <= kMaxPictureSide &&
                          picture->height <= kMaxPictureSide && picture->sourceWidth >= picture->width &&
                          picture->sourceHeight >= picture->height && !picture->frames.empty() &&
                          picture->loopCount >= 0;
  if (!consistent) {
    __builtin_trap();
  }
  // The frames kept stay within the limit, and a GIF for a box keeps them at the size the box shows.
  const std::int64_t keptPixels =
      std::int64_t{picture->width} * picture->height * static_cast<std::int64_t>(picture->frames.size());
  const FitResult fit = FitInBox(picture->sourceWidth, picture->sourceHeight, hint.boxWidth, hint.boxHeight);
  if (keptPixels > kMaxPicturePixels || (picture->format == PictureFormat::kGif && hint.boxWidth > 0 &&
                                         (picture->width != fit.width || picture->height != fit.height))) {
    __builtin_trap();
  }
  for (const auto& frame : picture->frames) {
    if (frame.rgba.size() != static_cast<std::size_t>(picture->width) * picture->height * 4 ||
        frame.delayMs < 0) {
      __builtin_trap();
    }
  }
  const BoxImage first = RenderInBox(*picture, 0, 255, 162, {212, 208, 200});
  if (first.rgb.size() != static_cast<std::size_t>(first.place.width) * first.place.height * 3 ||
      first.place.x < 0 || first.place.y < 0 || first.place.x + first.place.width > 255 ||
      first.place.y + first.place.height > 162) {
    __builtin_trap();
  }
  (void)RenderInBox(*picture, picture->frames.size() - 1, 16, 16, {0, 0, 0});
  return 0;
}
