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
constexpr int kEyeFirst = 36;
constexpr double kMouthShape = 0.85;

struct DegreeSettings {
  // 0: the target's features take the template's feature shapes; 1: they keep their own (aligned).
  double shape;
  // 1: the target's skin tone is moved fully to the template's; 0: it is kept.
  double colour;
  // How far above the brows the fully replaced region reaches, as a fraction of the brow-to-chin
  // distance. Every degree replaces the brows whole; reaching further up the forehead brings in the
  // target's fringe or hairline more often than skin.
  double foreheadReach;
  // Only the inner features (brows, eyes, nose, mouth) are replaced, not the cheeks and the jaw line.
  bool innerOnly;
};

constexpr DegreeSettings SettingsFor(MergeDegree degree) {
  switch (degree) {
    case MergeDegree::kLow:
      return {0.0, 1.0, 0.04, true};
    case MergeDegree::kNormal:
      break;
    case MergeDegree::kHigh:
      return {0.6, 0.75, 0.04, false};
    case MergeDegree::kComplete:
      return {1.0, 0.45, 0.04, false};
  }
  return {0.3, 1.0, 0.04, false};
}

// Points that support the warp beyond the landmarks: the forehead above the brows and a frame around
// the face, so that the triangles cover the blended region and a margin around it.
constexpr float kForeheadSupport = 0.35F;
constexpr float kFrameMargin = 0.35F;
constexpr std::array<int, 6> kForeheadFrom = {17, 19, 21, 22, 24, 26};

// The most a pixel lighter than the skin takes of the cloning's colour correction, as a multiple of
// what the skin takes.
constexpr float kMostCorrectionShare = 1.5F;

// The largest side the Poisson system is solved at. The correction it yields is smooth, so solving on
// a small copy and enlarging the correction looks the same at a fraction of the cost.
constexpr double kCloneSide = 64.0;
// The largest side skin colour is read at: the mean and spread of a face's skin barely change with its
// size, while a thin skin mask needs more than the cloning's side to keep its shape.
constexpr double kSkinSide = 128.0;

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

// The luma of an RGB pixel (8-bit levels), as (R + 2G + B) / 4: close enough to the eye's weights for
// telling light from dark, and cheap.
template <typename Pixel>
float Luma(const Pixel& p) {
  return (static_cast<float>(p[0]) + 2.0F * static_cast<float>(p[1]) + static_cast<float>(p[2])) * 0.25F;
}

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
// shows a dark gap, and teeth squeezed shut look broken. Each eye keeps its own opening between the
// corners the degree gives: a squinting eye stretched open smears into a haze, and an open one pressed
// into a squint folds its lashes over the iris.
Points DestinationLandmarks(const Points& templ, const Points& target, double shape) {
  const Points aligned = AlignSimilar(target, templ);
  Points destination = templ;
  for (int i = kInnerFirst; i < kLandmarkCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const auto weight = static_cast<float>(i >= kMouthFirst ? std::max(shape, kMouthShape) : shape);
    destination[k] = templ[k] + weight * (aligned[k] - templ[k]);
  }
  for (const int first : {kEyeFirst, kEyeFirst + 6}) {
    // Corners at first and first + 3, the upper lid after the first corner, the lower after the second.
    const auto inner = static_cast<std::size_t>(first);
    const auto outer = inner + 3;
    const cv::Point2f ownAcross = aligned[outer] - aligned[inner];
    const float ownWidth2 = ownAcross.dot(ownAcross);
    if (ownWidth2 < 1.0F) {
      continue;
    }
    const cv::Point2f across = destination[outer] - destination[inner];
    const cv::Point2f down(-across.y, across.x);
    for (const int lid : {1, 2, 4, 5}) {
      const auto k = inner + static_cast<std::size_t>(lid);
      const cv::Point2f own = aligned[k] - aligned[inner];
      const float along = own.dot(ownAcross) / ownWidth2;
      const float aside = (ownAcross.x * own.y - ownAcross.y * own.x) / ownWidth2;
      destination[k] = destination[inner] + along * across + aside * down;
    }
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
// (piecewise affine); pixels outside every triangle keep -1 and read as nothing. The triangles are
// rasterised into a map of which one covers each pixel, then one pass applies each pixel's affine map.
void BuildWarpMaps(const Points& destination, const Points& source, const std::vector<Triangle>& triangles,
                   const cv::Rect& roi, cv::Mat& mapX, cv::Mat& mapY) {
  constexpr int kSubpixelBits = 4;
  constexpr float kSubpixel = 1 << kSubpixelBits;
  cv::Mat which(roi.size(), CV_16S, cv::Scalar(-1));
  std::vector<std::array<float, 6>> affines;
  affines.reserve(triangles.size());
  for (const Triangle& t : triangles) {
    const std::array<cv::Point2f, 3> d = {destination[static_cast<std::size_t>(t[0])],
                                          destination[static_cast<std::size_t>(t[1])],
                                          destination[static_cast<std::size_t>(t[2])]};
    const std::array<cv::Point2f, 3> s = {source[static_cast<std::size_t>(t[0])],
                                          source[static_cast<std::size_t>(t[1])],
                                          source[static_cast<std::size_t>(t[2])]};
    const double area = (d[1] - d[0]).cross(d[2] - d[0]);
    if (std::abs(area) < 0.5 || affines.size() >= 32767) {
      continue;
    }
    const cv::Mat affine = cv::getAffineTransform(d.data(), s.data());
    const auto* m = affine.ptr<double>();
    affines.push_back({static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]),
                       static_cast<float>(m[3]), static_cast<float>(m[4]), static_cast<float>(m[5])});
    std::array<cv::Point, 3> corners;
    for (std::size_t k = 0; k < 3; ++k) {
      corners[k] = cv::Point(cvRound((d[k].x - static_cast<float>(roi.x)) * kSubpixel),
                             cvRound((d[k].y - static_cast<float>(roi.y)) * kSubpixel));
    }
    cv::fillConvexPoly(which, corners.data(), 3, cv::Scalar(static_cast<double>(affines.size() - 1)),
                       cv::LINE_8, kSubpixelBits);
  }
  mapX.create(roi.size(), CV_32F);
  mapY.create(roi.size(), CV_32F);
  for (int y = 0; y < roi.height; ++y) {
    const auto* index = which.ptr<std::int16_t>(y);
    auto* rowX = mapX.ptr<float>(y);
    auto* rowY = mapY.ptr<float>(y);
    const auto py = static_cast<float>(y + roi.y);
    for (int x = 0; x < roi.width; ++x) {
      if (index[x] < 0) {
        rowX[x] = -1;
        rowY[x] = -1;
        continue;
      }
      const std::array<float, 6>& m = affines[static_cast<std::size_t>(index[x])];
      const auto px = static_cast<float>(x + roi.x);
      rowX[x] = m[0] * px + m[1] * py + m[2];
      rowY[x] = m[3] * px + m[4] * py + m[5];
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

// Each point of `points` from `first` to `last` with a ring of points `radius` around it, so that the
// convex hull of the result keeps every such point at least `radius` from its edge.
void AddRinged(Points& out, const Points& points, int first, int last, float radius) {
  // An octagon's inner radius is cos(22.5°) of its corners' radius.
  const float corner = radius / 0.9239F;
  for (int i = first; i <= last; ++i) {
    const cv::Point2f p = points[static_cast<std::size_t>(i)];
    for (int k = 0; k < 8; ++k) {
      const double angle = k * 3.14159265358979 / 4;
      out.emplace_back(p.x + corner * static_cast<float>(std::cos(angle)),
                       p.y + corner * static_cast<float>(std::sin(angle)));
    }
  }
}

// What the pair's faces wear that the replaced region has to take in whole.
struct Wearing {
  bool glasses = false;
  // One face has a beard or moustache and the other has none: the template's mouth, chin and cheeks
  // are kept and the replaced region ends at the nose's bottom, so that neither beard is cut at the
  // jaw (a template's beard stays whole, a target's is left out whole).
  bool beardsDiffer = false;
};

// Where glasses' frames reach: out past the eye corners to the temples and down onto the cheek bones.
Points GlassesFrame(const Points& landmarks) {
  const cv::Point2f up = UpVector(landmarks);
  const cv::Point2f across = landmarks[45] - landmarks[36];
  return {landmarks[36] - 0.28F * across,
          landmarks[45] + 0.28F * across,
          landmarks[36] - 0.28F * across - 0.1F * up,
          landmarks[45] + 0.28F * across - 0.1F * up,
          landmarks[36] - 0.2F * across + 0.14F * up,
          landmarks[45] + 0.2F * across + 0.14F * up};
}

// The outline of the region of the template whose face is replaced (a convex polygon). The brows,
// eyes, nose and mouth lie at least `full` inside it, where the blend is at full strength, so that
// none of the template's own features survive in the fading edge; so do glasses' frames when either
// face wears them. Beyond the inner features the outline follows the template's jaw line. The
// template's own mouth (`templ`) lies as far inside: the mouth keeps most of the target's shape, and
// a template's open mouth reaches past a closed one, where it would show as a second lip.
Points FaceOutline(const Points& landmarks, const Points& templ, const DegreeSettings& settings,
                   const Wearing& wearing, float full) {
  const cv::Point2f up = UpVector(landmarks);
  Points features = landmarks;
  for (int i = kBrowFirst; i <= kBrowLast; ++i) {
    features[static_cast<std::size_t>(i)] += static_cast<float>(settings.foreheadReach) * up;
  }
  Points outline;
  AddRinged(outline, features, kInnerFirst, kLandmarkCount - 1, full);
  AddRinged(outline, templ, kMouthFirst, kLandmarkCount - 1, full);
  if (wearing.glasses) {
    const Points frame = GlassesFrame(landmarks);
    AddRinged(outline, frame, 0, static_cast<int>(frame.size()) - 1, full);
  }
  if (!settings.innerOnly && !wearing.beardsDiffer) {
    for (int i = kJawFirst; i <= kJawLast; ++i) {
      outline.push_back(landmarks[static_cast<std::size_t>(i)]);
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

// The brows, the eyes, the nose, the mouth and any glasses' frames of a face, each widened by `radius`,
// filled in a mask of the size of `roi`; the cheeks between them are left out.
cv::Mat FeatureRegions(const Points& landmarks, bool glasses, float radius, const cv::Rect& roi) {
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  const auto fill = [&](const Points& points) {
    Points ringed;
    AddRinged(ringed, points, 0, static_cast<int>(points.size()) - 1, radius);
    Points hull;
    cv::convexHull(ringed, hull);
    mask |= FillOutline(hull, roi);
  };
  for (const auto& [first, last] : {std::pair{27, 35}, std::pair{48, 67}}) {
    fill(Points(landmarks.begin() + first, landmarks.begin() + last + 1));
  }
  // Brows run out past their last landmark, and eye make-up past the eye's outer corner.
  const auto withEnds = [&](int first, int last, int inner, int outer) {
    Points points(landmarks.begin() + first, landmarks.begin() + last + 1);
    points.push_back(
        landmarks[static_cast<std::size_t>(outer)] +
        0.35F * (landmarks[static_cast<std::size_t>(outer)] - landmarks[static_cast<std::size_t>(inner)]));
    return points;
  };
  fill(withEnds(17, 21, 19, 17));
  fill(withEnds(22, 26, 24, 26));
  fill(withEnds(36, 41, 39, 36));
  fill(withEnds(42, 47, 42, 45));
  if (glasses) {
    Points frame = GlassesFrame(landmarks);
    frame.insert(frame.end(), landmarks.begin() + 36, landmarks.begin() + 48);
    fill(frame);
  }
  return mask;
}

// Where the feature checks read a face: the picture around it turned upright and scaled so that the
// outer eye corners land on fixed places of a small grey patch.
constexpr int kPatchWidth = 160;
constexpr int kPatchHeight = 200;
const cv::Point2f kPatchLeftEye(40, 64);
const cv::Point2f kPatchRightEye(120, 64);

struct UprightFace {
  cv::Mat grey;
  Points landmarks;
};

UprightFace Upright(const cv::Mat& picture, const Points& landmarks) {
  const cv::Point2f from = landmarks[45] - landmarks[36];
  const cv::Point2f to = kPatchRightEye - kPatchLeftEye;
  const double scale = cv::norm(to) / std::max(1.0, cv::norm(from));
  const double turn = std::atan2(to.y, to.x) - std::atan2(from.y, from.x);
  const double c = scale * std::cos(turn);
  const double sn = scale * std::sin(turn);
  const cv::Point2f a = landmarks[36];
  const cv::Matx23d move(c, -sn, kPatchLeftEye.x - (c * a.x - sn * a.y), sn, c,
                         kPatchLeftEye.y - (sn * a.x + c * a.y));
  UprightFace face;
  cv::Mat colour;
  cv::warpAffine(picture, colour, move, cv::Size(kPatchWidth, kPatchHeight), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::cvtColor(colour, face.grey, cv::COLOR_RGB2GRAY);
  cv::transform(landmarks, face.landmarks, move);
  return face;
}

double MeanIn(const cv::Mat& values, cv::Rect area) {
  area &= cv::Rect(0, 0, values.cols, values.rows);
  return area.area() > 0 ? cv::mean(values(area))[0] : 0.0;
}

// How much darker than the rows (or columns) on both sides of it the darkest thin line across `area`
// of `grey` is, in grey levels: each row is averaged across the area, so that a line spanning it
// counts and skin texture cancels out, and compared with the rows 2 and 3 away on either side.
double ThinDarkLine(const cv::Mat& grey, cv::Rect area) {
  area &= cv::Rect(0, 0, grey.cols, grey.rows);
  if (area.area() <= 0) {
    return 0;
  }
  cv::Mat profile;
  cv::reduce(grey(area), profile, 1, cv::REDUCE_AVG, CV_32F);
  double best = 0;
  for (int y = 3; y + 3 < profile.rows; ++y) {
    for (const int d : {2, 3}) {
      const double brighter = std::min(profile.at<float>(y - d), profile.at<float>(y + d));
      best = std::max(best, brighter - profile.at<float>(y));
    }
  }
  return best;
}

// Glasses' frames are thin dark lines with bright skin on both sides that run across the nose
// bridge and along the lower rims of both eyes. Eye make-up lies on the lids and lashes, not on the
// bridge; brows that meet and eye bags are broad shadows, not thin lines. 1 and above for glasses:
// the weakest of the three lines is darker than this many grey levels.
constexpr double kFrameLine = 6.0;

double GlassesScore(const UprightFace& face) {
  const double bridge = ThinDarkLine(face.grey, cv::Rect(74, 40, 12, 36));
  const double rims = std::min(ThinDarkLine(face.grey, cv::Rect(40, 72, 24, 28)),
                               ThinDarkLine(face.grey, cv::Rect(96, 72, 24, 28)));
  return std::min(bridge, rims) / kFrameLine;
}

// A beard or moustache is an area over the chin and the upper lip far more textured than the cheeks
// or much darker (or lighter) than them; stubble shadow only darkens the skin a little. 1 and above
// for a beard: the chin and the lip together, the lip alone (a moustache), or both far darker.
double BeardScore(const UprightFace& face) {
  const Points& p = face.landmarks;
  cv::Mat edges;
  cv::Mat across;
  cv::Sobel(face.grey, edges, CV_32F, 0, 1);
  cv::Sobel(face.grey, across, CV_32F, 1, 0);
  edges = cv::abs(edges) + cv::abs(across);
  const auto box = [](cv::Point2f a, cv::Point2f b) {
    return cv::Rect(cv::Point(cvRound(std::min(a.x, b.x)), cvRound(std::min(a.y, b.y))),
                    cv::Point(cvRound(std::max(a.x, b.x)), cvRound(std::max(a.y, b.y))));
  };
  const cv::Rect chin = box(cv::Point2f(p[7].x, p[57].y + 4), cv::Point2f(p[9].x, p[8].y - 4));
  const cv::Rect lip = box(cv::Point2f(p[49].x, p[33].y + 3), cv::Point2f(p[53].x, p[51].y - 2));
  const cv::Rect leftCheek = box(cv::Point2f(p[1].x + 6, p[41].y + 12), cv::Point2f(p[31].x - 6, p[31].y));
  const cv::Rect rightCheek = box(cv::Point2f(p[35].x + 6, p[46].y + 12), cv::Point2f(p[15].x - 6, p[35].y));
  const double cheekTexture = (MeanIn(edges, leftCheek) + MeanIn(edges, rightCheek)) / 2;
  const double cheekLight =
      std::max(16.0, (MeanIn(face.grey, leftCheek) + MeanIn(face.grey, rightCheek)) / 2);
  // Lightness against the cheeks' as a share of it, so that dim photos compare with bright ones.
  const auto light = [&](const cv::Rect& area) {
    return (MeanIn(face.grey, area) - cheekLight) / cheekLight;
  };
  const auto score = [&](const cv::Rect& area) {
    return MeanIn(edges, area) / (cheekTexture + 12.0) + 2.0 * std::abs(light(area));
  };
  const double both = (score(chin) + score(lip)) / 2 / 2.0;
  const double moustache = score(lip) / 2.8;
  const double dark = -(light(chin) + light(lip)) / 2 / 0.33;
  return std::max({both, moustache, dark});
}

// A polygon of `points[first..last]` widened `grow` times about its centre, filled with `value`.
void FillFeature(cv::Mat& mask, const Points& points, int first, int last, float grow,
                 const cv::Point& offset, double value) {
  const cv::Point2f centre = Mean(points, first, last);
  std::vector<cv::Point> polygon;
  for (int i = first; i <= last; ++i) {
    const cv::Point2f p = centre + grow * (points[static_cast<std::size_t>(i)] - centre);
    polygon.emplace_back(cvRound(p.x) - offset.x, cvRound(p.y) - offset.y);
  }
  std::vector<cv::Point> hull;
  cv::convexHull(polygon, hull);
  cv::fillConvexPoly(mask, hull, cv::Scalar(value), cv::LINE_8);
}

// The bare skin of a face inside `roi`: forehead, cheeks and nose above the nostrils, without the
// eyes, brows and nostrils; below the nose a moustache, the mouth and a beard would sway the colour.
cv::Mat SkinMask(const Points& landmarks, const cv::Rect& roi, float faceWidth, bool glasses) {
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  const cv::Point offset = roi.tl();
  Points upper;
  for (const int i : {0, 1, 2, 3, 31, 33, 35, 13, 14, 15, 16, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17}) {
    upper.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  FillFeature(mask, upper, 0, static_cast<int>(upper.size()) - 1, 1.0F, offset, 255);
  FillFeature(mask, landmarks, 36, 41, 1.8F, offset, 0);
  FillFeature(mask, landmarks, 42, 47, 1.8F, offset, 0);
  FillFeature(mask, landmarks, 30, 35, 1.2F, offset, 0);
  // The lids up to the brows: eye shadow and the brow ridge's shade.
  for (const auto& [brow, eye] : {std::pair{17, 36}, std::pair{22, 42}}) {
    Points lid(landmarks.begin() + brow, landmarks.begin() + brow + 5);
    lid.insert(lid.end(), landmarks.begin() + eye, landmarks.begin() + eye + 4);
    FillFeature(mask, lid, 0, static_cast<int>(lid.size()) - 1, 1.1F, offset, 0);
  }
  if (glasses) {
    // Frames and tinted lenses are no skin: the whole band from the brows to below the eyes goes.
    Points band(landmarks.begin() + kBrowFirst, landmarks.begin() + kBrowLast + 1);
    const cv::Point2f up = UpVector(landmarks);
    for (const int i : {36, 39, 40, 41, 42, 45, 46, 47}) {
      band.push_back(landmarks[static_cast<std::size_t>(i)] - 0.12F * up);
    }
    FillFeature(mask, band, 0, static_cast<int>(band.size()) - 1, 1.15F, offset, 0);
  }
  const int brow = std::max(2, cvRound(faceWidth * 0.05F));
  for (const auto& [first, last] : {std::pair{17, 21}, std::pair{22, 26}}) {
    for (int i = first; i < last; ++i) {
      const cv::Point2f a = landmarks[static_cast<std::size_t>(i)];
      const cv::Point2f b = landmarks[static_cast<std::size_t>(i) + 1];
      cv::line(mask, cv::Point(cvRound(a.x) - offset.x, cvRound(a.y) - offset.y),
               cv::Point(cvRound(b.x) - offset.x, cvRound(b.y) - offset.y), cv::Scalar(0), brow);
    }
  }
  return mask;
}

// How much of the skin's colour shift each pixel takes: all of it on skin, little on the eyes and the
// mouth, which keep hues of their own.
cv::Mat FeatureWeight(const Points& landmarks, const cv::Rect& roi, float faceWidth) {
  // Drawn and blurred at a quarter of the size: the weight changes smoothly.
  constexpr float kShrink = 4.0F;
  const cv::Size small(std::max(1, cvCeil(static_cast<float>(roi.width) / kShrink)),
                       std::max(1, cvCeil(static_cast<float>(roi.height) / kShrink)));
  cv::Mat weight(small, CV_32F, cv::Scalar(1.0));
  Points scaled;
  scaled.reserve(landmarks.size());
  for (const cv::Point2f& p : landmarks) {
    scaled.push_back((p - cv::Point2f(roi.tl())) / kShrink);
  }
  constexpr double kFeature = 0.2;
  FillFeature(weight, scaled, 36, 41, 1.3F, cv::Point(), kFeature);
  FillFeature(weight, scaled, 42, 47, 1.3F, cv::Point(), kFeature);
  FillFeature(weight, scaled, 48, 59, 1.1F, cv::Point(), kFeature);
  cv::GaussianBlur(weight, weight, cv::Size(), std::max(0.5, faceWidth * 0.015 / kShrink));
  cv::Mat full;
  cv::resize(weight, full, roi.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

// The skin colour of `scene` (the template around its face) with its spread, in Lab.
struct SkinColour {
  cv::Scalar mean;
  cv::Scalar spread;
};

// How many spreads from the mean a pixel may lie, and at the least how many Lab units, and still count
// towards a skin's colour when it is read again.
constexpr double kSkinKeptSpreads = 2.0;
constexpr double kSkinKeptLeast = 6.0;

// The colour of `labFloat` under `skin`, read twice: the second time without the pixels that lie far
// from the first reading. Shine on a forehead or the nose, make-up reaching past the lids and shadow
// in a skin mask's corners are a sizeable share of a small face, and would pull the whole face's colour
// towards pale, lilac or dark.
SkinColour SkinColourOf(const cv::Mat& labFloat, const cv::Mat& skin) {
  SkinColour colour;
  cv::meanStdDev(labFloat, colour.mean, colour.spread, skin);
  cv::Scalar reach;
  for (int c = 0; c < 3; ++c) {
    reach[c] = std::max(kSkinKeptLeast, kSkinKeptSpreads * colour.spread[c]);
  }
  cv::Mat kept;
  cv::inRange(labFloat, colour.mean - reach, colour.mean + reach, kept);
  kept &= skin;
  // A mask that is nearly all outliers says little about which pixels are the skin: the first
  // reading stands.
  if (cv::countNonZero(kept) * 2 >= cv::countNonZero(skin)) {
    cv::meanStdDev(labFloat, colour.mean, colour.spread, kept);
  }
  return colour;
}

// A template whose skin has no more chroma than this (in Lab units) is taken for a grey photo.
constexpr double kGreyChroma = 2.5;

bool IsGrey(const SkinColour& skin) {
  return std::hypot(skin.mean[1], skin.mean[2]) < kGreyChroma && skin.spread[1] < kGreyChroma &&
         skin.spread[2] < kGreyChroma;
}

// How many times a picture with sides `cols` × `rows` is shrunk to be at most `side` on a side.
int ShrinkFactor(int cols, int rows, double side) {
  return std::max(1, static_cast<int>(std::ceil(std::max(cols, rows) / side)));
}

// `picture` shrunk by a whole factor to at most `side` on a side, each pixel the mean of the block it
// covers (a whole factor takes the fast path of area averaging); the last rows and columns that make
// no whole block are left out.
cv::Mat Shrunk(const cv::Mat& picture, double side) {
  const int factor = ShrinkFactor(picture.cols, picture.rows, side);
  if (factor == 1) {
    return picture;
  }
  const cv::Size small(std::max(1, picture.cols / factor), std::max(1, picture.rows / factor));
  const cv::Rect whole(0, 0, std::min(picture.cols, small.width * factor),
                       std::min(picture.rows, small.height * factor));
  cv::Mat out;
  cv::resize(picture(whole), out, small, 0, 0, cv::INTER_AREA);
  return out;
}

// `picture` (8-bit RGB) in Lab as CV_32FC3 (L in 0..100, a and b about 0). Converted through 8-bit
// Lab, which OpenCV does from tables several times faster than in floating point; a step of 0.4 in
// lightness and 1 in a and b is well below what a skin's colour varies by.
cv::Mat LabOf(const cv::Mat& picture) {
  cv::Mat lab;
  cv::cvtColor(picture, lab, cv::COLOR_RGB2Lab);
  lab.convertTo(lab, CV_32FC3);
  const cv::Matx34f toUnits(100.0F / 255.0F, 0, 0, 0,  //
                            0, 1, 0, -128.0F,          //
                            0, 0, 1, -128.0F);
  cv::transform(lab, lab, toUnits);
  return lab;
}

// The skin colour of `picture` under `skin`, read from a copy at most kSkinSide on a side.
SkinColour SkinColourAround(const cv::Mat& picture, const cv::Mat& skin) {
  cv::Mat skinSmall = Shrunk(skin, kSkinSide);
  cv::threshold(skinSmall, skinSmall, 127, 255, cv::THRESH_BINARY);
  return SkinColourOf(LabOf(Shrunk(picture, kSkinSide)), skinSmall);
}

// How far from a skin's mean a pixel may lie and still count as that skin, in Lab units at the least
// and in multiples of the skin's spread: shading on a cheek or a jaw is skin, hair and background
// mostly differ more in lightness and hue. A face's lightness spreads widely under side light, so
// fewer of its spreads count.
constexpr double kSkinLightness = 14.0;
constexpr double kSkinChroma = 7.0;
constexpr double kSkinLightnessSpreads = 1.5;
constexpr double kSkinChromaSpreads = 2.5;

// For every block of `picture` shrunk to at most kSkinSide on a side (as Shrunk does), how much it
// looks like `skin` (1) rather than hair or background (0), as CV_32F.
cv::Mat SkinLikeness(const cv::Mat& picture, const SkinColour& skin, float faceWidth) {
  const cv::Mat lab = LabOf(Shrunk(picture, kSkinSide));
  std::array<float, 3> mean{};
  std::array<float, 3> scale{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto k = static_cast<int>(c);
    mean[c] = static_cast<float>(skin.mean[k]);
    scale[c] =
        static_cast<float>(1.0 / (c == 0 ? std::max(kSkinLightness, kSkinLightnessSpreads * skin.spread[k])
                                         : std::max(kSkinChroma, kSkinChromaSpreads * skin.spread[k])));
  }
  cv::Mat likeness(lab.size(), CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    const auto* px = lab.ptr<cv::Vec3f>(y);
    auto* out = likeness.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      float far = 0;
      for (std::size_t c = 0; c < 3; ++c) {
        const float d = (px[x][static_cast<int>(c)] - mean[c]) * scale[c];
        far += d * d;
      }
      // Whole within one scale, nothing beyond two.
      out[x] = std::clamp((4.0F - far) / 3.0F, 0.0F, 1.0F);
    }
  }
  // A mole, a freckle or a scrap of a frame is no lock of hair: specks up to about 4 % of the face's
  // width count as skin.
  const int factor = ShrinkFactor(picture.cols, picture.rows, kSkinSide);
  const int speck = 2 * cvRound(faceWidth * 0.02F / static_cast<float>(factor)) + 1;
  if (speck > 1) {
    cv::morphologyEx(likeness, likeness, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(speck, speck)));
  }
  return likeness;
}

// Below this likeness a pixel of the target under the template's frames is taken for hair.
constexpr float kHairLikeness = 0.5F;

// How far the skin is pulled back from hair of either picture, as a share of the face's width.
constexpr float kHairPullBack = 0.02F;

// `small`, a copy shrunk `factor` times by Shrunk, enlarged smoothly to `size`; pixels past the last
// whole block read the nearest block.
cv::Mat Enlarged(const cv::Mat& small, int factor, cv::Size size) {
  cv::Mat full;
  cv::resize(small, full, cv::Size(small.cols * factor, small.rows * factor), 0, 0, cv::INTER_LINEAR);
  cv::copyMakeBorder(full, full, 0, std::max(0, size.height - full.rows), 0,
                     std::max(0, size.width - full.cols), cv::BORDER_REPLICATE);
  return full(cv::Rect(cv::Point(0, 0), size)).clone();
}

// The most the lightness's spread is narrowed: the brows, lashes and lips take it too, and would fade.
constexpr double kLeastLightnessGain = 0.75;

// How far the ratio of the two skins' lights may scale the lightness below the skin's: beyond it the
// shift would mostly amplify noise of a very dark picture.
constexpr double kLeastLightRatio = 0.5;
constexpr double kMostLightRatio = 1.5;

// `face` with the colour of its skin moved `weight` of the way to `templ`'s, in Lab: the mean is
// shifted and the spread only ever narrowed, never amplified, but for the contrast of what is darker
// than the skin, which follows the ratio of the lights. The shift of hue reaches the eyes and the
// mouth only in part (`featureWeight`); a grey template makes the face grey throughout.
cv::Mat MatchColour(const cv::Mat& face, const cv::Mat& faceSkin, const SkinColour& templ, bool grey,
                    const cv::Mat& featureWeight, double weight) {
  // Read the same way as the template's, so that the spreads compare.
  const SkinColour own = SkinColourAround(face, faceSkin);
  // Each channel is moved by value * gain + offset, in the units of 8-bit Lab (lightness scaled by
  // 2.55, a and b offset by 128), which converts several times faster than floating point.
  std::array<float, 3> gains{};
  std::array<float, 3> offsets{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Lightness is matched whole at every degree: a face lighter or darker than the head around it
    // shows as a patch, whatever share of the target's skin tone the degree keeps.
    const double share = c == 0 ? 1.0 : weight;
    const auto k = static_cast<int>(c);
    const double ratio = own.spread[k] > 0.5 ? std::clamp(templ.spread[k] / own.spread[k],
                                                          c == 0 ? kLeastLightnessGain : 0.0, 1.0)
                                             : 1.0;
    const double gain = 1.0 + share * (ratio - 1.0);
    const double moved = own.mean[k] * (1.0 - gain) + share * (templ.mean[k] - own.mean[k]);
    gains[c] = static_cast<float>(gain);
    offsets[c] = c == 0 ? static_cast<float>(2.55 * moved) : static_cast<float>(moved + 128.0 * (1.0 - gain));
  }
  // Dark pixels (frames, pupils, lashes, nostrils) have little colour of their own, so the skin's
  // shift of hue would tint them outright (cyan frames, green pupils): they take it in proportion to
  // their lightness against the skin's.
  const auto skinLightness = static_cast<float>(std::max(1.0, 2.55 * own.mean[0]));
  // Below the skin's lightness the difference from it is also scaled by the ratio of the two lights:
  // brows, lashes, lids and frames keep their contrast to the skin as the eye reads it, where moved
  // by the skin's shift alone they would turn grey under brighter light and black under dimmer.
  // L* + 16 goes as the cube root of luminance, so its ratio is that of the two lights.
  const double lightRatio =
      std::clamp((templ.mean[0] + 16.0) / (own.mean[0] + 16.0), kLeastLightRatio, kMostLightRatio);
  const auto darkGain = static_cast<float>(gains[0] * lightRatio);
  const auto darkOffset = static_cast<float>(2.55 * templ.mean[0]) - darkGain * skinLightness;
  // The skin's change of colour turns and scales its chroma (a, b) about neutral, and every colour of
  // the face with it: brows, lids and grey hair keep their hue against the skin's, and greys stay
  // grey, where moving every colour by the skin's difference would turn them olive, green or cyan.
  // The chroma is never scaled up, nor by more than the spread narrows; what the template's skin has
  // more is added to all alike. A target whose skin has no colour takes the per-channel move.
  const double ownChroma = std::hypot(own.mean[1], own.mean[2]);
  const bool turned = !grey && ownChroma >= kGreyChroma;
  std::array<float, 4> turn{1, 0, 0, 1};
  std::array<float, 2> turnOffset{0, 0};
  if (turned) {
    const double angle = std::atan2(templ.mean[2], templ.mean[1]) - std::atan2(own.mean[2], own.mean[1]);
    const double ownSpread = std::hypot(own.spread[1], own.spread[2]);
    const double spreadRatio =
        ownSpread > 0.5 ? std::hypot(templ.spread[1], templ.spread[2]) / ownSpread : 1.0;
    const double scale = std::min({1.0, std::hypot(templ.mean[1], templ.mean[2]) / ownChroma, spreadRatio});
    const double c = scale * std::cos(angle);
    const double sn = scale * std::sin(angle);
    const double offsetA = templ.mean[1] - (c * own.mean[1] - sn * own.mean[2]);
    const double offsetB = templ.mean[2] - (sn * own.mean[1] + c * own.mean[2]);
    turn = {static_cast<float>(1.0 + weight * (c - 1.0)), static_cast<float>(-weight * sn),
            static_cast<float>(weight * sn), static_cast<float>(1.0 + weight * (c - 1.0))};
    turnOffset = {static_cast<float>(weight * offsetA), static_cast<float>(weight * offsetB)};
  }
  cv::Mat lab;
  cv::cvtColor(face, lab, cv::COLOR_RGB2Lab);
  cv::parallel_for_(cv::Range(0, lab.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      auto* px = lab.ptr<cv::Vec3b>(y);
      const auto* w = featureWeight.ptr<float>(y);
      for (int x = 0; x < lab.cols; ++x) {
        cv::Vec3b& v = px[x];
        const float share = w[x] * std::min(1.0F, static_cast<float>(v[0]) / skinLightness);
        const float lightness = v[0];
        v[0] = cv::saturate_cast<std::uint8_t>(lightness < skinLightness ? darkGain * lightness + darkOffset
                                                                         : gains[0] * lightness + offsets[0]);
        if (turned) {
          const float a = v[1] - 128.0F;
          const float b = v[2] - 128.0F;
          const float movedA = turn[0] * a + turn[1] * b + turnOffset[0];
          const float movedB = turn[2] * a + turn[3] * b + turnOffset[1];
          v[1] = cv::saturate_cast<std::uint8_t>(128.0F + a + share * (movedA - a));
          v[2] = cv::saturate_cast<std::uint8_t>(128.0F + b + share * (movedB - b));
          continue;
        }
        for (int c = 1; c < 3; ++c) {
          if (grey) {
            v[c] = 128;
            continue;
          }
          const float moved =
              gains[static_cast<std::size_t>(c)] * v[c] + offsets[static_cast<std::size_t>(c)];
          v[c] = cv::saturate_cast<std::uint8_t>(v[c] + share * (moved - v[c]));
        }
      }
    }
  });
  cv::Mat out;
  cv::cvtColor(lab, out, cv::COLOR_Lab2RGB);
  return out;
}

// `skin`'s mean colour in 8-bit RGB.
cv::Vec3f SkinRgb(const SkinColour& skin) {
  cv::Mat lab(1, 1, CV_32FC3, cv::Scalar(skin.mean[0], skin.mean[1], skin.mean[2]));
  cv::Mat rgb;
  cv::cvtColor(lab, rgb, cv::COLOR_Lab2RGB);
  return rgb.at<cv::Vec3f>(0, 0) * 255.0F;
}

// How many stretches across the brows the lift is measured in: a brim's or a fringe's shadow is often
// deeper over the nose than at the temples.
constexpr int kLiftStretches = 5;
constexpr double kLiftGrid = 160.0;

// How much the light of a face's brows and lower forehead is lifted: whole from the brows up, fading
// out to the upper lids, and changing smoothly across from one stretch's lift to the next. No pixel is
// lifted past the light its stretch is lifted towards, so what already lies in the light there (a
// shadow may end above the lids) keeps its own.
struct BrowLift {
  std::array<float, kLiftStretches> extra{};
  std::array<float, kLiftStretches> towards{};
  bool any = false;
  // Where the brows start (across is measured from there) and their middle (up is measured from there).
  cv::Point2f browStart;
  cv::Point2f browMiddle;
  cv::Point2f up;
  cv::Point2f across;
  float browWidth = 1;
  float eyesBelow = 1;

  // Where `pixel` (in the roi) lies across the brows, in stretches from the first brow's end.
  float Stretch(cv::Point2f pixel) const {
    return (pixel - browStart).dot(across) / browWidth * kLiftStretches;
  }

  // The gain for the pixel at (x, y) of the roi, of luma `luma`.
  float At(int x, int y, float luma) const {
    if (!any) {
      return 1.0F;
    }
    const cv::Point2f pixel(static_cast<float>(x), static_cast<float>(y));
    const float window = std::clamp(((pixel - browMiddle).dot(up) + eyesBelow) / eyesBelow, 0.0F, 1.0F);
    if (window <= 0) {
      return 1.0F;
    }
    const float at = std::clamp(Stretch(pixel) - 0.5F, 0.0F, static_cast<float>(kLiftStretches - 1));
    const auto first = std::min(static_cast<std::size_t>(at), extra.size() - 2);
    const float second = at - static_cast<float>(first);
    const float extraHere = extra[first] + second * (extra[first + 1] - extra[first]);
    const float towardsHere = towards[first] + second * (towards[first + 1] - towards[first]);
    const float gain = 1.0F + window * window * (3.0F - 2.0F * window) * extraHere;
    return std::clamp(towardsHere / std::max(1.0F, luma), 1.0F, gain);
  }
};

// Which share of a lower forehead's pixels lie darker than the light its skin is read at: the brows,
// a frame's top and stray hair lie below it.
constexpr double kStripSkinQuantile = 0.75;
// The least lift worth making, and the most: a shadow deeper than that holds little but noise to lift.
constexpr double kLeastBrowLift = 1.08;
constexpr double kMostBrowLift = 2.5;
// A lower forehead whose light is below kShadowFrom of the skin's starts to be lifted, and one
// kShadowSpan further below is lifted whole.
constexpr double kShadowFrom = 0.7;
constexpr double kShadowSpan = 0.15;

// The outline of a face's lower forehead: from its brows up by half the distance from the brows to
// the eyes.
Points LowerForehead(const Points& landmarks) {
  const cv::Point2f up = UpVector(landmarks);
  const cv::Point2f upUnit = up / std::max(1.0F, Distance(up, {0, 0}));
  const float browToEye = Distance(Mean(landmarks, kBrowFirst, kBrowLast), Mean(landmarks, 36, 47));
  Points strip(landmarks.begin() + kBrowFirst, landmarks.begin() + kBrowLast + 1);
  for (int i = kBrowLast; i >= kBrowFirst; --i) {
    strip.push_back(landmarks[static_cast<std::size_t>(i)] + 0.5F * browToEye * upUnit);
  }
  Points hull;
  cv::convexHull(strip, hull);
  return hull;
}

using LumaCounts = std::array<int, 256>;

// The level below which `share` of `counts` lie; -1 when there are too few to tell.
int Quantile(const LumaCounts& counts, double share) {
  int total = 0;
  for (const int n : counts) {
    total += n;
  }
  constexpr int kFewest = 16;
  if (total < kFewest) {
    return -1;
  }
  const auto wanted = static_cast<int>(share * total);
  int seen = 0;
  for (std::size_t level = 0; level < counts.size(); ++level) {
    seen += counts[level];
    if (seen > wanted) {
      return static_cast<int>(level);
    }
  }
  return 255;
}

// The lift that brings the light of the face's lower forehead (`faceLuma` at a pixel of the roi: the
// face as it will be drawn, its skin matched to the template's of light `skinLight`) towards the
// template's there, where the face's lies in a deep shadow: a hat's brim casts one over the target's
// brows, which would stand in the template's lit face as a dark band.
template <typename LumaAt>
BrowLift MeasureBrowLift(const cv::Mat& scene, const Points& destination, const cv::Mat& covered,
                         const cv::Rect& roi, float skinLight, const LumaAt& faceLuma) {
  BrowLift lift;
  const cv::Point2f up = UpVector(destination);
  lift.up = up / std::max(1.0F, Distance(up, {0, 0}));
  const cv::Point2f across = destination[kBrowLast] - destination[kBrowFirst];
  lift.browWidth = Distance(across, {0, 0});
  if (lift.browWidth < 4) {
    return lift;
  }
  lift.across = across / lift.browWidth;
  lift.browStart = destination[kBrowFirst] - cv::Point2f(roi.tl());
  // The window ends at the higher of the two upper lids, so that on a tilted or uneven face neither
  // lid lies inside it.
  const cv::Point2f browMiddle = Mean(destination, kBrowFirst, kBrowLast);
  lift.browMiddle = browMiddle - cv::Point2f(roi.tl());
  lift.eyesBelow = std::min(-((destination[37] + destination[38]) * 0.5F - browMiddle).dot(lift.up),
                            -((destination[43] + destination[44]) * 0.5F - browMiddle).dot(lift.up));
  if (lift.eyesBelow <= 1.0F) {
    return lift;
  }
  // Drawn only over its own bounds: a mask of the whole face would cost more than the lift.
  const Points outline = LowerForehead(destination);
  const cv::Rect bounds = cv::boundingRect(outline) & roi;
  if (bounds.empty()) {
    return lift;
  }
  const cv::Mat strip = FillOutline(outline, bounds);
  std::array<LumaCounts, kLiftStretches> faceCounts{};
  std::array<LumaCounts, kLiftStretches> sceneCounts{};
  // Read on a grid of at most kLiftGrid points across: the light of a stretch is a quantile of
  // thousands of pixels, which a tenth of them tell as well.
  const int step = std::max(1, cvCeil(bounds.width / kLiftGrid));
  for (int row = 0; row < bounds.height; row += step) {
    const int y = bounds.y - roi.y + row;
    const auto* on = strip.ptr<std::uint8_t>(row);
    const auto* inside = covered.ptr<std::uint8_t>(y);
    const auto* s = scene.ptr<cv::Vec3b>(y);
    for (int column = 0; column < bounds.width; column += step) {
      const int x = bounds.x - roi.x + column;
      if (on[column] == 0 || inside[x] == 0) {
        continue;
      }
      const auto stretch = static_cast<std::size_t>(std::clamp(
          static_cast<int>(lift.Stretch(cv::Point2f(static_cast<float>(x), static_cast<float>(y)))), 0,
          kLiftStretches - 1));
      ++sceneCounts[stretch][static_cast<std::size_t>(Luma(s[x]))];
      ++faceCounts[stretch][static_cast<std::size_t>(std::clamp(cvRound(faceLuma(x, y)), 0, 255))];
    }
  }
  for (std::size_t i = 0; i < lift.extra.size(); ++i) {
    const int faceLight = Quantile(faceCounts[i], kStripSkinQuantile);
    const int sceneLight = Quantile(sceneCounts[i], kStripSkinQuantile);
    lift.towards[i] = skinLight;
    if (faceLight <= 0 || sceneLight <= 0) {
      continue;
    }
    lift.towards[i] = std::min(static_cast<float>(sceneLight), skinLight);
    // A brow ridge and the lids lie a little darker than the cheeks on most faces, and a fringe's
    // locks there are no shadow to lift: only what lies well below the skin's light is lifted, and
    // never above the skin's or the template's light there.
    const double ratio = faceLight / static_cast<double>(skinLight);
    const double deep = std::clamp((kShadowFrom - ratio) / kShadowSpan, 0.0, 1.0);
    const double reach = std::min(kMostBrowLift, std::min<double>(sceneLight, skinLight) / faceLight);
    const double gain = 1.0 + deep * std::max(0.0, reach - 1.0);
    if (gain >= kLeastBrowLift) {
      lift.extra[i] = static_cast<float>(gain - 1.0);
      lift.any = true;
    }
  }
  return lift;
}

// Landmark i of a face seen in a mirror is landmark kMirrored[i] of the face itself.
constexpr std::array<int, kLandmarkCount> kMirrored = {
    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  26, 25, 24, 23, 22, 21,
    20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33, 32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36,
    41, 40, 54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};

Points Mirrored(const Points& landmarks, int width) {
  Points mirrored(landmarks.size());
  for (std::size_t i = 0; i < landmarks.size(); ++i) {
    const cv::Point2f p = landmarks[static_cast<std::size_t>(kMirrored[i])];
    mirrored[i] = cv::Point2f(static_cast<float>(width - 1) - p.x, p.y);
  }
  return mirrored;
}

// A head turned less than this either way counts as facing the camera: mirroring it gains nothing.
constexpr double kMirrorFromYaw = 8.0;
// Heads whose facing directions (after any mirroring) lie further apart than this are refused: the
// result would look wrong. Turning and nodding add up: a head turned 20 degrees and looking down 15
// against a frontal one is as far off as one turned 25 alone.
constexpr double kMostDegreesApart = 23.0;

// The angle between the directions two heads face, in degrees.
double DegreesApart(const FacePose& one, double otherYaw, double otherPitch) {
  constexpr double kRadian = 3.14159265358979323846 / 180.0;
  const auto facing = [](double yaw, double pitch) {
    return cv::Vec3d(std::sin(yaw * kRadian) * std::cos(pitch * kRadian), std::sin(pitch * kRadian),
                     std::cos(yaw * kRadian) * std::cos(pitch * kRadian));
  };
  const double cosine = facing(one.yaw, one.pitch).dot(facing(otherYaw, otherPitch));
  return std::acos(std::clamp(cosine, -1.0, 1.0)) / kRadian;
}

// How far, in 8-bit levels, the template may differ from the face at a point of the cloned region's
// edge beyond the edge's difference smoothed along it.
constexpr float kBoundaryTolerance = 16.0F;

// `scene` with the difference from `face` along the edge of `mask` held within kBoundaryTolerance of
// the same difference smoothed along the edge. The cloning spreads whatever it meets on the edge into
// the face: a frame, a strand of hair or a brow's end crossing it would show inside as a dark or
// tinted ghost of itself, while the skin's smooth changes of light and colour are kept. Where the edge
// crosses hair in either picture (`skin` near 0: a CV_32F map of how skin-like both pictures are
// there), the difference is that of the skin along the edge, so that a lock of the target's hair next
// to the template's cheek does not lighten the whole cheek.
cv::Mat SteadyBoundary(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask, const cv::Mat& skin) {
  cv::Mat grown;
  cv::dilate(mask, grown, cv::Mat(), cv::Point(-1, -1), 2);
  cv::Mat edge;
  cv::threshold(grown - mask, edge, 0, 1.0, cv::THRESH_BINARY);
  edge.convertTo(edge, CV_32F);
  cv::Mat trusted = edge.mul(skin);
  cv::Mat difference;
  cv::subtract(scene, face, difference, cv::noArray(), CV_32FC3);
  cv::Mat edge3;
  cv::merge(std::vector<cv::Mat>{trusted, trusted, trusted}, edge3);
  // Where a whole stretch of the edge lies on hair (a fringe, locks at the temples, background
  // beside them), its own difference would light or darken the brows and eyes as a band: it takes
  // the difference of the skin along the whole edge instead, and so does an edge with no skin.
  const double trustedSum = cv::sum(trusted)[0];
  const cv::Scalar skinDifference =
      trustedSum > 1.0 ? cv::sum(difference.mul(edge3)) / trustedSum : cv::mean(difference, grown - mask);
  constexpr double kFallback = 0.05;
  const double sigma = std::max(3.0, std::max(face.cols, face.rows) / 10.0);
  constexpr double kWideSpread = 3.0;
  cv::Mat smooth;
  cv::Mat weight;
  cv::Mat edgeWeight;
  cv::GaussianBlur(difference.mul(edge3), smooth, cv::Size(), sigma);
  cv::GaussianBlur(edge3, weight, cv::Size(), sigma);
  cv::Mat edgeAll;
  cv::merge(std::vector<cv::Mat>{edge, edge, edge}, edgeAll);
  cv::GaussianBlur(edgeAll, edgeWeight, cv::Size(), sigma);
  edgeWeight *= kFallback;
  // Far from any skin on the edge, the difference is that of the skin along the edge nearby (the
  // temples beside a fringe), and only with no skin near at all that of the whole edge: a forehead
  // lit apart from the cheeks would otherwise keep its own light under a fringe.
  cv::Mat wideSum;
  cv::Mat wideWeight;
  cv::GaussianBlur(difference.mul(edge3), wideSum, cv::Size(), kWideSpread * sigma);
  cv::GaussianBlur(edge3, wideWeight, cv::Size(), kWideSpread * sigma);
  cv::Mat nearby = wideSum + kFallback * skinDifference;
  cv::divide(nearby, wideWeight + cv::Scalar::all(kFallback), nearby);
  cv::Mat fallback = edgeWeight.mul(nearby);
  smooth += fallback;
  weight += edgeWeight;
  cv::divide(smooth, cv::max(weight, 1e-4), smooth);
  cv::Mat steady = scene.clone();
  for (int y = 0; y < grown.rows; ++y) {
    const auto* on = grown.ptr<std::uint8_t>(y);
    const auto* d = difference.ptr<cv::Vec3f>(y);
    const auto* r = smooth.ptr<cv::Vec3f>(y);
    const auto* f = face.ptr<cv::Vec3b>(y);
    const auto* likeSkin = skin.ptr<float>(y);
    auto* out = steady.ptr<cv::Vec3b>(y);
    for (int x = 0; x < grown.cols; ++x) {
      if (on[x] == 0) {
        continue;
      }
      const float tolerance = kBoundaryTolerance * likeSkin[x];
      for (int c = 0; c < 3; ++c) {
        const float held = std::clamp(d[x][c], r[x][c] - tolerance, r[x][c] + tolerance);
        out[x][c] = cv::saturate_cast<std::uint8_t>(f[x][c] + held);
      }
    }
  }
  return steady;
}

// The smooth colour correction that Poisson cloning of `face` into `scene` under `mask` applies,
// solved on a copy at most kCloneSide on a side and returned at that size (3 float channels), spread
// beyond the mask's edge so that enlarging it leaves no seam. `skin` (CV_32F) tells how skin-like both
// pictures are at each pixel.
cv::Mat CloneCorrection(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask, const cv::Mat& skin) {
  cv::Mat faceSmall = Shrunk(face, kCloneSide);
  cv::Mat sceneSmall = Shrunk(scene, kCloneSide);
  cv::Mat maskSmall = Shrunk(mask, kCloneSide);
  const cv::Mat skinSmall = Shrunk(skin, kCloneSide);
  const cv::Size small = faceSmall.size();
  // Only small pixels wholly inside, and one more step in: the edge the cloning reads then lies on the
  // template's face, not on blocks that average in the hair or background beyond it.
  cv::threshold(maskSmall, maskSmall, 254, 255, cv::THRESH_BINARY);
  cv::erode(maskSmall, maskSmall, cv::Mat());
  sceneSmall = SteadyBoundary(faceSmall, sceneSmall, maskSmall, skinSmall);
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
  return correction(cv::Rect(kPad, kPad, small.width, small.height)).clone();
}

// Where a pixel of a row (or column) of `full` length reads a copy of `small` length shrunk by
// `factor`, as bilinear enlarging reads it: the two neighbours and the weight of the second.
struct Taps {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<float> weight;
};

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

MergeOutcome MergeFaces(RgbImage templ, const FaceAnalysis& templFace, const RgbImage& target,
                        const FaceAnalysis& targetFace, MergeDegree degree, MergeTimes* times) {
  if (!Usable(templFace, templ) || !Usable(targetFace, target)) {
    return {};
  }
  try {
    const DegreeSettings settings = SettingsFor(degree);
    Clock::time_point start = Clock::now();
    const FacePose& templPose = templFace.Chosen().pose;
    const FacePose& targetPose = targetFace.Chosen().pose;
    // A head turned the other way is mirrored rather than warped across its own nose.
    const bool mirror = std::abs(templPose.yaw) >= kMirrorFromYaw &&
                        std::abs(targetPose.yaw) >= kMirrorFromYaw &&
                        (templPose.yaw > 0) != (targetPose.yaw > 0);
    if (DegreesApart(templPose, mirror ? -targetPose.yaw : targetPose.yaw, targetPose.pitch) >
        kMostDegreesApart) {
      return {std::nullopt, "the two faces are turned too differently to merge well"};
    }
    const Points templPoints = ToPoints(templFace.landmarks);
    const Points targetOwn = ToPoints(targetFace.landmarks);
    const Points targetPoints = mirror ? Mirrored(targetOwn, target.width) : targetOwn;
    const float faceWidth = Distance(templPoints[kJawFirst], templPoints[kJawLast]);
    if (faceWidth < 8 || Distance(targetPoints[kJawFirst], targetPoints[kJawLast]) < 8) {
      return {};
    }
    const cv::Mat templView = View(templ);
    const cv::Mat targetView = View(target);
    const UprightFace templUpright = Upright(templView, templPoints);
    const UprightFace targetUpright = Upright(targetView, targetOwn);
    Wearing wearing;
    const bool templGlasses = GlassesScore(templUpright) >= 1.0;
    const bool targetGlasses = GlassesScore(targetUpright) >= 1.0;
    wearing.glasses = templGlasses || targetGlasses;
    wearing.beardsDiffer = (BeardScore(templUpright) >= 1.0) != (BeardScore(targetUpright) >= 1.0);

    const Points destination = SupportPoints(DestinationLandmarks(templPoints, targetPoints, settings.shape));
    const Points source = SupportPoints(targetPoints);
    // The blend fades in over `feather`, starting `shrink` inside the outline; the features lie
    // `full` inside it, where the blend is whole.
    const double shrink = std::max(1.0, faceWidth * 0.03);
    const double feather = std::max(2.0, faceWidth * 0.06);
    const auto full = static_cast<float>(shrink + feather + faceWidth * 0.02);
    const Points outline = FaceOutline(destination, templPoints, settings, wearing, full);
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
    if (mirror) {
      const cv::Mat uncovered = mapX < 0;
      mapX = static_cast<float>(target.width - 1) - mapX;
      mapX.setTo(-1, uncovered);
    }
    // Only pixels whose source lies inside the target are blended: anything else would repeat the
    // target's border rows across the face.
    const cv::Mat covered =
        (mapX >= 0) & (mapX <= target.width - 1) & (mapY >= 0) & (mapY <= target.height - 1);
    cv::Mat warped;
    cv::remap(targetView, warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const float enlargement = faceWidth / Distance(targetPoints[kJawFirst], targetPoints[kJawLast]);
    if (enlargement > kSharpenFrom) {
      warped = Sharpened(warped, enlargement);
    }
    const cv::Mat scene = templView(roi);
    if (times != nullptr) {
      times->warpMs = MillisecondsSince(start);
    }

    start = Clock::now();
    cv::Mat hull = FillOutline(outline, roi);
    hull &= covered;
    // Hair meets the face at the outline, not at the line under the nose where a beard is cut out.
    cv::Mat outer;
    if (wearing.beardsDiffer) {
      outer = hull.clone();
      // Everything below the nose's bottom is the template's; the blend fades out above that line.
      const cv::Point2f across = destination[kJawLast] - destination[kJawFirst];
      const cv::Point2f along = across / std::max(1.0F, Distance(across, cv::Point2f(0, 0)));
      const cv::Point2f down(-along.y, along.x);
      const cv::Point2f cut = destination[33] + static_cast<float>(shrink) * down - cv::Point2f(roi.tl());
      const auto reach = static_cast<float>(roi.width + roi.height);
      std::vector<cv::Point> below;
      for (const cv::Point2f corner : {cut - reach * along, cut + reach * along, cut + reach * (along + down),
                                       cut + reach * (down - along)}) {
        below.emplace_back(cvRound(corner.x), cvRound(corner.y));
      }
      cv::fillConvexPoly(hull, below, cv::Scalar(0));
    }
    // Distance of every pixel inside the outline to its edge: both masks below are levels of it, which
    // costs one pass where eroding by a face-sized disc would cost many.
    cv::Mat inside;
    cv::distanceTransform(hull, inside, cv::DIST_L2, cv::DIST_MASK_3);
    cv::Mat outerInside;
    if (outer.empty()) {
      outerInside = inside;
    } else {
      cv::distanceTransform(outer, outerInside, cv::DIST_L2, cv::DIST_MASK_3);
    }
    // The cloned region is pulled in from the outline, so that its edge lies on skin rather than on
    // hair, sky or a collar whose colour the cloning would otherwise spread into the cheeks.
    cv::Mat cloneMask;
    cv::threshold(inside, cloneMask, shrink, 255, cv::THRESH_BINARY);
    cloneMask.convertTo(cloneMask, CV_8U);
    if (cv::countNonZero(cloneMask) < 16) {
      return {};
    }
    const Points destinationLandmarks(destination.begin(), destination.begin() + kLandmarkCount);
    const SkinColour templSkin =
        SkinColourAround(scene, SkinMask(templPoints, roi, faceWidth, wearing.glasses));
    const cv::Mat faceSkin = SkinMask(destinationLandmarks, roi, faceWidth, wearing.glasses) & cloneMask;
    const cv::Mat face = MatchColour(warped, faceSkin, templSkin, IsGrey(templSkin),
                                     FeatureWeight(destinationLandmarks, roi, faceWidth), settings.colour);
    // Near the outline, hair of either picture wins over the other's skin: the template's hairline
    // stays, and the target's locks at its temples and cheeks are left out. A template's glasses'
    // arms are no hair to keep: they go with the frames.
    const cv::Mat targetLike = SkinLikeness(face, SkinColourAround(face, faceSkin), faceWidth);
    cv::Mat skinSmall = targetLike.clone();
    if (!templGlasses) {
      skinSmall = cv::min(skinSmall, SkinLikeness(scene, templSkin, faceWidth));
    }
    const int skinFactor = ShrinkFactor(roi.width, roi.height, kSkinSide);
    // The likeness falls from skin to hair within a block or two, so the thin tips of a fringe or of
    // locks at the temples half pass and draw a dark seam along the blend's edge: the skin is pulled
    // back from hair and its edge softened.
    const int pullBack = cvRound(faceWidth * kHairPullBack / static_cast<float>(skinFactor));
    if (pullBack > 0) {
      cv::erode(skinSmall, skinSmall,
                cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * pullBack + 1, 2 * pullBack + 1)));
      cv::GaussianBlur(skinSmall, skinSmall, cv::Size(), 0.7 * pullBack);
    }
    // The features (and any glasses' frames) are not skin-coloured and are replaced whole: hair is
    // told from skin only outside them. Both faces' features count: the template's are covered, the
    // target's put in. Drawn at the small size, like the likeness.
    const auto toSmall = [&](const Points& points) {
      Points small;
      small.reserve(points.size());
      for (const cv::Point2f& p : points) {
        small.push_back((p - cv::Point2f(roi.tl())) / static_cast<float>(skinFactor));
      }
      return small;
    };
    const float around = faceWidth * 0.04F / static_cast<float>(skinFactor);
    const cv::Rect smallArea(cv::Point(0, 0), skinSmall.size());
    const cv::Mat templFeatures = FeatureRegions(toSmall(templPoints), wearing.glasses, around, smallArea);
    cv::Mat features =
        FeatureRegions(toSmall(destination), wearing.glasses, around, smallArea) | templFeatures;
    // A template's frames reach past the target's features to its temples and cheek bones, where a
    // target without glasses often shows hair: replaced whole there, it would stand as locks inside
    // the face. Left out, it leaves the template's temple there, where at most a frame's arm shows.
    if (templGlasses && !targetGlasses) {
      const cv::Mat ownFeatures = FeatureRegions(toSmall(destination), false, around, smallArea);
      features &= ~(templFeatures & ~ownFeatures & (targetLike < kHairLikeness));
    }
    features.convertTo(features, CV_32F, 1.0 / 255);
    cv::GaussianBlur(features, features, cv::Size(), std::max(0.5, faceWidth * 0.01 / skinFactor));
    const cv::Mat skin = Enlarged(cv::max(skinSmall, features), skinFactor, roi.size());
    if (times != nullptr) {
      times->colourMs = MillisecondsSince(start);
    }

    start = Clock::now();
    // The cloning takes its colours from the template's face only: where the outline reaches past
    // it (glasses' frames at the temples), the boundary would lie on hair or background and pull
    // the whole face towards their colour. Outside, the correction is carried on from inside.
    // Above the brows it reaches as far as the outline does, so that the brows lie well inside.
    Points faceEdge(destination.begin(), destination.begin() + kJawLast + 1);
    const cv::Point2f up = UpVector(destination);
    const cv::Point2f above =
        static_cast<float>(settings.foreheadReach) * up + full * up / Distance(up, {0, 0});
    for (int i = kBrowFirst; i <= kBrowLast; ++i) {
      faceEdge.push_back(destination[static_cast<std::size_t>(i)] + above);
    }
    Points faceHull;
    cv::convexHull(faceEdge, faceHull);
    // The cloning's edge is trusted by how skin-like both pictures are there, not by the features'
    // regions: above the brows those reach the edge, and a fringe across it would count as skin.
    const cv::Mat correction = CloneCorrection(face, scene, cloneMask & FillOutline(faceHull, roi),
                                               Enlarged(skinSmall, skinFactor, roi.size()));
    // The feathered edge rises from nothing where the cloned region ends to full strength a little
    // further in, smoothly (smoothstep of the distance); one pass draws the corrected face into the
    // template, touching only the pixels the face reaches.
    cv::Mat into = templView(roi);
    // The correction is the difference of the skins' light and colour, as the skin's values see it.
    // Light and colour act on a picture as gains, so every pixel takes it in proportion to its own
    // lightness against the skin's: added whole to dark brows, lashes, frames or pupils, it would
    // tint them outright (orange brows, cyan frames, green pupils).
    // Luma is (R + 2G + B) / 4 in 8-bit RGB; the darkest skin is taken as 16.
    const cv::Vec3f skinRgb = SkinRgb(templSkin);
    const float skinLuma = Luma(skinRgb);
    const float perSkin = 1.0F / std::max(16.0F, skinLuma);
    // The correction's colour, apart from its light, is taken as far as a pixel's own colour runs
    // along the skin's: greys and whites (grey brows or hair, a white beard, steel frames) take the
    // light alone, where the skin's change of colour would tint them cyan or blue.
    const cv::Vec3f skinTint(skinRgb[0] - skinLuma, skinRgb[1] - skinLuma, skinRgb[2] - skinLuma);
    const float tintSize = skinTint.dot(skinTint);
    constexpr float kLeastTint = 1.0F;
    const float perTint = tintSize < kLeastTint ? 0.0F : 1.0F / tintSize;
    const auto fade = static_cast<float>(feather);
    const auto rise = static_cast<float>(shrink);
    // Hair is told from skin only in a band along the outline: further in, the cheeks' own shading,
    // freckles and the lower face's colour stray from the skin read on the upper face, and there
    // the template's wrinkles or frames would show through.
    const float hairNear = rise + fade + faceWidth * 0.05F;
    const float hairSpan = faceWidth * 0.05F;
    // The correction is read from its small copy as bilinear enlarging would, without a picture-sized
    // buffer for it.
    const int factor = ShrinkFactor(roi.width, roi.height, kCloneSide);
    const Taps across = TapsFor(roi.width, correction.cols, factor);
    const Taps down = TapsFor(roi.height, correction.rows, factor);
    // The lift of a shaded forehead is read from the face's light as it will be drawn: its own
    // light and the share of the correction's light it takes (the correction's colour does not change
    // a pixel's light), the correction read at the nearest of its small pixels.
    const BrowLift lift = MeasureBrowLift(scene, destination, covered, roi, skinLuma, [&](int x, int y) {
      const cv::Vec3b& f = face.at<cv::Vec3b>(y, x);
      const cv::Vec3f& fix = correction.at<cv::Vec3f>(down.first[static_cast<std::size_t>(y)],
                                                      across.first[static_cast<std::size_t>(x)]);
      const float luma = Luma(f);
      return luma + std::min(kMostCorrectionShare, luma * perSkin) * Luma(fix);
    });
    // Rows are drawn on the cores at once (the analyses are done, so the cores are free): each row
    // touches only its own pixels.
    cv::parallel_for_(cv::Range(0, roi.height), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const auto* distance = inside.ptr<float>(y);
        const auto* outerDistance = outerInside.ptr<float>(y);
        const auto* f = face.ptr<cv::Vec3b>(y);
        const auto* likeSkin = skin.ptr<float>(y);
        const auto row = static_cast<std::size_t>(y);
        const auto* upper = correction.ptr<cv::Vec3f>(down.first[row]);
        const auto* lower = correction.ptr<cv::Vec3f>(down.second[row]);
        const float wy = down.weight[row];
        auto* out = into.ptr<cv::Vec3b>(y);
        for (int x = 0; x < roi.width; ++x) {
          const float t = (distance[x] - rise) / fade;
          if (t <= 0) {
            continue;
          }
          const float nearEdge = std::clamp(1.0F - (outerDistance[x] - hairNear) / hairSpan, 0.0F, 1.0F);
          const float alpha =
              (t >= 1 ? 1.0F : t * t * (3.0F - 2.0F * t)) * (1.0F - nearEdge * (1.0F - likeSkin[x]));
          if (alpha <= 0) {
            continue;
          }
          const auto column = static_cast<std::size_t>(x);
          const int left = across.first[column];
          const int right = across.second[column];
          const float wx = across.weight[column];
          const float luma = Luma(f[x]);
          const float share = std::min(kMostCorrectionShare, luma * perSkin);
          const float along =
              perTint == 0.0F ? 1.0F
                              : std::clamp(((f[x][0] - luma) * skinTint[0] + (f[x][1] - luma) * skinTint[1] +
                                            (f[x][2] - luma) * skinTint[2]) *
                                               perTint,
                                           0.0F, 1.0F);
          std::array<float, 3> fix{};
          for (int c = 0; c < 3; ++c) {
            const float top = upper[left][c] + wx * (upper[right][c] - upper[left][c]);
            const float bottom = lower[left][c] + wx * (lower[right][c] - lower[left][c]);
            fix[static_cast<std::size_t>(c)] = top + wy * (bottom - top);
          }
          const float light = Luma(fix);
          std::array<float, 3> value{};
          for (int c = 0; c < 3; ++c) {
            const auto k = static_cast<std::size_t>(c);
            value[k] = f[x][c] + share * (light + along * (fix[k] - light));
          }
          const float gain = lift.At(x, y, Luma(value));
          if (gain != 1.0F) {
            // The light a shadow lacked is the skin's: the share of the lifted light that is new
            // takes the skin's colour, where the shadow's own hue scaled up would show as a tinted band.
            const float pull = 1.0F - 1.0F / gain;
            for (float& v : value) {
              v *= gain;
            }
            const float perLifted = Luma(value) * perSkin;
            for (std::size_t c = 0; c < 3; ++c) {
              value[c] += pull * (perLifted * skinRgb[static_cast<int>(c)] - value[c]);
            }
          }
          for (int c = 0; c < 3; ++c) {
            const float under = out[x][c];
            out[x][c] =
                cv::saturate_cast<std::uint8_t>(under + alpha * (value[static_cast<std::size_t>(c)] - under));
          }
        }
      }
    });
    if (times != nullptr) {
      times->blendMs = MillisecondsSince(start);
    }
    return {std::move(templ), {}};
  } catch (const std::exception&) {
    return {};
  }
}

Landmarks MergedLandmarks(const Landmarks& templ, const Landmarks& target, MergeDegree degree) {
  const Points merged = DestinationLandmarks(ToPoints(templ), ToPoints(target), SettingsFor(degree).shape);
  Landmarks landmarks{};
  for (std::size_t i = 0; i < landmarks.size(); ++i) {
    landmarks[i] = PointF{merged[i].x, merged[i].y};
  }
  return landmarks;
}

FaceWear MeasureWear(const RgbImage& picture, const FaceAnalysis& analysis) {
  if (!Usable(analysis, picture)) {
    return {};
  }
  try {
    const Points points = ToPoints(analysis.landmarks);
    const UprightFace upright = Upright(View(picture), points);
    return {GlassesScore(upright), BeardScore(upright)};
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
