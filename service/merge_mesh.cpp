// The face mesh in the plan and the warp: the target's mesh turned into the template head's pose, which
// of its triangles show, and the warp over the mesh's own triangles with their depth, so that a target
// is drawn onto a turned or looking-down head as a turned face and what the head hides is not drawn.
#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// A face looking straight at the camera, upright (see the file for where it comes from).
constexpr double kFrontalMesh[kMeshPointCount][3] = {
#include "service/face_mesh_frontal.inc"
};

// The eyes keep at least this share of their own shape whatever the degree (as the landmark plan's
// eyes keep their opening): a squinting eye stretched open smears into a haze.
constexpr double kOwnFeatureShape = 0.85;

// The depth buffer that tells which triangles show is drawn at most this many pixels across: a
// triangle hidden behind the nose or a cheek is hidden over far more than a pixel of it.
constexpr double kVisibilitySide = 160.0;
// A triangle shows when its middle lies at most this share of the mesh's width behind the nearest
// surface there: neighbours of a triangle share its depth along their edges, and the mesh's points
// are a little noisy.
constexpr float kVisibilitySlack = 0.02F;

cv::Point2f Flat(const cv::Point3f& p) { return {p.x, p.y}; }

float Cross(cv::Point2f a, cv::Point2f b) { return a.x * b.y - a.y * b.x; }

// Twice the signed area of the triangle abc as the picture shows it.
float Winding(const cv::Point3f& a, const cv::Point3f& b, const cv::Point3f& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// The sign a triangle facing the camera winds with in picture coordinates: that of most triangles of
// the frontal face.
float FacingSign() {
  static const float sign = [] {
    int positive = 0;
    for (const MeshTriangle& t : MeshTriangles()) {
      const auto at = [&](int k) {
        const double* p = kFrontalMesh[t[static_cast<std::size_t>(k)]];
        return cv::Point3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
      };
      positive += Winding(at(0), at(1), at(2)) > 0 ? 1 : 0;
    }
    return 2 * positive > static_cast<int>(MeshTriangles().size()) ? 1.0F : -1.0F;
  }();
  return sign;
}

// Mesh point i of a face seen in a mirror is point MeshMirror()[i] of the face itself: the frontal
// face's points paired with their mirror images, nearest pairs first, so that the map is its own
// inverse (points on the face's middle line pair with themselves).
const std::vector<std::uint16_t>& MeshMirror() {
  static const std::vector<std::uint16_t> mirror = [] {
    struct Pair {
      double distance;
      int one;
      int other;
    };
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(kMeshPointCount) * (kMeshPointCount + 1) / 2);
    for (int i = 0; i < kMeshPointCount; ++i) {
      const double* p = kFrontalMesh[i];
      for (int j = i; j < kMeshPointCount; ++j) {
        const double* q = kFrontalMesh[j];
        pairs.push_back(
            {(q[0] + p[0]) * (q[0] + p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]), i,
             j});
      }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
    constexpr std::uint16_t kUnpaired = 0xFFFF;
    std::vector<std::uint16_t> map(kMeshPointCount, kUnpaired);
    for (const Pair& pair : pairs) {
      const auto one = static_cast<std::size_t>(pair.one);
      const auto other = static_cast<std::size_t>(pair.other);
      if (map[one] == kUnpaired && map[other] == kUnpaired) {
        map[one] = static_cast<std::uint16_t>(pair.other);
        map[other] = static_cast<std::uint16_t>(pair.one);
      }
    }
    return map;
  }();
  return mirror;
}

// Which mesh points keep their own shape (the lips and the eyes, outline and inside) and which belong
// to the template's head whatever the degree (the mesh's edge).
enum class PointRole : std::uint8_t { kFace, kOwnShape, kHeadEdge };

// The features that keep their own shape, each moved and sized as a whole by the degree, and the least
// share of their own shape each keeps: the eyes keep their opening (see kOwnFeatureShape); the lips'
// shape follows the degree, since their texture is mixed at its share too.
constexpr std::array<MeshRegion, 3> kOwnShapeFeatures = {MeshRegion::kLipsOuter, MeshRegion::kLeftEye,
                                                         MeshRegion::kRightEye};
constexpr std::array<double, 3> kOwnShapeOf = {0.0, kOwnFeatureShape, kOwnFeatureShape};

// Per mesh point, which of kOwnShapeFeatures it belongs to (-1 for none).
const std::vector<int>& OwnShapeFeature() {
  static const std::vector<int> feature = [] {
    std::vector<int> out(kMeshPointCount, -1);
    for (std::size_t f = 0; f < kOwnShapeFeatures.size(); ++f) {
      std::vector<cv::Point2f> outline;
      for (const std::uint16_t i : MeshOutline(kOwnShapeFeatures[f])) {
        outline.emplace_back(static_cast<float>(kFrontalMesh[i][0]), static_cast<float>(kFrontalMesh[i][1]));
      }
      for (int i = 0; i < kMeshPointCount; ++i) {
        const cv::Point2f p(static_cast<float>(kFrontalMesh[i][0]), static_cast<float>(kFrontalMesh[i][1]));
        if (out[static_cast<std::size_t>(i)] < 0 && cv::pointPolygonTest(outline, p, false) >= 0) {
          out[static_cast<std::size_t>(i)] = static_cast<int>(f);
        }
      }
    }
    return out;
  }();
  return feature;
}

const std::vector<PointRole>& PointRoles() {
  static const std::vector<PointRole> roles = [] {
    std::vector<PointRole> out(kMeshPointCount, PointRole::kFace);
    for (const MeshRegion region : kOwnShapeFeatures) {
      std::vector<cv::Point2f> outline;
      for (const std::uint16_t i : MeshOutline(region)) {
        outline.emplace_back(static_cast<float>(kFrontalMesh[i][0]), static_cast<float>(kFrontalMesh[i][1]));
      }
      for (int i = 0; i < kMeshPointCount; ++i) {
        const cv::Point2f p(static_cast<float>(kFrontalMesh[i][0]), static_cast<float>(kFrontalMesh[i][1]));
        if (cv::pointPolygonTest(outline, p, false) >= 0) {
          out[static_cast<std::size_t>(i)] = PointRole::kOwnShape;
        }
      }
    }
    for (const std::uint16_t i : MeshOutline(MeshRegion::kFaceOval)) {
      out[i] = PointRole::kHeadEdge;
    }
    return out;
  }();
  return roles;
}

cv::Point2f FrontalAt(std::size_t i) {
  return {static_cast<float>(kFrontalMesh[i][0]), static_cast<float>(kFrontalMesh[i][1])};
}

// The mesh points of the regions that are no outline of the mesh's own, picked on the frontal face.
struct RegionPoints {
  std::vector<std::uint16_t> nose;
  std::array<std::vector<std::uint16_t>, 2> cheeks;
  std::vector<std::uint16_t> forehead;
};

const RegionPoints& RegionIndices() {
  static const RegionPoints indices = [] {
    const auto extent = [](MeshRegion region, auto pick) {
      float value = pick(FrontalAt(MeshOutline(region)[0]));
      for (const std::uint16_t i : MeshOutline(region)) {
        value = pick(FrontalAt(i)) > value ? pick(FrontalAt(i)) : value;
      }
      return value;
    };
    // On the frontal face (x to the right, y down): the eyes' inner corners, their top, the brows' top and
    // the lips' top.
    const float innerX = std::min(-extent(MeshRegion::kRightEye, [](cv::Point2f p) { return p.x; }),
                                  -extent(MeshRegion::kLeftEye, [](cv::Point2f p) { return -p.x; }));
    const float eyeTop = -std::max(extent(MeshRegion::kRightEye, [](cv::Point2f p) { return -p.y; }),
                                   extent(MeshRegion::kLeftEye, [](cv::Point2f p) { return -p.y; }));
    const float browTop = -std::max(extent(MeshRegion::kRightBrow, [](cv::Point2f p) { return -p.y; }),
                                    extent(MeshRegion::kLeftBrow, [](cv::Point2f p) { return -p.y; }));
    const float lipsTop = -extent(MeshRegion::kLipsOuter, [](cv::Point2f p) { return -p.y; });
    std::size_t tip = 0;
    for (std::size_t i = 0; i < kMeshPointCount; ++i) {
      tip = kFrontalMesh[i][2] < kFrontalMesh[tip][2] ? i : tip;
    }
    const auto tipY = static_cast<float>(kFrontalMesh[tip][1]);
    // The nose stands in front of the eyes' inner corners; its wings are the widest of it below the tip.
    double cornerDepth = 0;
    int corners = 0;
    for (const MeshRegion eye : {MeshRegion::kRightEye, MeshRegion::kLeftEye}) {
      for (const std::uint16_t i : MeshOutline(eye)) {
        if (std::abs(FrontalAt(i).x) <= innerX + 1e-6F) {
          cornerDepth += kFrontalMesh[i][2];
          ++corners;
        }
      }
    }
    cornerDepth /= std::max(1, corners);
    float wings = innerX;
    for (std::size_t i = 0; i < kMeshPointCount; ++i) {
      const cv::Point2f p = FrontalAt(i);
      if (p.y >= tipY && p.y <= lipsTop && kFrontalMesh[i][2] < cornerDepth) {
        wings = std::max(wings, std::abs(p.x));
      }
    }
    // The cheeks' skin read for colour ends at the nostrils' row: below it a moustache, the mouth and a
    // beard would sway the colour.
    const float nostrils = (tipY + lipsTop) / 2;
    RegionPoints points;
    for (std::size_t i = 0; i < kMeshPointCount; ++i) {
      const cv::Point2f p = FrontalAt(i);
      const auto index = static_cast<std::uint16_t>(i);
      if (std::abs(p.x) < innerX && p.y >= eyeTop && p.y <= tipY && kFrontalMesh[i][2] < cornerDepth) {
        points.nose.push_back(index);
      }
      if (std::abs(p.x) > wings && p.y > eyeTop && p.y < nostrils) {
        points.cheeks[p.x < 0 ? 0 : 1].push_back(index);
      }
      if (p.y < browTop) {
        points.forehead.push_back(index);
      }
    }
    return points;
  }();
  return indices;
}

Points OutlineOf(const MeshPoints& mesh, MeshRegion region) {
  Points outline;
  for (const std::uint16_t i : MeshOutline(region)) {
    outline.push_back(Flat(mesh[i]));
  }
  return outline;
}

Points HullOf(const MeshPoints& mesh, const std::vector<std::uint16_t>& indices) {
  Points points;
  for (const std::uint16_t i : indices) {
    points.push_back(Flat(mesh[i]));
  }
  Points hull;
  if (!points.empty()) {
    cv::convexHull(points, hull);
  }
  return hull;
}

// The affine map that carries the triangle `from` onto `to`, as the rows (a, b, c), (d, e, f) of
// x' = a x + b y + c, y' = d x + e y + f; none for a degenerate triangle. Solved directly: OpenCV's
// general solver costs more than the rest of a triangle's setup, and the mesh has 852 of them.
std::optional<std::array<float, 6>> AffineBetween(const std::array<cv::Point2f, 3>& from,
                                                  const std::array<cv::Point2f, 3>& to) {
  const double ax = from[1].x - from[0].x;
  const double ay = from[1].y - from[0].y;
  const double bx = from[2].x - from[0].x;
  const double by = from[2].y - from[0].y;
  const double determinant = ax * by - ay * bx;
  if (std::abs(determinant) < 1e-9) {
    return std::nullopt;
  }
  // The inverse of the matrix whose columns are the triangle's two edges.
  const double ia = by / determinant;
  const double ib = -bx / determinant;
  const double ic = -ay / determinant;
  const double id = ax / determinant;
  std::array<float, 6> m{};
  for (int row = 0; row < 2; ++row) {
    const auto value = [&](int k) {
      return row == 0 ? to[static_cast<std::size_t>(k)].x : to[static_cast<std::size_t>(k)].y;
    };
    const double u = value(1) - value(0);
    const double v = value(2) - value(0);
    const double gx = u * ia + v * ic;
    const double gy = u * ib + v * id;
    const std::size_t k = 3 * static_cast<std::size_t>(row);
    m[k] = static_cast<float>(gx);
    m[k + 1] = static_cast<float>(gy);
    m[k + 2] = static_cast<float>(value(0) - gx * from[0].x - gy * from[0].y);
  }
  return m;
}

// Barycentric weights of `p` in the triangle abc (nothing when it is degenerate).
std::optional<cv::Vec3f> Barycentric(cv::Point2f p, cv::Point2f a, cv::Point2f b, cv::Point2f c) {
  const float area = Cross(b - a, c - a);
  if (std::abs(area) < 1e-6F) {
    return std::nullopt;
  }
  const float wb = Cross(p - a, c - a) / area;
  const float wc = Cross(b - a, p - a) / area;
  return cv::Vec3f(1.0F - wb - wc, wb, wc);
}

// For every pixel of a buffer of `size` (whose pixel (0, 0) lies at `origin` of the points' picture),
// the nearest (least deep) of the triangles that `drawn` marks and its depth there: -1 and infinity
// where none covers it. A pixel counts as covered on a triangle's very edge, so that neighbours
// leave no crack between them.
void DrawNearest(const MeshPoints& points, const std::vector<char>& drawn, cv::Point2f origin, float scale,
                 cv::Size size, cv::Mat& which, cv::Mat& depth) {
  which.create(size, CV_32S);
  which.setTo(-1);
  depth.create(size, CV_32F);
  depth.setTo(std::numeric_limits<float>::infinity());
  const std::span<const MeshTriangle> triangles = MeshTriangles();
  constexpr float kEdge = -1e-4F;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    if (drawn[t] == 0) {
      continue;
    }
    std::array<cv::Point2f, 3> corner;
    std::array<float, 3> z{};
    for (std::size_t k = 0; k < 3; ++k) {
      const cv::Point3f& p = points[triangles[t][k]];
      corner[k] = (Flat(p) - origin) * scale;
      z[k] = p.z;
    }
    const float area = Cross(corner[1] - corner[0], corner[2] - corner[0]);
    if (std::abs(area) < 1e-6F) {
      continue;
    }
    const float perArea = 1.0F / area;
    const int left = std::max(0, cvFloor(std::min({corner[0].x, corner[1].x, corner[2].x})));
    const int right = std::min(size.width - 1, cvCeil(std::max({corner[0].x, corner[1].x, corner[2].x})));
    const int top = std::max(0, cvFloor(std::min({corner[0].y, corner[1].y, corner[2].y})));
    const int bottom = std::min(size.height - 1, cvCeil(std::max({corner[0].y, corner[1].y, corner[2].y})));
    // Each barycentric weight runs linearly along a row: the row's span inside the triangle follows
    // from where each weight crosses the edge, and only that span is visited.
    const cv::Point2f e1 = corner[1] - corner[0];
    const cv::Point2f e2 = corner[2] - corner[0];
    const float stepB = e2.y * perArea;
    const float stepC = -e1.y * perArea;
    for (int y = top; y <= bottom; ++y) {
      const cv::Point2f start(static_cast<float>(left), static_cast<float>(y));
      const float startB = Cross(start - corner[0], e2) * perArea;
      const float startC = Cross(e1, start - corner[0]) * perArea;
      const float startA = 1.0F - startB - startC;
      const float stepA = -stepB - stepC;
      float from = static_cast<float>(left);
      float to = static_cast<float>(right);
      for (const auto& [weight, step] :
           {std::pair{startA, stepA}, std::pair{startB, stepB}, std::pair{startC, stepC}}) {
        if (step > 0) {
          from = std::max(from, static_cast<float>(left) + (kEdge - weight) / step);
        } else if (step < 0) {
          to = std::min(to, static_cast<float>(left) + (kEdge - weight) / step);
        } else if (weight < kEdge) {
          to = from - 1;
        }
      }
      auto* nearest = which.ptr<int>(y);
      auto* nearestDepth = depth.ptr<float>(y);
      const int first = std::max(left, cvFloor(from));
      const int last = std::min(right, cvCeil(to));
      for (int x = first; x <= last; ++x) {
        const auto along = static_cast<float>(x - left);
        const float wb = startB + along * stepB;
        const float wc = startC + along * stepC;
        const float wa = 1.0F - wb - wc;
        if (wa < kEdge || wb < kEdge || wc < kEdge) {
          continue;
        }
        const float here = wa * z[0] + wb * z[1] + wc * z[2];
        if (here < nearestDepth[x]) {
          nearestDepth[x] = here;
          nearest[x] = static_cast<int>(t);
        }
      }
    }
  }
}

// Which triangles of `mesh` face the camera.
std::vector<char> Facing(const MeshPoints& mesh) {
  const float sign = FacingSign();
  std::vector<char> facing;
  for (const MeshTriangle& t : MeshTriangles()) {
    facing.push_back(sign * Winding(mesh[t[0]], mesh[t[1]], mesh[t[2]]) > 0 ? 1 : 0);
  }
  return facing;
}

}  // namespace

FaceRegions RegionsOf(const MeshPoints& mesh) {
  const RegionPoints& indices = RegionIndices();
  FaceRegions regions;
  regions.lips = OutlineOf(mesh, MeshRegion::kLipsOuter);
  // MediaPipe names them as the person's own: the right eye is on the picture's left.
  regions.eyes = {OutlineOf(mesh, MeshRegion::kRightEye), OutlineOf(mesh, MeshRegion::kLeftEye)};
  regions.brows = {OutlineOf(mesh, MeshRegion::kRightBrow), OutlineOf(mesh, MeshRegion::kLeftBrow)};
  regions.nose = HullOf(mesh, indices.nose);
  regions.cheeks = {HullOf(mesh, indices.cheeks[0]), HullOf(mesh, indices.cheeks[1])};
  regions.forehead = HullOf(mesh, indices.forehead);
  return regions;
}

void PrepareMeshTables() {
  (void)FacingSign();
  (void)MeshMirror();
  (void)PointRoles();
  (void)RegionIndices();
}

MeshPoints ToMeshPoints(const FaceMesh& mesh) {
  MeshPoints points;
  points.reserve(mesh.points.size());
  for (const MeshPoint& p : mesh.points) {
    points.emplace_back(p.x, p.y, p.z);
  }
  return points;
}

MeshPoints MirroredMesh(const MeshPoints& mesh, int width) {
  const std::vector<std::uint16_t>& mirror = MeshMirror();
  MeshPoints mirrored(mesh.size());
  for (std::size_t i = 0; i < mesh.size(); ++i) {
    const cv::Point3f& p = mesh[mirror[i]];
    mirrored[i] = cv::Point3f(static_cast<float>(width - 1) - p.x, p.y, p.z);
  }
  return mirrored;
}

MeshPoints AlignMesh(const MeshPoints& from, const MeshPoints& to) {
  cv::Vec3d fromMean(0, 0, 0);
  cv::Vec3d toMean(0, 0, 0);
  for (std::size_t i = 0; i < from.size(); ++i) {
    fromMean += cv::Vec3d(from[i].x, from[i].y, from[i].z);
    toMean += cv::Vec3d(to[i].x, to[i].y, to[i].z);
  }
  fromMean *= 1.0 / static_cast<double>(from.size());
  toMean *= 1.0 / static_cast<double>(to.size());
  cv::Matx33d covariance = cv::Matx33d::zeros();
  double fromSize = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const cv::Vec3d a = cv::Vec3d(from[i].x, from[i].y, from[i].z) - fromMean;
    const cv::Vec3d b = cv::Vec3d(to[i].x, to[i].y, to[i].z) - toMean;
    covariance += cv::Matx31d(b) * cv::Matx31d(a).t();
    fromSize += a.dot(a);
  }
  if (fromSize <= 0) {
    return to;
  }
  cv::Mat w;
  cv::Mat u;
  cv::Mat vt;
  cv::SVD::compute(cv::Mat(covariance), w, u, vt);
  cv::Matx33d flip = cv::Matx33d::eye();
  if (cv::determinant(u) * cv::determinant(vt) < 0) {
    flip(2, 2) = -1;  // a reflection is no head's turn
  }
  const cv::Matx33d rotation = cv::Matx33d(u) * flip * cv::Matx33d(vt);
  const double scale = (w.at<double>(0) + w.at<double>(1) + flip(2, 2) * w.at<double>(2)) / fromSize;
  MeshPoints aligned;
  aligned.reserve(from.size());
  for (const cv::Point3f& p : from) {
    const cv::Vec3d moved = toMean + scale * (rotation * (cv::Vec3d(p.x, p.y, p.z) - fromMean));
    aligned.emplace_back(static_cast<float>(moved[0]), static_cast<float>(moved[1]),
                         static_cast<float>(moved[2]));
  }
  return aligned;
}

std::vector<char> VisibleTriangles(const MeshPoints& mesh) {
  std::vector<char> visible = Facing(mesh);
  std::vector<cv::Point2f> flat;
  flat.reserve(mesh.size());
  for (const cv::Point3f& p : mesh) {
    flat.push_back(Flat(p));
  }
  const cv::Rect2f bounds = cv::boundingRect(flat);
  if (bounds.width < 1 || bounds.height < 1) {
    return visible;
  }
  const float scale = static_cast<float>(kVisibilitySide / std::max<double>(bounds.width, bounds.height));
  const cv::Size size(cvCeil(bounds.width * scale) + 2, cvCeil(bounds.height * scale) + 2);
  cv::Mat which;
  cv::Mat depth;
  DrawNearest(mesh, visible, bounds.tl(), scale, size, which, depth);
  const float slack = kVisibilitySlack * bounds.width;
  const std::span<const MeshTriangle> triangles = MeshTriangles();
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    if (visible[t] == 0) {
      continue;
    }
    const cv::Point3f& a = mesh[triangles[t][0]];
    const cv::Point3f& b = mesh[triangles[t][1]];
    const cv::Point3f& c = mesh[triangles[t][2]];
    const cv::Point2f middle = ((Flat(a) + Flat(b) + Flat(c)) / 3.0F - bounds.tl()) * scale;
    const int x = std::clamp(cvRound(middle.x), 0, size.width - 1);
    const int y = std::clamp(cvRound(middle.y), 0, size.height - 1);
    const float z = (a.z + b.z + c.z) / 3.0F;
    if (z > depth.at<float>(y, x) + slack) {
      visible[t] = 0;
    }
  }
  return visible;
}

// Every point moves `shape` of the way; the eyes and the mouth stand where that puts them and are as
// large, but keep most of their own shape about their middle.
MeshPoints DestinationMesh(const MeshPoints& templ, const MeshPoints& target, double shape,
                           bool targetsEyes) {
  const MeshPoints aligned = AlignMesh(target, templ);
  const std::vector<PointRole>& roles = PointRoles();
  const std::vector<int>& feature = OwnShapeFeature();
  const auto s = static_cast<float>(shape);
  MeshPoints destination(templ.size());
  for (std::size_t i = 0; i < templ.size(); ++i) {
    destination[i] = roles[i] == PointRole::kHeadEdge ? templ[i] : templ[i] + s * (aligned[i] - templ[i]);
  }
  // Each feature's middle and size (the root mean square distance from it), in the template and the
  // target.
  struct Frame {
    cv::Point3f centre{0, 0, 0};
    float size = 0;
    int count = 0;
  };
  std::array<Frame, kOwnShapeFeatures.size()> templFrame{};
  std::array<Frame, kOwnShapeFeatures.size()> ownFrame{};
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (feature[i] >= 0) {
      const auto f = static_cast<std::size_t>(feature[i]);
      templFrame[f].centre += templ[i];
      ownFrame[f].centre += aligned[i];
      ++templFrame[f].count;
      ++ownFrame[f].count;
    }
  }
  for (std::size_t f = 0; f < kOwnShapeFeatures.size(); ++f) {
    templFrame[f].centre *= 1.0F / static_cast<float>(std::max(1, templFrame[f].count));
    ownFrame[f].centre *= 1.0F / static_cast<float>(std::max(1, ownFrame[f].count));
  }
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (feature[i] >= 0) {
      const auto f = static_cast<std::size_t>(feature[i]);
      const cv::Point3f a = templ[i] - templFrame[f].centre;
      const cv::Point3f b = aligned[i] - ownFrame[f].centre;
      templFrame[f].size += a.dot(a);
      ownFrame[f].size += b.dot(b);
    }
  }
  for (std::size_t f = 0; f < kOwnShapeFeatures.size(); ++f) {
    templFrame[f].size = std::sqrt(templFrame[f].size / static_cast<float>(std::max(1, templFrame[f].count)));
    ownFrame[f].size = std::sqrt(ownFrame[f].size / static_cast<float>(std::max(1, ownFrame[f].count)));
  }
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (feature[i] < 0 || roles[i] == PointRole::kHeadEdge) {
      continue;
    }
    const auto f = static_cast<std::size_t>(feature[i]);
    const bool eye = kOwnShapeFeatures[f] != MeshRegion::kLipsOuter;
    const auto own = static_cast<float>(eye && !targetsEyes ? 0.0 : std::max(shape, kOwnShapeOf[f]));
    if (templFrame[f].size < 0.5F || ownFrame[f].size < 0.5F) {
      continue;
    }
    const cv::Point3f centre = templFrame[f].centre + s * (ownFrame[f].centre - templFrame[f].centre);
    const float size = templFrame[f].size + s * (ownFrame[f].size - templFrame[f].size);
    const cv::Point3f fromTempl = (templ[i] - templFrame[f].centre) * (1.0F / templFrame[f].size);
    const cv::Point3f fromOwn = (aligned[i] - ownFrame[f].centre) * (1.0F / ownFrame[f].size);
    destination[i] = centre + size * (fromTempl + own * (fromOwn - fromTempl));
  }
  return destination;
}

Points ThroughMesh(const Points& points, const MeshWarp& mesh, const Points& fallback) {
  Points moved = fallback;
  const std::span<const MeshTriangle> triangles = MeshTriangles();
  for (int i = kInnerFeatures.first; i <= kInnerFeatures.last && static_cast<std::size_t>(i) < points.size();
       ++i) {
    const cv::Point2f p = points[static_cast<std::size_t>(i)];
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      if (mesh.sourceVisible[t] == 0) {
        continue;
      }
      const std::optional<cv::Vec3f> w =
          Barycentric(p, Flat(mesh.source[triangles[t][0]]), Flat(mesh.source[triangles[t][1]]),
                      Flat(mesh.source[triangles[t][2]]));
      if (!w || (*w)[0] < 0 || (*w)[1] < 0 || (*w)[2] < 0) {
        continue;
      }
      moved[static_cast<std::size_t>(i)] = (*w)[0] * Flat(mesh.destination[triangles[t][0]]) +
                                           (*w)[1] * Flat(mesh.destination[triangles[t][1]]) +
                                           (*w)[2] * Flat(mesh.destination[triangles[t][2]]);
      break;
    }
  }
  return moved;
}

WarpMaps BuildMeshWarpMaps(const MeshWarp& mesh, const cv::Rect& roi, const WarpMaps& outside) {
  const std::span<const MeshTriangle> triangles = MeshTriangles();
  // The template's head hides what faces away from the camera and what lies behind its nearer parts:
  // each pixel takes the nearest triangle facing the camera.
  cv::Mat which;
  cv::Mat depth;
  DrawNearest(mesh.destination, Facing(mesh.destination), cv::Point2f(roi.tl()), 1.0F, roi.size(), which,
              depth);
  std::vector<std::array<float, 6>> affines(triangles.size());
  std::vector<char> usable(triangles.size(), 0);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    std::array<cv::Point2f, 3> d;
    std::array<cv::Point2f, 3> s;
    for (std::size_t k = 0; k < 3; ++k) {
      d[k] = Flat(mesh.destination[triangles[t][k]]);
      s[k] = Flat(mesh.source[triangles[t][k]]);
    }
    if (std::abs(Cross(d[1] - d[0], d[2] - d[0])) < 0.5F) {
      continue;
    }
    const std::optional<std::array<float, 6>> affine = AffineBetween(d, s);
    if (!affine) {
      continue;
    }
    affines[t] = *affine;
    usable[t] = 1;
  }
  WarpMaps maps;
  maps.x.create(roi.size(), CV_32F);
  maps.y.create(roi.size(), CV_32F);
  for (int y = 0; y < roi.height; ++y) {
    const auto* index = which.ptr<int>(y);
    const auto* outsideX = outside.x.ptr<float>(y);
    const auto* outsideY = outside.y.ptr<float>(y);
    auto* rowX = maps.x.ptr<float>(y);
    auto* rowY = maps.y.ptr<float>(y);
    const auto py = static_cast<float>(y + roi.y);
    for (int x = 0; x < roi.width; ++x) {
      // Beyond the mesh's edge, and where the target's own head hides the texture (a closed mouth's
      // folded lips, a cheek behind the nose), the landmarks' warp carries on: it reads what the target
      // shows there, where the template's own mouth or cheek would show through.
      if (index[x] < 0 || usable[static_cast<std::size_t>(index[x])] == 0 ||
          mesh.sourceVisible[static_cast<std::size_t>(index[x])] == 0) {
        rowX[x] = outsideX[x];
        rowY[x] = outsideY[x];
        continue;
      }
      const auto t = static_cast<std::size_t>(index[x]);
      const std::array<float, 6>& m = affines[t];
      const auto px = static_cast<float>(x + roi.x);
      rowX[x] = m[0] * px + m[1] * py + m[2];
      rowY[x] = m[3] * px + m[4] * py + m[5];
    }
  }
  return maps;
}

}  // namespace tessaly::service::merge
