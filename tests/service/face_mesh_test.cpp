// The dense face mesh on the real model, built from its npm package: its connections, where its points
// fall on real portraits, the head poses it reads, and its score where there is no face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/face_engine.h"
#include "service/face_mesh.h"
#include "service/face_mesher.h"
#include "service/rgb_image.h"
#include "tests/service/test_photos.h"

namespace tessaly::service {
namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;
const fs::path kEval = TESSALY_EVAL_PHOTOS_DIR;

using test_photos::FromMat;
using test_photos::Load;
using test_photos::Scaled;
using test_photos::Turned;
using test_photos::View;

RgbImage Mirrored(const RgbImage& image) {
  cv::Mat out;
  cv::flip(View(image), out, 1);
  return FromMat(out);
}

cv::Point2d MeanOf(const Landmarks& landmarks, int first, int last) {
  cv::Point2d sum(0, 0);
  for (int i = first; i <= last; ++i) {
    sum += cv::Point2d(landmarks[static_cast<std::size_t>(i)].x, landmarks[static_cast<std::size_t>(i)].y);
  }
  return sum * (1.0 / (last - first + 1));
}

cv::Point2d MeanOf(const FaceMesh& mesh, MeshRegion region) {
  cv::Point2d sum(0, 0);
  const auto outline = MeshOutline(region);
  for (const std::uint16_t i : outline) {
    sum += cv::Point2d(mesh.points[i].x, mesh.points[i].y);
  }
  return sum * (1.0 / static_cast<double>(outline.size()));
}

// The landmark model and the mesh model, loaded once for the whole file.
class FaceMeshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = LoadFaceModels(kDefaultLandmarkModel, (kModels / kCandidateModelName).string(),
                             (kModels / kFaceMeshModelName).string());
    ASSERT_NE(models_, nullptr) << "the build makes " << (kModels / kFaceMeshModelName);
    meshModel_ = LoadFaceMeshModel((kModels / kFaceMeshModelName).string());
    ASSERT_NE(meshModel_, nullptr);
  }
  static void TearDownTestSuite() {
    models_.reset();
    meshModel_.reset();
  }

  // The chosen face of `photo`, which must have one.
  static FaceBox ChosenFace(const RgbImage& photo) {
    FaceAnalyzer analyzer(models_);
    const FaceAnalysis analysis = analyzer.Analyze(photo);
    EXPECT_TRUE(analysis.HasFace());
    return analysis.HasFace() ? analysis.Chosen() : FaceBox{};
  }

  // Whether the evaluation photos are there (the build fetches them: scripts/fetch-eval-photos.sh).
  static bool HaveEvalPhotos() { return fs::exists(kEval / "obama.jpg") && fs::exists(kEval / "group1.jpg"); }

  static std::shared_ptr<const FaceModels> models_;
  static std::shared_ptr<const FaceMeshModel> meshModel_;
};
std::shared_ptr<const FaceModels> FaceMeshTest::models_;
std::shared_ptr<const FaceMeshModel> FaceMeshTest::meshModel_;

// The triangles use every point and the region outlines run along the triangles' edges, closed: a
// wrong reading of the package's lists (a triangle split across two, a brow's halves joined at the
// wrong ends) breaks one of these.
TEST(FaceMeshTopologyTest, TrianglesCoverEveryPointAndOutlinesRunAlongTheirEdges) {
  const auto triangles = MeshTriangles();
  ASSERT_EQ(triangles.size(), 852U);
  std::set<std::pair<int, int>> edges;
  std::set<int> used;
  for (const MeshTriangle& t : triangles) {
    for (std::size_t k = 0; k < 3; ++k) {
      const int a = t[k];
      const int b = t[(k + 1) % 3];
      ASSERT_LT(a, kMeshPointCount);
      ASSERT_NE(a, b);
      edges.emplace(std::min(a, b), std::max(a, b));
      used.insert(a);
    }
  }
  EXPECT_EQ(used.size(), static_cast<std::size_t>(kMeshPointCount));
  const struct {
    MeshRegion region;
    std::size_t points;
  } regions[] = {{MeshRegion::kLipsOuter, 20}, {MeshRegion::kLipsInner, 20}, {MeshRegion::kLeftEye, 16},
                 {MeshRegion::kRightEye, 16},  {MeshRegion::kLeftBrow, 10},  {MeshRegion::kRightBrow, 10},
                 {MeshRegion::kFaceOval, 36}};
  for (const auto& r : regions) {
    SCOPED_TRACE(static_cast<int>(r.region));
    const auto outline = MeshOutline(r.region);
    ASSERT_EQ(outline.size(), r.points);
    EXPECT_EQ(std::set<int>(outline.begin(), outline.end()).size(), outline.size());
    for (std::size_t i = 0; i < outline.size(); ++i) {
      const int a = outline[i];
      const int b = outline[(i + 1) % outline.size()];
      EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)})) << a << "-" << b;
    }
  }
}

// OpenCV runs the converted model as TensorFlow runs the original graph: the same outputs, within
// float rounding, on a made-up input whose sharp steps everywhere reach the padded borders of every
// layer (scripts/face-mesh-reference.py computes the original's outputs at build time). Padding
// the odd pixel before instead of after moves points by up to 20 px.
TEST(FaceMeshModelTest, TheConvertedModelComputesWhatTheOriginalGraphDoes) {
  std::ifstream file(fs::path(TESSALY_SERVICE_GENERATED_DIR) / "service" / "face_mesh_reference.txt");
  const std::vector<float> expected((std::istream_iterator<float>(file)), std::istream_iterator<float>());
  ASSERT_EQ(expected.size(), 1U + 3U * kMeshPointCount);
  constexpr int kSide = 192;
  cv::Mat input(std::vector<int>{1, 3, kSide, kSide}, CV_32F);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        input.at<float>(std::vector<int>{0, c, y, x}.data()) =
            static_cast<float>((7 * c + 3 * y + 5 * x + (x * y) % 13) % 256) / 255.0F;
      }
    }
  }
  cv::dnn::Net net = cv::dnn::readNetFromONNX((kModels / kFaceMeshModelName).string());
  net.setInput(input);
  std::vector<cv::Mat> outputs;
  net.forward(outputs, std::vector<cv::String>{"output_faceflag", "output_mesh"});
  ASSERT_EQ(outputs.size(), 2U);
  ASSERT_EQ(outputs[1].total(), 3U * kMeshPointCount);
  EXPECT_NEAR(outputs[0].ptr<float>()[0], expected[0], 1e-4);
  double largest = 0;
  for (std::size_t i = 0; i < outputs[1].total(); ++i) {
    largest = std::max(largest, static_cast<double>(std::abs(outputs[1].ptr<float>()[i] - expected[1 + i])));
  }
  EXPECT_LT(largest, 0.01) << "px";
}

TEST_F(FaceMeshTest, OnlyTheBuiltMeshModelLoads) {
  const struct {
    const char* name;
    fs::path file;
    bool loads;
  } cases[] = {{"the built model", kModels / kFaceMeshModelName, true},
               {"no such file", kModels / "missing.onnx", false},
               {"a photograph", kPhotos / "coffee.png", false},
               {"another network (the face detector)", kModels / kCandidateModelName, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadFaceMeshModel(c.file.string()) != nullptr, c.loads);
    EXPECT_EQ(LoadFaceModels(kDefaultLandmarkModel, {}, c.file.string()) != nullptr, c.loads);
  }
}

// The mesh lies on the face the landmarks found: its eyes, mouth and nose tip where theirs are (within
// a tenth of the distance between the eyes, the nose tip within a fifth), on every face of the
// portraits, the group photos too; its depth puts the nose tip nearest the camera on faces that face
// it; its triangles all face the camera the same way on a frontal face.
TEST_F(FaceMeshTest, TheMeshLiesOnTheFace) {
  std::vector<fs::path> photos = {kPhotos / "grace_hopper.jpg", kPhotos / "astronaut.png"};
  ASSERT_TRUE(HaveEvalPhotos()) << "no evaluation photos in " << kEval
                                << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  for (const char* name : {"obama.jpg", "audrey.jpg", "full_beard.jpg", "makeup_lashes.jpg", "moustache.jpg",
                           "group1.jpg", "group_glasses.jpg"}) {
    photos.push_back(kEval / name);
  }
  FaceAnalyzer analyzer(models_);
  int faces = 0;
  for (const fs::path& path : photos) {
    SCOPED_TRACE(path.filename().string());
    const FaceAnalysis analysis = analyzer.Analyze(Load(path));
    ASSERT_TRUE(analysis.HasFace());
    for (const FaceBox& face : analysis.faces) {
      SCOPED_TRACE(face.left);
      ASSERT_TRUE(face.mesh);
      ++faces;
      const FaceMesh& mesh = *face.mesh;
      EXPECT_GT(mesh.faceScore, 0.9);
      const cv::Point2d eyeOnTheLeft = MeanOf(face.landmarks, 36, 41);
      const cv::Point2d eyeOnTheRight = MeanOf(face.landmarks, 42, 47);
      const double eyes = cv::norm(eyeOnTheRight - eyeOnTheLeft);
      // On a head leaning well over (group1.jpg's woman in the middle, leaning 27 degrees and turned 18)
      // the landmark fit's eyes move by a few pixels with the box it starts from.
      const double eyeReach = std::abs(face.pose.roll) > 20 ? 0.12 : 0.1;
      EXPECT_LT(cv::norm(MeanOf(mesh, MeshRegion::kRightEye) - eyeOnTheLeft), eyeReach * eyes);
      EXPECT_LT(cv::norm(MeanOf(mesh, MeshRegion::kLeftEye) - eyeOnTheRight), eyeReach * eyes);
      EXPECT_LT(cv::norm(MeanOf(mesh, MeshRegion::kLipsOuter) - MeanOf(face.landmarks, 48, 59)), 0.1 * eyes);
      constexpr std::size_t kNoseTip = 1;
      const cv::Point2d noseTip(mesh.points[kNoseTip].x, mesh.points[kNoseTip].y);
      EXPECT_LT(cv::norm(noseTip - MeanOf(face.landmarks, 30, 30)), 0.2 * eyes);
      if (std::abs(face.pose.yaw) < 10 && std::abs(face.pose.pitch) < 10) {
        const auto nearest =
            std::min_element(mesh.points.begin(), mesh.points.end(),
                             [](const MeshPoint& a, const MeshPoint& b) { return a.z < b.z; });
        EXPECT_LT(cv::norm(cv::Point2d(nearest->x, nearest->y) - noseTip), 0.15 * eyes);
      }
    }
  }
  EXPECT_GE(faces, 12);

  const FaceBox hopper = ChosenFace(Load(kPhotos / "grace_hopper.jpg"));
  ASSERT_TRUE(hopper.mesh);
  int clockwise = 0;
  for (const MeshTriangle& t : MeshTriangles()) {
    const MeshPoint& a = hopper.mesh->points[t[0]];
    const MeshPoint& b = hopper.mesh->points[t[1]];
    const MeshPoint& c = hopper.mesh->points[t[2]];
    clockwise += (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) > 0 ? 1 : 0;
  }
  EXPECT_TRUE(clockwise > 0.97 * 852 || clockwise < 0.03 * 852) << clockwise;
}

// Portraits facing the camera read within 5 degrees of frontal across and up or down (the landmark
// pose read them 0 to 4 degrees off; other portraits among the evaluation photos, with heads visibly
// tipped, read 8 to 14 degrees up or down by both); a head turned about 30 degrees reads turned.
TEST_F(FaceMeshTest, FrontalPortraitsReadFrontalAndATurnedHeadReadsTurned) {
  std::vector<fs::path> frontal = {kPhotos / "grace_hopper.jpg", kPhotos / "astronaut.png"};
  ASSERT_TRUE(HaveEvalPhotos()) << "no evaluation photos in " << kEval
                                << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  for (const char* name : {"obama.jpg", "clooney.jpg", "glasses_beard.jpg"}) {
    frontal.push_back(kEval / name);
  }
  for (const fs::path& path : frontal) {
    SCOPED_TRACE(path.filename().string());
    const FaceBox face = ChosenFace(Load(path));
    ASSERT_TRUE(face.mesh);
    EXPECT_LT(std::abs(face.pose.yaw), 5);
    EXPECT_LT(std::abs(face.pose.pitch), 5);
  }
  // Of three women leaning their heads, the one in the middle is turned to the picture's left and
  // looks down, by about 25 degrees in all.
  FaceAnalyzer analyzer(models_);
  const FaceAnalysis group = analyzer.Analyze(Load(kEval / "group1.jpg"));
  ASSERT_EQ(group.faces.size(), 3U);
  const FaceBox& turned = group.faces[1];
  ASSERT_TRUE(turned.mesh);
  EXPECT_LT(turned.pose.yaw, -10);
  EXPECT_LT(turned.pose.pitch, -10);
  const double away = std::acos(std::cos(turned.pose.yaw * std::numbers::pi / 180) *
                                std::cos(turned.pose.pitch * std::numbers::pi / 180));
  EXPECT_GT(away * 180 / std::numbers::pi, 20);
}

// The pose follows the picture: mirrored, the head turns the other way and leans the other way; turned
// in the picture, it leans by as much and is turned no differently; smaller or larger, it reads the same (all
// within 3 degrees: the landmarks the crop is cut by move a little with the picture).
TEST_F(FaceMeshTest, ThePoseFollowsMirroringTurningAndScaling) {
  const RgbImage hopper = Load(kPhotos / "grace_hopper.jpg");
  const FacePose upright = ChosenFace(hopper).pose;
  const struct {
    const char* name = nullptr;
    RgbImage picture;
    double yawSign = 1;
    double rollSign = 1;
    double addedRoll = 0;
  } cases[] = {{"mirrored", Mirrored(hopper), -1, -1, 0},
               {"turned 25 degrees clockwise", Turned(hopper, 25), 1, 1, 25},
               {"turned 40 degrees anticlockwise", Turned(hopper, -40), 1, 1, -40},
               {"at half size", Scaled(hopper, 0.5), 1, 1, 0},
               {"at five times the size (the crop reduced before it is cut)", Scaled(hopper, 5), 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FaceBox face = ChosenFace(c.picture);
    ASSERT_TRUE(face.mesh);
    EXPECT_NEAR(face.pose.yaw, c.yawSign * upright.yaw, 3);
    EXPECT_NEAR(face.pose.pitch, upright.pitch, 3);
    EXPECT_NEAR(face.pose.roll, c.rollSign * upright.roll + c.addedRoll, 3);
  }
}

// Where the crop holds no face, the model says so, and the face keeps no mesh; without the mesh model
// a face keeps its landmark pose.
TEST_F(FaceMeshTest, ACropWithoutAFaceScoresLowAndAFaceWithoutAMeshKeepsItsLandmarkPose) {
  const RgbImage hopper = Load(kPhotos / "grace_hopper.jpg");
  const FaceBox face = ChosenFace(hopper);
  FaceMesher mesher(meshModel_);
  const std::optional<FaceMesh> onTheFace = mesher.Fit(hopper, face.landmarks);
  ASSERT_TRUE(onTheFace);
  EXPECT_GT(onTheFace->faceScore, 0.9);
  for (const char* name : {"coffee.png", "rocket.jpg"}) {
    SCOPED_TRACE(name);
    // The same landmarks on a photo without a face, scaled to the same size.
    const RgbImage faceless = Load(kPhotos / name);
    cv::Mat sized;
    cv::resize(View(faceless), sized, cv::Size(hopper.width, hopper.height), 0, 0, cv::INTER_AREA);
    const std::optional<FaceMesh> mesh = mesher.Fit(FromMat(sized), face.landmarks);
    ASSERT_TRUE(mesh);
    EXPECT_LT(mesh->faceScore, 0.1);
  }

  FaceAnalyzer withoutMesh(LoadFaceModels(kDefaultLandmarkModel, (kModels / kCandidateModelName).string()));
  const FaceAnalysis analysis = withoutMesh.Analyze(hopper);
  ASSERT_TRUE(analysis.HasFace());
  EXPECT_FALSE(analysis.Chosen().mesh);
  EXPECT_EQ(analysis.Chosen().landmarks[30].x, face.landmarks[30].x);
  EXPECT_NE(analysis.Chosen().pose.pitch, face.pose.pitch);
}

}  // namespace
}  // namespace tessaly::service
