#include "service/face_merge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <utility>
#include <vector>

namespace tessaly::service {
namespace {

using Clock = std::chrono::steady_clock;
using Points = std::vector<cv::Point2f>;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Landmark index ranges of the 68-point model.
constexpr int kJawFirst = 0;
constexpr int kJawLast = 16;
constexpr int kBrowFirst = 17;
constexpr int kBrowLast = 26;
constexpr int kChin = 8;
constexpr int kInnerFirst = 17;  // brows, nose, eyes and mouth: 17..67
constexpr int kMouthFirst = 48;
constexpr double kMouthShape = 0.85;

struct DegreeSettings {
  // 0: the target's features take the template's feature shapes; 1: they keep their own (aligned).
  double shape;
  // 1: the target's skin tone is moved fully to the template's; 0: it is kept.
  double colour;
  // How far above the brows the replaced region reaches, as a fraction of the brow-to-chin distance.
  double foreheadReach;
  // Only the inner features (brows, eyes, nose, mouth) are replaced, not the cheeks and the jaw line.
  bool innerOnly;
};

constexpr DegreeSettings SettingsFor(MergeDegree degree) {
  switch (degree) {
    case MergeDegree::kLow:
      return {0.0, 1.0, 0.0, true};
    case MergeDegree::kNormal:
      break;
    case MergeDegree::kHigh:
      return {0.6, 0.75, 0.14, false};
    case MergeDegree::kComplete:
      return {1.0, 0.45, 0.24, false};
  }
  return {0.3, 1.0, 0.06, false};
}

// Points that support the warp beyond the landmarks: the forehead above the brows and a frame around
// the face, so that the triangles cover the blended region and a margin around it.
constexpr float kForeheadSupport = 0.35F;
constexpr float kFrameMargin = 0.35F;
constexpr std::array<int, 6> kForeheadFrom = {17, 19, 21, 22, 24, 26};

// The largest side the Poisson system is solved at. The correction it yields is smooth, so solving on
// a small copy and enlarging the correction looks the same at a fraction of the cost.
constexpr double kCloneSide = 128.0;

cv::Point2f ToCv(const PointF& p) { return {p.x, p.y}; }

Points ToPoints(const Landmarks& landmarks) {
  Points points;
  points.reserve(landmarks.size());
  for (const PointF& p : landmarks) {
    points.push_back(ToCv(p));
  }
  return points;
}

cv::Point2f Mean(const Points& points, int first, int last) {
  cv::Point2f sum(0, 0);
  for (int i = first; i <= last; ++i) {
    sum += points[static_cast<std::size_t>(i)];
  }
  return sum / static_cast<float>(last - first + 1);
}

// From the brows' middle up towards the hairline; as long as the brow-to-chin distance.
cv::Point2f UpVector(const Points& landmarks) {
  return Mean(landmarks, kBrowFirst, kBrowLast) - landmarks[kChin];
}

float Distance(cv::Point2f a, cv::Point2f b) { return static_cast<float>(cv::norm(a - b)); }

// Landmarks plus the forehead and frame points, in the same order for every face.
Points SupportPoints(const Points& landmarks) {
  Points points = landmarks;
  const cv::Point2f up = UpVector(landmarks);
  for (const int i : kForeheadFrom) {
    points.push_back(landmarks[static_cast<std::size_t>(i)] + kForeheadSupport * up);
  }
  const cv::Rect2f bounds = cv::boundingRect(points);
  const float marginX = bounds.width * kFrameMargin;
  const float marginY = bounds.height * kFrameMargin;
  const float left = bounds.x - marginX;
  const float top = bounds.y - marginY;
  const float right = bounds.x + bounds.width + marginX;
  const float bottom = bounds.y + bounds.height + marginY;
  const float midX = (left + right) / 2;
  const float midY = (top + bottom) / 2;
  for (const cv::Point2f corner :
       {cv::Point2f(left, top), cv::Point2f(midX, top), cv::Point2f(right, top), cv::Point2f(right, midY),
        cv::Point2f(right, bottom), cv::Point2f(midX, bottom), cv::Point2f(left, bottom),
        cv::Point2f(left, midY)}) {
    points.push_back(corner);
  }
  return points;
}

// The similarity (rotation, uniform scale, shift) that best maps `from` onto `to` over the inner
// landmarks, applied to every point of `from`.
Points AlignSimilar(const Points& from, const Points& to) {
  const cv::Point2f fromMean = Mean(from, kInnerFirst, kLandmarkCount - 1);
  const cv::Point2f toMean = Mean(to, kInnerFirst, kLandmarkCount - 1);
  double dot = 0;
  double cross = 0;
  double norm = 0;
  for (int i = kInnerFirst; i < kLandmarkCount; ++i) {
    const cv::Point2f a = from[static_cast<std::size_t>(i)] - fromMean;
    const cv::Point2f b = to[static_cast<std::size_t>(i)] - toMean;
    dot += a.x * b.x + a.y * b.y;
    cross += a.x * b.y - a.y * b.x;
    norm += a.x * a.x + a.y * a.y;
  }
  if (norm <= 0) {
    return to;
  }
  const auto scaleCos = static_cast<float>(dot / norm);
  const auto scaleSin = static_cast<float>(cross / norm);
  Points aligned;
  aligned.reserve(from.size());
  for (const cv::Point2f& p : from) {
    const cv::Point2f a = p - fromMean;
    aligned.emplace_back(toMean.x + scaleCos * a.x - scaleSin * a.y,
                         toMean.y + scaleSin * a.x + scaleCos * a.y);
  }
  return aligned;
}

// The landmarks the target's face is warped onto: the template's jaw line always (it belongs to the
// template's head), the inner features moved `shape` of the way towards the target's own, aligned. The
// mouth keeps most of its own shape whatever the degree: a closed mouth stretched open over a smile
// shows a dark gap, and teeth squeezed shut look broken.
Points DestinationLandmarks(const Points& templ, const Points& target, double shape) {
  const Points aligned = AlignSimilar(target, templ);
  Points destination = templ;
  for (int i = kInnerFirst; i < kLandmarkCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const auto weight = static_cast<float>(i >= kMouthFirst ? std::max(shape, kMouthShape) : shape);
    destination[k] = templ[k] + weight * (aligned[k] - templ[k]);
  }
  return destination;
}

using Triangle = std::array<int, 3>;

// Delaunay triangles over `points`, as indices into it.
std::vector<Triangle> Triangulate(const Points& points) {
  const cv::Rect2f bounds = cv::boundingRect(points);
  cv::Subdiv2D subdivision(cv::Rect(
      static_cast<int>(std::floor(bounds.x)) - 2, static_cast<int>(std::floor(bounds.y)) - 2,
      static_cast<int>(std::ceil(bounds.width)) + 5, static_cast<int>(std::ceil(bounds.height)) + 5));
  std::vector<int> vertexToPoint(points.size() + 8, -1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int vertex = subdivision.insert(points[i]);
    if (vertex >= 0) {
      if (static_cast<std::size_t>(vertex) >= vertexToPoint.size()) {
        vertexToPoint.resize(static_cast<std::size_t>(vertex) + 1, -1);
      }
      vertexToPoint[static_cast<std::size_t>(vertex)] = static_cast<int>(i);
    }
  }
  std::vector<cv::Vec6f> corners;
  subdivision.getTriangleList(corners);
  std::vector<Triangle> triangles;
  triangles.reserve(corners.size());
  for (const cv::Vec6f& c : corners) {
    Triangle triangle{};
    bool known = true;
    for (int k = 0; k < 3 && known; ++k) {
      int edge = 0;
      int vertex = 0;
      const int where = subdivision.locate(cv::Point2f(c[2 * k], c[2 * k + 1]), edge, vertex);
      known = where == cv::Subdiv2D::PTLOC_VERTEX && vertex >= 0 &&
              static_cast<std::size_t>(vertex) < vertexToPoint.size() &&
              vertexToPoint[static_cast<std::size_t>(vertex)] >= 0;
      if (known) {
        triangle[static_cast<std::size_t>(k)] = vertexToPoint[static_cast<std::size_t>(vertex)];
      }
    }
    if (known) {
      triangles.push_back(triangle);
    }
  }
  return triangles;
}

// Fills, for every pixel of `roi` inside a destination triangle, where in the source it comes from
// (piecewise affine); pixels outside every triangle keep -1 and read as nothing.
void BuildWarpMaps(const Points& destination, const Points& source, const std::vector<Triangle>& triangles,
                   const cv::Rect& roi, cv::Mat& mapX, cv::Mat& mapY) {
  mapX.create(roi.size(), CV_32F);
  mapY.create(roi.size(), CV_32F);
  mapX.setTo(-1);
  mapY.setTo(-1);
  for (const Triangle& t : triangles) {
    const std::array<cv::Point2f, 3> d = {destination[static_cast<std::size_t>(t[0])],
                                          destination[static_cast<std::size_t>(t[1])],
                                          destination[static_cast<std::size_t>(t[2])]};
    const std::array<cv::Point2f, 3> s = {source[static_cast<std::size_t>(t[0])],
                                          source[static_cast<std::size_t>(t[1])],
                                          source[static_cast<std::size_t>(t[2])]};
    const double area = (d[1] - d[0]).cross(d[2] - d[0]);
    if (std::abs(area) < 0.5) {
      continue;
    }
    const cv::Mat affine = cv::getAffineTransform(d.data(), s.data());
    const auto* m = affine.ptr<double>();
    const int left = std::max(roi.x, static_cast<int>(std::floor(std::min({d[0].x, d[1].x, d[2].x}))));
    const int right =
        std::min(roi.x + roi.width - 1, static_cast<int>(std::ceil(std::max({d[0].x, d[1].x, d[2].x}))));
    const int top = std::max(roi.y, static_cast<int>(std::floor(std::min({d[0].y, d[1].y, d[2].y}))));
    const int bottom =
        std::min(roi.y + roi.height - 1, static_cast<int>(std::ceil(std::max({d[0].y, d[1].y, d[2].y}))));
    constexpr double kEdge = -1e-6;
    for (int y = top; y <= bottom; ++y) {
      auto* rowX = mapX.ptr<float>(y - roi.y);
      auto* rowY = mapY.ptr<float>(y - roi.y);
      for (int x = left; x <= right; ++x) {
        const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
        const double w0 = (d[1] - p).cross(d[2] - p) / area;
        const double w1 = (d[2] - p).cross(d[0] - p) / area;
        const double w2 = 1.0 - w0 - w1;
        if (w0 < kEdge || w1 < kEdge || w2 < kEdge) {
          continue;
        }
        rowX[x - roi.x] = static_cast<float>(m[0] * x + m[1] * y + m[2]);
        rowY[x - roi.x] = static_cast<float>(m[3] * x + m[4] * y + m[5]);
      }
    }
  }
}

// A target face enlarged this much or more is sharpened after warping, so that it does not look soft
// beside the template's own hair and skin.
constexpr float kSharpenFrom = 1.25F;

// `face` with an unsharp mask matched to how much it was enlarged.
cv::Mat Sharpened(const cv::Mat& face, float enlargement) {
  cv::Mat soft;
  cv::GaussianBlur(face, soft, cv::Size(), 0.6 * enlargement);
  const double amount = std::min(1.2, 0.6 * (enlargement - 1.0));
  cv::Mat sharp;
  cv::addWeighted(face, 1.0 + amount, soft, -amount, 0.0, sharp);
  return sharp;
}

// The outline of the region of the template whose face is replaced (a convex polygon).
Points FaceOutline(const Points& landmarks, const DegreeSettings& settings) {
  Points outline;
  if (settings.innerOnly) {
    const cv::Point2f centre = Mean(landmarks, kInnerFirst, kLandmarkCount - 1);
    for (int i = kInnerFirst; i < kLandmarkCount; ++i) {
      // A little beyond the features, so that the brows and the mouth corners are wholly inside.
      outline.push_back(centre + 1.12F * (landmarks[static_cast<std::size_t>(i)] - centre));
    }
  } else {
    const cv::Point2f up = UpVector(landmarks);
    for (int i = kJawFirst; i <= kJawLast; ++i) {
      outline.push_back(landmarks[static_cast<std::size_t>(i)]);
    }
    for (int i = kBrowFirst; i <= kBrowLast; ++i) {
      outline.push_back(landmarks[static_cast<std::size_t>(i)] +
                        static_cast<float>(settings.foreheadReach) * up);
    }
  }
  Points hull;
  cv::convexHull(outline, hull);
  return hull;
}

// `outline` filled in a mask of the size of `roi`.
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

// Moves the colour statistics (Lab mean and spread) of `face` inside `mask` `weight` of the way to those
// of `skin` inside the same mask. 8-bit Lab (table-driven in OpenCV) is precise enough for a shift
// that the cloning smooths afterwards, at a fraction of the float conversion's cost.
cv::Mat MatchColour(const cv::Mat& face, const cv::Mat& skin, const cv::Mat& mask, double weight) {
  cv::Mat faceLab;
  cv::Mat skinLab;
  cv::cvtColor(face, faceLab, cv::COLOR_RGB2Lab);
  cv::cvtColor(skin, skinLab, cv::COLOR_RGB2Lab);
  cv::Scalar faceMean;
  cv::Scalar faceSpread;
  cv::Scalar skinMean;
  cv::Scalar skinSpread;
  cv::meanStdDev(faceLab, faceMean, faceSpread, mask);
  cv::meanStdDev(skinLab, skinMean, skinSpread, mask);
  std::vector<cv::Mat> channels;
  cv::split(faceLab, channels);
  for (int c = 0; c < 3; ++c) {
    const double ratio = faceSpread[c] > 0.5 ? std::clamp(skinSpread[c] / faceSpread[c], 0.5, 2.0) : 1.0;
    const double gain = 1.0 + weight * (ratio - 1.0);
    const double shift = weight * (skinMean[c] - faceMean[c]);
    // x' = (x - mean) * gain + mean + shift
    cv::Mat& channel = channels[static_cast<std::size_t>(c)];
    channel.convertTo(channel, CV_8U, gain, faceMean[c] * (1.0 - gain) + shift);
  }
  cv::merge(channels, faceLab);
  cv::Mat out;
  cv::cvtColor(faceLab, out, cv::COLOR_Lab2RGB);
  return out;
}

// The smooth colour correction that Poisson cloning of `face` into `scene` under `mask` applies,
// solved on a copy at most kCloneSide on a side and returned at full size (3 float channels), spread
// beyond the mask's edge so that enlarging it leaves no seam.
cv::Mat CloneCorrection(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask) {
  const double scale = std::min(1.0, kCloneSide / std::max(face.cols, face.rows));
  const cv::Size small(std::max(8, cvRound(face.cols * scale)), std::max(8, cvRound(face.rows * scale)));
  cv::Mat faceSmall;
  cv::Mat sceneSmall;
  cv::Mat maskSmall;
  cv::resize(face, faceSmall, small, 0, 0, cv::INTER_AREA);
  cv::resize(scene, sceneSmall, small, 0, 0, cv::INTER_AREA);
  cv::resize(mask, maskSmall, small, 0, 0, cv::INTER_AREA);
  cv::threshold(maskSmall, maskSmall, 127, 255, cv::THRESH_BINARY);
  // The cloning needs the mask away from the picture's edge.
  constexpr int kPad = 3;
  cv::copyMakeBorder(faceSmall, faceSmall, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
  cv::copyMakeBorder(sceneSmall, sceneSmall, kPad, kPad, kPad, kPad, cv::BORDER_REPLICATE);
  cv::copyMakeBorder(maskSmall, maskSmall, kPad, kPad, kPad, kPad, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Rect inside = cv::boundingRect(maskSmall);
  cv::Mat correction = cv::Mat::zeros(faceSmall.size(), CV_32FC3);
  if (inside.width >= 3 && inside.height >= 3) {
    cv::Mat cloned;
    const cv::Point centre(inside.x + inside.width / 2, inside.y + inside.height / 2);
    cv::seamlessClone(faceSmall, sceneSmall, maskSmall, centre, cloned, cv::NORMAL_CLONE);
    cv::Mat faceFloat;
    cv::Mat clonedFloat;
    faceSmall.convertTo(faceFloat, CV_32FC3);
    cloned.convertTo(clonedFloat, CV_32FC3);
    cv::subtract(clonedFloat, faceFloat, correction);
    // Outside the mask, the correction is carried on from its nearest inside values by normalised
    // blurring, instead of jumping to scene minus face.
    cv::Mat weight;
    maskSmall.convertTo(weight, CV_32F, 1.0 / 255);
    cv::Mat weighted;
    cv::Mat weight3;
    cv::merge(std::vector<cv::Mat>{weight, weight, weight}, weight3);
    cv::multiply(correction, weight3, weighted);
    cv::Mat spreadWeighted;
    cv::Mat spreadWeight;
    const double sigma = std::max(2.0, small.width / 12.0);
    cv::GaussianBlur(weighted, spreadWeighted, cv::Size(), sigma);
    cv::GaussianBlur(weight3, spreadWeight, cv::Size(), sigma);
    cv::Mat spread;
    cv::divide(spreadWeighted, cv::max(spreadWeight, 1e-4), spread);
    cv::Mat outside;
    cv::bitwise_not(maskSmall, outside);
    spread.copyTo(correction, outside);
  }
  cv::Mat full;
  cv::resize(correction(cv::Rect(kPad, kPad, small.width, small.height)), full, face.size(), 0, 0,
             cv::INTER_LINEAR);
  return full;
}

bool Usable(const FaceAnalysis& analysis, const RgbImage& image) {
  return analysis.HasFace() && analysis.width == image.width && analysis.height == image.height &&
         image.rgb.size() ==
             static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
}

cv::Mat View(const RgbImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
}

}  // namespace

std::optional<MergeDegree> ParseMergeDegree(std::string_view text) {
  if (text == "LOW") {
    return MergeDegree::kLow;
  }
  if (text == "NORMAL") {
    return MergeDegree::kNormal;
  }
  if (text == "HIGH") {
    return MergeDegree::kHigh;
  }
  if (text == "COMPLETE") {
    return MergeDegree::kComplete;
  }
  return std::nullopt;
}

MergeOutcome MergeFaces(const RgbImage& templ, const FaceAnalysis& templFace, const RgbImage& target,
                        const FaceAnalysis& targetFace, MergeDegree degree, MergeTimes* times) {
  if (!Usable(templFace, templ) || !Usable(targetFace, target)) {
    return {};
  }
  try {
    const DegreeSettings settings = SettingsFor(degree);
    Clock::time_point start = Clock::now();
    const Points templPoints = ToPoints(templFace.landmarks);
    const Points targetPoints = ToPoints(targetFace.landmarks);
    const float faceWidth = Distance(templPoints[kJawFirst], templPoints[kJawLast]);
    if (faceWidth < 8 || Distance(targetPoints[kJawFirst], targetPoints[kJawLast]) < 8) {
      return {};
    }
    const Points destination = SupportPoints(DestinationLandmarks(templPoints, targetPoints, settings.shape));
    const Points source = SupportPoints(targetPoints);
    const Points outline = FaceOutline(destination, settings);
    const cv::Rect outlineBounds = cv::boundingRect(outline);
    const int margin = cvRound(faceWidth * 0.1F) + 4;
    const cv::Rect roi = cv::Rect(outlineBounds.x - margin, outlineBounds.y - margin,
                                  outlineBounds.width + 2 * margin, outlineBounds.height + 2 * margin) &
                         cv::Rect(0, 0, templ.width, templ.height);
    if (roi.width < 8 || roi.height < 8) {
      return {};
    }
    cv::Mat mapX;
    cv::Mat mapY;
    BuildWarpMaps(destination, source, Triangulate(destination), roi, mapX, mapY);
    cv::Mat warped;
    cv::remap(View(target), warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const float enlargement = faceWidth / Distance(targetPoints[kJawFirst], targetPoints[kJawLast]);
    if (enlargement > kSharpenFrom) {
      warped = Sharpened(warped, enlargement);
    }
    const cv::Mat scene = View(templ)(roi);
    if (times != nullptr) {
      times->warpMs = MillisecondsSince(start);
    }

    start = Clock::now();
    const cv::Mat hull = FillOutline(outline, roi);
    // Distance of every pixel inside the outline to its edge: both masks below are levels of it, which
    // costs one pass where eroding by a face-sized disc would cost many.
    cv::Mat inside;
    cv::distanceTransform(hull, inside, cv::DIST_L2, cv::DIST_MASK_3);
    // The cloned region is pulled in from the outline, so that its edge lies on skin rather than on
    // hair, sky or a collar whose colour the cloning would otherwise spread into the cheeks.
    const double shrink = std::max(1.0, faceWidth * 0.04);
    cv::Mat cloneMask;
    cv::threshold(inside, cloneMask, shrink, 255, cv::THRESH_BINARY);
    cloneMask.convertTo(cloneMask, CV_8U);
    if (cv::countNonZero(cloneMask) < 16) {
      return {};
    }
    const cv::Mat face = MatchColour(warped, scene, cloneMask, settings.colour);
    if (times != nullptr) {
      times->colourMs = MillisecondsSince(start);
    }

    start = Clock::now();
    const cv::Mat correction = CloneCorrection(face, scene, cloneMask);
    cv::Mat cloned;
    face.convertTo(cloned, CV_32FC3);
    cloned += correction;
    // The feathered edge rises from nothing where the cloned region ends to full strength a little
    // further in, smoothly (smoothstep of the distance).
    const double feather = std::max(2.0, faceWidth * 0.06);
    cv::Mat alpha;
    inside.convertTo(alpha, CV_32F, 1.0 / feather, -shrink / feather);
    alpha = cv::min(cv::max(alpha, 0.0), 1.0);
    alpha = alpha.mul(alpha).mul(3.0 - 2.0 * alpha);
    cv::Mat alpha3;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
    cv::Mat sceneFloat;
    scene.convertTo(sceneFloat, CV_32FC3);
    cv::Mat blended = sceneFloat + alpha3.mul(cloned - sceneFloat);

    RgbImage result = templ;
    cv::Mat resultView = View(result);
    blended.convertTo(resultView(roi), CV_8UC3);
    if (times != nullptr) {
      times->blendMs = MillisecondsSince(start);
    }
    return {std::move(result), {}};
  } catch (const std::exception&) {
    return {};
  }
}

void WarmUpMerge() {
  // Two made-up faces: an oval of 68 distinct points is enough to run every step once.
  const auto makeFace = [](float cx, float cy, float radius) {
    FaceAnalysis analysis;
    analysis.width = 200;
    analysis.height = 200;
    analysis.faces.push_back(FaceBox{50, 50, 100, 100, 1.0});
    for (int i = 0; i < kLandmarkCount; ++i) {
      const double angle = 2.0 * 3.14159265358979 * i / kLandmarkCount;
      const float r = radius * (i < 17 ? 1.0F : 0.3F + 0.01F * static_cast<float>(i % 17));
      analysis.landmarks[static_cast<std::size_t>(i)] =
          PointF{cx + r * static_cast<float>(std::cos(angle)), cy + r * static_cast<float>(std::sin(angle))};
    }
    return analysis;
  };
  RgbImage image;
  image.width = 200;
  image.height = 200;
  image.rgb.resize(std::size_t{200} * 200 * 3);
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    image.rgb[i] = static_cast<std::uint8_t>((i * 13) % 253);
  }
  (void)MergeFaces(image, makeFace(100, 100, 40), image, makeFace(96, 104, 36), MergeDegree::kNormal);
}

}  // namespace tessaly::service
