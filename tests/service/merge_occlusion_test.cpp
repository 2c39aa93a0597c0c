// What covers a face, on real photos merged on the real models: a fringe of real hair laid across one
// face's forehead is never pasted from the target, and stays on top where the template has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <vector>

#include "service/face_engine.h"
#include "service/face_merge.h"
#include "service/face_mesher.h"
#include "service/landmark_regions.h"
#include "service/merge_stages.h"
#include "service/rgb_image.h"
#include "tests/service/test_photos.h"

namespace tessaly::service {
namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;
const fs::path kEval = TESSALY_EVAL_PHOTOS_DIR;

using test_photos::Load;
using test_photos::View;

// A band across the forehead above the brows, from near the outer end of one brow to the other's,
// from `from` to `to` times the brow-to-eye distance above them: from the brows up to the hairline is
// where a fringe lies, its lower part well inside the region a merge replaces.
std::vector<cv::Point> ForeheadBand(const Landmarks& landmarks, float from, float to) {
  const merge::Points points = merge::ToPoints(landmarks);
  const cv::Point2f up = merge::UpVector(points);
  const cv::Point2f upUnit = up / merge::Distance(up, {0, 0});
  const float browToEye = merge::Distance(merge::Mean(points, kBrows), merge::Mean(points, kEyes));
  const cv::Point2f left = points[kLeftBrow.first];
  const cv::Point2f right = points[kRightBrow.last];
  const cv::Point2f across = (right - left) * 0.1F;
  const cv::Point2f low = upUnit * (from * browToEye);
  const cv::Point2f high = upUnit * (to * browToEye);
  std::vector<cv::Point> band;
  for (const cv::Point2f& p :
       {left + across + low, right - across + low, right - across + high, left + across + high}) {
    band.emplace_back(cvRound(p.x), cvRound(p.y));
  }
  return band;
}

cv::Mat BandMask(const RgbImage& picture, const std::vector<cv::Point>& band) {
  cv::Mat mask = cv::Mat::zeros(picture.height, picture.width, CV_8U);
  cv::fillConvexPoly(mask, band, cv::Scalar(255));
  return mask;
}

// Real hair: a patch of the astronaut's hair, above her forehead, tiled over `mask` of `picture`.
void LayHair(RgbImage& picture, const cv::Mat& mask, const cv::Mat& hair) {
  cv::Mat view = View(picture);
  for (int y = 0; y < view.rows; ++y) {
    for (int x = 0; x < view.cols; ++x) {
      if (mask.at<std::uint8_t>(y, x) != 0) {
        view.at<cv::Vec3b>(y, x) = hair.at<cv::Vec3b>(y % hair.rows, x % hair.cols);
      }
    }
  }
}

// The mean colour difference (ΔE, CIE76) of two pictures under `mask`.
double MeanDeltaE(const cv::Mat& one, const cv::Mat& other, const cv::Mat& mask) {
  const cv::Mat difference = merge::LabOf(one) - merge::LabOf(other);
  std::vector<cv::Mat> channels;
  cv::split(difference, channels);
  cv::Mat distance;
  cv::sqrt(channels[0].mul(channels[0]) + channels[1].mul(channels[1]) + channels[2].mul(channels[2]),
           distance);
  return cv::mean(distance, mask)[0];
}

class MergeOcclusionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = LoadFaceModels(kDefaultLandmarkModel, (kModels / kCandidateModelName).string(),
                             (kModels / kFaceMeshModelName).string());
    ASSERT_NE(models_, nullptr) << "the build makes " << (kModels / kFaceMeshModelName);
  }
  static void TearDownTestSuite() { models_.reset(); }

  static FaceAnalysis Analyse(const RgbImage& photo) {
    FaceAnalyzer analyzer(models_);
    FaceAnalysis analysis = analyzer.Analyze(photo);
    EXPECT_TRUE(analysis.HasFace());
    return analysis;
  }

  static std::shared_ptr<const FaceModels> models_;
};
std::shared_ptr<const FaceModels> MergeOcclusionTest::models_;

// The pixels of the merge's picture whose ΔE from `other`'s is above `least`.
cv::Mat DifferentFrom(const cv::Mat& one, const cv::Mat& other, double least) {
  const cv::Mat difference = merge::LabOf(one) - merge::LabOf(other);
  std::vector<cv::Mat> channels;
  cv::split(difference, channels);
  cv::Mat distance;
  cv::sqrt(channels[0].mul(channels[0]) + channels[1].mul(channels[1]) + channels[2].mul(channels[2]),
           distance);
  return distance > least;
}

// A fringe of real hair across the target's forehead leaves the template's forehead where the fringe
// is drawn to (its skin within a few ΔE of the template's own), where the bare target brings in its
// own; a fringe across the template's forehead stays on top of the new face.
TEST_F(MergeOcclusionTest, ATargetsFringeIsLeftOutAndATemplatesStaysOnTop) {
  ASSERT_TRUE(fs::exists(kEval / "franck_neutral.jpg") && fs::exists(kEval / "obama.jpg"))
      << "no evaluation photos in " << kEval
      << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  const RgbImage templ = Load(kEval / "franck_neutral.jpg");
  const RgbImage target = Load(kEval / "obama.jpg");
  const RgbImage astronaut = Load(kPhotos / "astronaut.png");
  const FaceAnalysis templFace = Analyse(templ);
  const FaceAnalysis targetFace = Analyse(target);
  const FaceAnalysis astronautFace = Analyse(astronaut);
  ASSERT_TRUE(templFace.HasFace() && targetFace.HasFace() && astronautFace.HasFace());

  // Her hair above the forehead: a patch as wide as most of her brows, three quarters of their width
  // above them.
  const merge::Points her = merge::ToPoints(astronautFace.landmarks);
  const cv::Point2f browMiddle = merge::Mean(her, kBrows);
  const float browWidth = merge::Distance(her[kLeftBrow.first], her[kRightBrow.last]);
  const cv::Rect hairPatch(cvRound(browMiddle.x - 0.4F * browWidth),
                           cvRound(browMiddle.y - 0.75F * browWidth), cvRound(0.8F * browWidth),
                           cvRound(0.25F * browWidth));
  ASSERT_TRUE((hairPatch & cv::Rect(0, 0, astronaut.width, astronaut.height)) == hairPatch);
  const cv::Mat hair = View(astronaut)(hairPatch).clone();
  // The fringes are laid on after the faces are found, where the analyses of the bare faces place them:
  // from the brows up to the hairline.
  RgbImage fringedTarget = target;
  LayHair(fringedTarget, BandMask(target, ForeheadBand(targetFace.landmarks, 0.6F, 2.4F)), hair);
  RgbImage fringedTempl = templ;
  const cv::Mat templBand = BandMask(templ, ForeheadBand(templFace.landmarks, 0.6F, 2.4F));
  LayHair(fringedTempl, templBand, hair);

  const auto merged = [&](const RgbImage& into, const RgbImage& from) {
    MergeOutcome outcome = MergeFaces(into, templFace, from, targetFace, MergeDegree::kComplete);
    EXPECT_TRUE(outcome.image) << outcome.refusal << outcome.failure;
    return outcome.image.value_or(into);
  };
  const RgbImage bare = merged(templ, target);
  // What the merge replaces of the template's forehead.
  const cv::Mat replaced = DifferentFrom(View(bare), View(templ), 6.0);

  // Where the target's fringe is drawn to in the template: where the target warped with it differs
  // from the target warped without it.
  const merge::Staged<merge::MergePlan> plan =
      merge::PlanMerge(View(templ), templFace, View(target), targetFace, MergeDegree::kComplete);
  ASSERT_TRUE(plan);
  const merge::WarpedFace withFringe = merge::WarpFace(View(fringedTarget), *plan, View(templ));
  const merge::WarpedFace without = merge::WarpFace(View(target), *plan, View(templ));
  cv::Mat drawnTo = cv::Mat::zeros(templ.height, templ.width, CV_8U);
  drawnTo(plan->roi) = DifferentFrom(withFringe.face, without.face, 10.0) & withFringe.covered;
  // The brows go whole with one face or the other (a fringe lying on them no colour tells from them),
  // so the fringe is judged on the forehead around them: away from the template's and the merged brows.
  ASSERT_TRUE(plan->mesh);
  cv::Mat brows = cv::Mat::zeros(templ.height, templ.width, CV_8U);
  for (const merge::MeshPoints* mesh : {&plan->mesh->templ, &plan->mesh->destination}) {
    for (const merge::Points& brow : merge::RegionsOf(*mesh).brows) {
      std::vector<cv::Point> corners(brow.begin(), brow.end());
      cv::fillPoly(brows, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(255));
    }
  }
  const int margin = cvRound(0.04F * plan->faceWidth);
  cv::dilate(brows, brows,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * margin + 1, 2 * margin + 1)));
  const cv::Mat forehead = replaced & ~brows;
  cv::Mat fringeReplaced = drawnTo & forehead;
  // Its inner part: the edge of a fringe may take a strand's soft margin.
  cv::erode(fringeReplaced, fringeReplaced, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  ASSERT_GT(cv::countNonZero(fringeReplaced), 150) << "the fringe lies where the merge replaces the face";

  SCOPED_TRACE("the target's fringe is left out");
  EXPECT_LT(MeanDeltaE(View(merged(templ, fringedTarget)), View(templ), fringeReplaced), 3.0);
  SCOPED_TRACE("the template's fringe stays on top");
  const cv::Mat templFringeReplaced = templBand & forehead;
  ASSERT_GT(cv::countNonZero(templFringeReplaced), 150);
  EXPECT_LT(MeanDeltaE(View(merged(fringedTempl, target)), View(fringedTempl), templFringeReplaced), 3.0);
}

}  // namespace
}  // namespace tessaly::service
