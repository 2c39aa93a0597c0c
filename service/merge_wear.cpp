// What a face wears that the plan has to take in whole: glasses' frames, a beard or a moustache, read
// on a small upright grey patch of the face.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// The patch: the outer eye corners land on fixed places of it, the chin well inside.
constexpr int kPatchWidth = 160;
constexpr int kPatchHeight = 200;
const cv::Point2f kPatchLeftEye(40, 64);
const cv::Point2f kPatchRightEye(120, 64);

// Glasses' frames are thin dark lines with bright skin on both sides that run across the nose
// bridge and along the lower rims of both eyes. Eye make-up lies on the lids and lashes, not on the
// bridge; brows that meet and eye bags are broad shadows, not thin lines. 1 and above for glasses:
// the weakest of the three lines is darker than this many grey levels.
constexpr double kFrameLine = 6.0;

// Where the frames' lines are looked for on the patch: across the nose bridge between the eyes, and
// under each eye, where the lower rims run.
const cv::Rect kPatchBridge(74, 40, 12, 36);
const cv::Rect kPatchLeftRim(40, 72, 24, 28);
const cv::Rect kPatchRightRim(96, 72, 24, 28);

// A beard's texture counts against the cheeks' plus this much (Sobel levels), so that smooth cheeks
// do not make faint stubble a beard; its lightness against the cheeks' counts twice.
constexpr double kBeardTextureFloor = 12.0;
constexpr double kBeardLightWeight = 2.0;
// Scores of 1 for: the chin and the lip together, the lip alone (a moustache), and both darker than
// the cheeks by a third of their light.
constexpr double kBeardBoth = 2.0;
constexpr double kMoustache = 2.8;
constexpr double kBeardDarker = 0.33;

// The template's own frames, where only it wears glasses, are found at a scale where the face is this
// many pixels wide: a frame's rim is then 2-5 pixels across.
constexpr double kFrameFaceWidth = 200.0;
// A rim is a line darker than the skin on both sides of it, up to this share of the face's width
// across (a dark-hat of the grey levels); darker than the first level it starts to count, past the
// second it counts whole.
constexpr double kRimWidth = 0.05;
constexpr float kRimFrom = 8.0F;
constexpr float kRimTo = 20.0F;
// A frame runs round an eye and across the bridge, wrinkles and lashes are short: lines that reach
// less far than this share of the face's width are not part of it.
constexpr double kFrameReach = 0.2;
// The eyes' openings (with their lashes and lid lines) and the brows are the new face's; they are left
// out widened this much about their middles.
constexpr float kOpeningGrow = 1.4F;
constexpr float kBrowGrow = 1.15F;
// Frames are larger than the region glasses surely cover (deep lower rims, wide tops): they are looked
// for this share of the face's width beyond it.
constexpr double kFrameMargin = 0.06;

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

}  // namespace

UprightFace Upright(const cv::Mat& picture, const Points& landmarks) {
  const cv::Point2f from = landmarks[kRightEyeOuter] - landmarks[kLeftEyeOuter];
  const cv::Point2f to = kPatchRightEye - kPatchLeftEye;
  const double scale = cv::norm(to) / std::max(1.0, cv::norm(from));
  const double turn = std::atan2(to.y, to.x) - std::atan2(from.y, from.x);
  const double c = scale * std::cos(turn);
  const double sn = scale * std::sin(turn);
  const cv::Point2f a = landmarks[kLeftEyeOuter];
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

double GlassesScore(const UprightFace& face) {
  const double bridge = ThinDarkLine(face.grey, kPatchBridge);
  const double rims =
      std::min(ThinDarkLine(face.grey, kPatchLeftRim), ThinDarkLine(face.grey, kPatchRightRim));
  return std::min(bridge, rims) / kFrameLine;
}

// A beard or moustache is an area over the chin and the upper lip far more textured than the cheeks
// or much darker (or lighter) than them; stubble shadow only darkens the skin a little.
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
  // Between the jaw's points beside the chin, from under the lower lip to above the chin; on the upper
  // lip between its first points in from the corners, from under the nose to above the lip's top.
  constexpr int kBesideChin = 1;
  constexpr int kInFromCorner = 1;
  const cv::Rect chin = box(cv::Point2f(p[kChin - kBesideChin].x, p[kLowerLipBottom].y + 4),
                            cv::Point2f(p[kChin + kBesideChin].x, p[kChin].y - 4));
  const cv::Rect lip = box(cv::Point2f(p[kMouthLeft + kInFromCorner].x, p[kUnderNose].y + 3),
                           cv::Point2f(p[kMouthRight - kInFromCorner].x, p[kUpperLipTop].y - 2));
  // Each cheek between the jaw's second point on its side and its nostril, below its eye's lower lid.
  const int leftJaw = kJawLine.first + 1;
  const int rightJaw = kJawLine.last - 1;
  const int leftLowerLid = kLeftEye.first + kEyeLowerLid[1];
  const int rightLowerLid = kRightEye.first + kEyeLowerLid[0];
  const cv::Rect leftCheek = box(cv::Point2f(p[leftJaw].x + 6, p[leftLowerLid].y + 12),
                                 cv::Point2f(p[kLeftNostril].x - 6, p[kLeftNostril].y));
  const cv::Rect rightCheek = box(cv::Point2f(p[kRightNostril].x + 6, p[rightLowerLid].y + 12),
                                  cv::Point2f(p[rightJaw].x - 6, p[kRightNostril].y));
  const double cheekTexture = (MeanIn(edges, leftCheek) + MeanIn(edges, rightCheek)) / 2;
  const double cheekLight =
      std::max(16.0, (MeanIn(face.grey, leftCheek) + MeanIn(face.grey, rightCheek)) / 2);
  // Lightness against the cheeks' as a share of it, so that dim photos compare with bright ones.
  const auto light = [&](const cv::Rect& area) {
    return (MeanIn(face.grey, area) - cheekLight) / cheekLight;
  };
  const auto score = [&](const cv::Rect& area) {
    return MeanIn(edges, area) / (cheekTexture + kBeardTextureFloor) +
           kBeardLightWeight * std::abs(light(area));
  };
  const double both = (score(chin) + score(lip)) / 2 / kBeardBoth;
  const double moustache = score(lip) / kMoustache;
  const double dark = -(light(chin) + light(lip)) / 2 / kBeardDarker;
  return std::max({both, moustache, dark});
}

Points GlassesFrame(const Points& landmarks) {
  // Past the outer eye corners by 28 % of the eyes' span (the temples), a little below them (the cheek
  // bones), and above them at 20 % past the corners (the frames' tops).
  const cv::Point2f up = UpVector(landmarks);
  const cv::Point2f left = landmarks[kLeftEyeOuter];
  const cv::Point2f right = landmarks[kRightEyeOuter];
  const cv::Point2f across = right - left;
  return {left - 0.28F * across,
          right + 0.28F * across,
          left - 0.28F * across - 0.1F * up,
          right + 0.28F * across - 0.1F * up,
          left - 0.2F * across + 0.14F * up,
          right + 0.2F * across + 0.14F * up};
}

cv::Mat TemplatesFrames(const cv::Mat& scene, const MergePlan& plan) {
  if (!plan.wearing.templGlasses || plan.wearing.targetGlasses || plan.faceWidth <= 0) {
    return {};
  }
  const double scale = std::min(1.0, kFrameFaceWidth / plan.faceWidth);
  const float faceWidth = plan.faceWidth * static_cast<float>(scale);
  cv::Mat grey;
  cv::cvtColor(scene, grey, cv::COLOR_RGB2GRAY);
  cv::resize(grey, grey, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  Points landmarks;
  landmarks.reserve(kLandmarkCount);
  for (int i = 0; i < kLandmarkCount; ++i) {
    landmarks.push_back((plan.templPoints[static_cast<std::size_t>(i)] - cv::Point2f(plan.roi.tl())) *
                        static_cast<float>(scale));
  }
  // Where the frames can be: the region glasses cover, without the eyes' openings and the brows.
  Points reach = GlassesFrame(landmarks);
  reach.insert(reach.end(), landmarks.begin() + kEyes.first, landmarks.begin() + kEyes.last + 1);
  Points hull;
  cv::convexHull(reach, hull);
  cv::Mat where = cv::Mat::zeros(grey.size(), CV_8U);
  cv::fillConvexPoly(where, std::vector<cv::Point>(hull.begin(), hull.end()), cv::Scalar(255));
  const int margin = std::max(1, cvRound(faceWidth * kFrameMargin));
  cv::dilate(where, where,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, {(2 * margin) + 1, (2 * margin) + 1}));
  for (const LandmarkRange eye : {kLeftEye, kRightEye}) {
    FillFeature(where, landmarks, eye, kOpeningGrow, cv::Point(), 0);
  }
  for (const LandmarkRange brow : {kLeftBrow, kRightBrow}) {
    FillFeature(where, landmarks, brow, kBrowGrow, cv::Point(), 0);
  }
  // The rims: thin lines darker than the skin on both sides.
  const int across = std::max(3, (cvRound(faceWidth * kRimWidth) | 1));
  cv::Mat rims;
  cv::morphologyEx(grey, rims, cv::MORPH_BLACKHAT,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, {across, across}));
  cv::Mat lines;
  cv::threshold(rims, lines, kRimFrom, 255, cv::THRESH_BINARY);
  lines &= where;
  // Only the lines that run as far as a frame does.
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(lines, labels, stats, centroids, 8, CV_32S);
  const double least = faceWidth * kFrameReach;
  std::vector<char> longEnough(static_cast<std::size_t>(count), 0);
  for (int i = 1; i < count; ++i) {
    longEnough[static_cast<std::size_t>(i)] =
        std::max(stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT)) >= least ? 1 : 0;
  }
  cv::Mat frames(grey.size(), CV_32F, cv::Scalar(0));
  for (int y = 0; y < grey.rows; ++y) {
    const auto* label = labels.ptr<int>(y);
    const auto* rim = rims.ptr<std::uint8_t>(y);
    auto* out = frames.ptr<float>(y);
    for (int x = 0; x < grey.cols; ++x) {
      if (longEnough[static_cast<std::size_t>(label[x])] != 0) {
        out[x] = std::clamp((static_cast<float>(rim[x]) - kRimFrom) / (kRimTo - kRimFrom), 0.0F, 1.0F);
      }
    }
  }
  // The rim's soft edge (its anti-aliased border) stays with it.
  cv::dilate(frames, frames, cv::Mat());
  cv::GaussianBlur(frames, frames, cv::Size(), 0.7);
  cv::Mat full;
  cv::resize(frames, full, scene.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

}  // namespace tessaly::service::merge
