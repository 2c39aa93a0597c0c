// Geometry and scales that every stage of the merge shares.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "service/merge_stages.h"

namespace tessaly::service::merge {

Points ToPoints(const Landmarks& landmarks) {
  Points points;
  points.reserve(landmarks.size());
  for (const PointF& p : landmarks) {
    points.emplace_back(p.x, p.y);
  }
  return points;
}

cv::Point2f Mean(const Points& points, LandmarkRange range) {
  cv::Point2f sum(0, 0);
  for (int i = range.first; i <= range.last; ++i) {
    sum += points[static_cast<std::size_t>(i)];
  }
  return sum / static_cast<float>(range.Count());
}

float Distance(cv::Point2f a, cv::Point2f b) { return static_cast<float>(cv::norm(a - b)); }

cv::Point2f UpVector(const Points& landmarks) { return Mean(landmarks, kBrows) - landmarks[kChin]; }

void AddRinged(Points& out, const Points& points, LandmarkRange range, float radius) {
  // An octagon's inner radius is cos(22.5°) of its corners' radius.
  const float corner = radius / 0.9239F;
  for (int i = range.first; i <= range.last; ++i) {
    const cv::Point2f p = points[static_cast<std::size_t>(i)];
    for (int k = 0; k < 8; ++k) {
      const double angle = k * 3.14159265358979 / 4;
      out.emplace_back(p.x + corner * static_cast<float>(std::cos(angle)),
                       p.y + corner * static_cast<float>(std::sin(angle)));
    }
  }
}

cv::Mat FillOutline(const Points& hull, const cv::Rect& roi) {
  std::vector<cv::Point> polygon;
  polygon.reserve(hull.size());
  for (const cv::Point2f& p : hull) {
    polygon.emplace_back(cvRound(p.x) - roi.x, cvRound(p.y) - roi.y);
  }
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  cv::fillConvexPoly(mask, polygon, cv::Scalar(255), cv::LINE_8);
  return mask;
}

void FillFeature(cv::Mat& mask, const Points& points, LandmarkRange range, float grow,
                 const cv::Point& offset, double value) {
  const cv::Point2f centre = Mean(points, range);
  std::vector<cv::Point> polygon;
  for (int i = range.first; i <= range.last; ++i) {
    const cv::Point2f p = centre + grow * (points[static_cast<std::size_t>(i)] - centre);
    polygon.emplace_back(cvRound(p.x) - offset.x, cvRound(p.y) - offset.y);
  }
  std::vector<cv::Point> hull;
  cv::convexHull(polygon, hull);
  cv::fillConvexPoly(mask, hull, cv::Scalar(value), cv::LINE_8);
}

int ShrinkFactor(int cols, int rows, double side) {
  return std::max(1, static_cast<int>(std::ceil(std::max(cols, rows) / side)));
}

namespace {

// From this factor on, 8-bit pictures are shrunk by summing their rows: OpenCV's area averaging by a
// whole factor visits each block through a table of offsets, one at a time, which at a factor of 47 (a
// 15 MP picture read for its tone) costs 13 ms where a pass over the rows costs 2.
constexpr int kRowSumsFrom = 3;

// The mean of each `factor` × `factor` block of the 8-bit `picture` (whole blocks only), rounded as
// area averaging rounds it: the block's integer sum times 1 / its area in single precision, to the
// nearest level. The sums are exact, so the result is the same whatever order the pixels are added in.
cv::Mat BlockMeans(const cv::Mat& picture, int factor, cv::Size small) {
  const int channels = picture.channels();
  cv::Mat out(small, picture.type());
  const float perArea = 1.0F / static_cast<float>(factor * factor);
  const std::size_t rowLength = static_cast<std::size_t>(small.width) * static_cast<std::size_t>(factor) *
                                static_cast<std::size_t>(channels);
  cv::parallel_for_(cv::Range(0, small.height), [&](const cv::Range& rows) {
    std::vector<int> columnSums(rowLength);
    for (int y = rows.start; y < rows.end; ++y) {
      std::fill(columnSums.begin(), columnSums.end(), 0);
      for (int k = 0; k < factor; ++k) {
        const std::uint8_t* in = picture.ptr<std::uint8_t>(y * factor + k);
        // In runs of a fixed length, which the compiler turns into vector adds.
        constexpr std::size_t kRun = 16;
        std::size_t i = 0;
        for (; i + kRun <= rowLength; i += kRun) {
          // Copied first: the sums' stores cannot then be taken to change the row's bytes.
          std::array<std::uint8_t, kRun> run{};
          std::memcpy(run.data(), in + i, kRun);
          for (std::size_t j = 0; j < kRun; ++j) {
            columnSums[i + j] += run[j];
          }
        }
        for (; i < rowLength; ++i) {
          columnSums[i] += in[i];
        }
      }
      std::uint8_t* o = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < small.width; ++x) {
        for (int c = 0; c < channels; ++c) {
          int sum = 0;
          const std::size_t blockStart = static_cast<std::size_t>(x) * static_cast<std::size_t>(factor);
          for (std::size_t k = 0; k < static_cast<std::size_t>(factor); ++k) {
            sum += columnSums[(blockStart + k) * static_cast<std::size_t>(channels) +
                              static_cast<std::size_t>(c)];
          }
          o[x * channels + c] = cv::saturate_cast<std::uint8_t>(static_cast<float>(sum) * perArea);
        }
      }
    }
  });
  return out;
}

}  // namespace

cv::Mat Shrunk(const cv::Mat& picture, double side) {
  const int factor = ShrinkFactor(picture.cols, picture.rows, side);
  if (factor == 1) {
    return picture;
  }
  const cv::Size small(std::max(1, picture.cols / factor), std::max(1, picture.rows / factor));
  // The sums of a block of 8-bit levels fit an int up to blocks of 2^23 pixels.
  if (picture.depth() == CV_8U && factor >= kRowSumsFrom && picture.cols >= factor &&
      picture.rows >= factor) {
    return BlockMeans(picture, factor, small);
  }
  const cv::Rect whole(0, 0, std::min(picture.cols, small.width * factor),
                       std::min(picture.rows, small.height * factor));
  cv::Mat out;
  cv::resize(picture(whole), out, small, 0, 0, cv::INTER_AREA);
  return out;
}

cv::Mat ReducedMap::Enlarged() const {
  cv::Mat full;
  cv::resize(values, full, cv::Size(values.cols * factor, values.rows * factor), 0, 0, cv::INTER_LINEAR);
  cv::copyMakeBorder(full, full, 0, std::max(0, fullSize.height - full.rows), 0,
                     std::max(0, fullSize.width - full.cols), cv::BORDER_REPLICATE);
  return full(cv::Rect(cv::Point(0, 0), fullSize)).clone();
}

Points ReducedMap::ToMap(const Points& points, cv::Point origin) const {
  Points small;
  small.reserve(points.size());
  for (const cv::Point2f& p : points) {
    small.push_back((p - cv::Point2f(origin)) / static_cast<float>(factor));
  }
  return small;
}

Taps TapsFor(int full, int small, int factor) {
  Taps taps;
  taps.first.resize(static_cast<std::size_t>(full));
  taps.second.resize(static_cast<std::size_t>(full));
  taps.weight.resize(static_cast<std::size_t>(full));
  const float step = 1.0F / static_cast<float>(factor);
  for (int i = 0; i < full; ++i) {
    const float at =
        std::clamp((static_cast<float>(i) + 0.5F) * step - 0.5F, 0.0F, static_cast<float>(small - 1));
    const int below = std::min(static_cast<int>(at), small - 1);
    const auto k = static_cast<std::size_t>(i);
    taps.first[k] = below;
    taps.second[k] = std::min(below + 1, small - 1);
    taps.weight[k] = at - static_cast<float>(below);
  }
  return taps;
}

}  // namespace tessaly::service::merge
