// Each stage of the merge alone, on small made-up faces and pictures: a cartoon face laid out as the
// 68-point model lays out a frontal face, pictures whose pixels tell where they lie, flat skins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A frontal face `width` wide whose eyes lie on the row `eyeY`, centred on the column `cx`, with the
// points of the 68-point model in its order.
Landmarks CartoonFace(float cx, float eyeY, float width) {
  Landmarks p{};
  const float w = width;
  const float chinDrop = 0.95F * w;
  const auto set = [&](int i, float x, float y) { p[static_cast<std::size_t>(i)] = PointF{x, y}; };
  for (int i = 0; i <= 16; ++i) {
    const double angle = kPi * i / 16;
    set(i, cx - 0.5F * w * static_cast<float>(std::cos(angle)),
        eyeY + chinDrop * static_cast<float>(std::sin(angle)));
  }
  for (int i = 0; i < 5; ++i) {
    const float lift = 0.04F * w * static_cast<float>(std::sin(kPi * (i + 0.5) / 5));
    set(17 + i, cx - 0.42F * w + 0.08F * w * static_cast<float>(i), eyeY - 0.18F * w - lift);
    set(22 + i, cx + 0.1F * w + 0.08F * w * static_cast<float>(i), eyeY - 0.18F * w - lift);
  }
  for (int i = 0; i < 4; ++i) {
    set(27 + i, cx, eyeY + 0.1F * w * static_cast<float>(i));
  }
  for (int i = 0; i < 5; ++i) {
    set(31 + i, cx - 0.1F * w + 0.05F * w * static_cast<float>(i), eyeY + (i == 2 ? 0.36F : 0.34F) * w);
  }
  for (const float centre : {cx - 0.2F * w, cx + 0.2F * w}) {
    const int first = centre < cx ? 36 : 42;
    const float half = 0.09F * w;
    const float open = 0.04F * w;
    set(first, centre - half, eyeY);
    set(first + 1, centre - half / 3, eyeY - open);
    set(first + 2, centre + half / 3, eyeY - open);
    set(first + 3, centre + half, eyeY);
    set(first + 4, centre + half / 3, eyeY + open);
    set(first + 5, centre - half / 3, eyeY + open);
  }
  const float mouthY = eyeY + 0.55F * w;
  const float mouth = 0.2F * w;
  for (int i = 0; i < 12; ++i) {
    const double angle = kPi - 2 * kPi * i / 12;  // from the left corner over the upper lip
    set(48 + i, cx + mouth * static_cast<float>(std::cos(angle)),
        mouthY - 0.07F * w * static_cast<float>(std::sin(angle)));
  }
  for (int i = 0; i < 8; ++i) {
    const double angle = kPi - 2 * kPi * i / 8;
    set(60 + i, cx + 0.7F * mouth * static_cast<float>(std::cos(angle)),
        mouthY - 0.02F * w * static_cast<float>(std::sin(angle)));
  }
  return p;
}

Landmarks Shifted(const Landmarks& landmarks, float dx, float dy) {
  Landmarks moved = landmarks;
  for (PointF& p : moved) {
    p.x += dx;
    p.y += dy;
  }
  return moved;
}

FaceAnalysis AnalysisOf(const Landmarks& landmarks, cv::Size picture, FacePose pose = {}) {
  FaceAnalysis analysis;
  analysis.width = picture.width;
  analysis.height = picture.height;
  FaceBox box;
  box.pose = pose;
  box.landmarks = landmarks;
  analysis.faces.push_back(box);
  analysis.landmarks = landmarks;
  return analysis;
}

// A picture whose red and green tell each pixel's column and row (`flipped`: counted from the right).
cv::Mat Coordinates(cv::Size size, bool flipped = false) {
  cv::Mat picture(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const int column = flipped ? size.width - 1 - x : x;
      picture.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(y), 128);
    }
  }
  return picture;
}

cv::Mat Flat(cv::Size size, cv::Vec3b rgb) {
  return cv::Mat(size, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

double SignedDistance(const Points& polygon, cv::Point2f point) {
  return cv::pointPolygonTest(polygon, point, true);
}

// A face looking straight at the camera, upright, as the face mesh model's mean (unit RMS size).
constexpr double kFrontalMesh[kMeshPointCount][3] = {
#include "service/face_mesh_frontal.inc"
};

// The frontal mesh `scale` pixels to a unit, turned `yaw` degrees (its nose towards the picture's
// right when positive) and `pitch` (looking up when positive), its middle at `centre`.
MeshPoints TurnedMesh(cv::Point2f centre, float scale, double yaw, double pitch = 0) {
  const double y = yaw * kPi / 180;
  const double p = pitch * kPi / 180;
  MeshPoints mesh;
  for (const auto& point : kFrontalMesh) {
    const double x0 = point[0] * std::cos(y) - point[2] * std::sin(y);
    const double z0 = point[0] * std::sin(y) + point[2] * std::cos(y);
    const double y1 = point[1] * std::cos(p) + z0 * std::sin(p);
    const double z1 = -point[1] * std::sin(p) + z0 * std::cos(p);
    mesh.emplace_back(centre.x + scale * static_cast<float>(x0), centre.y + scale * static_cast<float>(y1),
                      scale * static_cast<float>(z1));
  }
  return mesh;
}

FaceMesh AsMesh(const MeshPoints& points) {
  FaceMesh mesh;
  for (std::size_t i = 0; i < points.size(); ++i) {
    mesh.points[i] = MeshPoint{points[i].x, points[i].y, points[i].z};
  }
  mesh.faceScore = 1;
  return mesh;
}

// The mesh point nearest the camera: the nose's tip.
std::size_t NoseTip(const MeshPoints& mesh) {
  std::size_t tip = 0;
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    if (mesh[i].z < mesh[tip].z) {
      tip = i;
    }
  }
  return tip;
}

// --- Plan ---

TEST(MergePlanTest, RefusesHeadsTurnedApartWithItsReasonAndMirrorsOnesTurnedTheOtherWay) {
  const cv::Mat picture = Flat({240, 240}, {200, 160, 140});
  const Landmarks face = CartoonFace(120, 100, 100);
  const struct {
    const char* name;
    FacePose templ;
    FacePose target;
    bool refused;
    bool mirrored;
  } cases[] = {
      {"both frontal", {0, 0, 0}, {0, 0, 0}, false, false},
      {"turned 20 degrees apart", {0, 0, 0}, {20, 0, 0}, false, false},
      {"turned 30 degrees apart", {0, 0, 0}, {30, 0, 0}, true, false},
      {"turning and nodding add up", {0, 0, 0}, {18, -18, 0}, true, false},
      {"turned 20 each way: mirrored, not refused", {20, 0, 0}, {-20, 0, 0}, false, true},
      {"turned 5 each way: too little to mirror", {5, 0, 0}, {-5, 0, 0}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Staged<MergePlan> plan =
        PlanMerge(picture, AnalysisOf(face, picture.size(), c.templ), picture,
                  AnalysisOf(face, picture.size(), c.target), MergeDegree::kNormal);
    ASSERT_EQ(static_cast<bool>(plan), !c.refused);
    if (c.refused) {
      EXPECT_EQ(plan.Failure().kind, MergeFailure::Kind::kRefused);
      EXPECT_EQ(plan.Failure().reason, "the two faces are turned too differently to merge well");
      continue;
    }
    EXPECT_EQ(plan->mirror, c.mirrored);
  }
}

// The mesh's warp turns the target into the template head's pose: heads up to 30 degrees apart merge
// on it, where the flat warp of the landmarks stops at 23.
TEST(MergePlanTest, HeadsUpTo30DegreesApartMergeOnTheirMeshesAndOnlyThere) {
  const cv::Mat picture = Flat({240, 240}, {200, 160, 140});
  const Landmarks face = CartoonFace(120, 100, 100);
  const struct {
    const char* name;
    double apart;
    bool meshes;
    bool refused;
  } cases[] = {
      {"25 degrees apart on meshes", 25, true, false},
      {"29 degrees apart on meshes", 29, true, false},
      {"31 degrees apart on meshes", 31, true, true},
      {"25 degrees apart without meshes", 25, false, true},
      {"20 degrees apart without meshes", 20, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceAnalysis templ = AnalysisOf(face, picture.size());
    FaceAnalysis target = AnalysisOf(face, picture.size(), FacePose{c.apart, 0, 0});
    if (c.meshes) {
      templ.faces[0].mesh = AsMesh(TurnedMesh({120, 130}, 45, 0));
      target.faces[0].mesh = AsMesh(TurnedMesh({120, 130}, 45, c.apart));
    }
    const Staged<MergePlan> plan = PlanMerge(picture, templ, picture, target, MergeDegree::kNormal);
    ASSERT_EQ(static_cast<bool>(plan), !c.refused);
    if (c.refused) {
      EXPECT_EQ(plan.Failure().kind, MergeFailure::Kind::kRefused);
    } else {
      EXPECT_EQ(plan->mesh.has_value(), c.meshes);
    }
  }
}

TEST(MergePlanTest, ADegenerateFaceFailsWithItsReasonInsteadOfAnEmptyPlan) {
  const cv::Mat picture = Flat({240, 240}, {200, 160, 140});
  Landmarks collapsed{};
  collapsed.fill(PointF{120, 120});
  const struct {
    const char* name;
    Landmarks templ;
    Landmarks target;
    const char* reason;
  } cases[] = {
      {"collapsed target", CartoonFace(120, 100, 100), collapsed, "collapsed"},
      {"collapsed template", collapsed, CartoonFace(120, 100, 100), "collapsed"},
      {"template face beyond its picture", Shifted(CartoonFace(120, 100, 100), 2000, 0),
       CartoonFace(120, 100, 100), "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Staged<MergePlan> plan = PlanMerge(picture, AnalysisOf(c.templ, picture.size()), picture,
                                             AnalysisOf(c.target, picture.size()), MergeDegree::kNormal);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.Failure().kind, MergeFailure::Kind::kFailed);
    EXPECT_NE(plan.Failure().reason.find(c.reason), std::string::npos) << plan.Failure().reason;
  }
}

// The template's own features must not survive in the fading edge: every feature of the face drawn in
// lies at least the edge's full-strength distance inside the outline, at every degree, and the region
// the later stages cover holds the whole outline.
TEST(MergePlanTest, EveryFeatureLiesInTheFullStrengthRegionAtEveryDegree) {
  const cv::Mat picture = Flat({300, 300}, {200, 160, 140});
  // A target with a narrower face, wider-set eyes and a bigger mouth than the template's.
  Landmarks target = CartoonFace(150, 120, 90);
  for (const int i : {36, 37, 38, 39, 40, 41}) {
    target[static_cast<std::size_t>(i)].x -= 6;
  }
  for (int i = 48; i < 68; ++i) {
    target[static_cast<std::size_t>(i)].x = 150 + 1.3F * (target[static_cast<std::size_t>(i)].x - 150);
  }
  for (const MergeDegree degree :
       {MergeDegree::kLow, MergeDegree::kNormal, MergeDegree::kHigh, MergeDegree::kComplete}) {
    SCOPED_TRACE(static_cast<int>(degree));
    const Staged<MergePlan> plan = PlanMerge(picture, AnalysisOf(CartoonFace(150, 110, 110), picture.size()),
                                             picture, AnalysisOf(target, picture.size()), degree);
    ASSERT_TRUE(plan);
    for (int i = kInnerFeatures.first; i <= kInnerFeatures.last; ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(SignedDistance(plan->outline, plan->destination[static_cast<std::size_t>(i)]),
                plan->edge.full - 1.0);
    }
    for (const cv::Point2f& corner : plan->outline) {
      EXPECT_TRUE(plan->roi.contains(cv::Point(cvFloor(corner.x), cvFloor(corner.y))));
    }
  }
}

// --- Warp ---

// The warped face at a pixel of the roi reads the target where the pixel's place on the face lies in
// it: found by pictures whose pixels tell where they lie.
TEST(MergeWarpTest, ReadsEachPixelFromItsPlaceOnTheTargetsFace) {
  const cv::Size size(220, 220);
  const Landmarks templ = CartoonFace(110, 90, 90);
  const struct {
    const char* name;
    float dx;
    float dy;
    bool mirrored;
  } cases[] = {
      {"the target's face lies elsewhere in its picture", -14, 9, false},
      {"the target turned the other way is read mirrored", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mirrored: the target is the template's picture flipped, so the warp reads back the template.
    const cv::Mat target = Coordinates(size, c.mirrored);
    Landmarks targetFace = Shifted(templ, c.dx, c.dy);
    FacePose templPose;
    FacePose targetPose;
    if (c.mirrored) {
      const Points mirrored = Mirrored(ToPoints(templ), size.width);
      for (std::size_t i = 0; i < targetFace.size(); ++i) {
        targetFace[i] = PointF{mirrored[i].x, mirrored[i].y};
      }
      templPose.yaw = 15;
      targetPose.yaw = -15;
    }
    const Staged<MergePlan> plan = PlanMerge(Coordinates(size), AnalysisOf(templ, size, templPose), target,
                                             AnalysisOf(targetFace, size, targetPose), MergeDegree::kNormal);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->mirror, c.mirrored);
    const WarpedFace warped = WarpFace(target, *plan);
    ASSERT_EQ(warped.face.size(), plan->roi.size());
    int checked = 0;
    int wrong = 0;
    for (int y = 0; y < warped.face.rows; y += 3) {
      for (int x = 0; x < warped.face.cols; x += 3) {
        const cv::Point2f at(static_cast<float>(x + plan->roi.x), static_cast<float>(y + plan->roi.y));
        if (warped.covered.at<std::uint8_t>(y, x) == 0 || SignedDistance(plan->outline, at) < 2) {
          continue;
        }
        const cv::Vec3b read = warped.face.at<cv::Vec3b>(y, x);
        // Mirrored, the flipped picture read mirrored tells the template's own column.
        const float wantX = c.mirrored ? at.x : at.x + c.dx;
        const float wantY = at.y + (c.mirrored ? 0 : c.dy);
        ++checked;
        if (std::abs(read[0] - wantX) > 0.75F || std::abs(read[1] - wantY) > 0.75F) {
          ++wrong;
        }
      }
    }
    EXPECT_GT(checked, 300);
    EXPECT_EQ(wrong, 0);
  }
}

// Where the target's face runs off its picture, those pixels are not covered: blending them would
// repeat the target's border across the face.
TEST(MergeWarpTest, PixelsReadFromBeyondTheTargetAreNotCovered) {
  const cv::Size size(220, 220);
  const Landmarks templ = CartoonFace(110, 90, 90);
  const cv::Mat target = Coordinates({120, 220});
  // The target's face stands at its picture's right edge: its right cheek lies beyond it.
  const Landmarks targetFace = Shifted(templ, 0, 0);
  const Staged<MergePlan> plan = PlanMerge(Coordinates(size), AnalysisOf(templ, size), target,
                                           AnalysisOf(targetFace, {120, 220}), MergeDegree::kComplete);
  ASSERT_TRUE(plan);
  const WarpedFace warped = WarpFace(target, *plan);
  int uncoveredInside = 0;
  for (int y = 0; y < warped.face.rows; ++y) {
    for (int x = 0; x < warped.face.cols; ++x) {
      const float column = static_cast<float>(x + plan->roi.x);
      const bool covered = warped.covered.at<std::uint8_t>(y, x) != 0;
      if (covered) {
        EXPECT_LE(column, 119.5F) << "at " << x << ", " << y;
      } else if (column < 115 &&
                 SignedDistance(plan->outline, {column, static_cast<float>(y + plan->roi.y)}) > 0) {
        ADD_FAILURE() << "a pixel read from inside the target is not covered at " << x << ", " << y;
      } else if (column > 125) {
        ++uncoveredInside;
      }
    }
  }
  EXPECT_GT(uncoveredInside, 100);
}

// --- The mesh ---

TEST(MergeMeshTest, AMirroredMeshIsTheFaceItselfSeenInAMirror) {
  const MeshPoints frontal = TurnedMesh({100, 100}, 50, 0);
  const MeshPoints turned = TurnedMesh({90, 110}, 50, 25, -10);
  // A frontal face in the middle of its picture is its own mirror image, point for point.
  const MeshPoints mirrored = MirroredMesh(frontal, 201);
  // (The mean face the mesh is paired on is nearly, not wholly, symmetric.)
  double worst = 0;
  double sum = 0;
  for (std::size_t i = 0; i < frontal.size(); ++i) {
    worst = std::max(worst, cv::norm(mirrored[i] - frontal[i]));
    sum += cv::norm(mirrored[i] - frontal[i]);
  }
  EXPECT_LT(sum / static_cast<double>(frontal.size()), 0.025 * 50);
  EXPECT_LT(worst, 0.08 * 50);
  // Mirrored twice, any face is itself again; mirrored once, a turned face turns the other way.
  const MeshPoints twice = MirroredMesh(MirroredMesh(turned, 180), 180);
  for (std::size_t i = 0; i < turned.size(); ++i) {
    EXPECT_LT(cv::norm(twice[i] - turned[i]), 1e-3);
  }
  // (The nose tip is the frontal face's nearest point; turned 25 degrees and nodding, the mean face's
  // brow comes nearer the camera than its nose.)
  const MeshPoints other = MirroredMesh(turned, 180);
  const std::size_t tip = NoseTip(frontal);
  EXPECT_GT(turned[tip].x, 90);
  EXPECT_LT(other[tip].x, 90);
}

// The regions the mesh draws lie where a face has them, as the picture shows it, whichever way the
// head turns.
TEST(MergeMeshTest, TheMeshsRegionsLieWhereTheFaceHasThem) {
  const struct {
    const char* name;
    double yaw;
  } cases[] = {{"frontal", 0}, {"turned 30 degrees", 30}, {"turned -30 degrees", -30}};
  const auto middle = [](const Points& polygon) {
    return Mean(polygon, {0, static_cast<int>(polygon.size()) - 1});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshPoints mesh = TurnedMesh({150, 150}, 60, c.yaw);
    const FaceRegions regions = RegionsOf(mesh);
    for (const Points* region :
         {&regions.lips, &regions.eyes[0], &regions.eyes[1], &regions.brows[0], &regions.brows[1],
          &regions.nose, &regions.cheeks[0], &regions.cheeks[1], &regions.forehead}) {
      ASSERT_GE(region->size(), 3U);
    }
    const cv::Point2f nose = middle(regions.nose);
    // Left to right as shown: eye, nose, eye; brows above their eyes; cheeks below and beside.
    EXPECT_LT(middle(regions.eyes[0]).x, nose.x);
    EXPECT_GT(middle(regions.eyes[1]).x, nose.x);
    for (std::size_t side = 0; side < 2; ++side) {
      SCOPED_TRACE(side);
      EXPECT_LT(middle(regions.brows[side]).y, middle(regions.eyes[side]).y);
      EXPECT_LT(std::abs(middle(regions.brows[side]).x - middle(regions.eyes[side]).x), 0.25 * 60);
      EXPECT_GT(middle(regions.cheeks[side]).y, middle(regions.eyes[side]).y);
      EXPECT_EQ(middle(regions.cheeks[side]).x < nose.x, side == 0);
    }
    EXPECT_GT(middle(regions.lips).y, nose.y);
    for (const cv::Point2f& p : regions.forehead) {
      EXPECT_LT(p.y, std::min(middle(regions.brows[0]).y, middle(regions.brows[1]).y));
    }
    // The nose stands out between the eyes: its outline holds the mesh's point nearest the camera.
    const std::size_t tip = NoseTip(TurnedMesh({0, 0}, 1, 0));
    EXPECT_GE(cv::pointPolygonTest(regions.nose, cv::Point2f(mesh[tip].x, mesh[tip].y), true), -1.0);
  }
}

// The target's mesh is turned into the template head's pose in 3D: a flat (2D) fit could not turn a
// frontal face into one turned 30 degrees, nor one looking up into one looking down.
TEST(MergeMeshTest, TheTargetsMeshIsTurnedIntoTheTemplateHeadsPose) {
  const MeshPoints templ = TurnedMesh({140, 120}, 60, -15, -12);
  const MeshPoints target = TurnedMesh({70, 90}, 35, 15, 8);
  const MeshPoints aligned = AlignMesh(target, templ);
  for (std::size_t i = 0; i < templ.size(); ++i) {
    ASSERT_LT(cv::norm(aligned[i] - templ[i]), 0.01 * 60) << i;
  }
  // The degree's share moves the face's points, never the mesh's edge, which is the template's head.
  MeshPoints longNosed = target;
  const std::size_t tip = NoseTip(TurnedMesh({0, 0}, 1, 0));
  longNosed[tip].y += 6;
  const MeshPoints destination = DestinationMesh(templ, longNosed, 1.0);
  for (const std::uint16_t i : MeshOutline(MeshRegion::kFaceOval)) {
    EXPECT_LT(cv::norm(destination[i] - templ[i]), 1e-3);
  }
  EXPECT_GT(cv::norm(destination[tip] - templ[tip]), 4.0);
}

TEST(MergeMeshTest, TheTrianglesATurnedHeadHidesAreTold) {
  const struct {
    const char* name;
    double yaw;
    double leastHidden;
    double mostHidden;
  } cases[] = {
      {"frontal", 0, 0, 0.06}, {"turned 45 degrees", 45, 0.08, 0.6}, {"turned -45 degrees", -45, 0.08, 0.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshPoints mesh = TurnedMesh({100, 100}, 50, c.yaw);
    const std::vector<char> visible = VisibleTriangles(mesh);
    ASSERT_EQ(visible.size(), MeshTriangles().size());
    int hidden = 0;
    int hiddenOnTheFarSide = 0;
    const float nose = mesh[NoseTip(mesh)].x;
    for (std::size_t t = 0; t < visible.size(); ++t) {
      if (visible[t] != 0) {
        continue;
      }
      ++hidden;
      const MeshTriangle& triangle = MeshTriangles()[t];
      const float x = (mesh[triangle[0]].x + mesh[triangle[1]].x + mesh[triangle[2]].x) / 3;
      // A head turned towards the picture's right turns its right cheek (as shown) away.
      hiddenOnTheFarSide += (c.yaw > 0 ? x > nose - 5 : x < nose + 5) ? 1 : 0;
    }
    const double share = hidden / static_cast<double>(visible.size());
    EXPECT_GE(share, c.leastHidden);
    EXPECT_LE(share, c.mostHidden);
    if (hidden > 0 && c.yaw != 0) {
      EXPECT_GT(hiddenOnTheFarSide, 0.9 * hidden);
    }
  }
}

// The warp draws a target onto a turned head through the nearest triangle at each pixel: the nose of
// a turned or bowed head stands in front of its far cheek or its upper lip and reads the target's nose.
TEST(MergeWarpTest, TheMeshWarpReadsTheNearestTriangleAtEachPixel) {
  const struct {
    const char* name;
    double yaw;
    double pitch;
  } cases[] = {{"turned 35 degrees", 35, -10},
               {"turned -50 degrees", -50, 0},
               {"looking down 40 degrees", 0, -40},
               {"looking up and turned", -30, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshWarp mesh;
    mesh.destination = TurnedMesh({110, 110}, 50, c.yaw, c.pitch);
    mesh.source = TurnedMesh({100, 100}, 45, 0);
    mesh.sourceVisible = VisibleTriangles(mesh.source);
    const cv::Rect roi(0, 0, 220, 220);
    WarpMaps outside{cv::Mat(roi.size(), CV_32F, cv::Scalar(-1)),
                     cv::Mat(roi.size(), CV_32F, cv::Scalar(-1))};
    const WarpMaps maps = BuildMeshWarpMaps(mesh, roi, outside);
    const std::size_t tip = NoseTip(mesh.source);
    const cv::Point at(cvRound(mesh.destination[tip].x), cvRound(mesh.destination[tip].y));
    const cv::Point2f read(maps.x.at<float>(at), maps.y.at<float>(at));
    EXPECT_LT(cv::norm(read - cv::Point2f(mesh.source[tip].x, mesh.source[tip].y)), 2.5)
        << "the nose tip reads " << read.x << ", " << read.y;
    // Every pixel the mesh draws reads a place on the target's face, none past the mesh's edge.
    std::vector<cv::Point2f> flat;
    for (const cv::Point3f& p : mesh.source) {
      flat.emplace_back(p.x, p.y);
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(flat, hull);
    int drawn = 0;
    for (int y = 0; y < roi.height; ++y) {
      for (int x = 0; x < roi.width; ++x) {
        const cv::Point2f from(maps.x.at<float>(y, x), maps.y.at<float>(y, x));
        if (from.x < 0) {
          continue;
        }
        ++drawn;
        ASSERT_GE(cv::pointPolygonTest(hull, from, true), -1.5) << "at " << x << ", " << y;
      }
    }
    EXPECT_GT(drawn, 2000);
  }
}

// --- The blend's region ---

TEST(BlendRegionTest, WhereBeardsDifferTheLowerFaceStaysTheTemplatesButHairIsToldAtTheOutline) {
  const cv::Mat picture = Flat({240, 240}, {200, 160, 140});
  const Landmarks face = CartoonFace(120, 90, 100);
  Staged<MergePlan> plan = PlanMerge(picture, AnalysisOf(face, picture.size()), picture,
                                     AnalysisOf(face, picture.size()), MergeDegree::kHigh);
  ASSERT_TRUE(plan);
  const cv::Mat covered(plan->roi.size(), CV_8U, cv::Scalar(255));
  const Staged<BlendRegion> whole = RegionFor(*plan, covered);
  ASSERT_TRUE(whole);
  // The same plan for a pair whose beards differ: everything below the nose's bottom is kept.
  plan->keptBelowNose = {{0, 150 - plan->roi.y},
                         {plan->roi.width, 150 - plan->roi.y},
                         {plan->roi.width, plan->roi.height},
                         {0, plan->roi.height}};
  const Staged<BlendRegion> cut = RegionFor(*plan, covered);
  ASSERT_TRUE(cut);
  const cv::Point chin(120 - plan->roi.x, 160 - plan->roi.y);
  const cv::Point cheek(120 - plan->roi.x, 120 - plan->roi.y);
  EXPECT_GT(whole->inside.at<float>(chin), 0);
  EXPECT_EQ(cut->inside.at<float>(chin), 0);
  EXPECT_EQ(cut->cloneMask.at<std::uint8_t>(chin), 0);
  // Hair is still told from skin along the outer outline, not along the cut under the nose.
  EXPECT_FLOAT_EQ(cut->outerInside.at<float>(chin), whole->inside.at<float>(chin));
  EXPECT_GT(cut->inside.at<float>(cheek), 0);

  const Staged<BlendRegion> none = RegionFor(*plan, cv::Mat::zeros(plan->roi.size(), CV_8U));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Failure().kind, MergeFailure::Kind::kFailed);
  EXPECT_FALSE(none.Failure().reason.empty());
}

// --- Colour and light ---

struct LabValue {
  double l;
  double a;
  double b;
};

LabValue LabMean(const cv::Mat& rgb, const cv::Mat& mask) {
  const cv::Scalar mean = cv::mean(LabOf(rgb), mask);
  return {mean[0], mean[1], mean[2]};
}

cv::Vec3b RgbOfLab(double l, double a, double b) {
  cv::Mat lab(1, 1, CV_32FC3, cv::Scalar(l, a, b));
  cv::Mat rgb;
  cv::cvtColor(lab, rgb, cv::COLOR_Lab2RGB);
  const cv::Vec3f v = rgb.at<cv::Vec3f>(0, 0) * 255.0F;
  return cv::Vec3b(cv::saturate_cast<std::uint8_t>(v[0]), cv::saturate_cast<std::uint8_t>(v[1]),
                   cv::saturate_cast<std::uint8_t>(v[2]));
}

// A face of flat skin with a grey patch (grey hair, steel frames) and a dark line (a brow) on it.
struct PaintedFace {
  cv::Mat rgb;
  cv::Mat skin;
  cv::Mat grey;
  cv::Mat brow;
};

PaintedFace Painted(cv::Vec3b skinRgb) {
  PaintedFace face{Flat({120, 120}, skinRgb), cv::Mat(120, 120, CV_8U, cv::Scalar(255)),
                   cv::Mat::zeros(120, 120, CV_8U), cv::Mat::zeros(120, 120, CV_8U)};
  const cv::Rect grey(10, 10, 30, 30);
  const cv::Rect brow(60, 20, 40, 4);
  face.rgb(grey).setTo(cv::Scalar(150, 150, 150));
  face.rgb(brow).setTo(cv::Scalar(skinRgb[0] / 4, skinRgb[1] / 4, skinRgb[2] / 4));
  for (const cv::Rect& part : {grey, brow}) {
    face.skin(part).setTo(0);
  }
  face.grey(grey).setTo(255);
  face.brow(brow).setTo(255);
  return face;
}

TEST(MergeColourTest, TheSkinTakesTheTemplatesColourWhileGreysStayGreyAndDarkFeaturesStayDark) {
  const struct {
    const char* name;
    LabValue own;
    LabValue templ;
  } cases[] = {
      {"ruddy face into an olive head", {60, 22, 18}, {62, 6, 24}},
      {"pale face into a dark head", {75, 10, 14}, {40, 14, 22}},
      {"dark face into a pale head", {38, 15, 24}, {62, 9, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PaintedFace face = Painted(RgbOfLab(c.own.l, c.own.a, c.own.b));
    const cv::Mat templRgb = Flat({120, 120}, RgbOfLab(c.templ.l, c.templ.a, c.templ.b));
    const SkinColour templ = SkinColourAround(templRgb, cv::Mat(120, 120, CV_8U, cv::Scalar(255)));
    const cv::Mat matched = MatchColour(face.rgb, face.skin, templ, IsGrey(templ),
                                        cv::Mat(120, 120, CV_32F, cv::Scalar(1.0)), 1.0);
    const LabValue skin = LabMean(matched, face.skin);
    EXPECT_NEAR(skin.l, c.templ.l, 2.0);
    EXPECT_NEAR(skin.a, c.templ.a, 2.5);
    EXPECT_NEAR(skin.b, c.templ.b, 2.5);
    // A grey takes none of the skin's change of hue: at most the chroma the template's skin has beyond
    // the target's, which is added to all alike.
    const LabValue grey = LabMean(matched, face.grey);
    const double added = std::max(0.0, std::hypot(c.templ.a, c.templ.b) - std::hypot(c.own.a, c.own.b));
    EXPECT_LT(std::hypot(grey.a, grey.b), added + 2.0) << "a grey turned to " << grey.a << ", " << grey.b;
    // The brow keeps its contrast to the skin as the ratio of the lights (L* + 16) sees it.
    const LabValue brow = LabMean(matched, face.brow);
    const LabValue ownBrow = LabMean(face.rgb, face.brow);
    EXPECT_NEAR((brow.l + 16) / (skin.l + 16), (ownBrow.l + 16) / (c.own.l + 16), 0.06);
  }
}

TEST(MergeColourTest, AGreyTemplateMakesTheWholeFaceGrey) {
  const PaintedFace face = Painted(RgbOfLab(60, 22, 18));
  const SkinColour templ =
      SkinColourAround(Flat({80, 80}, {140, 140, 140}), cv::Mat(80, 80, CV_8U, cv::Scalar(255)));
  ASSERT_TRUE(IsGrey(templ));
  const cv::Mat matched =
      MatchColour(face.rgb, face.skin, templ, true, cv::Mat(120, 120, CV_32F, cv::Scalar(1.0)), 0.45);
  cv::Mat lab = LabOf(matched);
  std::vector<cv::Mat> channels;
  cv::split(lab, channels);
  double most = 0;
  for (const int c : {1, 2}) {
    double low = 0;
    double high = 0;
    cv::minMaxLoc(cv::abs(channels[static_cast<std::size_t>(c)]), &low, &high);
    most = std::max(most, high);
  }
  EXPECT_LT(most, 2.0);
}

// Shine on a forehead is a sizeable share of a small face's skin: read once, it would pale the face.
TEST(MergeColourTest, TheSkinsColourIsReadWithoutShine) {
  cv::Mat face = Flat({100, 100}, RgbOfLab(55, 18, 20));
  face(cv::Rect(0, 0, 100, 12)).setTo(cv::Scalar(250, 245, 240));
  const SkinColour colour = SkinColourAround(face, cv::Mat(100, 100, CV_8U, cv::Scalar(255)));
  EXPECT_NEAR(colour.mean[0], 55, 1.5);
  EXPECT_NEAR(colour.mean[1], 18, 1.5);
}

// The cloning's correction is the difference of the two skins' light, carried on smoothly past its
// mask; a dark frame crossing the template at the mask's edge does not darken the face inside.
TEST(MergeColourTest, TheCloningCorrectionBringsTheTemplatesLightAndIgnoresAFrameOnTheEdge) {
  const cv::Size size(128, 128);
  const cv::Mat face = Flat(size, {120, 100, 90});
  cv::Mat mask = cv::Mat::zeros(size, CV_8U);
  cv::circle(mask, {64, 64}, 44, cv::Scalar(255), cv::FILLED);
  const cv::Mat skin(size, CV_32F, cv::Scalar(1.0));
  const struct {
    const char* name;
    bool frame;
  } cases[] = {{"plain template", false}, {"a frame crosses the edge", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat scene = Flat(size, {150, 130, 120});
    if (c.frame) {
      cv::rectangle(scene, cv::Rect(0, 60, 128, 6), cv::Scalar(20, 20, 20), cv::FILLED);
    }
    const ReducedMap correction = CloneCorrection(face, scene, mask, skin);
    EXPECT_EQ(correction.fullSize, size);
    ASSERT_EQ(correction.values.cols * correction.factor, 128);
    const cv::Mat full = correction.Enlarged();
    ASSERT_EQ(full.size(), size);
    for (const cv::Point at : {cv::Point(64, 64), cv::Point(40, 63), cv::Point(64, 30), cv::Point(64, 112)}) {
      SCOPED_TRACE(at.x * 1000 + at.y);
      const cv::Vec3f fix = full.at<cv::Vec3f>(at);
      EXPECT_NEAR(fix[0], 30, 6);
      EXPECT_NEAR(fix[2], 30, 6);
    }
  }
}

// A hat brim's shadow over the target's brows would stand as a dark band in the template's lit face.
TEST(MergeColourTest, AShadowOverTheBrowsIsLiftedTowardsTheTemplatesLightAndALitOneIsNot) {
  const Points destination = SupportPoints(ToPoints(CartoonFace(100, 100, 100)));
  const cv::Rect roi(0, 0, 200, 220);
  const cv::Mat scene = Flat(roi.size(), {180, 180, 180});
  const cv::Mat covered(roi.size(), CV_8U, cv::Scalar(255));
  const struct {
    const char* name;
    float foreheadLuma;
    bool lifted;
  } cases[] = {
      {"in a brim's shadow", 70, true}, {"lit like the cheeks", 170, false}, {"a little darker", 150, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BrowLift lift =
        MeasureBrowLift(scene, destination, covered, roi, 180, [&](int, int) { return c.foreheadLuma; });
    EXPECT_EQ(lift.any, c.lifted);
    // Between the brows and on the lower forehead; nothing below the upper lids.
    const float above = lift.At(100, 75, c.foreheadLuma);
    const float onTheEyes = lift.At(80, 100, c.foreheadLuma);
    if (c.lifted) {
      EXPECT_GT(above * c.foreheadLuma, 150);
      EXPECT_LE(above * c.foreheadLuma, 181);
    } else {
      EXPECT_EQ(above, 1.0F);
    }
    EXPECT_EQ(onTheEyes, 1.0F);
  }
}

// --- Composite ---

ColouredFace PlainFace(cv::Size size, cv::Vec3b rgb, float skinLikeness, cv::Vec3f correction,
                       cv::Vec3b skin) {
  ColouredFace face;
  face.face = Flat(size, rgb);
  face.skin = cv::Mat(size, CV_32F, cv::Scalar(skinLikeness));
  face.correction = {cv::Mat(size.height / 4, size.width / 4, CV_32FC3,
                             cv::Scalar(correction[0], correction[1], correction[2])),
                     4, size};
  SkinColour colour;
  const cv::Scalar lab = cv::mean(LabOf(Flat({1, 1}, skin)));
  colour.mean = lab;
  face.tone = ToneOf(colour);
  return face;
}

// A round region: `radius` from the middle of a square of `side`.
BlendRegion Round(int side, float radius) {
  cv::Mat disc = cv::Mat::zeros(side, side, CV_8U);
  cv::circle(disc, {side / 2, side / 2}, cvRound(radius), cv::Scalar(255), cv::FILLED);
  BlendRegion region;
  cv::distanceTransform(disc, region.inside, cv::DIST_L2, cv::DIST_MASK_3);
  region.outerInside = region.inside;
  cv::threshold(region.inside, region.cloneMask, 2, 255, cv::THRESH_BINARY);
  region.cloneMask.convertTo(region.cloneMask, CV_8U);
  return region;
}

TEST(MergeCompositeTest, TheFaceFadesInInsideItsRegionAndLeavesEveryPixelOutsideAlone) {
  constexpr int kSide = 160;
  MergePlan plan;
  plan.faceWidth = 100;
  plan.edge = {3, 6, 11};
  const BlendRegion region = Round(kSide, 70);
  const struct {
    const char* name;
    float skinLikeness;
    // Whether the middle of the band along the outline, where hair is told from skin, takes the face.
    bool bandTakesFace;
  } cases[] = {{"skin at the edge", 1.0F, true}, {"hair at the edge", 0.0F, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat into = Flat({kSide, kSide}, {90, 60, 50});
    const cv::Mat before = into.clone();
    const ColouredFace face =
        PlainFace(into.size(), {200, 170, 150}, c.skinLikeness, {0, 0, 0}, {200, 170, 150});
    Composite(into, face, region, plan);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        if (region.inside.at<float>(y, x) <= plan.edge.shrink) {
          ASSERT_EQ(into.at<cv::Vec3b>(y, x), before.at<cv::Vec3b>(y, x)) << "at " << x << ", " << y;
        }
      }
    }
    // Deep inside: the face whole.
    EXPECT_EQ(into.at<cv::Vec3b>(kSide / 2, kSide / 2), cv::Vec3b(200, 170, 150));
    // In the hair band along the outline (past the feather, 12 pixels in).
    const cv::Vec3b band = into.at<cv::Vec3b>(kSide / 2, kSide / 2 - 70 + 12);
    if (c.bandTakesFace) {
      EXPECT_EQ(band, cv::Vec3b(200, 170, 150));
    } else {
      EXPECT_EQ(band, cv::Vec3b(90, 60, 50));
    }
    if (!c.bandTakesFace) {
      continue;
    }
    // Along a row the face comes in without a step back.
    int last = 0;
    for (int x = kSide / 2 - 72; x <= kSide / 2; ++x) {
      const int red = into.at<cv::Vec3b>(kSide / 2, x)[0];
      EXPECT_GE(red, last) << "at " << x;
      last = red;
    }
  }
}

// Light and colour act on a picture as gains: a dark pixel (a frame, a pupil) takes the cloning's
// correction in proportion to its lightness against the skin's, where added whole it would tint it.
TEST(MergeCompositeTest, ADarkPixelTakesTheCorrectionInProportionToItsLightness) {
  constexpr int kSide = 120;
  MergePlan plan;
  plan.faceWidth = 100;
  plan.edge = {3, 6, 11};
  const BlendRegion region = Round(kSide, 55);
  const struct {
    const char* name;
    cv::Vec3b pixel;
    float most;
  } cases[] = {{"skin takes it whole", {160, 160, 160}, 41},
               {"a dark frame takes an eighth", {20, 20, 20}, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat into = Flat({kSide, kSide}, {0, 0, 0});
    const ColouredFace face = PlainFace(into.size(), c.pixel, 1.0F, {40, 40, 40}, {160, 160, 160});
    Composite(into, face, region, plan);
    const cv::Vec3b middle = into.at<cv::Vec3b>(kSide / 2, kSide / 2);
    EXPECT_NEAR(middle[0] - c.pixel[0], c.most - 1, 1.5);
  }
}

}  // namespace
}  // namespace tessaly::service::merge
