// The warp: the target's face drawn onto the template face's geometry, piecewise affine over Delaunay
// triangles of the plan's support points.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// A target face enlarged this much or more is sharpened after warping, so that it does not look soft
// beside the template's own hair and skin.
constexpr float kSharpenFrom = 1.25F;

// The triangles' corners are rasterised to a sixteenth of a pixel, so that neighbours share their
// edges' pixels as the affine maps do.
constexpr int kSubpixelBits = 4;

// Triangles of less area than this (in pixels) have no affine map worth the name.
constexpr double kLeastTriangleArea = 0.5;

// `face` with an unsharp mask matched to how much it was enlarged.
cv::Mat Sharpened(const cv::Mat& face, float enlargement) {
  cv::Mat soft;
  cv::GaussianBlur(face, soft, cv::Size(), 0.6 * enlargement);
  const double amount = std::min(1.2, 0.6 * (enlargement - 1.0));
  cv::Mat sharp;
  cv::addWeighted(face, 1.0 + amount, soft, -amount, 0.0, sharp);
  return sharp;
}

}  // namespace

std::vector<Triangle> Triangulate(const Points& points) {
  const cv::Rect2f bounds = cv::boundingRect(points);
  cv::Subdiv2D subdivision(cv::Rect(
      static_cast<int>(std::floor(bounds.x)) - 2, static_cast<int>(std::floor(bounds.y)) - 2,
      static_cast<int>(std::ceil(bounds.width)) + 5, static_cast<int>(std::ceil(bounds.height)) + 5));
  std::vector<int> vertexToPoint(points.size() + 8, -1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int vertex = subdivision.insert(points[i]);
    if (vertex >= 0) {
      if (static_cast<std::size_t>(vertex) >= vertexToPoint.size()) {
        vertexToPoint.resize(static_cast<std::size_t>(vertex) + 1, -1);
      }
      vertexToPoint[static_cast<std::size_t>(vertex)] = static_cast<int>(i);
    }
  }
  std::vector<cv::Vec6f> corners;
  subdivision.getTriangleList(corners);
  std::vector<Triangle> triangles;
  triangles.reserve(corners.size());
  for (const cv::Vec6f& c : corners) {
    Triangle triangle{};
    bool known = true;
    for (int k = 0; k < 3 && known; ++k) {
      int edge = 0;
      int vertex = 0;
      const int where = subdivision.locate(cv::Point2f(c[2 * k], c[2 * k + 1]), edge, vertex);
      known = where == cv::Subdiv2D::PTLOC_VERTEX && vertex >= 0 &&
              static_cast<std::size_t>(vertex) < vertexToPoint.size() &&
              vertexToPoint[static_cast<std::size_t>(vertex)] >= 0;
      if (known) {
        triangle[static_cast<std::size_t>(k)] = vertexToPoint[static_cast<std::size_t>(vertex)];
      }
    }
    if (known) {
      triangles.push_back(triangle);
    }
  }
  return triangles;
}

// The triangles are rasterised into a map of which one covers each pixel, then one pass applies each
// pixel's affine map.
WarpMaps BuildWarpMaps(const Points& destination, const Points& source,
                       const std::vector<Triangle>& triangles, const cv::Rect& roi) {
  constexpr float kSubpixel = 1 << kSubpixelBits;
  // The map of which triangle covers a pixel holds 16-bit indices.
  constexpr std::size_t kMostTriangles = 32767;
  cv::Mat which(roi.size(), CV_16S, cv::Scalar(-1));
  std::vector<std::array<float, 6>> affines;
  affines.reserve(triangles.size());
  for (const Triangle& t : triangles) {
    const std::array<cv::Point2f, 3> d = {destination[static_cast<std::size_t>(t[0])],
                                          destination[static_cast<std::size_t>(t[1])],
                                          destination[static_cast<std::size_t>(t[2])]};
    const std::array<cv::Point2f, 3> s = {source[static_cast<std::size_t>(t[0])],
                                          source[static_cast<std::size_t>(t[1])],
                                          source[static_cast<std::size_t>(t[2])]};
    const double area = (d[1] - d[0]).cross(d[2] - d[0]);
    if (std::abs(area) < kLeastTriangleArea || affines.size() >= kMostTriangles) {
      continue;
    }
    const cv::Mat affine = cv::getAffineTransform(d.data(), s.data());
    const auto* m = affine.ptr<double>();
    affines.push_back({static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]),
                       static_cast<float>(m[3]), static_cast<float>(m[4]), static_cast<float>(m[5])});
    std::array<cv::Point, 3> corners;
    for (std::size_t k = 0; k < 3; ++k) {
      corners[k] = cv::Point(cvRound((d[k].x - static_cast<float>(roi.x)) * kSubpixel),
                             cvRound((d[k].y - static_cast<float>(roi.y)) * kSubpixel));
    }
    cv::fillConvexPoly(which, corners.data(), 3, cv::Scalar(static_cast<double>(affines.size() - 1)),
                       cv::LINE_8, kSubpixelBits);
  }
  WarpMaps maps;
  maps.x.create(roi.size(), CV_32F);
  maps.y.create(roi.size(), CV_32F);
  for (int y = 0; y < roi.height; ++y) {
    const auto* index = which.ptr<std::int16_t>(y);
    auto* rowX = maps.x.ptr<float>(y);
    auto* rowY = maps.y.ptr<float>(y);
    const auto py = static_cast<float>(y + roi.y);
    for (int x = 0; x < roi.width; ++x) {
      if (index[x] < 0) {
        rowX[x] = -1;
        rowY[x] = -1;
        continue;
      }
      const std::array<float, 6>& m = affines[static_cast<std::size_t>(index[x])];
      const auto px = static_cast<float>(x + roi.x);
      rowX[x] = m[0] * px + m[1] * py + m[2];
      rowY[x] = m[3] * px + m[4] * py + m[5];
    }
  }
  return maps;
}

namespace {

// The template's own face drawn onto the plan's geometry over `triangles` of its destination.
cv::Mat TemplateOnGeometry(const cv::Mat& templ, const MergePlan& plan,
                           const std::vector<Triangle>& triangles) {
  WarpMaps own = BuildWarpMaps(plan.destination, plan.templSource, triangles, plan.roi);
  if (plan.templMesh) {
    own = BuildMeshWarpMaps(*plan.templMesh, plan.roi, own);
  }
  // Beyond the triangles the template stays where it is.
  for (int y = 0; y < plan.roi.height; ++y) {
    auto* rowX = own.x.ptr<float>(y);
    auto* rowY = own.y.ptr<float>(y);
    for (int x = 0; x < plan.roi.width; ++x) {
      if (rowX[x] < 0) {
        rowX[x] = static_cast<float>(x + plan.roi.x);
        rowY[x] = static_cast<float>(y + plan.roi.y);
      }
    }
  }
  cv::Mat drawn;
  cv::remap(templ, drawn, own.x, own.y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return drawn;
}

}  // namespace

WarpedFace WarpFace(const cv::Mat& target, const MergePlan& plan, const cv::Mat& templ) {
  const std::vector<Triangle> triangles = Triangulate(plan.destination);
  WarpedFace warped;
  // The template's own face moves with the merged geometry, so that whatever share of it stays lies
  // under the target's features rather than beside them. The two faces are drawn on two cores at once.
  const bool both = !templ.empty() && !TakesTargetTextureWhole(plan);
  cv::parallel_for_(
      cv::Range(0, both ? 2 : 1),
      [&](const cv::Range& faces) {
        for (int which = faces.start; which < faces.end; ++which) {
          if (which == 1) {
            warped.templ = TemplateOnGeometry(templ, plan, triangles);
            continue;
          }
          WarpMaps maps = BuildWarpMaps(plan.destination, plan.source, triangles, plan.roi);
          if (plan.mesh) {
            maps = BuildMeshWarpMaps(*plan.mesh, plan.roi, maps);
          }
          if (plan.mirror) {
            const cv::Mat uncovered = maps.x < 0;
            maps.x = static_cast<float>(target.cols - 1) - maps.x;
            maps.x.setTo(-1, uncovered);
          }
          // Only pixels whose source lies inside the target are blended: anything else would repeat the
          // target's border rows across the face.
          warped.covered =
              (maps.x >= 0) & (maps.x <= target.cols - 1) & (maps.y >= 0) & (maps.y <= target.rows - 1);
          cv::remap(target, warped.face, maps.x, maps.y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
          if (plan.enlargement > kSharpenFrom) {
            warped.face = Sharpened(warped.face, plan.enlargement);
          }
        }
      },
      2);
  return warped;
}

}  // namespace tessaly::service::merge
