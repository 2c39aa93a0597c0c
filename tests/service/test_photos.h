#pragma once
// Photos for the service's tests: read from a file, seen as OpenCV pictures, scaled and turned as a
// camera or a careless upload would have them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "service/rgb_image.h"

namespace tessaly::service::test_photos {

// The photo in `path`, decoded; an empty picture (and a failed expectation) when it cannot be.
inline RgbImage Load(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::optional<RgbImage> image =
      DecodeRgb(Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
  EXPECT_TRUE(image) << path;
  return image.value_or(RgbImage{});
}

// `image`'s pixels as an OpenCV picture, without a copy.
inline cv::Mat View(const RgbImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
}

// An 8-bit RGB OpenCV picture as the service's picture.
inline RgbImage FromMat(const cv::Mat& mat) {
  RgbImage image;
  image.width = mat.cols;
  image.height = mat.rows;
  const cv::Mat continuous = mat.isContinuous() ? mat : mat.clone();
  image.rgb.assign(continuous.datastart, continuous.dataend);
  return image;
}

// `image` scaled by `scale` (area averaging down, cubic up).
inline RgbImage Scaled(const RgbImage& image, double scale) {
  cv::Mat out;
  cv::resize(View(image), out, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
  return FromMat(out);
}

// `image` turned `degrees` clockwise as shown about its centre, on a canvas that holds all of it (its
// corners grey).
inline RgbImage Turned(const RgbImage& image, double degrees) {
  const cv::Point2f centre(static_cast<float>(image.width) / 2, static_cast<float>(image.height) / 2);
  cv::Matx23d m = cv::getRotationMatrix2D(centre, -degrees, 1.0);
  const double c = std::abs(m(0, 0));
  const double s = std::abs(m(0, 1));
  const auto width = static_cast<int>(std::lround(image.width * c + image.height * s));
  const auto height = static_cast<int>(std::lround(image.width * s + image.height * c));
  m(0, 2) += width / 2.0 - centre.x;
  m(1, 2) += height / 2.0 - centre.y;
  cv::Mat out;
  cv::warpAffine(View(image), out, cv::Mat(m), cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(128, 128, 128));
  return FromMat(out);
}

}  // namespace tessaly::service::test_photos
