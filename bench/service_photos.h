#pragma once
// The service benchmarks' pictures: real photos made the size of a camera's.

#include <filesystem>

#include "service/rgb_image.h"

namespace tessaly::bench {

// `photo` enlarged to cover `width` × `height`, cropped a third of the way down (where a portrait's face
// stays in view), with a camera's grain drawn from `seed`; the photo's own decoder failing is a broken
// fixture and ends the benchmark.
service::RgbImage GrainyPhoto(const std::filesystem::path& photo, unsigned seed, int width, int height);

}  // namespace tessaly::bench
