// The composite: the region the face goes into, and the face drawn into the template in one pass under
// a feathered edge, with the cloning's correction, the brow lift and hair along the edge kept, and
// either picture's occluders left the template's.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// Fewer cloned pixels than this hold no face to merge.
constexpr int kLeastClonedPixels = 16;

// Hair is told from skin only in a band along the outline, from the fully blended edge 5 % of the
// face's width in and fading over another 5 %: further in, the cheeks' own shading, freckles and the
// lower face's colour stray from the skin read on the upper face, and there the template's wrinkles or
// frames would show through.
constexpr float kHairBand = 0.05F;

// Where the feathered edge lies, in a pixel's distances to the outline.
struct Feather {
  float rise;
  float fade;
  float hairNear;
  float hairSpan;
};

// How much of the face a pixel takes: rising from nothing where the cloned region ends to whole a
// little further in, smoothly (smoothstep of the distance), and near the outer outline only as far as
// both pictures are skin there, so the template's hairline stays and the target's locks stay out.
inline float Alpha(const Feather& feather, float distance, float outerDistance, float likeSkin) {
  const float t = (distance - feather.rise) / feather.fade;
  if (t <= 0) {
    return 0;
  }
  const float nearEdge = std::clamp(1.0F - (outerDistance - feather.hairNear) / feather.hairSpan, 0.0F, 1.0F);
  return (t >= 1 ? 1.0F : t * t * (3.0F - 2.0F * t)) * (1.0F - nearEdge * (1.0F - likeSkin));
}

// The correction is the difference of the skins' light and colour, as the skin's values see it. Light
// and colour act on a picture as gains, so every pixel takes it in proportion to its own lightness
// against the skin's: added whole to dark brows, lashes, frames or pupils, it would tint them outright
// (orange brows, cyan frames, green pupils). Its colour, apart from its light, is taken as far as the
// pixel's own colour runs along the skin's: greys and whites (grey brows or hair, a white beard, steel
// frames) take the light alone, where the skin's change of colour would tint them cyan or blue.
inline std::array<float, 3> Corrected(const cv::Vec3b& f, const std::array<float, 3>& fix,
                                      const SkinTone& tone) {
  const float luma = Luma(f);
  const float share = std::min(kMostCorrectionShare, luma * tone.perSkin);
  const float along = tone.perTint == 0.0F
                          ? 1.0F
                          : std::clamp(((f[0] - luma) * tone.tint[0] + (f[1] - luma) * tone.tint[1] +
                                        (f[2] - luma) * tone.tint[2]) *
                                           tone.perTint,
                                       0.0F, 1.0F);
  const float light = Luma(fix);
  std::array<float, 3> value{};
  for (int c = 0; c < 3; ++c) {
    const auto k = static_cast<std::size_t>(c);
    value[k] = f[c] + share * (light + along * (fix[k] - light));
  }
  return value;
}

// `value` lifted by `gain`: the light a shadow lacked is the skin's, so the share of the lifted light
// that is new takes the skin's colour, where the shadow's own hue scaled up would show as a tinted band.
inline void Lift(std::array<float, 3>& value, float gain, const SkinTone& tone) {
  const float pull = 1.0F - 1.0F / gain;
  for (float& v : value) {
    v *= gain;
  }
  const float perLifted = Luma(value) * tone.perSkin;
  for (std::size_t c = 0; c < 3; ++c) {
    value[c] += pull * (perLifted * tone.rgb[static_cast<int>(c)] - value[c]);
  }
}

// The share map is drawn at a quarter of the roi's size: it changes smoothly.
constexpr float kShareShrink = 4.0F;
// The eyes' openings (with their lashes) are taken whole widened this much about their middles, and the
// whole areas' edges blur by this share of the face's width.
constexpr float kEyeOpeningGrow = 1.5F;
constexpr double kWholeSoftness = 0.02;
// Where beards differ, the lower face (from the nose's bottom and the jaw's third points down) is
// widened by this share of the face's width, so that a beard's edge lies inside it, and its share
// changes across the cheeks over this much: a seam would show as a line.
constexpr double kBeardGrow = 0.05;
constexpr double kBeardSoftness = 0.05;

}  // namespace

bool TakesTargetTextureWhole(const MergePlan& plan) {
  return plan.settings.texture >= 1.0 && (!plan.wearing.beardsDiffer || plan.settings.beardTexture >= 1.0);
}

namespace {

// The lower face where beards differ (see TextureShare), 1 over it, at the share map's scale.
cv::Mat BeardZone(const MergePlan& plan, const Points& landmarks, cv::Size small) {
  Points lower(landmarks.begin() + kJawLine.first + 2, landmarks.begin() + kJawLine.last - 1);
  for (const int i : {kRightNostril, kUnderNose, kLeftNostril}) {
    lower.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  const float faceWidth = plan.faceWidth / kShareShrink;
  cv::Mat beard = cv::Mat::zeros(small, CV_32F);
  FillFeature(beard, lower, {0, static_cast<int>(lower.size()) - 1}, 1.0F, cv::Point(), 1.0);
  const int grow = std::max(1, cvRound(faceWidth * kBeardGrow));
  cv::dilate(beard, beard,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
  cv::GaussianBlur(beard, beard, cv::Size(), std::max(0.5, faceWidth * kBeardSoftness));
  return beard;
}

cv::Size ShareSize(const MergePlan& plan) {
  return {std::max(1, cvCeil(static_cast<float>(plan.roi.width) / kShareShrink)),
          std::max(1, cvCeil(static_cast<float>(plan.roi.height) / kShareShrink))};
}

Points ShareLandmarks(const MergePlan& plan) {
  Points landmarks;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLandmarkCount); ++i) {
    landmarks.push_back((plan.destination[i] - cv::Point2f(plan.roi.tl())) / kShareShrink);
  }
  return landmarks;
}

}  // namespace

cv::Mat OneFacesBeard(const MergePlan& plan) {
  if (!plan.wearing.beardsDiffer) {
    return {};
  }
  cv::Mat full;
  cv::resize(BeardZone(plan, ShareLandmarks(plan), ShareSize(plan)), full, plan.roi.size(), 0, 0,
             cv::INTER_LINEAR);
  return full;
}

cv::Mat TextureShare(const MergePlan& plan) {
  if (TakesTargetTextureWhole(plan)) {
    return {};
  }
  const cv::Size small = ShareSize(plan);
  const Points landmarks = ShareLandmarks(plan);
  const float faceWidth = plan.faceWidth / kShareShrink;
  cv::Mat share(small, CV_32F, cv::Scalar(plan.settings.texture));
  if (plan.wearing.beardsDiffer) {
    share = share + BeardZone(plan, landmarks, small) * (plan.settings.beardTexture - plan.settings.texture);
  }
  // The eyes are one face's whole.
  cv::Mat eyes = cv::Mat::zeros(small, CV_32F);
  FillFeature(eyes, landmarks, kLeftEye, kEyeOpeningGrow, cv::Point(), 1.0);
  FillFeature(eyes, landmarks, kRightEye, kEyeOpeningGrow, cv::Point(), 1.0);
  cv::GaussianBlur(eyes, eyes, cv::Size(), std::max(0.5, faceWidth * kWholeSoftness));
  share = share + eyes.mul((plan.targetsEyes ? 1.0 : 0.0) - share);
  cv::Mat whole = cv::Mat::zeros(small, CV_32F);
  if (plan.wearing.glasses) {
    Points frame = GlassesFrame(landmarks);
    frame.insert(frame.end(), landmarks.begin() + kEyes.first, landmarks.begin() + kEyes.last + 1);
    Points hull;
    cv::convexHull(frame, hull);
    cv::fillConvexPoly(whole, std::vector<cv::Point>(hull.begin(), hull.end()), cv::Scalar(1.0));
  }
  cv::GaussianBlur(whole, whole, cv::Size(), std::max(0.5, faceWidth * kWholeSoftness));
  share = cv::max(share, whole);
  cv::Mat full;
  cv::resize(share, full, plan.roi.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

Staged<BlendRegion> RegionFor(const MergePlan& plan, const cv::Mat& covered) {
  cv::Mat hull = FillOutline(plan.outline, plan.roi);
  hull &= covered;
  // Hair meets the face at the outline, not at the line under the nose where a beard is cut out.
  cv::Mat outer;
  if (!plan.keptBelowNose.empty()) {
    outer = hull.clone();
    cv::fillConvexPoly(hull, plan.keptBelowNose, cv::Scalar(0));
  }
  // Distance of every pixel inside the outline to its edge: both masks are levels of it, which costs
  // one pass where eroding by a face-sized disc would cost many.
  BlendRegion region;
  cv::distanceTransform(hull, region.inside, cv::DIST_L2, cv::DIST_MASK_3);
  if (outer.empty()) {
    region.outerInside = region.inside;
  } else {
    cv::distanceTransform(outer, region.outerInside, cv::DIST_L2, cv::DIST_MASK_3);
  }
  // The cloned region is pulled in from the outline, so that its edge lies on skin rather than on
  // hair, sky or a collar whose colour the cloning would otherwise spread into the cheeks.
  cv::threshold(region.inside, region.cloneMask, plan.edge.shrink, 255, cv::THRESH_BINARY);
  region.cloneMask.convertTo(region.cloneMask, CV_8U);
  if (cv::countNonZero(region.cloneMask) < kLeastClonedPixels) {
    return Failed("the target's face covers too little of the template's");
  }
  return region;
}

void Composite(cv::Mat& into, const ColouredFace& coloured, const BlendRegion& region,
               const MergePlan& plan) {
  const Feather feather{static_cast<float>(plan.edge.shrink), static_cast<float>(plan.edge.feather),
                        static_cast<float>(plan.edge.shrink) + static_cast<float>(plan.edge.feather) +
                            plan.faceWidth * kHairBand,
                        plan.faceWidth * kHairBand};
  const cv::Mat& face = coloured.face;
  const SkinTone& tone = coloured.tone;
  const BrowLift& lift = coloured.lift;
  // The correction is read from its small copy as bilinear enlarging would, without a picture-sized
  // buffer for it.
  const ReducedMap& correction = coloured.correction;
  const Taps across = TapsFor(into.cols, correction.values.cols, correction.factor);
  const Taps down = TapsFor(into.rows, correction.values.rows, correction.factor);
  // Where the degree keeps a share of the template's face, the face drawn in is its mix with the
  // target's, colour-corrected and lit as the target's share is.
  const bool mixed = !region.texture.empty() && !region.templFace.empty();
  // Rows are drawn on the cores at once (the analyses are done, so the cores are free): each row
  // touches only its own pixels.
  cv::parallel_for_(cv::Range(0, into.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* distance = region.inside.ptr<float>(y);
      const auto* outerDistance = region.outerInside.ptr<float>(y);
      const auto* f = face.ptr<cv::Vec3b>(y);
      const auto* likeSkin = coloured.skin.ptr<float>(y);
      const float* occluded = region.occluded.empty() ? nullptr : region.occluded.ptr<float>(y);
      const auto row = static_cast<std::size_t>(y);
      const auto* upper = correction.values.ptr<cv::Vec3f>(down.first[row]);
      const auto* lower = correction.values.ptr<cv::Vec3f>(down.second[row]);
      const float wy = down.weight[row];
      auto* out = into.ptr<cv::Vec3b>(y);
      const float* share = mixed ? region.texture.ptr<float>(y) : nullptr;
      const float* beard = region.beard.empty() ? nullptr : region.beard.ptr<float>(y);
      const cv::Vec3b* own = mixed ? region.templFace.ptr<cv::Vec3b>(y) : nullptr;
      for (int x = 0; x < into.cols; ++x) {
        const float alpha =
            Alpha(feather, distance[x], outerDistance[x],
                  beard != nullptr ? std::max(likeSkin[x], beard[x]) : likeSkin[x]) *
            (occluded == nullptr ? 1.0F : 1.0F - occluded[x] * (beard != nullptr ? 1.0F - beard[x] : 1.0F));
        if (alpha <= 0) {
          continue;
        }
        const auto column = static_cast<std::size_t>(x);
        const int left = across.first[column];
        const int right = across.second[column];
        const float wx = across.weight[column];
        std::array<float, 3> fix{};
        for (int c = 0; c < 3; ++c) {
          const float top = upper[left][c] + wx * (upper[right][c] - upper[left][c]);
          const float bottom = lower[left][c] + wx * (lower[right][c] - lower[left][c]);
          fix[static_cast<std::size_t>(c)] = top + wy * (bottom - top);
        }
        std::array<float, 3> value = Corrected(f[x], fix, tone);
        const float gain = lift.At(x, y, Luma(value));
        if (gain != 1.0F) {
          Lift(value, gain, tone);
        }
        if (share != nullptr && share[x] < 1.0F) {
          for (int c = 0; c < 3; ++c) {
            auto& v = value[static_cast<std::size_t>(c)];
            v = own[x][c] + share[x] * (v - own[x][c]);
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
}

}  // namespace tessaly::service::merge
