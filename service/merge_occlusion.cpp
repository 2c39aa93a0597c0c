// Occlusion: what covers a face in each picture (hair, a hat's brim, a hand, a microphone, the
// background past a turned cheek), told from the face's own skin, so that the target's occluders are
// never pasted and the template's stay on top of the new face.
//
// One model per picture: the skin's colour is read on the mesh's cheeks and nose, robustly (median and
// median deviation in Lab, its lightness as a plane over the face so that light falling across it is
// no cover), and its fine texture beside it. A pixel far from that skin in colour, or much rougher than
// it, is not skin. Outside the features, without specks and fine lines, that is a cover; into the lids
// and nostrils a cover reaches only near where it is seen outside them. The brows and eyes themselves
// go whole with the face (a fringe lying on a brow is one dark patch with it, which no colour splits),
// and so do glasses' frames. Below the nose the mouth and any beard are left to the beard's handling.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// The largest side the occluders are found at: a strand of a fringe is a few pixels of a 1080p face, but
// the locks that show are wider than a block of a face about 100 blocks wide.
constexpr double kOcclusionSide = 192.0;

// The least spread of the skin's reading, in Lab units: a face lit evenly reads within a unit or two,
// which would take the slightest shading for an occluder.
constexpr float kLeastLightnessSpread = 5.0F;
constexpr float kLeastChromaSpread = 2.0F;
// The skin's lightness spreads with its shading, hair and background differ mostly in hue and
// lightness together, so lightness counts for less than chroma.
constexpr float kLightnessWeight = 0.6F;
// Shine on a forehead or a nose is skin lighter than its median, and smooth: lighter smooth pixels
// count their difference in lightness at this share, rough ones (grey and blond hair) in full.
constexpr float kLighterWeight = 0.4F;
// How many of the skin's spreads a pixel may lie from its median and still be skin, and how many more
// until it is surely none.
constexpr float kSkinSpreads = 3.0F;
constexpr float kNotSkinSpreads = 2.0F;
// Hair is rough where skin is smooth: a pixel this many of the skin's texture spreads rougher than
// its median adds its share to being no skin (half at most: a wrinkle or stubble is still skin).
constexpr float kRoughSpreads = 4.0F;
constexpr float kRoughShare = 0.5F;

// Specks and lines up to this share of the face's width across (moles, freckles, a wrinkle's fold, a
// scrap of shadow) are no occluder.
constexpr float kSpeck = 0.04F;
// The gaps between strands that are closed, as a share of the face's width.
constexpr float kStrandGap = 0.01F;
// The brows, eyes and frames count as features this share of the face's width past their outlines.
constexpr float kFeatureMargin = 0.03F;
// How far a cover reaches into a feature from where it is seen outside it (a fringe over a lid).
constexpr float kReachIntoFeatures = 0.04F;
// An occluder's edge takes in the thin tips of strands around it, and fades over as much again.
constexpr float kEdgeMargin = 0.015F;

// The median of `values` and its spread (the median absolute deviation scaled to a normal's spread).
std::pair<float, float> RobustSpread(std::vector<float>& values) {
  if (values.empty()) {
    return {0.0F, 0.0F};
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  const float median = *middle;
  for (float& v : values) {
    v = std::abs(v - median);
  }
  std::nth_element(values.begin(), middle, values.end());
  constexpr float kNormalSpread = 1.4826F;
  return {median, kNormalSpread * *middle};
}

// The plane of lightness over the picture that fits `lightness` at `pixels` best, as (at the origin,
// per column, per row): fitted once, then again without the pixels more than kPlaneKeptSpreads of
// `spread` from it (a lock over a cheek, a nostril's shadow).
cv::Vec3f LightnessPlane(const cv::Mat& lightness, const std::vector<cv::Point>& pixels, float spread) {
  constexpr float kPlaneKeptSpreads = 2.5F;
  cv::Vec3f plane(0, 0, 0);
  std::vector<char> kept(pixels.size(), 1);
  for (int round = 0; round < 2; ++round) {
    cv::Matx33d normal = cv::Matx33d::zeros();
    cv::Vec3d right(0, 0, 0);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      if (kept[i] == 0) {
        continue;
      }
      const cv::Vec3d row(1.0, pixels[i].x, pixels[i].y);
      normal += row * row.t();
      right += row * static_cast<double>(lightness.at<float>(pixels[i]));
    }
    cv::Vec3d solved;
    if (!cv::solve(normal, right, solved, cv::DECOMP_CHOLESKY)) {
      return plane;
    }
    plane = cv::Vec3f(static_cast<float>(solved[0]), static_cast<float>(solved[1]),
                      static_cast<float>(solved[2]));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const cv::Point p = pixels[i];
      const float residual = lightness.at<float>(p) - (plane[0] + plane[1] * static_cast<float>(p.x) +
                                                       plane[2] * static_cast<float>(p.y));
      kept[i] = std::abs(residual) <= kPlaneKeptSpreads * std::max(spread, kLeastLightnessSpread) ? 1 : 0;
    }
  }
  return plane;
}

// A mesh in the map's blocks.
MeshPoints InMap(const MeshPoints& mesh, const ReducedMap& map, cv::Point origin) {
  MeshPoints small;
  small.reserve(mesh.size());
  const auto factor = static_cast<float>(map.factor);
  for (const cv::Point3f& p : mesh) {
    small.emplace_back((p.x - static_cast<float>(origin.x)) / factor,
                       (p.y - static_cast<float>(origin.y)) / factor, p.z / factor);
  }
  return small;
}

void FillPolygon(cv::Mat& mask, const Points& polygon) {
  if (polygon.size() < 3) {
    return;
  }
  std::vector<cv::Point> corners;
  corners.reserve(polygon.size());
  for (const cv::Point2f& p : polygon) {
    corners.emplace_back(cvRound(p.x), cvRound(p.y));
  }
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(255));
}

cv::Mat Disc(int radius) {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// The pixel's roughness: how far its lightness strays from its neighbourhood's, averaged around it.
cv::Mat Roughness(const cv::Mat& lightness) {
  cv::Mat smooth;
  cv::GaussianBlur(lightness, smooth, cv::Size(), 1.0);
  cv::Mat rough = cv::abs(lightness - smooth);
  cv::blur(rough, rough, cv::Size(3, 3));
  return rough;
}

}  // namespace

ReducedMap OccludersOf(const cv::Mat& picture, const MeshPoints& mesh, const Points& landmarks,
                       const OcclusionSetting& setting) {
  const cv::Mat small = Shrunk(picture, kOcclusionSide);
  ReducedMap map{cv::Mat::zeros(small.size(), CV_32F),
                 ShrinkFactor(picture.cols, picture.rows, kOcclusionSide), picture.size()};
  const float width = setting.faceWidth / static_cast<float>(map.factor);
  const FaceRegions regions = RegionsOf(InMap(mesh, map, setting.origin));
  const Points points = map.ToMap(landmarks, setting.origin);

  // The skin's seed: the cheeks and the nose, without the eyes and the lips.
  cv::Mat seed = cv::Mat::zeros(small.size(), CV_8U);
  FillPolygon(seed, regions.cheeks[0]);
  FillPolygon(seed, regions.cheeks[1]);
  FillPolygon(seed, regions.nose);
  // The eyes and brows themselves: a brow and a fringe over it are one dark patch, and which of it is
  // brow no colour tells, so the brows and eyes go whole with the face.
  cv::Mat wholeFeatures = cv::Mat::zeros(small.size(), CV_8U);
  for (const Points& part : {regions.eyes[0], regions.eyes[1], regions.brows[0], regions.brows[1]}) {
    FillPolygon(wholeFeatures, part);
  }
  cv::dilate(wholeFeatures, wholeFeatures, Disc(std::max(1, cvRound(width * kFeatureMargin))));
  cv::Mat features = cv::Mat::zeros(small.size(), CV_8U);
  // Each eye with its brow and the lid between them (make-up, lashes and the lid's shadow are no
  // skin), and the nostrils.
  for (std::size_t side = 0; side < 2; ++side) {
    Points eyeAndBrow = regions.eyes[side];
    eyeAndBrow.insert(eyeAndBrow.end(), regions.brows[side].begin(), regions.brows[side].end());
    Points hull;
    cv::convexHull(eyeAndBrow, hull);
    FillPolygon(features, hull);
  }
  Points nostrils(points.begin() + kNoseBottom.first, points.begin() + kNoseBottom.last + 1);
  nostrils.push_back(points[kNoseTip]);
  Points nostrilHull;
  cv::convexHull(nostrils, nostrilHull);
  FillPolygon(features, nostrilHull);
  cv::Mat frames;
  if (setting.glasses) {
    frames = cv::Mat::zeros(small.size(), CV_8U);
    Points hull;
    cv::convexHull(GlassesFrame(points), hull);
    FillPolygon(frames, hull);
    features |= frames;
  }
  cv::Mat lips = cv::Mat::zeros(small.size(), CV_8U);
  FillPolygon(lips, regions.lips);
  seed &= ~(features | lips);

  const cv::Mat lab = LabOf(small);
  std::vector<cv::Mat> channels;
  cv::split(lab, channels);
  const cv::Mat rough = Roughness(channels[0]);
  std::vector<cv::Point> seedPixels;
  cv::findNonZero(seed, seedPixels);
  constexpr std::size_t kFewestSeedPixels = 24;
  if (seedPixels.size() < kFewestSeedPixels) {
    return map;
  }
  std::array<float, 4> median{};
  std::array<float, 4> spread{};
  std::vector<float> values(seedPixels.size());
  for (int c = 0; c < 4; ++c) {
    const cv::Mat& source = c < 3 ? channels[static_cast<std::size_t>(c)] : rough;
    for (std::size_t i = 0; i < seedPixels.size(); ++i) {
      values[i] = source.at<float>(seedPixels[i]);
    }
    const auto [m, s] = RobustSpread(values);
    median[static_cast<std::size_t>(c)] = m;
    spread[static_cast<std::size_t>(c)] = s;
  }
  // Light falls across a face (one cheek lit, the other in shade), so the skin's lightness is read as
  // a plane over the face rather than one value: a fringe is told from the shaded side by how far it
  // lies from the skin's light at its own place.
  const cv::Vec3f plane = LightnessPlane(channels[0], seedPixels, spread[0]);
  {
    std::vector<float> residuals(seedPixels.size());
    for (std::size_t i = 0; i < seedPixels.size(); ++i) {
      const cv::Point p = seedPixels[i];
      residuals[i] = channels[0].at<float>(p) -
                     (plane[0] + plane[1] * static_cast<float>(p.x) + plane[2] * static_cast<float>(p.y));
    }
    spread[0] = RobustSpread(residuals).second;
  }
  spread[0] = std::max(spread[0], kLeastLightnessSpread) / kLightnessWeight;
  spread[1] = std::max(spread[1], kLeastChromaSpread);
  spread[2] = std::max(spread[2], kLeastChromaSpread);
  spread[3] = std::max(spread[3], 0.5F);

  // How far from skin each pixel is, 0 (skin) to 1 (surely none).
  cv::Mat notSkin(small.size(), CV_32F);
  for (int y = 0; y < small.rows; ++y) {
    const auto* l = channels[0].ptr<float>(y);
    const auto* a = channels[1].ptr<float>(y);
    const auto* b = channels[2].ptr<float>(y);
    const auto* r = rough.ptr<float>(y);
    auto* out = notSkin.ptr<float>(y);
    for (int x = 0; x < small.cols; ++x) {
      const float roughness = std::clamp((r[x] - median[3]) / spread[3] / kRoughSpreads - 1.0F, 0.0F, 1.0F);
      const float lighter = kLighterWeight + (1.0F - kLighterWeight) * roughness;
      const float skinLight = plane[0] + plane[1] * static_cast<float>(x) + plane[2] * static_cast<float>(y);
      const float dl = (l[x] - skinLight) / spread[0] * (l[x] > skinLight ? lighter : 1.0F);
      const float da = (a[x] - median[1]) / spread[1];
      const float db = (b[x] - median[2]) / spread[2];
      const float colour =
          std::clamp((std::sqrt(dl * dl + da * da + db * db) - kSkinSpreads) / kNotSkinSpreads, 0.0F, 1.0F);
      out[x] = std::min(1.0F, colour + kRoughShare * roughness);
    }
  }
  // Strands of hair take turns with the skin showing between them: the gaps of a strand's width are
  // closed, so that a fringe reads as one cover.
  cv::Mat covering = notSkin > 0.5F;
  cv::morphologyEx(covering, covering, cv::MORPH_CLOSE, Disc(std::max(1, cvRound(width * kStrandGap))));

  // Below the nose the mouth, a moustache and a beard are no occluders of the upper face.
  const cv::Point2f up = UpVector(points);
  const cv::Point2f upUnit = up / std::max(1.0F, Distance(up, {0, 0}));
  const cv::Point2f underNose = points[kUnderNose];
  for (int y = 0; y < small.rows; ++y) {
    auto* row = covering.ptr<std::uint8_t>(y);
    for (int x = 0; x < small.cols; ++x) {
      const cv::Point2f d = cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - underNose;
      if (d.dot(upUnit) < 0) {
        row[x] = 0;
      }
    }
  }

  // Occluders outside the features, without specks, grown back through what is no skin into the
  // features they lie on.
  cv::Mat grownFeatures;
  cv::dilate(features, grownFeatures, Disc(std::max(1, cvRound(width * kFeatureMargin))));
  cv::Mat outside = covering & ~grownFeatures;
  const int speck = std::max(1, cvRound(width * kSpeck * 0.5F));
  cv::morphologyEx(outside, outside, cv::MORPH_OPEN, Disc(speck));
  // Inside the features what is no skin is an occluder only where it joins one outside them.
  const cv::Mat inFeatures = covering & grownFeatures;
  cv::Mat labels;
  const int count = cv::connectedComponents(outside | inFeatures, labels, 8, CV_32S);
  std::vector<char> reached(static_cast<std::size_t>(count), 0);
  for (int y = 0; y < small.rows; ++y) {
    const auto* o = outside.ptr<std::uint8_t>(y);
    const auto* label = labels.ptr<int>(y);
    for (int x = 0; x < small.cols; ++x) {
      if (o[x] != 0) {
        reached[static_cast<std::size_t>(label[x])] = 1;
      }
    }
  }
  // A cover lies on a feature only near where it is seen outside it: a brow whose tail touches the
  // hair at a temple stays a brow.
  cv::Mat nearCover;
  cv::dilate(outside, nearCover, Disc(std::max(1, cvRound(width * kReachIntoFeatures))));
  cv::Mat occluded = outside.clone();
  for (int y = 0; y < small.rows; ++y) {
    const auto* label = labels.ptr<int>(y);
    const auto* f = inFeatures.ptr<std::uint8_t>(y);
    const auto* near = nearCover.ptr<std::uint8_t>(y);
    auto* out = occluded.ptr<std::uint8_t>(y);
    for (int x = 0; x < small.cols; ++x) {
      if (f[x] != 0 && near[x] != 0 && reached[static_cast<std::size_t>(label[x])] != 0) {
        out[x] = 255;
      }
    }
  }
  occluded &= ~wholeFeatures;
  // Glasses' frames go whole or stay whole: nothing over them is cut out.
  if (!frames.empty()) {
    occluded &= ~frames;
  }

  const int edge = std::max(1, cvRound(width * kEdgeMargin));
  cv::dilate(occluded, occluded, Disc(edge));
  occluded.convertTo(map.values, CV_32F, 1.0 / 255);
  cv::GaussianBlur(map.values, map.values, cv::Size(), std::max(0.5, static_cast<double>(edge)));
  return map;
}

cv::Mat Occluders(const cv::Mat& scene, const WarpedFace& warped, const MergePlan& plan) {
  if (!plan.mesh) {
    return {};
  }
  const Points destinationLandmarks(plan.destination.begin(), plan.destination.begin() + kLandmarkCount);
  const OcclusionSetting templSetting{plan.roi.tl(), plan.faceWidth, plan.wearing.glasses};
  const ReducedMap templ = OccludersOf(scene, plan.mesh->templ, plan.templPoints, templSetting);
  const ReducedMap target =
      OccludersOf(warped.face, plan.mesh->destination, destinationLandmarks, templSetting);
  return cv::max(templ.Enlarged(), target.Enlarged());
}

}  // namespace tessaly::service::merge
