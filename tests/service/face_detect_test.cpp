// Finding and choosing faces on real photographs in the forms users give them: a phone photo stored
// sideways with an orientation tag, small faces in a large picture, leaning heads, several people at
// two resolutions; and the face list and face choice through the service's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/encoding.h"
#include "service/face_detect.h"
#include "service/face_engine.h"
#include "service/face_mesher.h"
#include "service/face_service.h"
#include "service/rgb_image.h"
#include "tests/service/test_photos.h"

namespace tessaly::service {
namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;
constexpr double kRadian = std::numbers::pi / 180.0;

using test_photos::FromMat;
using test_photos::Scaled;
using test_photos::Turned;
using test_photos::View;

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

RgbImage Decode(const Bytes& bytes) {
  std::optional<RgbImage> image = DecodeRgb(bytes);
  EXPECT_TRUE(image);
  return image.value_or(RgbImage{});
}

// A scene of `width` × `height` (a soft grey-green gradient) with photos placed at their centres.
struct Placed {
  const RgbImage* photo;
  double centreX;  // fractions of the scene's size
  double centreY;
  double scale;  // of the photo
};
RgbImage Scene(int width, int height, const std::vector<Placed>& photos) {
  // The gradient is its four corners' colours interpolated across the scene.
  const cv::Mat corners = (cv::Mat_<cv::Vec3b>(2, 2) << cv::Vec3b(90, 110, 100), cv::Vec3b(150, 110, 100),
                           cv::Vec3b(90, 150, 100), cv::Vec3b(150, 150, 100));
  cv::Mat scene;
  cv::resize(corners, scene, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  for (const Placed& p : photos) {
    cv::Mat small;
    cv::resize(View(*p.photo), small, cv::Size(), p.scale, p.scale,
               p.scale < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    const int left = static_cast<int>(p.centreX * width) - small.cols / 2;
    const int top = static_cast<int>(p.centreY * height) - small.rows / 2;
    const cv::Rect into = cv::Rect(left, top, small.cols, small.rows) & cv::Rect(0, 0, width, height);
    small(cv::Rect(into.x - left, into.y - top, into.width, into.height)).copyTo(scene(into));
  }
  return FromMat(scene);
}

cv::Point2d Centre(const FaceBox& face) {
  return {face.left + face.width / 2.0, face.top + face.height / 2.0};
}

PointF EyeCentre(const Landmarks& points, int first) {
  PointF sum;
  for (int i = first; i < first + 6; ++i) {
    sum.x += points[static_cast<std::size_t>(i)].x / 6;
    sum.y += points[static_cast<std::size_t>(i)].y / 6;
  }
  return sum;
}

// Whether a face was found with its centre within `reach` of (x, y).
bool FoundNear(const FaceAnalysis& analysis, double x, double y, double reach) {
  return std::any_of(analysis.faces.begin(), analysis.faces.end(), [&](const FaceBox& face) {
    return std::hypot(Centre(face).x - x, Centre(face).y - y) < reach;
  });
}

// An APP1 segment holding Exif data that gives `orientation`.
Bytes ExifSegment(int orientation) {
  const Bytes tiff = {'I',  'I',  42, 0, 8, 0, 0, 0,  // little-endian, first directory at 8
                      1,    0,                        // one entry
                      0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,  //
                      0,    0,    0,  0};
  Bytes segment = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(2 + 6 + tiff.size()), 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  return segment;
}

// The models, loaded once for the whole file, with the service that shares them.
class FaceDetectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.candidateModel = (kModels / kCandidateModelName).string();
    settings.meshModel = (kModels / kFaceMeshModelName).string();
    service_ = FaceService::Create(settings);
    ASSERT_NE(service_, nullptr) << "the landmark model of libdlib-data is missing";
    analyzer_ = std::make_unique<FaceAnalyzer>(service_->Models());
    hopper_ = std::make_unique<RgbImage>(Decode(ReadFile(kPhotos / "grace_hopper.jpg")));
    astronaut_ = std::make_unique<RgbImage>(Decode(ReadFile(kPhotos / "astronaut.png")));
  }
  static void TearDownTestSuite() {
    analyzer_.reset();
    service_.reset();
    hopper_.reset();
    astronaut_.reset();
  }
  static std::unique_ptr<FaceService> service_;
  static std::unique_ptr<FaceAnalyzer> analyzer_;
  static std::unique_ptr<RgbImage> hopper_;
  static std::unique_ptr<RgbImage> astronaut_;
};
std::unique_ptr<FaceService> FaceDetectTest::service_;
std::unique_ptr<FaceAnalyzer> FaceDetectTest::analyzer_;
std::unique_ptr<RgbImage> FaceDetectTest::hopper_;
std::unique_ptr<RgbImage> FaceDetectTest::astronaut_;

// A phone stores a portrait as the sensor saw it, turned, and tags how to show it. The face is found,
// upright, where it is in the photo as shown.
TEST_F(FaceDetectTest, SidewaysTaggedPortraitIsFoundUpright) {
  const FaceAnalysis upright = analyzer_->Analyze(*hopper_);
  ASSERT_TRUE(upright.HasFace());
  const cv::Point2d where = Centre(upright.Chosen());
  const struct {
    int orientation;
    double storedTurn;  // clockwise, as stored
  } cases[] = {{6, -90}, {8, 90}, {3, 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const Bytes jpeg = EncodeJpeg(Turned(*hopper_, c.storedTurn), 95);
    Bytes tagged(jpeg.begin(), jpeg.begin() + 2);
    const Bytes exif = ExifSegment(c.orientation);
    tagged.insert(tagged.end(), exif.begin(), exif.end());
    tagged.insert(tagged.end(), jpeg.begin() + 2, jpeg.end());

    const RgbImage shown = Decode(tagged);
    ASSERT_EQ(shown.width, hopper_->width);
    ASSERT_EQ(shown.height, hopper_->height);
    const FaceAnalysis analysis = analyzer_->Analyze(shown);
    ASSERT_TRUE(analysis.HasFace());
    EXPECT_LT(std::hypot(Centre(analysis.Chosen()).x - where.x, Centre(analysis.Chosen()).y - where.y),
              upright.Chosen().width * 0.1);
    EXPECT_LT(std::abs(analysis.Chosen().pose.roll), 15);

    // The face check answers in the coordinates of the photo as shown.
    const Answer answer = service_->FaceCheck("type=face&image=" + UrlEncode(Base64Encode(tagged)));
    const nlohmann::json json = nlohmann::json::parse(answer.body);
    ASSERT_EQ(json.value("msg", ""), "SUCCESS") << answer.body;
    const nlohmann::json& location = json["data"]["result"]["face_list"][0]["location"];
    EXPECT_NEAR(location["left"].get<double>() + location["width"].get<double>() / 2, where.x,
                upright.Chosen().width * 0.1);
    EXPECT_NEAR(location["rotation"].get<int>(), 0, 15);
  }
}

// Faces of about 42 px (the smallest the finder is made for) in a 4 MP photo, in a small one, and in a
// grey 40 MP one (the largest the service takes): there colour tells nothing and the finer passes would scan
// more than they are given, so the face detector model says where to look.
TEST_F(FaceDetectTest, SmallFacesAreFound) {
  const FaceAnalysis single = analyzer_->Analyze(*hopper_);
  ASSERT_TRUE(single.HasFace());
  const double hopperFace = single.Chosen().width;
  const struct {
    const char* name;
    int width, height;
    double face;  // px
    bool grey;
  } cases[] = {{"large photo", 2400, 1700, 42, false},
               {"small photo", 900, 640, 42, false},
               {"grey 40 MP photo", 7296, 5472, 42, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double scale = c.face / hopperFace;
    const std::vector<Placed> people = {{hopper_.get(), 0.2, 0.3, scale},
                                        {hopper_.get(), 0.75, 0.25, scale},
                                        {hopper_.get(), 0.5, 0.7, scale}};
    RgbImage scene = Scene(c.width, c.height, people);
    if (c.grey) {
      for (std::size_t i = 0; i < scene.rgb.size(); i += 3) {
        const auto value = static_cast<std::uint8_t>(
            (299 * scene.rgb[i] + 587 * scene.rgb[i + 1] + 114 * scene.rgb[i + 2] + 500) / 1000);
        scene.rgb[i] = scene.rgb[i + 1] = scene.rgb[i + 2] = value;
      }
    }
    const FaceAnalysis analysis = analyzer_->Analyze(scene);
    EXPECT_EQ(analysis.faces.size(), people.size());
    const double faceOffsetX = (Centre(single.Chosen()).x - hopper_->width / 2.0) * scale;
    const double faceOffsetY = (Centre(single.Chosen()).y - hopper_->height / 2.0) * scale;
    for (const Placed& p : people) {
      EXPECT_TRUE(FoundNear(analysis, p.centreX * c.width + faceOffsetX, p.centreY * c.height + faceOffsetY,
                            c.face * 0.3))
          << "the face at " << p.centreX << ", " << p.centreY;
    }
  }
}

// Heads leaning up to a quarter turn are found, with the lean as their roll and the landmarks on the
// face (the eyes where the turned photo has them).
TEST_F(FaceDetectTest, LeaningHeadsAreFound) {
  const FaceAnalysis upright = analyzer_->Analyze(*astronaut_);
  ASSERT_TRUE(upright.HasFace());
  const double eyes = std::hypot(EyeCentre(upright.landmarks, 42).x - EyeCentre(upright.landmarks, 36).x,
                                 EyeCentre(upright.landmarks, 42).y - EyeCentre(upright.landmarks, 36).y);
  for (const double lean : {60.0, -90.0}) {
    SCOPED_TRACE("lean " + std::to_string(lean));
    const RgbImage turned = Turned(*astronaut_, lean);
    const FaceAnalysis analysis = analyzer_->Analyze(turned);
    ASSERT_TRUE(analysis.HasFace());
    EXPECT_NEAR(analysis.Chosen().pose.roll, lean, 12);
    // Where the upright photo's eyes went when it was turned.
    const double angle = lean * 3.14159265358979 / 180;
    const auto turnedPoint = [&](PointF p) {
      const double x = p.x - astronaut_->width / 2.0;
      const double y = p.y - astronaut_->height / 2.0;
      return PointF{static_cast<float>(x * std::cos(angle) - y * std::sin(angle) + turned.width / 2.0),
                    static_cast<float>(x * std::sin(angle) + y * std::cos(angle) + turned.height / 2.0)};
    };
    for (const int eye : {36, 42}) {
      const PointF want = turnedPoint(EyeCentre(upright.landmarks, eye));
      const PointF got = EyeCentre(analysis.landmarks, eye);
      EXPECT_LT(std::hypot(got.x - want.x, got.y - want.y), eyes * 0.25) << "eye " << eye;
    }
  }
}

// The square of `image` around `face`, `sides` face boxes wide.
RgbImage Around(const RgbImage& image, const FaceBox& face, double sides) {
  const cv::Point2d centre = Centre(face);
  const int half = static_cast<int>(face.width * sides / 2);
  const cv::Rect area =
      cv::Rect(static_cast<int>(centre.x) - half, static_cast<int>(centre.y) - half, 2 * half, 2 * half) &
      cv::Rect(0, 0, image.width, image.height);
  return FromMat(View(image)(area).clone());
}

// In a group, a head leaning 60 degrees between two upright ones is found as well, and nothing else.
TEST_F(FaceDetectTest, LeaningHeadBesideUprightOnesIsFound) {
  const FaceAnalysis hopper = analyzer_->Analyze(*hopper_);
  const FaceAnalysis astronaut = analyzer_->Analyze(*astronaut_);
  ASSERT_TRUE(hopper.HasFace() && astronaut.HasFace());
  const RgbImage hopperHead = Around(*hopper_, hopper.Chosen(), 2.4);
  const RgbImage astronautHead = Around(*astronaut_, astronaut.Chosen(), 2.4);
  const RgbImage leaning = Turned(astronautHead, 60);
  constexpr double kFace = 120;  // px
  const double astronautScale = kFace / astronaut.Chosen().width;
  const RgbImage group = Scene(1500, 700,
                               {{&hopperHead, 0.17, 0.5, kFace / hopper.Chosen().width},
                                {&leaning, 0.5, 0.45, astronautScale},
                                {&astronautHead, 0.83, 0.55, astronautScale}});
  const FaceAnalysis analysis = analyzer_->Analyze(group);
  ASSERT_EQ(analysis.faces.size(), 3U);
  const double rolls[] = {0, 60, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(analysis.faces[i].pose.roll, rolls[i], 12) << i;
  }
}

// The head's pitch and yaw are read against a frontal head's proportions: the sample portraits,
// facing the camera, read near 0. Among the evaluation photos, a head clearly looking
// down reads so, and well beyond any of the frontal portraits among them.
TEST_F(FaceDetectTest, FrontalFacesReadNearZeroAndADownLookingHeadDoesNot) {
  for (const RgbImage* photo : {hopper_.get(), astronaut_.get()}) {
    const FaceAnalysis analysis = analyzer_->Analyze(*photo);
    ASSERT_TRUE(analysis.HasFace());
    EXPECT_LT(std::abs(analysis.Chosen().pose.pitch), 6);
    EXPECT_LT(std::abs(analysis.Chosen().pose.yaw), 6);
  }
  const fs::path eval = fs::path(TESSALY_EVAL_PHOTOS_DIR);
  ASSERT_TRUE(fs::exists(eval / "group2.jpg"))
      << "no evaluation photos in " << eval
      << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  double mostFrontal = 0;
  for (const char* name :
       {"obama.jpg", "queen.jpg", "connery.jpg", "glasses_beard.jpg", "franck_neutral.jpg"}) {
    const FaceAnalysis analysis = analyzer_->Analyze(Decode(ReadFile(eval / name)));
    ASSERT_TRUE(analysis.HasFace()) << name;
    mostFrontal = std::max(mostFrontal, std::abs(analysis.Chosen().pose.pitch));
  }
  // The woman on the right looks down at her hands.
  const RgbImage group2 = Decode(ReadFile(eval / "group2.jpg"));
  const FaceAnalysis analysis = analyzer_->Analyze(Scaled(group2, 0.5));
  ASSERT_TRUE(analysis.HasFace());
  EXPECT_LT(analysis.Chosen().pose.pitch, -15);
  EXPECT_GT(-analysis.Chosen().pose.pitch, mostFrontal + 3);
}

// Of three women leaning their heads, the one in the middle,
// most central and largest, is turned by about 30 degrees, too far to merge with a face that looks at
// the camera; the one at the right leans further but faces the camera, and is chosen at both sizes.
TEST_F(FaceDetectTest, AFaceTurnedTooFarToMergeIsNotChosenOverOneFacingTheCamera) {
  const fs::path eval = fs::path(TESSALY_EVAL_PHOTOS_DIR);
  ASSERT_TRUE(fs::exists(eval / "group1.jpg"))
      << "no evaluation photos in " << eval
      << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  const RgbImage group1 = Decode(ReadFile(eval / "group1.jpg"));
  const auto turned = [](const FaceBox& face) {
    return std::acos(std::cos(face.pose.yaw * kRadian) * std::cos(face.pose.pitch * kRadian)) / kRadian;
  };
  for (const double size : {1.0, 0.5}) {
    SCOPED_TRACE(size);
    const FaceAnalysis analysis = analyzer_->Analyze(size == 1.0 ? group1 : Scaled(group1, size));
    ASSERT_EQ(analysis.faces.size(), 3U);
    EXPECT_LT(turned(analysis.Chosen()), 15);
    EXPECT_GT(Centre(analysis.Chosen()).x / (group1.width * size), 0.7);
    EXPECT_TRUE(std::any_of(analysis.faces.begin(), analysis.faces.end(), [&](const FaceBox& face) {
      return turned(face) > 25 && face.width >= analysis.Chosen().width;
    }));
  }
}

// Three people: a face at the side, one of the same size in the centre, a smaller one. The same photo
// at 1920 and at 4320 px chooses the same person: the central one.
TEST_F(FaceDetectTest, ChosenFaceIsTheSameAtEveryResolution) {
  const FaceAnalysis hopper = analyzer_->Analyze(*hopper_);
  const FaceAnalysis astronaut = analyzer_->Analyze(*astronaut_);
  ASSERT_TRUE(hopper.HasFace() && astronaut.HasFace());
  constexpr double kFace = 300;  // px at 4320 px
  const std::vector<Placed> people = {{hopper_.get(), 0.15, 0.45, kFace / hopper.Chosen().width},
                                      {astronaut_.get(), 0.5, 0.5, kFace / astronaut.Chosen().width},
                                      {hopper_.get(), 0.82, 0.55, 0.8 * kFace / hopper.Chosen().width}};
  const RgbImage large = Scene(4320, 2430, people);
  const RgbImage small = Scaled(large, 1920.0 / 4320);

  const FaceAnalysis big = analyzer_->Analyze(large);
  const FaceAnalysis little = analyzer_->Analyze(small);
  const auto list = [](const FaceAnalysis& analysis) {
    std::string text;
    for (const FaceBox& face : analysis.faces) {
      text += "(" + std::to_string(face.left) + "," + std::to_string(face.top) + " " +
              std::to_string(face.width) + " " + std::to_string(face.score) + " y" +
              std::to_string(face.pose.yaw) + " p" + std::to_string(face.pose.pitch) + ") ";
    }
    return text;
  };
  ASSERT_EQ(big.faces.size(), 3U) << list(big);
  ASSERT_EQ(little.faces.size(), 3U) << list(little);
  EXPECT_EQ(big.chosen, little.chosen) << list(big) << list(little);
  EXPECT_NEAR(Centre(big.Chosen()).x / large.width, 0.5, 0.05) << list(big);
  EXPECT_NEAR(Centre(little.Chosen()).x / small.width, 0.5, 0.05);
  // Listed left to right, at the same places at both sizes.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(Centre(big.faces[i]).x / large.width, Centre(little.faces[i]).x / small.width, 0.01) << i;
  }
}

// Two faces about equally good by size, score and place (the one a fifth larger further out, as in a group
// photo): the more central one is chosen at every resolution, although the sizes the landmarks give
// vary by a few percent from one resolution to another.
TEST_F(FaceDetectTest, OfFacesAboutEquallyGoodTheCentralOneIsChosen) {
  const FaceAnalysis hopper = analyzer_->Analyze(*hopper_);
  ASSERT_TRUE(hopper.HasFace());
  constexpr double kFace = 150;  // px at 1200 px
  const double scale = kFace / hopper.Chosen().width;
  const RgbImage large =
      Scene(1200, 800, {{hopper_.get(), 0.2, 0.42, 1.2 * scale}, {hopper_.get(), 0.6, 0.5, scale}});
  for (const double size : {1.0, 0.8}) {
    SCOPED_TRACE(size);
    const RgbImage picture = size == 1.0 ? large : Scaled(large, size);
    const FaceAnalysis analysis = analyzer_->Analyze(picture);
    ASSERT_EQ(analysis.faces.size(), 2U);
    EXPECT_NEAR(Centre(analysis.Chosen()).x / picture.width, 0.6, 0.05);
  }
}

// `image` in grey, with the fine grain of an old print.
RgbImage OldGrey(const RgbImage& image) {
  cv::Mat grey;
  cv::cvtColor(View(image), grey, cv::COLOR_RGB2GRAY);
  cv::Mat grain(grey.size(), CV_16S);
  cv::theRNG().state = 5;
  cv::randn(grain, 0, 3);
  cv::Mat noisy;
  grey.convertTo(noisy, CV_16S);
  noisy += grain;
  noisy.convertTo(grey, CV_8U);
  cv::Mat rgb;
  cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
  return FromMat(rgb);
}

// `image` with dark lenses over both eyes of the face with these landmarks, joined by a bridge.
RgbImage WithSunglasses(const RgbImage& image, const Landmarks& points) {
  cv::Mat out = View(image).clone();
  const PointF left = EyeCentre(points, 36);
  const PointF right = EyeCentre(points, 42);
  const double eyes = std::hypot(right.x - left.x, right.y - left.y);
  const double angle = std::atan2(right.y - left.y, right.x - left.x) / kRadian;
  for (const PointF& eye : {left, right}) {
    cv::ellipse(out, cv::Point(static_cast<int>(eye.x), static_cast<int>(eye.y)),
                cv::Size(static_cast<int>(eyes * 0.42), static_cast<int>(eyes * 0.3)), angle, 0, 360,
                cv::Scalar(18, 18, 24), cv::FILLED, cv::LINE_AA);
  }
  cv::line(out, cv::Point(static_cast<int>(left.x), static_cast<int>(left.y)),
           cv::Point(static_cast<int>(right.x), static_cast<int>(right.y)), cv::Scalar(18, 18, 24),
           std::max(2, static_cast<int>(eyes * 0.06)), cv::LINE_AA);
  return FromMat(out);
}

// Where (x, y) of a picture `width` wide goes when the picture is turned a quarter turn clockwise.
cv::Point2d TurnedClockwise(cv::Point2d p, int height) { return {height - 1 - p.y, p.x}; }

// Faces a person sees in the forms photos come in, on evaluation photos: a group photo stored on its
// side without an orientation tag, a group scaled down until its faces are about 25 px and printed in
// grey, a face behind dark sunglasses (no package ships a photo of one, so a real portrait gets dark
// lenses drawn over its eyes). Each face of the upright colour photo is found where it went, and none is
// refused.
TEST_F(FaceDetectTest, FacesAPersonSeesAreFound) {
  const fs::path eval = fs::path(TESSALY_EVAL_PHOTOS_DIR);
  // The build fetches them (scripts/fetch-eval-photos.sh).
  ASSERT_TRUE(fs::exists(eval / "group3.jpg")) << "no evaluation photos in " << eval;
  const RgbImage group3 = Decode(ReadFile(eval / "group3.jpg"));
  const RgbImage group6 = Decode(ReadFile(eval / "group6.jpg"));
  const RgbImage clooney = Decode(ReadFile(eval / "clooney.jpg"));
  const FaceAnalysis clooneyFace = analyzer_->Analyze(clooney);
  ASSERT_TRUE(clooneyFace.HasFace());

  struct Case {
    const char* name;
    const RgbImage* upright;  // the photo as a person sees it
    RgbImage given;           // the picture the service is given
    // Where a point of the upright photo lies in the given picture.
    std::function<cv::Point2d(cv::Point2d)> place;
    double scale;  // of the given picture's faces to the upright photo's
  };
  // group6 scaled so that its smallest face is 26 px.
  const FaceAnalysis group6Faces = analyzer_->Analyze(group6);
  ASSERT_TRUE(group6Faces.HasFace());
  const double small =
      26.0 / std::min_element(group6Faces.faces.begin(), group6Faces.faces.end(),
                              [](const FaceBox& a, const FaceBox& b) { return a.width < b.width; })
                 ->width;
  Case cases[] = {
      {"a group stored on its side", &group3, FromMat([&] {
         cv::Mat turned;
         cv::rotate(View(group3), turned, cv::ROTATE_90_CLOCKWISE);
         return turned;
       }()),
       [&](cv::Point2d p) { return TurnedClockwise(p, group3.height); }, 1.0},
      {"a group of 25 px faces in an old grey print", &group6, OldGrey(Scaled(group6, small)),
       [&](cv::Point2d p) { return p * small; }, small},
      {"a face behind dark sunglasses", &clooney, WithSunglasses(clooney, clooneyFace.landmarks),
       [](cv::Point2d p) { return p; }, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaceAnalysis upright = analyzer_->Analyze(*c.upright);
    ASSERT_TRUE(upright.HasFace());
    const FaceAnalysis analysis = analyzer_->Analyze(c.given);
    EXPECT_TRUE(analysis.unfit.empty()) << (analysis.unfit.empty() ? "" : analysis.unfit.front().reason);
    EXPECT_EQ(analysis.faces.size(), upright.faces.size());
    for (const FaceBox& face : upright.faces) {
      const cv::Point2d want = c.place(Centre(face));
      EXPECT_TRUE(FoundNear(analysis, want.x, want.y, face.width * c.scale * 0.35))
          << "the face at " << Centre(face).x << ", " << Centre(face).y;
    }
  }
}

// A face too small or too blurred to merge well is refused with its reason, through the face check as
// well (its own code, neither success marker): a blurred 20 px face, and a 32 px one blurred as an old
// print's. The 32 px face sharp, and a 48 px one a little soft, are taken.
TEST_F(FaceDetectTest, FacesTooSmallOrTooBlurredAreRefusedWithTheirReason) {
  const FaceAnalysis single = analyzer_->Analyze(*hopper_);
  ASSERT_TRUE(single.HasFace());
  const struct {
    const char* name;
    double face;         // px
    double blur;         // Gaussian sigma, px
    const char* reason;  // empty: taken
  } cases[] = {{"20 px, blurred", 20, 1.0, "too small"},
               {"32 px, blurred", 32, 1.5, "too blurred"},
               {"32 px, sharp", 32, 0, ""},
               {"48 px, a little soft", 48, 0.7, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double scale = c.face / single.Chosen().width;
    cv::Mat picture;
    cv::resize(View(*hopper_), picture, cv::Size(), scale * 3, scale * 3, cv::INTER_AREA);
    // The face in a picture three times its own photo's scale: a small face in a larger scene.
    const RgbImage photo = FromMat(picture);
    cv::Mat scaled;
    cv::resize(View(*hopper_), scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    if (c.blur > 0) {
      cv::GaussianBlur(scaled, scaled, cv::Size(), c.blur);
    }
    const RgbImage face = FromMat(scaled);
    const RgbImage scene =
        Scene(std::max(320, photo.width), std::max(240, photo.height), {{&face, 0.5, 0.5, 1.0}});
    const FaceAnalysis analysis = analyzer_->Analyze(scene);
    const Answer answer = service_->FaceCheck("type=face&image=" + UrlEncode(Base64Encode(EncodePng(scene))));
    const nlohmann::json json = nlohmann::json::parse(answer.body);
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(analysis.faces.size(), 1U);
      EXPECT_TRUE(analysis.unfit.empty()) << (analysis.unfit.empty() ? "" : analysis.unfit.front().reason);
      EXPECT_EQ(json.value("msg", ""), "SUCCESS") << answer.body;
      continue;
    }
    EXPECT_FALSE(analysis.HasFace()) << (analysis.HasFace() ? analysis.faces[0].width : 0) << " px, sharp as "
                                     << (analysis.HasFace() ? SharpSide(scene, analysis.faces[0].landmarks,
                                                                        analysis.faces[0].width)
                                                            : 0);
    ASSERT_EQ(analysis.unfit.size(), 1U);
    EXPECT_NE(analysis.unfit.front().reason.find(c.reason), std::string::npos)
        << analysis.unfit.front().reason;
    EXPECT_EQ(json["errno"], 222211) << answer.body;
    EXPECT_NE(json.value("msg", "").find(c.reason), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("SUCCESS"), std::string::npos);
    EXPECT_EQ(answer.body.find("pic not has face"), std::string::npos);
  }
}

// The face check lists every face with its angles and the chosen one; a merge can name another face
// by its index in that list, and the result then changes that face, not the chosen one.
TEST_F(FaceDetectTest, FaceListAndFaceIndexTravelThroughTheService) {
  const RgbImage group = Scene(1400, 700, {{hopper_.get(), 0.25, 0.5, 0.9}, {hopper_.get(), 0.75, 0.5, 0.9}});
  const Bytes png = EncodePng(group);
  const Answer check = service_->FaceCheck("type=face&image=" + UrlEncode(Base64Encode(png)));
  ASSERT_EQ(check.status, 200);
  const nlohmann::json result = nlohmann::json::parse(check.body)["data"]["result"];
  ASSERT_EQ(result["face_num"], 2);
  ASSERT_EQ(result["face_list"].size(), 2U);
  ASSERT_TRUE(result["chosen_face"].is_number_integer());
  const int chosen = result["chosen_face"].get<int>();
  ASSERT_TRUE(chosen == 0 || chosen == 1);
  for (const nlohmann::json& face : result["face_list"]) {
    for (const char* angle : {"yaw", "pitch", "roll"}) {
      ASSERT_TRUE(face["angle"][angle].is_number()) << angle;
      EXPECT_LT(std::abs(face["angle"][angle].get<double>()), 30) << angle;
    }
  }
  const double leftX = result["face_list"][0]["location"]["left"].get<double>();
  const double rightX = result["face_list"][1]["location"]["left"].get<double>();
  EXPECT_LT(leftX, rightX);

  const std::string target = Base64Encode(ReadFile(kSamples / "tpl2.png"));
  const auto merge = [&](const std::string& index) {
    return service_->Merge(R"({"image_template":{"image":")" + Base64Encode(png) +
                           R"(","image_type":"BASE64")" + (index.empty() ? "" : R"(,"face_index":)" + index) +
                           R"(},"image_target":{"image":")" + target + R"(","image_type":"BASE64"}})");
  };
  // How much each listed face's box differs in the result from the group photo.
  const auto changes = [&](const Answer& answer) {
    const nlohmann::json json = nlohmann::json::parse(answer.body);
    const RgbImage merged = Decode(Base64Decode(json["data"]["result"]["merge_image"].get<std::string>()));
    std::array<double, 2> sum{};
    for (std::size_t face = 0; face < 2; ++face) {
      const nlohmann::json& box = result["face_list"][face]["location"];
      const cv::Rect area(box["left"].get<int>(), box["top"].get<int>(), box["width"].get<int>(),
                          box["height"].get<int>());
      sum[face] = cv::norm(View(merged)(area), View(group)(area), cv::NORM_L1);
    }
    return sum;
  };
  const Answer byDefault = merge("");
  ASSERT_EQ(byDefault.status, 200) << byDefault.body.substr(0, 200);
  const std::array<double, 2> defaultChanges = changes(byDefault);
  EXPECT_GT(defaultChanges[chosen], 5 * defaultChanges[1 - chosen]);
  const Answer other = merge(std::to_string(1 - chosen));
  ASSERT_EQ(other.status, 200) << other.body.substr(0, 200);
  const std::array<double, 2> otherChanges = changes(other);
  EXPECT_GT(otherChanges[1 - chosen], 5 * otherChanges[chosen]);

  for (const char* bad : {"2", "-1", "\"1\"", "0.5", "null"}) {
    SCOPED_TRACE(bad);
    const Answer refused = merge(bad);
    EXPECT_EQ(refused.status, 400);
    const nlohmann::json json = nlohmann::json::parse(refused.body);
    EXPECT_EQ(json["errno"], 222001);
    EXPECT_EQ(refused.body.find("success"), std::string::npos);
    EXPECT_EQ(refused.body.find("SUCCESS"), std::string::npos);
  }
}

// A merge naming no face needs only the face it merges, and its search may end before the finest
// level; with one large face in front and a small one behind, it still merges the large face, the one
// a whole analysis chooses. The check lists both; a merge naming the small face by the check's index
// merges that one. A background face too blurred to merge well is listed apart, and refused with its
// reason where it is the only face.
TEST_F(FaceDetectTest, AMergeLooksOnlyAsFarAsItsFaceAndAnIndexLooksAtEveryFace) {
  const FaceAnalysis hopper = analyzer_->Analyze(*hopper_);
  const FaceAnalysis astronaut = analyzer_->Analyze(*astronaut_);
  ASSERT_TRUE(astronaut.HasFace() && hopper.HasFace());
  const std::string target = Base64Encode(ReadFile(kSamples / "tpl2.png"));
  const auto merge = [&](const Bytes& templ, std::optional<int> index) {
    return service_->Merge(R"({"image_template":{"image":")" + Base64Encode(templ) +
                           R"(","image_type":"BASE64")" +
                           (index ? R"(,"face_index":)" + std::to_string(*index) : std::string()) +
                           R"(},"image_target":{"image":")" + target + R"(","image_type":"BASE64"}})");
  };
  // How much the merge changed the scene within `box`: the mean difference from the scene coded as the
  // result is, where the result's coding alone leaves no difference.
  const auto change = [](const Answer& answer, const RgbImage& scene, const FaceBox& box) {
    const nlohmann::json json = nlohmann::json::parse(answer.body);
    const RgbImage merged = Decode(Base64Decode(json["data"]["result"]["merge_image"].get<std::string>()));
    const RgbImage coded = Decode(EncodeJpeg(scene));
    const cv::Rect area(box.left, box.top, box.width, box.height);
    return cv::norm(View(merged)(area), View(coded)(area), cv::NORM_L1) / area.area();
  };
  // Where the face of `photo` (analysed as `analysis`) lies when the photo is placed by its middle at
  // (x, y), scaled by `scale`.
  const auto faceAt = [](const RgbImage& photo, const FaceAnalysis& analysis, cv::Point2d at, double scale) {
    return at + (Centre(analysis.Chosen()) - cv::Point2d(photo.width / 2.0, photo.height / 2.0)) * scale;
  };
  const struct {
    const char* name;
    double smallFace;   // px
    double blur;        // of the small face, Gaussian sigma, px
    const char* unfit;  // why the small face cannot be merged; empty: it can
  } cases[] = {{"a background face large enough to merge", 64, 0, ""},
               {"a background face too blurred to merge", 32, 1.5, "too blurred"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool mergeable = std::string(c.unfit).empty();
    constexpr double kLargeFace = 360;  // px in a 1920 × 1080 picture
    cv::Mat small;
    cv::resize(View(*hopper_), small, cv::Size(), c.smallFace / hopper.Chosen().width,
               c.smallFace / hopper.Chosen().width, cv::INTER_AREA);
    if (c.blur > 0) {
      cv::GaussianBlur(small, small, cv::Size(), c.blur);
    }
    const RgbImage behind = FromMat(small);
    const RgbImage scene = Scene(
        1920, 1080,
        {{astronaut_.get(), 0.45, 0.55, kLargeFace / astronaut.Chosen().width}, {&behind, 0.85, 0.3, 1.0}});
    const Bytes png = EncodePng(scene);

    // The whole analysis lists the small face (among the faces, or apart as unfit); the merge's own
    // ends early, with the same chosen face.
    const FaceAnalysis whole = analyzer_->Analyze(scene);
    const FaceAnalysis chosenOnly = analyzer_->Analyze(scene, nullptr, AnalysisScope::kChosenFace);
    ASSERT_TRUE(whole.HasFace() && chosenOnly.HasFace());
    EXPECT_TRUE(whole.everyFace);
    EXPECT_FALSE(chosenOnly.everyFace) << "the merge's search looked at every level";
    EXPECT_LT(cv::norm(Centre(chosenOnly.Chosen()) - Centre(whole.Chosen())), 0.05 * whole.Chosen().width);
    const cv::Point2d largeAt =
        faceAt(*astronaut_, astronaut, {0.45 * 1920, 0.55 * 1080}, kLargeFace / astronaut.Chosen().width);
    EXPECT_LT(cv::norm(Centre(whole.Chosen()) - largeAt), 0.2 * kLargeFace);
    const cv::Point2d smallAt =
        faceAt(*hopper_, hopper, {0.85 * 1920, 0.3 * 1080}, c.smallFace / hopper.Chosen().width);
    const auto isSmall = [&](const FaceBox& face) { return cv::norm(Centre(face) - smallAt) < c.smallFace; };
    const auto listed = std::find_if(whole.faces.begin(), whole.faces.end(), isSmall);
    const auto unfit = std::find_if(whole.unfit.begin(), whole.unfit.end(),
                                    [&](const UnfitFace& face) { return isSmall(face.box); });
    const auto faces = [](const FaceAnalysis& analysis) {
      std::string text;
      for (const FaceBox& face : analysis.faces) {
        text += "(" + std::to_string(Centre(face).x) + "," + std::to_string(Centre(face).y) + " " +
                std::to_string(face.width) + ") ";
      }
      for (const UnfitFace& face : analysis.unfit) {
        text += "unfit (" + std::to_string(Centre(face.box).x) + "," + std::to_string(Centre(face.box).y) +
                " " + std::to_string(face.box.width) + ": " + face.reason + ") ";
      }
      return text;
    };
    ASSERT_EQ(listed != whole.faces.end(), mergeable) << faces(whole) << " small face at " << smallAt;
    ASSERT_EQ(unfit != whole.unfit.end(), !mergeable) << faces(whole) << " small face at " << smallAt;
    const FaceBox smallBox = mergeable ? *listed : unfit->box;

    // A merge without an index merges the large face (the small one changes only as much as the
    // result's JPEG coding changes any part), and what it analysed does not stand in for the check's
    // whole list.
    const Answer byDefault = merge(png, std::nullopt);
    ASSERT_EQ(byDefault.status, 200) << byDefault.body.substr(0, 200);
    const double largeChanged = change(byDefault, scene, whole.Chosen());
    const double smallChanged = change(byDefault, scene, smallBox);
    EXPECT_GT(largeChanged, 5 * smallChanged);
    const Answer check = service_->FaceCheck("type=face&image=" + UrlEncode(Base64Encode(png)));
    const nlohmann::json result = nlohmann::json::parse(check.body)["data"]["result"];
    ASSERT_EQ(result["face_num"].get<std::size_t>(), whole.faces.size()) << check.body.substr(0, 300);
    ASSERT_EQ(result["face_list"].size(), whole.faces.size());

    if (mergeable) {
      // The check's index of the small face merges that one.
      int index = -1;
      for (std::size_t i = 0; i < result["face_list"].size(); ++i) {
        const nlohmann::json& box = result["face_list"][i]["location"];
        if (std::abs(box["left"].get<double>() - smallBox.left) < c.smallFace / 2 &&
            std::abs(box["top"].get<double>() - smallBox.top) < c.smallFace / 2) {
          index = static_cast<int>(i);
        }
      }
      ASSERT_GE(index, 0) << check.body.substr(0, 300);
      const Answer named = merge(png, index);
      ASSERT_EQ(named.status, 200) << named.body.substr(0, 200);
      EXPECT_GT(change(named, scene, smallBox), 5 * smallChanged);
      EXPECT_LT(change(named, scene, whole.Chosen()), largeChanged / 5);
      continue;
    }
    // Unfit: no index names it, and where it is the only face (the same scene without the large one)
    // the merge is refused with its reason.
    const RgbImage alone = Scene(1920, 1080, {{&behind, 0.85, 0.3, 1.0}});
    const Answer refused = merge(EncodePng(alone), std::nullopt);
    const nlohmann::json json = nlohmann::json::parse(refused.body);
    EXPECT_EQ(json["errno"], 222211) << refused.body.substr(0, 300);
    EXPECT_NE(json.value("msg", "").find(c.unfit), std::string::npos) << refused.body.substr(0, 300);
    EXPECT_NE(unfit->reason.find(c.unfit), std::string::npos) << unfit->reason;
  }
}

}  // namespace
}  // namespace tessaly::service
