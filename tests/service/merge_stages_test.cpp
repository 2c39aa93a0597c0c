// Each stage of the merge alone, on small made-up faces and pictures: a cartoon face laid out as the
// 68-point model lays out a frontal face, pictures whose pixels tell where they lie, flat skins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>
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
    const char* name = nullptr;
    FacePose templ;
    FacePose target;
    bool refused = false;
    bool mirrored = false;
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
    const char* name = nullptr;
    Landmarks templ;
    Landmarks target;
    const char* reason = nullptr;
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
  // The nose tip is the point nearest the camera on the frontal face; on a turned head a brow can come
  // nearer.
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
  face.rgb(brow).setTo(cv::Scalar(skinRgb[0] / 4.0, skinRgb[1] / 4.0, skinRgb[2] / 4.0));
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
    // A flat template is one tone: read as a colour photo's skin, it has none.
    const cv::Mat matched = MatchColour(face.rgb, face.skin, templRgb,
                                        cv::Mat(120, 120, CV_8U, cv::Scalar(255)), std::nullopt, 1.0);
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
  const cv::Mat templ = Flat({120, 120}, {140, 140, 140});
  const std::optional<ToneCurve> tone = OneTone(templ);
  ASSERT_TRUE(tone);
  const cv::Mat matched =
      MatchColour(face.rgb, face.skin, templ, cv::Mat(120, 120, CV_8U, cv::Scalar(255)), tone, 0.45);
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

double HueDegrees(double a, double b) { return std::atan2(b, a) * 180 / kPi; }

// A picture of patches in many colours, `tone` applied as a print's: 0 keeps the colours, 1 makes a
// grey print, 2 a sepia one.
cv::Mat Patches(int tone) {
  cv::Mat picture(96, 96, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec3b colour(static_cast<std::uint8_t>(40 + (x / 12) * 25),
                             static_cast<std::uint8_t>(30 + (y / 12) * 27),
                             static_cast<std::uint8_t>(220 - (x / 12) * 12 - (y / 12) * 10));
      const double grey = 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2];
      picture.at<cv::Vec3b>(y, x) =
          tone == 0   ? colour
          : tone == 1 ? cv::Vec3b::all(static_cast<std::uint8_t>(grey))
                      : cv::Vec3b(cv::saturate_cast<std::uint8_t>(grey * 1.1),
                                  static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(grey * 0.8));
    }
  }
  return picture;
}

TEST(MergeColourTest, TellsAOneTonedPictureAndItsToneFromAColourOne) {
  const struct {
    const char* name;
    int tone;
    bool oneTone;
  } cases[] = {
      {"colour patches", 0, false},
      {"a grey print", 1, true},
      {"a sepia print", 2, true},
  };
  const cv::Vec3b sepiaMid(cv::saturate_cast<std::uint8_t>(128 * 1.1), 128,
                           static_cast<std::uint8_t>(128 * 0.8));
  const cv::Scalar sepiaLab =
      cv::mean(LabOf(cv::Mat(1, 1, CV_8UC3, cv::Scalar(sepiaMid[0], sepiaMid[1], sepiaMid[2]))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ToneCurve> tone = OneTone(Patches(c.tone));
    ASSERT_EQ(tone.has_value(), c.oneTone);
    if (!tone) {
      continue;
    }
    for (const Chromaticity& q : *tone) {
      if (c.tone == 1) {
        EXPECT_LT(cv::norm(q), 0.01);
      } else {
        EXPECT_NEAR(HueDegrees(q[0], q[1]), HueDegrees(sepiaLab[1], sepiaLab[2]), 8.0);
      }
    }
  }
}

TEST(MergeColourTest, ACastIsWhatASkinShowsBeyondTheHuesOfSkins) {
  const struct {
    const char* name;
    double hue;
    bool cast;
  } cases[] = {
      {"a fair skin", 50, false},    {"a ruddy skin", 36, false},        {"an olive skin", 70, false},
      {"a blue-cast skin", 5, true}, {"a magenta-cast skin", -20, true}, {"a green-cast skin", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkinColour skin;
    skin.mean = cv::Scalar(60, 20 * std::cos(c.hue * kPi / 180), 20 * std::sin(c.hue * kPi / 180));
    const Chromaticity cast = CastOf(skin);
    EXPECT_EQ(cv::norm(cast) > 1e-4, c.cast);
    if (c.cast) {
      // What is left lies on the nearer edge of the skins' hues.
      const Chromaticity own = ChromaticityOf(skin.mean) - cast;
      const double left = HueDegrees(own[0], own[1]);
      EXPECT_TRUE(std::abs(left - 30) < 0.5 || std::abs(left - 75) < 0.5) << left;
    }
  }
}

TEST(MergeColourTest, HuesNearTheSkinsTurnWithItAndHuesFarFromItStay) {
  // The target's skin at 36 degrees of hue goes to a template's at 60: lips 20 degrees below the
  // skin stay 20 below it, a blue eye stays blue, a grey stays grey.
  const auto at = [](double l, double hue, double chroma) {
    return cv::Scalar(l, chroma * std::cos(hue * kPi / 180), chroma * std::sin(hue * kPi / 180));
  };
  SkinColour own;
  own.mean = at(60, 36, 20);
  SkinColour templ;
  templ.mean = at(60, 60, 20);
  const ColourMove move = FitColourMove(own, templ, std::nullopt, 1.0);
  const auto moved = [&](const cv::Scalar& lab) {
    const Chromaticity q = move.Moved(ChromaticityOf(lab), static_cast<float>(lab[0]));
    return HueDegrees(q[0], q[1]);
  };
  EXPECT_NEAR(moved(own.mean), 60, 0.5);
  EXPECT_NEAR(moved(at(50, 16, 30)), 40, 2.0);
  EXPECT_NEAR(moved(at(55, -100, 12)), -100, 2.0);
  const Chromaticity grey = move.Moved(ChromaticityOf(at(70, 0, 0)), 70);
  EXPECT_LT(cv::norm(grey) * (70 + 16), 0.5);
}

TEST(MergeColourTest, TheFaceTakesTheTemplatesLargeLightAndKeepsItsOwnDetail) {
  // A flat face with a thin dark line (a crease) into a template lit from its right: the face's skin
  // follows the template's light across, and the crease keeps its contrast to the skin beside it.
  const cv::Size size(120, 120);
  cv::Mat face = Flat(size, RgbOfLab(60, 15, 18));
  face(cv::Rect(20, 58, 80, 3))
      .setTo(cv::Scalar(RgbOfLab(40, 10, 12)[0], RgbOfLab(40, 10, 12)[1], RgbOfLab(40, 10, 12)[2]));
  cv::Mat templ(size, CV_8UC3);
  for (int x = 0; x < size.width; ++x) {
    const cv::Vec3b lit = RgbOfLab(40 + 30.0 * x / (size.width - 1), 15, 18);
    templ.col(x).setTo(cv::Scalar(lit[0], lit[1], lit[2]));
  }
  const cv::Mat skin(size, CV_8U, cv::Scalar(255));
  const ReducedMap light = LightGain(face, skin, templ, skin, 100);
  const SkinColour own = SkinColourAround(face, skin);
  const cv::Mat lit =
      MoveColourAndLight(face, FitColourMove(own, SkinColourAround(templ, skin), std::nullopt, 1.0), light);
  const cv::Mat lab = LabOf(lit);
  const cv::Mat templLab = LabOf(templ);
  for (const int x : {30, 60, 90}) {
    SCOPED_TRACE(testing::Message() << "column " << x);
    EXPECT_NEAR(lab.at<cv::Vec3f>(30, x)[0], templLab.at<cv::Vec3f>(30, x)[0], 4.0);
    const double skinHere = lab.at<cv::Vec3f>(54, x)[0];
    const double crease = lab.at<cv::Vec3f>(59, x)[0];
    EXPECT_NEAR((crease + 16) / (skinHere + 16), (40.0 + 16) / (60 + 16), 0.04);
  }
}

TEST(MergeColourTest, TheFaceTakesTheTemplatesGrain) {
  cv::Mat smooth = Flat({120, 120}, RgbOfLab(60, 15, 18));
  cv::Mat grainy = smooth.clone();
  cv::Mat noise(grainy.size(), CV_16SC3);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  cv::Mat grainy16;
  grainy.convertTo(grainy16, CV_16SC3);
  grainy16 += noise;
  grainy16.convertTo(grainy, CV_8UC3);
  const cv::Mat skin(smooth.size(), CV_8U, cv::Scalar(255));
  const double wanted = GrainOf(grainy, skin);
  ASSERT_GT(wanted, 2.0);
  const struct {
    const char* name;
    cv::Mat face;
    cv::Mat templ;
  } cases[] = {
      {"a smooth face into a grainy head", smooth, grainy},
      {"a grainy face into a smooth head", grainy, smooth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = GrainOf(c.face, skin);
    const double after = GrainOf(MatchGrain(c.face, skin, c.templ, skin), skin);
    const double target = GrainOf(c.templ, skin);
    EXPECT_LT(std::abs(after - target), 0.6 * std::abs(before - target))
        << before << " -> " << after << " for " << target;
  }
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
      const cv::Vec3f& fix = full.at<cv::Vec3f>(at);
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

ColouredFace PlainFace(cv::Size size, const cv::Vec3b& rgb, float skinLikeness, cv::Vec3f correction,
                       const cv::Vec3b& skin) {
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

// --- Occlusion ---

// The 68 landmarks the occlusion reads (the eyes' corners, brows, nose and chin) at the mesh points
// that lie there, the rest at the nearest of those.
Points LandmarksOnMesh(const MeshPoints& mesh) {
  Points points(kLandmarkCount);
  const auto at = [&](int landmark, int meshPoint) {
    points[static_cast<std::size_t>(landmark)] =
        cv::Point2f(mesh[static_cast<std::size_t>(meshPoint)].x, mesh[static_cast<std::size_t>(meshPoint)].y);
  };
  for (int i = 0; i <= 16; ++i) {
    at(i, i < 8 ? 234 : i > 8 ? 454 : 152);
  }
  const int brows[] = {70, 63, 105, 66, 107, 336, 296, 334, 293, 300};
  const int nose[] = {168, 6, 195, 1, 98, 97, 2, 326, 327};
  const int eyes[] = {33, 160, 158, 133, 153, 144, 362, 385, 387, 263, 373, 380};
  for (int i = 0; i < 10; ++i) {
    at(17 + i, brows[i]);
  }
  for (int i = 0; i < 9; ++i) {
    at(27 + i, nose[i]);
  }
  for (int i = 0; i < 12; ++i) {
    at(36 + i, eyes[i]);
  }
  for (int i = 48; i < kLandmarkCount; ++i) {
    at(i, i == 48 || i == 60 ? 61 : i == 54 || i == 64 ? 291 : i < 55 ? 0 : 17);
  }
  return points;
}

// A cover outside the features is found whole; the features (under a fringe too), specks, a moderate
// shine and shade across the face are no cover; glasses' frames are never cut, even with hair beside
// them.
TEST(MergeOcclusionStageTest, TellsWhatCoversTheFaceFromTheSkinAndKeepsFeaturesAndFramesWhole) {
  const MeshPoints mesh = TurnedMesh({150, 160}, 60, 0);
  const Points landmarks = LandmarksOnMesh(mesh);
  const FaceRegions regions = RegionsOf(mesh);
  const float faceWidth = Distance(landmarks[0], landmarks[16]);
  const cv::Vec3b skin(196, 150, 126);
  const cv::Vec3b hair(70, 48, 30);
  const cv::Point2f browMiddle = Mean(landmarks, kBrows);
  const auto polygonMask = [](const Points& polygon) {
    cv::Mat mask = cv::Mat::zeros(300, 300, CV_8U);
    std::vector<cv::Point> corners(polygon.begin(), polygon.end());
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(255));
    return mask;
  };
  // A fringe from the hairline down to just above the brows.
  const cv::Rect fringe(cvRound(browMiddle.x - 0.3F * faceWidth), 40, cvRound(0.6F * faceWidth),
                        cvRound(browMiddle.y - 0.06F * faceWidth) - 40);
  cv::Mat fringeMask = cv::Mat::zeros(300, 300, CV_8U);
  fringeMask(fringe).setTo(255);
  cv::Mat browMask = polygonMask(regions.brows[0]) | polygonMask(regions.brows[1]);
  // The same fringe hanging down onto the brows: which of the dark patch is brow no colour tells.
  cv::Mat onBrows = fringeMask.clone();
  onBrows(cv::Rect(fringe.x, fringe.y, fringe.width, cvRound(browMiddle.y) - fringe.y)).setTo(255);
  onBrows |= browMask;
  const cv::Point2f cheek = Mean(regions.cheeks[0], {0, static_cast<int>(regions.cheeks[0].size()) - 1});
  cv::Mat moleMask = cv::Mat::zeros(300, 300, CV_8U);
  cv::circle(moleMask, cheek, 2, cv::Scalar(255), cv::FILLED);
  cv::Mat frameMask = cv::Mat::zeros(300, 300, CV_8U);
  for (std::size_t side = 0; side < 2; ++side) {
    const cv::Point2f eye = Mean(regions.eyes[side], {0, static_cast<int>(regions.eyes[side].size()) - 1});
    cv::circle(frameMask, eye, cvRound(0.15F * faceWidth), cv::Scalar(255), 3);
  }
  // Hair hanging at the temples onto the frames' outer rims.
  cv::Mat templeMask = cv::Mat::zeros(300, 300, CV_8U);
  const float rimX =
      Mean(regions.eyes[0], {0, static_cast<int>(regions.eyes[0].size()) - 1}).x - 0.15F * faceWidth;
  cv::rectangle(templeMask, cv::Point(cvRound(landmarks[0].x) - 10, 40),
                cv::Point(cvRound(rimX) + 2, cvRound(landmarks[36].y)), cv::Scalar(255), cv::FILLED);

  const struct {
    const char* name;
    const cv::Mat* painted;
    cv::Vec3b colour;
    bool glasses;
    const cv::Mat* judged;
    bool covered;
  } cases[] = {
      {"a fringe is a cover", &fringeMask, hair, false, &fringeMask, true},
      {"brows are no cover", &browMask, hair, false, &browMask, false},
      {"brows under a fringe go whole", &onBrows, hair, false, &browMask, false},
      {"a mole is no cover", &moleMask, hair, false, &moleMask, false},
      {"shine is no cover", &fringeMask, cv::Vec3b(226, 180, 156), false, &fringeMask, false},
      {"frames are never cut", &frameMask, cv::Vec3b(20, 20, 20), true, &frameMask, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Light falls off across the face from one side to the other: shade, not a cover.
    cv::Mat picture(300, 300, CV_8UC3);
    for (int x = 0; x < 300; ++x) {
      const float light = 1.0F - 0.3F * static_cast<float>(x) / 300.0F;
      picture.col(x).setTo(cv::Scalar(skin[0] * light, skin[1] * light, skin[2] * light));
    }
    picture.setTo(cv::Scalar(c.colour[0], c.colour[1], c.colour[2]), *c.painted);
    if (c.glasses) {
      picture.setTo(cv::Scalar(hair[0], hair[1], hair[2]), templeMask);
    }
    const ReducedMap map = OccludersOf(picture, mesh, landmarks, {cv::Point(0, 0), faceWidth, c.glasses});
    const cv::Mat occluded = map.Enlarged();
    const double share = cv::mean(occluded, *c.judged)[0];
    if (c.covered) {
      EXPECT_GT(share, 0.8);
    } else {
      EXPECT_LT(share, 0.1);
    }
    // Nothing of the bare cheeks below is taken for a cover.
    EXPECT_LT(cv::mean(occluded, polygonMask(regions.cheeks[1]))[0], 0.05);
    if (c.glasses) {
      EXPECT_GT(cv::mean(occluded, templeMask & ~frameMask)[0], 0.5) << "the hair beside the frames is";
    }
  }
}

}  // namespace
}  // namespace tessaly::service::merge
