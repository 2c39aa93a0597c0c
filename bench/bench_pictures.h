#pragma once
// Pictures for the benchmarks' fixtures, made at start-up: a synthetic photo-like scene, and the writers
// (libjpeg, libpng) that turn drawn pixels into the bytes of a file.

#include <cstdint>
#include <functional>
#include <vector>

#include "text/text.h"

namespace tessaly::bench {

// How a photo-like scene looks beyond its colour gradients.
struct SceneLook {
  unsigned grainSeed = 0;
  int grain = 0;       // each channel of each pixel moves by up to this much either way
  bool discs = false;  // a few hard-edged discs, like objects in a photo
};

// Smooth colour gradients over the whole picture with `look`'s grain and discs: `width` × `height`
// pixels of three bytes (RGB), rows top to bottom.
std::vector<std::uint8_t> PhotoLikeScene(int width, int height, const SceneLook& look);

// Gives the RGB bytes (three a pixel) of row `y`; rows are asked for top to bottom, and each row is read
// before the next is asked for, so one buffer can serve them all.
using RgbRowSource = std::function<const std::uint8_t*(int y)>;

// A baseline JPEG of `width` × `height` at `quality`, libjpeg's defaults otherwise, made row by row so a
// photo-sized picture need not be held whole.
Bytes JpegOfRows(int width, int height, int quality, const RgbRowSource& rowAt);

// A baseline JPEG of `rgb`, `width` × `height` pixels of three bytes, rows top to bottom.
Bytes JpegOf(const std::vector<std::uint8_t>& rgb, int width, int height, int quality);

// An 8-bit RGB PNG of `rgb`, `width` × `height` pixels of three bytes, libpng's default compression.
Bytes PngOf(const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace tessaly::bench
