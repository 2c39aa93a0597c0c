// Colour and light: the warped face moved to the template's skin by one map of its colours and lit by
// the template's large-scale light, its grain matched to the template's; hair told from skin along the
// edge, the smooth correction Poisson cloning would apply, and the lift of a shaded brow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <optional>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// The largest side the Poisson system is solved at. The correction it yields is smooth, so solving on
// a small copy and enlarging the correction looks the same at a fraction of the cost.
constexpr double kCloneSide = 64.0;
// The largest side skin colour is read at: the mean and spread of a face's skin barely change with its
// size, while a thin skin mask needs more than the cloning's side to keep its shape.
constexpr double kSkinSide = 128.0;

// How many spreads from the mean a pixel may lie, and at the least how many Lab units, and still count
// towards a skin's colour when it is read again.
constexpr double kSkinKeptSpreads = 2.0;
constexpr double kSkinKeptLeast = 6.0;

constexpr double kPi = 3.14159265358979323846;

// Which hues (degrees of the chroma's angle in a*, b*) skins of every tone lie in, in any fair light:
// lips and flushed cheeks lie towards 30, dark and olive skins towards 70. A skin outside them is cast.
constexpr double kSkinHueLeast = 30.0;
constexpr double kSkinHueMost = 75.0;
// The most the chroma (in a*, b*) of the face's colours is scaled up by: none. A pale target on a vivid skin
// takes the rest as an offset alike for all its colours, rather than its pink lids, veins and blemishes
// coloured up into red rims and blotches.
constexpr double kMostChromaGain = 1.0;
// A target skin with less chromaticity of its own than this (about 2.5 units of a* and b* on a mid
// skin) is turned only in part, and one with none not at all: its hue says too little to turn by.
constexpr double kLeastTurnedChromaticity = 0.035;
// Hues within this angle (radians) of the skin's turn with it whole, and hues beyond the second not at
// all: lips and lids lie within 40 degrees of the skin, blue and green eyes 120 and more away.
constexpr double kWholeTurnWithin = 50.0 * kPi / 180.0;
constexpr double kNoTurnBeyond = 120.0 * kPi / 180.0;

// A picture is one-toned when its colours' chromaticities lie this close (root mean square) to the
// tone of their band of lightness: a grey photo's JPEG leaves about 0.005, a sepia print's 0.01,
// colour portraits 0.05 and more. It is read at most kToneSide on a side, and only on the pixels
// whose lightness tells a hue (past black and white every photo is grey).
constexpr double kToneSide = 96.0;
constexpr double kToneMostSpread = 0.02;
constexpr float kToneDarkest = 8.0F;
constexpr float kToneLightest = 96.0F;
constexpr int kToneLeastPixels = 20;

// The light is read at most kLightSide on a side: its large scale is smooth. It is smoothed over a
// tenth of the face's width: the template's shading of cheek, brow and jaw comes in, the target's own
// modelling of its features (a nose's side, the lids, a dimple) stays.
constexpr double kLightSide = 96.0;
constexpr double kLightScale = 0.1;
// Skin within this many spreads (and units of L*) of its lightness counts as shading; shine and holes
// beyond it do not.
constexpr double kLightKeptSpreads = 1.5;
constexpr double kLightKeptLeast = 5.0;
// Where no skin is near, the light is the skin's mean (the weight the mean counts with, against a
// block of skin).
constexpr double kLightFallback = 0.02;
// A block with at least this much kept skin about it (the smoothing's weight, 1 amid skin) tells its
// light surely; with less, the light there leans towards the skins' ratio as a whole.
constexpr double kLightConfident = 0.5;
// The most the light is changed by (as a ratio of luminance): past it a patch of either face that the
// skin model missed (a hand, a deep shadow) would be lit into glare or sunk into black.
constexpr double kLeastLightGain = 0.25;
constexpr double kMostLightGain = 4.0;

// Past this lightness (L*) the template's light brightens a pixel less and less, so that a highlight
// lit up rolls off below white.
constexpr float kShoulder = 80.0F;

// The grain is the luma less its blur by this many pixels; a normal grain passes this share of its
// spread through that difference.
constexpr double kGrainScale = 1.0;
constexpr double kGrainPassed = 0.87;
// How far the face's finest detail is scaled to the template's: a softer template softens it down to
// half, a sharper one sharpens it up to 1.6 times (past that an enlarged face's blur turns to ringing).
constexpr double kLeastDetailGain = 0.5;
constexpr double kMostDetailGain = 1.6;
// Changes smaller than these are not worth a pass over the face.
constexpr double kLeastDetailChange = 0.05;
constexpr double kLeastGrain = 0.3;
constexpr std::uint64_t kGrainSeed = 0x5EED;
constexpr int kGrainTile = 256;

// How far from a skin's mean a pixel may lie and still count as that skin, in Lab units at the least
// and in multiples of the skin's spread: shading on a cheek or a jaw is skin, hair and background
// mostly differ more in lightness and hue. A face's lightness spreads widely under side light, so
// fewer of its spreads count.
constexpr double kSkinLightness = 14.0;
constexpr double kSkinChroma = 7.0;
constexpr double kSkinLightnessSpreads = 1.5;
constexpr double kSkinChromaSpreads = 2.5;

// A mole, a freckle or a scrap of a frame is no lock of hair: specks up to about 4 % of the face's
// width (twice this radius) count as skin.
constexpr float kSpeckRadius = 0.02F;

// Below this likeness a pixel of the target under the template's frames is taken for hair.
constexpr float kHairLikeness = 0.5F;

// How far the skin is pulled back from hair of either picture, as a share of the face's width.
constexpr float kHairPullBack = 0.02F;

// How far the feature regions that count as skin reach past their landmarks (a share of the face's
// width), and how softly they end.
constexpr float kFeatureReach = 0.04F;
// The share of that reach the regions take past the mesh's outlines.
constexpr float kMeshFeatureReach = 0.5F;
constexpr double kFeatureSoftness = 0.01;

// How far, in 8-bit levels, the template may differ from the face at a point of the cloned region's
// edge beyond the edge's difference smoothed along it.
constexpr float kBoundaryTolerance = 16.0F;

// The brow lift's light is read on a grid of at most this many points across: the light of a stretch
// is a quantile of thousands of pixels, which a tenth of them tell as well.
constexpr double kLiftGrid = 160.0;
// Which share of a lower forehead's pixels lie darker than the light its skin is read at: the brows,
// a frame's top and stray hair lie below it.
constexpr double kStripSkinQuantile = 0.75;
// The least lift worth making, and the most: a shadow deeper than that holds little but noise to lift
// (a brim's shadow is lifted up to 2.5 times).
constexpr double kLeastBrowLift = 1.08;
constexpr double kMostBrowLift = 2.5;
// A lower forehead whose light is below kShadowFrom of the skin's starts to be lifted, and one
// kShadowSpan further below is lifted whole.
constexpr double kShadowFrom = 0.7;
constexpr double kShadowSpan = 0.15;

// The darkest skin the correction's share is measured against, in luma levels.
constexpr float kDarkestSkinLuma = 16.0F;

using LumaCounts = std::array<int, 256>;

// `first` and `second`, which share nothing they write, on two cores at once where two are free.
template <typename First, typename Second>
void AtOnce(const First& first, const Second& second) {
  cv::parallel_for_(
      cv::Range(0, 2),
      [&](const cv::Range& both) {
        for (int which = both.start; which < both.end; ++which) {
          if (which == 0) {
            first();
          } else {
            second();
          }
        }
      },
      2);
}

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

// The outline of a face's lower forehead: from its brows up by half the distance from the brows to
// the eyes.
Points LowerForehead(const Points& landmarks) {
  const cv::Point2f up = UpVector(landmarks);
  const cv::Point2f upUnit = up / std::max(1.0F, Distance(up, {0, 0}));
  const float browToEye = Distance(Mean(landmarks, kBrows), Mean(landmarks, kEyes));
  Points strip(landmarks.begin() + kBrows.first, landmarks.begin() + kBrows.last + 1);
  for (int i = kBrows.last; i >= kBrows.first; --i) {
    strip.push_back(landmarks[static_cast<std::size_t>(i)] + 0.5F * browToEye * upUnit);
  }
  Points hull;
  cv::convexHull(strip, hull);
  return hull;
}

// The points of `landmarks[range]`.
Points Part(const Points& landmarks, LandmarkRange range) {
  return Points(landmarks.begin() + range.first, landmarks.begin() + range.last + 1);
}

// `skin` read as it will be drawn: the warped face's colour moved to the template's, with what the
// hair test and the cloning read from it.
struct MatchedSkin {
  cv::Mat face;
  cv::Mat faceSkin;
  SkinColour templSkin;
};

MatchedSkin MatchSkin(const cv::Mat& templ, const WarpedFace& warped, const MergePlan& plan,
                      const BlendRegion& region) {
  const cv::Mat scene = templ(plan.roi);
  const Points destinationLandmarks(plan.destination.begin(), plan.destination.begin() + kLandmarkCount);
  MatchedSkin matched;
  // The colour and the light are read on the skin the mesh outlines where the faces have one: the
  // cheeks down to the mouth's corners and the nose, where the landmarks' mask ends at the nostrils.
  cv::Mat templSkinMask;
  cv::Mat faceSkinMask;
  SkinColour templColour;
  SkinColour own;
  std::optional<ToneCurve> templTone;
  AtOnce(
      [&] {
        const cv::Mat landmarksSkin =
            SkinMask(plan.templPoints, plan.roi, plan.faceWidth, plan.wearing.glasses);
        matched.templSkin = SkinColourAround(scene, landmarksSkin);
        templSkinMask = plan.mesh ? MeshSkinMask(RegionsOf(plan.mesh->templ), plan.templPoints, plan.roi,
                                                 plan.wearing.glasses)
                                  : landmarksSkin;
        templColour = SkinColourAround(scene, templSkinMask);
        templTone = OneTone(templ);
      },
      [&] {
        matched.faceSkin =
            SkinMask(destinationLandmarks, plan.roi, plan.faceWidth, plan.wearing.glasses) & region.cloneMask;
        faceSkinMask = plan.mesh
                           ? cv::Mat(MeshSkinMask(RegionsOf(plan.mesh->destination), destinationLandmarks,
                                                  plan.roi, plan.wearing.glasses) &
                                     region.cloneMask)
                           : matched.faceSkin;
        own = SkinColourAround(warped.face, faceSkinMask);
      });
  const ColourMove move = FitColourMove(own, templColour, templTone, plan.settings.colour);
  const ReducedMap light = LightGain(warped.face, faceSkinMask, scene, templSkinMask, plan.faceWidth);
  matched.face = MatchGrain(MoveColourAndLight(warped.face, move, light), faceSkinMask, scene, templSkinMask);
  return matched;
}

// How skin-like the face and the template are (at the skin's reduced scale), the target's alone and
// both together; near the outline, hair of either picture wins over the other's skin: the template's
// hairline stays, and the target's locks at its temples and cheeks are left out.
struct Likeness {
  ReducedMap target;
  ReducedMap both;
};

Likeness SkinLikenesses(const cv::Mat& scene, const MatchedSkin& matched, const MergePlan& plan) {
  const int factor = ShrinkFactor(plan.roi.width, plan.roi.height, kSkinSide);
  Likeness likeness{{cv::Mat(), factor, plan.roi.size()}, {}};
  cv::Mat templLikeness;
  AtOnce(
      [&] {
        likeness.target.values =
            SkinLikeness(matched.face, SkinColourAround(matched.face, matched.faceSkin), plan.faceWidth);
      },
      [&] {
        // A template's glasses' arms are no hair to keep: they go with the frames.
        if (!plan.wearing.templGlasses) {
          templLikeness = SkinLikeness(scene, matched.templSkin, plan.faceWidth);
        }
      });
  likeness.both = likeness.target;
  likeness.both.values = templLikeness.empty() ? likeness.target.values.clone()
                                               : cv::Mat(cv::min(likeness.target.values, templLikeness));
  // The likeness falls from skin to hair within a block or two, so the thin tips of a fringe or of
  // locks at the temples half pass and draw a dark seam along the blend's edge: the skin is pulled
  // back from hair and its edge softened.
  const int pullBack = cvRound(plan.faceWidth * kHairPullBack / static_cast<float>(factor));
  if (pullBack > 0) {
    cv::erode(likeness.both.values, likeness.both.values,
              cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * pullBack + 1, 2 * pullBack + 1)));
    cv::GaussianBlur(likeness.both.values, likeness.both.values, cv::Size(), 0.7 * pullBack);
  }
  return likeness;
}

// How much each pixel is taken for skin in the blend (CV_32F, full size): the features (and any
// glasses' frames) are not skin-coloured and are replaced whole, so hair is told from skin only
// outside them. Both faces' features count: the template's are covered, the target's put in.
cv::Mat BlendSkin(const Likeness& likeness, const MergePlan& plan) {
  const ReducedMap& both = likeness.both;
  const float around = plan.faceWidth * kFeatureReach / static_cast<float>(both.factor);
  const cv::Rect smallArea(cv::Point(0, 0), both.values.size());
  const cv::Point origin = plan.roi.tl();
  const Points destination = both.ToMap(plan.destination, origin);
  const Points templ = both.ToMap(plan.templPoints, origin);
  // Drawn from the meshes where the faces have them, else from the landmarks.
  std::optional<FaceRegions> templRegions;
  std::optional<FaceRegions> destinationRegions;
  if (plan.mesh) {
    const auto toMap = [&](const MeshPoints& mesh) {
      MeshPoints small;
      small.reserve(mesh.size());
      const auto factor = static_cast<float>(both.factor);
      for (const cv::Point3f& p : mesh) {
        small.emplace_back((p.x - static_cast<float>(origin.x)) / factor,
                           (p.y - static_cast<float>(origin.y)) / factor, p.z / factor);
      }
      return small;
    };
    templRegions = RegionsOf(toMap(plan.mesh->templ));
    destinationRegions = RegionsOf(toMap(plan.mesh->destination));
  }
  const auto regionsOf = [&](const std::optional<FaceRegions>& regions, const Points& landmarks,
                             bool glasses) {
    return regions ? FeatureRegions(*regions, landmarks, glasses, around, smallArea)
                   : FeatureRegions(landmarks, glasses, around, smallArea);
  };
  const cv::Mat templFeatures = regionsOf(templRegions, templ, plan.wearing.glasses);
  cv::Mat features = regionsOf(destinationRegions, destination, plan.wearing.glasses) | templFeatures;
  // A template's frames reach past the target's features to its temples and cheek bones, where a
  // target without glasses often shows hair: replaced whole there, it would stand as locks inside
  // the face. Left out, it leaves the template's temple there, where at most a frame's arm shows.
  if (plan.wearing.templGlasses && !plan.wearing.targetGlasses) {
    const cv::Mat ownFeatures = regionsOf(destinationRegions, destination, false);
    features &= ~(templFeatures & ~ownFeatures & (likeness.target.values < kHairLikeness));
  }
  features.convertTo(features, CV_32F, 1.0 / 255);
  cv::GaussianBlur(features, features, cv::Size(),
                   std::max(0.5, plan.faceWidth * kFeatureSoftness / both.factor));
  return ReducedMap{cv::max(both.values, features), both.factor, both.fullSize}.Enlarged();
}

}  // namespace

namespace {

// OpenCV fills the tables of its Lab conversions on their first use without a lock: two first uses at
// once (the two pictures' readings run on two cores) each fill their own and one set is lost. They are
// filled once, alone, before any conversion.
void FillLabTables() {
  static std::once_flag filled;
  std::call_once(filled, [] {
    cv::Mat rgb8(1, 1, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat lab8;
    cv::cvtColor(rgb8, lab8, cv::COLOR_RGB2Lab);
    cv::cvtColor(lab8, rgb8, cv::COLOR_Lab2RGB);
    cv::Mat rgb32(1, 1, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    cv::Mat lab32;
    cv::cvtColor(rgb32, lab32, cv::COLOR_RGB2Lab);
    cv::cvtColor(lab32, rgb32, cv::COLOR_Lab2RGB);
  });
}

}  // namespace

cv::Mat LabOf(const cv::Mat& picture) {
  FillLabTables();
  // Converted through 8-bit Lab, which OpenCV does from tables several times faster than in floating
  // point; a step of 0.4 in lightness and 1 in a and b is well below what a skin's colour varies by.
  cv::Mat lab;
  cv::cvtColor(picture, lab, cv::COLOR_RGB2Lab);
  lab.convertTo(lab, CV_32FC3);
  const cv::Matx34f toUnits(100.0F / 255.0F, 0, 0, 0,  //
                            0, 1, 0, -128.0F,          //
                            0, 0, 1, -128.0F);
  cv::transform(lab, lab, toUnits);
  return lab;
}

// Shine on a forehead or the nose, make-up reaching past the lids and shadow in a skin mask's corners
// are a sizeable share of a small face, and would pull the whole face's colour towards pale, lilac or
// dark: the second reading leaves them out.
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

SkinColour SkinColourAround(const cv::Mat& picture, const cv::Mat& skin) {
  cv::Mat skinSmall = Shrunk(skin, kSkinSide);
  cv::threshold(skinSmall, skinSmall, 127, 255, cv::THRESH_BINARY);
  return SkinColourOf(LabOf(Shrunk(picture, kSkinSide)), skinSmall);
}

// Below the nose a moustache, the mouth and a beard would sway the colour; the eyes, brows, lids and
// nostrils are no skin.
cv::Mat SkinMask(const Points& landmarks, const cv::Rect& roi, float faceWidth, bool glasses) {
  // How far the features left out are widened about their centres, and how thick the brows' lines are
  // drawn (a share of the face's width).
  constexpr float kEyeGrow = 1.8F;
  constexpr float kNostrilGrow = 1.2F;
  constexpr float kLidGrow = 1.1F;
  constexpr float kFramesGrow = 1.15F;
  constexpr float kFramesBelowEyes = 0.12F;
  constexpr float kBrowThickness = 0.05F;
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  const cv::Point offset = roi.tl();
  // The upper face: the jaw's top four points on the left, under the nose, the jaw's top four on the
  // right, and back along the brows.
  Points upper;
  for (int i = kJawLine.first; i <= kJawLine.first + 3; ++i) {
    upper.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  for (const int i : {kLeftNostril, kUnderNose, kRightNostril}) {
    upper.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  for (int i = kJawLine.last - 3; i <= kJawLine.last; ++i) {
    upper.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  for (int i = kBrows.last; i >= kBrows.first; --i) {
    upper.push_back(landmarks[static_cast<std::size_t>(i)]);
  }
  FillFeature(mask, upper, {0, static_cast<int>(upper.size()) - 1}, 1.0F, offset, 255);
  FillFeature(mask, landmarks, kLeftEye, kEyeGrow, offset, 0);
  FillFeature(mask, landmarks, kRightEye, kEyeGrow, offset, 0);
  FillFeature(mask, landmarks, {kNoseTip, kNoseBottom.last}, kNostrilGrow, offset, 0);
  // The lids up to the brows: eye shadow and the brow ridge's shade.
  for (const auto& [brow, eye] : {std::pair{kLeftBrow, kLeftEye}, std::pair{kRightBrow, kRightEye}}) {
    Points lid = Part(landmarks, brow);
    lid.insert(lid.end(), landmarks.begin() + eye.first, landmarks.begin() + eye.first + kEyeOtherCorner + 1);
    FillFeature(mask, lid, {0, static_cast<int>(lid.size()) - 1}, kLidGrow, offset, 0);
  }
  if (glasses) {
    // Frames and tinted lenses are no skin: the whole band from the brows to below the eyes goes.
    Points band = Part(landmarks, kBrows);
    const cv::Point2f up = UpVector(landmarks);
    for (const LandmarkRange eye : {kLeftEye, kRightEye}) {
      for (const int at : {0, kEyeOtherCorner, kEyeLowerLid[0], kEyeLowerLid[1]}) {
        band.push_back(landmarks[eye.At(at)] - kFramesBelowEyes * up);
      }
    }
    FillFeature(mask, band, {0, static_cast<int>(band.size()) - 1}, kFramesGrow, offset, 0);
  }
  const int brow = std::max(2, cvRound(faceWidth * kBrowThickness));
  for (const LandmarkRange range : {kLeftBrow, kRightBrow}) {
    for (int i = range.first; i < range.last; ++i) {
      const cv::Point2f a = landmarks[static_cast<std::size_t>(i)];
      const cv::Point2f b = landmarks[static_cast<std::size_t>(i) + 1];
      cv::line(mask, cv::Point(cvRound(a.x) - offset.x, cvRound(a.y) - offset.y),
               cv::Point(cvRound(b.x) - offset.x, cvRound(b.y) - offset.y), cv::Scalar(0), brow);
    }
  }
  return mask;
}

Chromaticity ChromaticityOf(const cv::Scalar& lab) {
  const auto per = static_cast<float>(1.0 / std::max(1.0, lab[0] + 16.0));
  return {static_cast<float>(lab[1]) * per, static_cast<float>(lab[2]) * per};
}

// Read on a small copy of the whole picture: its hair, clothes and background tell a colour photo far
// more surely than a face, whose skin alone may be nearly one tone.
std::optional<ToneCurve> OneTone(const cv::Mat& picture) {
  const cv::Mat lab = LabOf(Shrunk(picture, kToneSide));
  std::array<cv::Vec2d, kToneBands> sum{};
  std::array<double, kToneBands> squares{};
  std::array<int, kToneBands> count{};
  for (int y = 0; y < lab.rows; ++y) {
    const auto* px = lab.ptr<cv::Vec3f>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const float lightness = px[x][0];
      if (lightness < kToneDarkest || lightness > kToneLightest) {
        continue;
      }
      const Chromaticity q = ChromaticityOf(cv::Scalar(lightness, px[x][1], px[x][2]));
      const auto band = static_cast<std::size_t>(
          std::clamp(static_cast<int>(lightness * kToneBands / 100.0F), 0, kToneBands - 1));
      sum[band] += cv::Vec2d(q[0], q[1]);
      squares[band] += static_cast<double>(q.dot(q));
      ++count[band];
    }
  }
  int total = 0;
  double spread = 0;
  ToneCurve tone{};
  std::array<bool, kToneBands> known{};
  for (std::size_t band = 0; band < tone.size(); ++band) {
    if (count[band] == 0) {
      continue;
    }
    const cv::Vec2d mean = sum[band] / count[band];
    spread += squares[band] - count[band] * mean.dot(mean);
    total += count[band];
    // A band of a few pixels tells its tone too loosely to draw a face in it.
    known[band] = count[band] >= kToneLeastPixels;
    tone[band] = Chromaticity(static_cast<float>(mean[0]), static_cast<float>(mean[1]));
  }
  if (total < kToneLeastPixels || std::sqrt(std::max(0.0, spread) / total) > kToneMostSpread) {
    return std::nullopt;
  }
  // Bands the picture has too few pixels in take the tone of the nearest band it has.
  for (std::size_t band = 0; band < tone.size(); ++band) {
    if (known[band]) {
      continue;
    }
    for (std::size_t step = 1; step < tone.size(); ++step) {
      if (band >= step && known[band - step]) {
        tone[band] = tone[band - step];
        break;
      }
      if (band + step < tone.size() && known[band + step]) {
        tone[band] = tone[band + step];
        break;
      }
    }
  }
  return tone;
}

Chromaticity CastOf(const SkinColour& skin) {
  const Chromaticity q = ChromaticityOf(skin.mean);
  constexpr double kRadian = 3.14159265358979323846 / 180.0;
  const double hue = std::atan2(q[1], q[0]) / kRadian;
  if (hue >= kSkinHueLeast && hue <= kSkinHueMost) {
    return {0, 0};
  }
  // The nearer edge of the band, by the angle around the hue circle.
  const double belowLeast = std::remainder(kSkinHueLeast - hue, 360.0);
  const double aboveMost = std::remainder(hue - kSkinHueMost, 360.0);
  const double edge = std::abs(belowLeast) <= std::abs(aboveMost) ? kSkinHueLeast : kSkinHueMost;
  const Chromaticity along(static_cast<float>(std::cos(edge * kRadian)),
                           static_cast<float>(std::sin(edge * kRadian)));
  return q - std::max(0.0F, q.dot(along)) * along;
}

Chromaticity ColourMove::Moved(const Chromaticity& q, float lightness) const {
  if (tone) {
    const float at =
        std::clamp(lightness * kToneBands / 100.0F - 0.5F, 0.0F, static_cast<float>(kToneBands - 1));
    const auto first = std::min(static_cast<std::size_t>(at), tone->size() - 2);
    const float second = at - static_cast<float>(first);
    return (*tone)[first] + second * ((*tone)[first + 1] - (*tone)[first]);
  }
  const Chromaticity own = q - ownNeutral;
  const auto hue = static_cast<std::size_t>(cv::fastAtan2(own[1], own[0])) % turnByHue.size();
  const Chromaticity moved = templNeutral + offset + turnByHue[hue] * own;
  return q + share * (moved - q);
}

// The skins' chromaticities less their casts are the skins' own colours: the turn takes the one to
// the other about neutral, so the target's neutrals land on the template's (its cast). A target skin
// with too little colour of its own to turn by (a grey photo) is moved without a turn: every colour
// takes the template skin's.
ColourMove FitColourMove(const SkinColour& own, const SkinColour& templ, const std::optional<ToneCurve>& tone,
                         double share) {
  ColourMove move;
  move.ownNeutral = CastOf(own);
  move.templNeutral = CastOf(templ);
  move.tone = tone;
  move.share = static_cast<float>(share);
  const Chromaticity ownColour = ChromaticityOf(own.mean) - move.ownNeutral;
  const Chromaticity templColour = ChromaticityOf(templ.mean) - move.templNeutral;
  const double ownSize = cv::norm(ownColour);
  const double turned = std::clamp(ownSize / kLeastTurnedChromaticity, 0.0, 1.0);
  // Chromaticity is chroma per lightness: the bound holds the chroma itself, as the face is drawn at
  // the template skin's lightness.
  const double mostScale = kMostChromaGain * (own.mean[0] + 16.0) / std::max(1.0, templ.mean[0] + 16.0);
  const double scale =
      ownSize > 0 ? 1.0 + turned * (std::min(mostScale, cv::norm(templColour) / ownSize) - 1.0) : 1.0;
  const double ownHue = std::atan2(ownColour[1], ownColour[0]);
  const double angle = turned * std::remainder(std::atan2(templColour[1], templColour[0]) - ownHue, 2 * kPi);
  for (std::size_t degree = 0; degree < move.turnByHue.size(); ++degree) {
    const double apart =
        std::abs(std::remainder(static_cast<double>(degree) * kPi / 180.0 - ownHue, 2 * kPi));
    const double t = std::clamp((apart - kWholeTurnWithin) / (kNoTurnBeyond - kWholeTurnWithin), 0.0, 1.0);
    const double here = angle * (1.0 - t * t * (3.0 - 2.0 * t));
    const auto c = static_cast<float>(scale * std::cos(here));
    const auto s = static_cast<float>(scale * std::sin(here));
    move.turnByHue[degree] = cv::Matx22f(c, -s, s, c);
  }
  // The skin's own hue turns whole; whatever the scale's bound leaves of the way comes alike to all.
  const auto skinHue =
      static_cast<std::size_t>(cv::fastAtan2(ownColour[1], ownColour[0])) % move.turnByHue.size();
  move.offset = templColour - move.turnByHue[skinHue] * ownColour;
  return move;
}

namespace {

// The luminance of a block's skin smoothed over the face, read from the skin's blocks only (the
// features and a fringe are no shading) and carried across the features from the skin around them;
// where no skin is near at all, the skin's mean.
// `confidence` is how much kept skin lies near each block (0..1).
cv::Mat SmoothSkinLuminance(const cv::Mat& picture, const cv::Mat& skin, double sigma, cv::Mat& confidence) {
  const cv::Mat lab = LabOf(picture);
  cv::Mat luminance(lab.size(), CV_32F);
  for (int y = 0; y < lab.rows; ++y) {
    const auto* px = lab.ptr<cv::Vec3f>(y);
    auto* out = luminance.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const float f = (px[x][0] + 16.0F) / 116.0F;
      out[x] = f * f * f;
    }
  }
  // Shine, deep holes (nostrils, a stray lock) and a hat brim's hard shadow are no shading of the face
  // either (the brow lift takes the brim's): the skin counts within a few robust spreads of its median
  // lightness, which a shadow over a part of it does not sway.
  std::array<int, 101> counts{};
  int total = 0;
  for (int y = 0; y < lab.rows; ++y) {
    const auto* px = lab.ptr<cv::Vec3f>(y);
    const auto* on = skin.ptr<std::uint8_t>(y);
    for (int x = 0; x < lab.cols; ++x) {
      if (on[x] != 0) {
        ++counts[static_cast<std::size_t>(std::clamp(cvRound(px[x][0]), 0, 100))];
        ++total;
      }
    }
  }
  const auto quantile = [&](const std::array<int, 101>& histogram, double share) {
    int seen = 0;
    for (std::size_t level = 0; level < histogram.size(); ++level) {
      seen += histogram[level];
      if (seen > share * total) {
        return static_cast<double>(level);
      }
    }
    return 100.0;
  };
  const double median = quantile(counts, 0.5);
  std::array<int, 101> deviations{};
  for (std::size_t level = 0; level < counts.size(); ++level) {
    deviations[static_cast<std::size_t>(std::min(100.0, std::abs(static_cast<double>(level) - median)))] +=
        counts[level];
  }
  constexpr double kNormalSpreadPerMedian = 1.4826;
  const double reach =
      kLightKeptSpreads * kNormalSpreadPerMedian * quantile(deviations, 0.5) + kLightKeptLeast;
  cv::Mat kept;
  cv::inRange(lab, cv::Scalar(median - reach, -200, -200), cv::Scalar(median + reach, 200, 200), kept);
  kept &= skin;
  if (cv::countNonZero(kept) == 0) {
    kept = skin;
  }
  cv::Mat weight;
  kept.convertTo(weight, CV_32F, 1.0 / 255);
  const double skinMean = std::max(1e-4, cv::mean(luminance, kept)[0]);
  cv::Mat weighted = luminance.mul(weight);
  cv::GaussianBlur(weighted, weighted, cv::Size(), sigma);
  cv::GaussianBlur(weight, weight, cv::Size(), sigma);
  confidence = cv::min(weight / kLightConfident, 1.0);
  return (weighted + kLightFallback * skinMean) / (weight + kLightFallback);
}

}  // namespace

ReducedMap LightGain(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                     const cv::Mat& sceneSkin, float faceWidth) {
  const int factor = ShrinkFactor(face.cols, face.rows, kLightSide);
  const auto shrunkMask = [](const cv::Mat& mask) {
    cv::Mat small = Shrunk(mask, kLightSide);
    cv::threshold(small, small, 127, 255, cv::THRESH_BINARY);
    return small;
  };
  const double sigma = std::max(1.0, kLightScale * faceWidth / factor);
  cv::Mat templSure;
  cv::Mat faceSure;
  cv::Mat templLight;
  cv::Mat faceLight;
  AtOnce(
      [&] {
        templLight = SmoothSkinLuminance(Shrunk(scene, kLightSide), shrunkMask(sceneSkin), sigma, templSure);
      },
      [&] {
        faceLight = SmoothSkinLuminance(Shrunk(face, kLightSide), shrunkMask(faceSkin), sigma, faceSure);
      });
  cv::Mat gain;
  cv::divide(templLight, cv::max(faceLight, 1e-4), gain);
  gain = cv::min(cv::max(gain, kLeastLightGain), kMostLightGain);
  // Where either face shows too little skin nearby to tell its light (a brim's shadow over the brows,
  // a fringe, the mesh's edge), the light is the skins' ratio as a whole: extrapolated shading there is
  // a guess, and the brow lift takes a shadow's own measure.
  const double whole = std::max(1e-4, cv::mean(templLight, templSure > 0.5)[0]) /
                       std::max(1e-4, cv::mean(faceLight, faceSure > 0.5)[0]);
  const cv::Mat sure = cv::min(templSure, faceSure);
  gain = gain.mul(sure) + (1.0 - sure) * std::clamp(whole, kLeastLightGain, kMostLightGain);
  cv::pow(gain, 1.0 / 3.0, gain);
  return {gain, factor, face.size()};
}

ReducedMap UniformLight(const SkinColour& own, const SkinColour& templ, cv::Size size) {
  const auto gain = static_cast<float>((templ.mean[0] + 16.0) / std::max(1.0, own.mean[0] + 16.0));
  return {cv::Mat(1, 1, CV_32F, cv::Scalar(gain)), std::max(size.width, size.height), size};
}

namespace {

// The linear sRGB of a CIE Lab colour (D65).
cv::Vec3f LinearOfLab(float lightness, float a, float b) {
  const float fy = (lightness + 16.0F) / 116.0F;
  const auto inverse = [](float f) {
    return f > 6.0F / 29.0F ? f * f * f : 3.0F * 36.0F / 841.0F * (f - 4.0F / 29.0F);
  };
  const float x = 0.95047F * inverse(fy + a / 500.0F);
  const float yy = inverse(fy);
  const float z = 1.08883F * inverse(fy - b / 200.0F);
  return {3.2406F * x - 1.5372F * yy - 0.4986F * z, -0.9689F * x + 1.8758F * yy + 0.0415F * z,
          0.0557F * x - 0.2040F * yy + 1.0570F * z};
}

// The colour of `lightness` and the hue of (a, b) with as much of its chroma as sRGB holds, in 8 bits.
cv::Vec3b InGamut(float lightness, float a, float b) {
  const auto fits = [](const cv::Vec3f& rgb) {
    constexpr float kSlack = 0.002F;
    return rgb[0] <= 1.0F + kSlack && rgb[1] <= 1.0F + kSlack && rgb[2] <= 1.0F + kSlack &&
           rgb[0] >= -kSlack && rgb[1] >= -kSlack && rgb[2] >= -kSlack;
  };
  float keep = 1.0F;
  if (!fits(LinearOfLab(lightness, a, b))) {
    float low = 0.0F;
    float high = 1.0F;
    constexpr int kSteps = 6;
    for (int step = 0; step < kSteps; ++step) {
      const float middle = 0.5F * (low + high);
      (fits(LinearOfLab(lightness, middle * a, middle * b)) ? low : high) = middle;
    }
    keep = low;
  }
  const cv::Vec3f rgb = LinearOfLab(lightness, keep * a, keep * b);
  cv::Vec3b out;
  for (int c = 0; c < 3; ++c) {
    const float linear = std::clamp(rgb[c], 0.0F, 1.0F);
    const float encoded =
        linear <= 0.0031308F ? 12.92F * linear : 1.055F * std::pow(linear, 1.0F / 2.4F) - 0.055F;
    out[c] = cv::saturate_cast<std::uint8_t>(255.0F * encoded);
  }
  return out;
}

}  // namespace

cv::Mat MoveColourAndLight(const cv::Mat& face, const ColourMove& move, const ReducedMap& light) {
  const Taps across = TapsFor(face.cols, light.values.cols, light.factor);
  const Taps down = TapsFor(face.rows, light.values.rows, light.factor);
  cv::Mat out(face.size(), CV_8UC3);
  // Each band of rows goes to Lab, is moved and goes back while it is in the cache: the conversions act
  // on each pixel alone, so a band converts as the whole face would.
  FillLabTables();
  constexpr int kBandRows = 16;
  const int bands = (face.rows + kBandRows - 1) / kBandRows;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    cv::Mat lab;
    for (int band = range.start; band < range.end; ++band) {
      const int top = band * kBandRows;
      const cv::Range rows(top, std::min(face.rows, top + kBandRows));
      cv::cvtColor(face.rowRange(rows), lab, cv::COLOR_RGB2Lab);
      for (int y = rows.start; y < rows.end; ++y) {
        const auto row = static_cast<std::size_t>(y);
        const auto* upper = light.values.ptr<float>(down.first[row]);
        const auto* lower = light.values.ptr<float>(down.second[row]);
        const float wy = down.weight[row];
        auto* px = lab.ptr<cv::Vec3b>(y - top);
        for (int x = 0; x < lab.cols; ++x) {
          const auto column = static_cast<std::size_t>(x);
          const int left = across.first[column];
          const int right = across.second[column];
          const float wx = across.weight[column];
          const float topGain = upper[left] + wx * (upper[right] - upper[left]);
          const float bottomGain = lower[left] + wx * (lower[right] - lower[left]);
          const float gain = topGain + wy * (bottomGain - topGain);
          cv::Vec3b& v = px[x];
          // 8-bit Lab: L* scaled by 2.55, a* and b* offset by 128.
          const float lit = static_cast<float>(v[0]) / 2.55F + 16.0F;
          float lightness = std::clamp(lit * gain - 16.0F, 0.0F, 100.0F);
          // Lit up towards white, a highlight rolls off instead of clipping to a white patch.
          if (lightness > kShoulder && lightness > lit - 16.0F) {
            const float rolled =
                kShoulder +
                (100.0F - kShoulder) * (1.0F - std::exp((kShoulder - lightness) / (100.0F - kShoulder)));
            lightness = std::max(lit - 16.0F, rolled);
          }
          const Chromaticity q((static_cast<float>(v[1]) - 128.0F) / lit,
                               (static_cast<float>(v[2]) - 128.0F) / lit);
          const Chromaticity moved = move.Moved(q, lightness) * (lightness + 16.0F);
          v[0] = cv::saturate_cast<std::uint8_t>(lightness * 2.55F);
          v[1] = cv::saturate_cast<std::uint8_t>(moved[0] + 128.0F);
          v[2] = cv::saturate_cast<std::uint8_t>(moved[1] + 128.0F);
        }
      }
      cv::Mat rgb = out.rowRange(rows);
      cv::cvtColor(lab, rgb, cv::COLOR_Lab2RGB);
      // A colour lit past what sRGB holds at its chroma has its brightest channel clipped, which turns
      // its hue (a sepia highlight goes green): such pixels keep their lightness and hue and lose
      // chroma.
      for (int y = 0; y < rgb.rows; ++y) {
        const auto* px = lab.ptr<cv::Vec3b>(y);
        auto* o = rgb.ptr<cv::Vec3b>(y);
        for (int x = 0; x < rgb.cols; ++x) {
          const cv::Vec3b& v = o[x];
          if (v[0] != 255 && v[1] != 255 && v[2] != 255) {
            continue;
          }
          o[x] = InGamut(static_cast<float>(px[x][0]) / 2.55F, static_cast<float>(px[x][1]) - 128.0F,
                         static_cast<float>(px[x][2]) - 128.0F);
        }
      }
    }
  });
  return out;
}

namespace {

// The luma of `picture` less its blur by a pixel (CV_32F): the finest detail and the grain.
cv::Mat FinestDetail(const cv::Mat& picture) {
  cv::Mat luma;
  cv::cvtColor(picture, luma, cv::COLOR_RGB2GRAY);
  luma.convertTo(luma, CV_32F);
  cv::Mat soft;
  cv::GaussianBlur(luma, soft, cv::Size(), kGrainScale);
  return luma - soft;
}

// The median of |detail| over `skin`, as the spread of a normal grain would have it.
double RobustSpread(const cv::Mat& detail, const cv::Mat& skin) {
  constexpr int kBins = 512;
  constexpr float kPerLevel = 8.0F;
  std::array<int, kBins> counts{};
  int total = 0;
  for (int y = 0; y < detail.rows; ++y) {
    const auto* d = detail.ptr<float>(y);
    const auto* on = skin.ptr<std::uint8_t>(y);
    for (int x = 0; x < detail.cols; ++x) {
      if (on[x] != 0) {
        ++counts[static_cast<std::size_t>(std::min(kBins - 1, static_cast<int>(std::abs(d[x]) * kPerLevel)))];
        ++total;
      }
    }
  }
  if (total == 0) {
    return 0;
  }
  int seen = 0;
  for (std::size_t bin = 0; bin < counts.size(); ++bin) {
    seen += counts[bin];
    if (2 * seen >= total) {
      constexpr double kNormalSpreadPerMedian = 1.4826;
      return kNormalSpreadPerMedian * (static_cast<double>(bin) + 0.5) / kPerLevel;
    }
  }
  return 0;
}

}  // namespace

double GrainOf(const cv::Mat& picture, const cv::Mat& skin) {
  // Read over the skin's bounds only (and the blur's reach around them): the rest costs and tells
  // nothing.
  constexpr int kBlurReach = 4;
  const cv::Rect bounds = cv::boundingRect(skin);
  if (bounds.empty()) {
    return 0;
  }
  const cv::Rect around = cv::Rect(bounds.x - kBlurReach, bounds.y - kBlurReach,
                                   bounds.width + 2 * kBlurReach, bounds.height + 2 * kBlurReach) &
                          cv::Rect(0, 0, picture.cols, picture.rows);
  return RobustSpread(FinestDetail(picture(around)), skin(around));
}

namespace {

// A tile of unit normal grain, made once: laid over a face side by side, its repeats are far apart for
// an eye to find in grain, and it costs nothing per merge. The same grain every time, so that a merge
// repeats exactly.
const cv::Mat& GrainTile() {
  static const cv::Mat tile = [] {
    cv::Mat made(kGrainTile, kGrainTile, CV_32F);
    cv::RNG rng(kGrainSeed);
    rng.fill(made, cv::RNG::NORMAL, 0.0, 1.0);
    return made;
  }();
  return tile;
}

}  // namespace

// A target enlarged onto a larger face is softer than the template around it, and a sharp or noisy
// one grainier than a soft template: the finest detail is scaled to the template's, within bounds that
// keep a blurred face from being sharpened into noise; what is still missing comes as grain, the same
// on all channels (a camera's fine grain is mostly light).
cv::Mat MatchGrain(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                   const cv::Mat& sceneSkin) {
  cv::Mat detail;
  double own = 0;
  double wanted = 0;
  AtOnce(
      [&] {
        detail = FinestDetail(face);
        own = RobustSpread(detail, faceSkin);
      },
      [&] { wanted = GrainOf(scene, sceneSkin); });
  if (own <= 0 || wanted <= 0) {
    return face;
  }
  const double gain = std::clamp(wanted / own, kLeastDetailGain, kMostDetailGain);
  const double missing = std::sqrt(std::max(0.0, wanted * wanted - gain * gain * own * own));
  const bool grain = missing > kLeastGrain;
  if (std::abs(gain - 1.0) < kLeastDetailChange && !grain) {
    return face;
  }
  const cv::Mat& tile = GrainTile();
  const auto strength = grain ? static_cast<float>(missing / kGrainPassed) : 0.0F;
  cv::Mat out(face.size(), CV_8UC3);
  const auto change = static_cast<float>(gain - 1.0);
  cv::parallel_for_(cv::Range(0, face.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* f = face.ptr<cv::Vec3b>(y);
      const auto* d = detail.ptr<float>(y);
      const auto* n = tile.ptr<float>(y % kGrainTile);
      auto* o = out.ptr<cv::Vec3b>(y);
      for (int x = 0; x < face.cols; ++x) {
        const float added = change * d[x] + strength * n[x % kGrainTile];
        for (int c = 0; c < 3; ++c) {
          o[x][c] = cv::saturate_cast<std::uint8_t>(static_cast<float>(f[x][c]) + added);
        }
      }
    }
  });
  return out;
}

cv::Mat MatchColour(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                    const cv::Mat& sceneSkin, const std::optional<ToneCurve>& tone, double share) {
  const SkinColour own = SkinColourAround(face, faceSkin);
  const SkinColour templ = SkinColourAround(scene, sceneSkin);
  return MoveColourAndLight(face, FitColourMove(own, templ, tone, share),
                            UniformLight(own, templ, face.size()));
}

// Read at the skin's reduced scale (as Shrunk makes it) from `picture`: 1 for a block whose colour
// lies within one scale of the skin's, nothing beyond two.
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
      out[x] = std::clamp((4.0F - far) / 3.0F, 0.0F, 1.0F);
    }
  }
  const int factor = ShrinkFactor(picture.cols, picture.rows, kSkinSide);
  const int speck = 2 * cvRound(faceWidth * kSpeckRadius / static_cast<float>(factor)) + 1;
  if (speck > 1) {
    cv::morphologyEx(likeness, likeness, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(speck, speck)));
  }
  return likeness;
}

cv::Mat MeshSkinMask(const FaceRegions& regions, const Points& landmarks, const cv::Rect& roi, bool glasses) {
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  // The forehead is left out: a fringe, a hat's brim or its shadow lie there more often than not.
  for (const Points* part : {&regions.cheeks[0], &regions.cheeks[1], &regions.nose}) {
    if (part->size() < 3) {
      continue;
    }
    std::vector<cv::Point> corners;
    corners.reserve(part->size());
    for (const cv::Point2f& p : *part) {
      corners.emplace_back(cvRound(p.x) - roi.x, cvRound(p.y) - roi.y);
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(255));
  }
  if (glasses) {
    // Frames rest on the cheeks' top and the nose's bridge: their outline is no skin.
    Points frame = GlassesFrame(landmarks);
    frame.insert(frame.end(), landmarks.begin() + kEyes.first, landmarks.begin() + kEyes.last + 1);
    Points hull;
    cv::convexHull(frame, hull);
    mask &= ~FillOutline(hull, roi);
  }
  return mask;
}

// The cheeks between them are left out.
cv::Mat FeatureRegions(const Points& landmarks, bool glasses, float radius, const cv::Rect& roi) {
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  const auto fill = [&](const Points& points) {
    Points ringed;
    AddRinged(ringed, points, {0, static_cast<int>(points.size()) - 1}, radius);
    Points hull;
    cv::convexHull(ringed, hull);
    mask |= FillOutline(hull, roi);
  };
  for (const LandmarkRange part : {kNose, kMouth}) {
    fill(Part(landmarks, part));
  }
  // Brows run out past their outer end, and eye make-up past the eye's outer corner, by 35 % of the
  // stretch from the brow's middle or the eye's inner corner.
  const auto withEnd = [&](LandmarkRange part, int inner, int outer) {
    Points points = Part(landmarks, part);
    points.push_back(
        landmarks[static_cast<std::size_t>(outer)] +
        0.35F * (landmarks[static_cast<std::size_t>(outer)] - landmarks[static_cast<std::size_t>(inner)]));
    return points;
  };
  fill(withEnd(kLeftBrow, kLeftBrow.first + 2, kLeftBrow.first));
  fill(withEnd(kRightBrow, kRightBrow.first + 2, kRightBrow.last));
  fill(withEnd(kLeftEye, kLeftEyeInner, kLeftEyeOuter));
  fill(withEnd(kRightEye, kRightEyeInner, kRightEyeOuter));
  if (glasses) {
    Points frame = GlassesFrame(landmarks);
    frame.insert(frame.end(), landmarks.begin() + kEyes.first, landmarks.begin() + kEyes.last + 1);
    fill(frame);
  }
  return mask;
}

cv::Mat FeatureRegions(const FaceRegions& regions, const Points& landmarks, bool glasses, float radius,
                       const cv::Rect& roi) {
  cv::Mat mask = cv::Mat::zeros(roi.size(), CV_8U);
  const auto fill = [&](const Points& points, float around) {
    if (points.empty()) {
      return;
    }
    Points ringed;
    AddRinged(ringed, points, {0, static_cast<int>(points.size()) - 1}, around);
    Points hull;
    cv::convexHull(ringed, hull);
    mask |= FillOutline(hull, roi);
  };
  // The mesh's outlines run round a feature's own edge, where the landmarks run along its middle: half
  // the landmarks' reach past them takes in the same.
  const float reach = radius * kMeshFeatureReach;
  fill(regions.nose, reach);
  fill(regions.lips, reach);
  // Brows run out past their outer end, by 35 % of the stretch from their middle, and eye make-up past
  // the eye's outer corner, by 35 % of the eye's width; the outer end is the point farthest from the
  // other brow or eye.
  const auto withEnd = [](Points part, const Points& other, bool fromMiddle) {
    if (part.empty() || other.empty()) {
      return part;
    }
    const cv::Point2f away = Mean(other, {0, static_cast<int>(other.size()) - 1});
    const auto nearer = [&](cv::Point2f a, cv::Point2f b) { return Distance(a, away) < Distance(b, away); };
    const cv::Point2f outer = *std::max_element(part.begin(), part.end(), nearer);
    const cv::Point2f inner = fromMiddle ? Mean(part, {0, static_cast<int>(part.size()) - 1})
                                         : *std::min_element(part.begin(), part.end(), nearer);
    part.push_back(outer + 0.35F * (outer - inner));
    return part;
  };
  for (std::size_t side = 0; side < 2; ++side) {
    fill(withEnd(regions.brows[side], regions.brows[1 - side], true), reach);
    fill(withEnd(regions.eyes[side], regions.eyes[1 - side], false), reach);
  }
  if (glasses) {
    Points frame = GlassesFrame(landmarks);
    frame.insert(frame.end(), landmarks.begin() + kEyes.first, landmarks.begin() + kEyes.last + 1);
    fill(frame, radius);
  }
  return mask;
}

// The cloning spreads whatever it meets on the edge into the face: a frame, a strand of hair or a
// brow's end crossing it would show inside as a dark or tinted ghost of itself, while the skin's
// smooth changes of light and colour are kept. Where the edge crosses hair in either picture (`skin`
// near 0: a CV_32F map of how skin-like both pictures are there), the difference is that of the skin
// along the edge, so that a lock of the target's hair next to the template's cheek does not lighten
// the whole cheek.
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

// Solved on a copy at most kCloneSide on a side, spread beyond the mask's edge so that enlarging it
// leaves no seam. `skin` (CV_32F) tells how skin-like both pictures are at each pixel.
ReducedMap CloneCorrection(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask,
                           const cv::Mat& skin) {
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
  return {correction(cv::Rect(kPad, kPad, small.width, small.height)).clone(),
          ShrinkFactor(face.cols, face.rows, kCloneSide), face.size()};
}

SkinTone ToneOf(const SkinColour& skin) {
  FillLabTables();
  SkinTone tone;
  cv::Mat lab(1, 1, CV_32FC3, cv::Scalar(skin.mean[0], skin.mean[1], skin.mean[2]));
  cv::Mat rgb;
  cv::cvtColor(lab, rgb, cv::COLOR_Lab2RGB);
  tone.rgb = rgb.at<cv::Vec3f>(0, 0) * 255.0F;
  tone.luma = Luma(tone.rgb);
  tone.perSkin = 1.0F / std::max(kDarkestSkinLuma, tone.luma);
  tone.tint = cv::Vec3f(tone.rgb[0] - tone.luma, tone.rgb[1] - tone.luma, tone.rgb[2] - tone.luma);
  const float tintSize = tone.tint.dot(tone.tint);
  // A skin with less colour than this (squared 8-bit levels) is grey: its tint is nothing to follow.
  constexpr float kLeastTint = 1.0F;
  tone.perTint = tintSize < kLeastTint ? 0.0F : 1.0F / tintSize;
  return tone;
}

float BrowLift::Stretch(cv::Point2f pixel) const {
  return (pixel - browStart).dot(across) / browWidth * kLiftStretches;
}

float BrowLift::At(int x, int y, float luma) const {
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

// A hat's brim casts a shadow over the target's brows, which would stand in the template's lit face
// as a dark band.
BrowLift MeasureBrowLift(const cv::Mat& scene, const Points& destination, const cv::Mat& covered,
                         const cv::Rect& roi, float skinLight,
                         const std::function<float(int, int)>& faceLuma) {
  BrowLift lift;
  const cv::Point2f up = UpVector(destination);
  lift.up = up / std::max(1.0F, Distance(up, {0, 0}));
  const cv::Point2f across = destination[kBrows.last] - destination[kBrows.first];
  lift.browWidth = Distance(across, {0, 0});
  if (lift.browWidth < 4) {
    return lift;
  }
  lift.across = across / lift.browWidth;
  lift.browStart = destination[kBrows.first] - cv::Point2f(roi.tl());
  // The window ends at the higher of the two upper lids, so that on a tilted or uneven face neither
  // lid lies inside it.
  const cv::Point2f browMiddle = Mean(destination, kBrows);
  lift.browMiddle = browMiddle - cv::Point2f(roi.tl());
  const auto upperLid = [&](LandmarkRange eye) {
    return (destination[eye.At(kEyeUpperLid[0])] + destination[eye.At(kEyeUpperLid[1])]) * 0.5F;
  };
  lift.eyesBelow = std::min(-(upperLid(kLeftEye) - browMiddle).dot(lift.up),
                            -(upperLid(kRightEye) - browMiddle).dot(lift.up));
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

ColouredFace ColourAndLight(const cv::Mat& templ, const WarpedFace& warped, const MergePlan& plan,
                            const BlendRegion& region) {
  const cv::Mat scene = templ(plan.roi);
  MatchedSkin matched = MatchSkin(templ, warped, plan, region);
  const Likeness likeness = SkinLikenesses(scene, matched, plan);
  ColouredFace coloured;
  coloured.skin = BlendSkin(likeness, plan);
  // The cloning's edge is trusted by how skin-like both pictures are there, not by the features'
  // regions: above the brows those reach the edge, and a fringe across it would count as skin.
  coloured.correction =
      CloneCorrection(matched.face, scene, region.cloneMask & FillOutline(plan.cloneRegion, plan.roi),
                      likeness.both.Enlarged());
  coloured.tone = ToneOf(matched.templSkin);
  // The lift of a shaded forehead is read from the face's light as it will be drawn: its own light and
  // the share of the correction's light it takes (the correction's colour does not change a pixel's
  // light), the correction read at the nearest of its small pixels.
  const ReducedMap& correction = coloured.correction;
  const Taps across = TapsFor(plan.roi.width, correction.values.cols, correction.factor);
  const Taps down = TapsFor(plan.roi.height, correction.values.rows, correction.factor);
  const cv::Mat& face = matched.face;
  const SkinTone& tone = coloured.tone;
  coloured.lift =
      MeasureBrowLift(scene, plan.destination, warped.covered, plan.roi, tone.luma, [&](int x, int y) {
        const cv::Vec3b& f = face.at<cv::Vec3b>(y, x);
        const cv::Vec3f& fix = correction.values.at<cv::Vec3f>(down.first[static_cast<std::size_t>(y)],
                                                               across.first[static_cast<std::size_t>(x)]);
        const float luma = Luma(f);
        return luma + std::min(kMostCorrectionShare, luma * tone.perSkin) * Luma(fix);
      });
  coloured.face = std::move(matched.face);
  return coloured;
}

}  // namespace tessaly::service::merge
