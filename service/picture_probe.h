#pragma once
// What a picture file says about itself before any of it is decoded: its format, its declared size,
// and whether it can hold that many pixels at all. The service refuses a picture on these grounds
// before it spends memory and time on decoding.

#include <cstdint>
#include <optional>

#include "platform/picture/picture.h"
#include "text/text.h"

namespace tessaly::service {

struct PictureProbe {
  PictureFormat format = PictureFormat::kNone;
  // The declared size (a GIF's screen); 0 when the file does not say before it ends.
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The file is too short for its declared size: fewer bytes than the most compact encoding of that
  // many pixels needs.
  bool tooShort = false;
  // The file ends with its format's closing marker (a decoder may still read one without it).
  bool closed = true;
};

// Reads the format, declared size and completeness of `bytes`; kNone for no supported format.
PictureProbe ProbePicture(const Bytes& bytes);

}  // namespace tessaly::service
