/*
 * Makes a noisy picture of an exact size from a photo file: decode, enlarge, crop, then add
 * Gaussian noise that repeats for the same seed.
 */
#include "bench/service_photos.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tessaly::bench {

service::RgbImage GrainyPhoto(const std::filesystem::path& photo, unsigned seed, int width, int height) {
  std::ifstream file(photo, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const service::RgbImage source = service::DecodeRgb(bytes).value();
  const cv::Mat view(source.height, source.width, CV_8UC3, const_cast<std::uint8_t*>(source.rgb.data()));
  // The larger ratio makes both sides reach the target: 1000 × 1500 to 3000 × 4000 takes 3, not
  // 2.67, giving 3000 × 4500, cropped from row 166.
  const double scale =
      std::max(static_cast<double>(width) / source.width, static_cast<double>(height) / source.height);
  cv::Mat large;
  cv::resize(view, large, cv::Size(), scale, scale, cv::INTER_CUBIC);
  const cv::Rect crop((large.cols - width) / 2, (large.rows - height) / 3, width, height);
  // Signed 16-bit keeps negative grain and sums outside 0 to 255 until the last conversion
  // saturates them.
  cv::Mat grain(height, width, CV_16SC3);
  cv::theRNG().state = seed;
  cv::randn(grain, 0, 4);
  cv::Mat noisy;
  large(crop).convertTo(noisy, CV_16SC3);
  noisy += grain;
  service::RgbImage result;
  result.width = width;
  result.height = height;
  result.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // Wraps result.rgb, already sized to match, so convertTo fills it in place.
  cv::Mat out(height, width, CV_8UC3, result.rgb.data());
  noisy.convertTo(out, CV_8UC3);
  return result;
}

}  // namespace tessaly::bench
