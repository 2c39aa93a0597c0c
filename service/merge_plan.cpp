// The plan: which region of which face goes where, at the degree asked. It reads the two faces'
// landmarks, poses and what they wear, and sets out the geometry every later stage works in.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "service/merge_stages.h"

namespace tessaly::service::merge {
namespace {

// Points that support the warp beyond the landmarks: the forehead above the brows (this share of the
// brow-to-chin distance) and a frame around the face (this share of the face's bounds on each side),
// so that the triangles cover the blended region and a margin around it.
constexpr float kForeheadSupport = 0.35F;
constexpr float kFrameMargin = 0.35F;
// The frame's points: its corners and the middles of its sides, last of the support points.
constexpr std::ptrdiff_t kFramePoints = 8;
// The forehead's support points rise from each brow's ends and middle.
constexpr std::array<int, 6> kForeheadFrom = {kLeftBrow.first,  kLeftBrow.first + 2,  kLeftBrow.last,
                                              kRightBrow.first, kRightBrow.first + 2, kRightBrow.last};

// A head turned less than this either way counts as facing the camera: mirroring it gains nothing.
constexpr double kMirrorFromYaw = 8.0;
// Heads whose facing directions (after any mirroring) lie further apart than this are refused: the
// result would look wrong. Turning and nodding add up: a head turned 20 degrees and looking down 15
// against a frontal one is as far off as one turned 25 alone, and merged by the landmarks' flat warp it
// looked squeezed. The mesh's warp turns the target's face into the template head's pose, so pairs
// twice as far apart in solid angle merge; beyond that the target's far cheek is too foreshortened to
// give the template's near one its texture.
constexpr double kMostDegreesApart = 23.0;
constexpr double kMostDegreesApartOnMesh = 30.0;

// Faces narrower than this (jaw end to jaw end, in pixels) have landmarks collapsed to a point.
constexpr float kLeastFaceWidth = 8;

// The blend's edge, in shares of the face's width: it starts 3 % inside the outline (at least a pixel)
// and fades in over 6 % (at least 2 pixels); the features lie another 2 % further in, so that none of
// the template's own survive in the fading edge.
constexpr double kEdgeShrink = 0.03;
constexpr double kEdgeFeather = 0.06;
constexpr double kEdgeFull = 0.02;
// The region every later stage covers reaches this share of the face's width (plus 4 pixels) beyond
// the outline: the cloning's edge and the hair test look a little past it.
constexpr float kRoiMargin = 0.1F;

// The similarity (rotation, uniform scale, shift) that best maps `from` onto `to` over the inner
// landmarks, applied to every point of `from`.
Points AlignSimilar(const Points& from, const Points& to) {
  const cv::Point2f fromMean = Mean(from, kInnerFeatures);
  const cv::Point2f toMean = Mean(to, kInnerFeatures);
  double dot = 0;
  double cross = 0;
  double norm = 0;
  for (int i = kInnerFeatures.first; i <= kInnerFeatures.last; ++i) {
    const cv::Point2f a = from[static_cast<std::size_t>(i)] - fromMean;
    const cv::Point2f b = to[static_cast<std::size_t>(i)] - toMean;
    dot += a.x * b.x + a.y * b.y;
    cross += a.x * b.y - a.y * b.x;
    norm += a.x * a.x + a.y * a.y;
  }
  if (norm <= 0) {
    return to;
  }
  const auto scaleCos = static_cast<float>(dot / norm);
  const auto scaleSin = static_cast<float>(cross / norm);
  Points aligned;
  aligned.reserve(from.size());
  for (const cv::Point2f& p : from) {
    const cv::Point2f a = p - fromMean;
    aligned.emplace_back(toMean.x + scaleCos * a.x - scaleSin * a.y,
                         toMean.y + scaleSin * a.x + scaleCos * a.y);
  }
  return aligned;
}

// The template's region that every later stage covers: the outline's bounds with a margin, clipped
// to the template.
cv::Rect RoiAround(const Points& outline, float faceWidth, cv::Size templ) {
  const cv::Rect bounds = cv::boundingRect(outline);
  const int margin = cvRound(faceWidth * kRoiMargin) + 4;
  return cv::Rect(bounds.x - margin, bounds.y - margin, bounds.width + 2 * margin,
                  bounds.height + 2 * margin) &
         cv::Rect(0, 0, templ.width, templ.height);
}

// The cloning takes its colours from the template's face only: where the outline reaches past it
// (glasses' frames at the temples), the boundary would lie on hair or background and pull the whole
// face towards their colour. Above the brows it reaches as far as the outline does, so that the brows
// lie well inside.
Points CloneRegion(const Points& destination, const DegreeSettings& settings, float full) {
  Points faceEdge(destination.begin(), destination.begin() + kJawLine.last + 1);
  const cv::Point2f up = UpVector(destination);
  const cv::Point2f above =
      static_cast<float>(settings.foreheadReach) * up + full * up / Distance(up, {0, 0});
  for (int i = kBrows.first; i <= kBrows.last; ++i) {
    faceEdge.push_back(destination[static_cast<std::size_t>(i)] + above);
  }
  Points hull;
  cv::convexHull(faceEdge, hull);
  return hull;
}

}  // namespace

// The degrees step evenly from the template's face to the target's, in geometry and in texture alike,
// so that each step shows: a quarter of the way, half, three quarters, the whole. Where beards differ
// the lower face is one face's whole: the template's while its own face outweighs the target's, the
// target's from HIGH up. The skin's tone follows the template's less at the higher degrees.
DegreeSettings SettingsFor(MergeDegree degree) {
  switch (degree) {
    case MergeDegree::kLow:
      return {0.25, 0.25, 0.0, 1.0, 0.04, false};
    case MergeDegree::kNormal:
      break;
    case MergeDegree::kHigh:
      return {0.75, 0.75, 1.0, 0.75, 0.04, false};
    case MergeDegree::kComplete:
      return {1.0, 1.0, 1.0, 0.45, 0.04, false};
  }
  return {0.5, 0.5, 0.0, 1.0, 0.04, false};
}

// From half the way on the target's face outweighs the template's, and so do its eyes.
bool TargetsEyes(const DegreeSettings& settings, bool glasses) { return glasses || settings.texture >= 0.5; }

double DegreesApart(const FacePose& one, double otherYaw, double otherPitch) {
  constexpr double kRadian = 3.14159265358979323846 / 180.0;
  const auto facing = [](double yaw, double pitch) {
    return cv::Vec3d(std::sin(yaw * kRadian) * std::cos(pitch * kRadian), std::sin(pitch * kRadian),
                     std::cos(yaw * kRadian) * std::cos(pitch * kRadian));
  };
  const double cosine = facing(one.yaw, one.pitch).dot(facing(otherYaw, otherPitch));
  return std::acos(std::clamp(cosine, -1.0, 1.0)) / kRadian;
}

Points Mirrored(const Points& landmarks, int width) {
  Points mirrored(landmarks.size());
  for (std::size_t i = 0; i < landmarks.size(); ++i) {
    const cv::Point2f p = landmarks[static_cast<std::size_t>(kMirroredLandmark[i])];
    mirrored[i] = cv::Point2f(static_cast<float>(width - 1) - p.x, p.y);
  }
  return mirrored;
}

// The template's jaw line always (it belongs to the template's head), the inner features moved `shape`
// of the way towards the target's own, aligned; the mouth's shape with them, since its texture is mixed
// at the degree's share too. Each eye keeps its own opening between the corners the degree gives (its
// opening is the target's texture whole, see TextureShare): a squinting eye
// stretched open smears into a haze, and an open one pressed into a squint folds its lashes over the
// iris.
Points DestinationLandmarks(const Points& templ, const Points& target, double shape, bool targetsEyes) {
  const Points aligned = AlignSimilar(target, templ);
  Points destination = templ;
  for (int i = kInnerFeatures.first; i <= kInnerFeatures.last; ++i) {
    const auto k = static_cast<std::size_t>(i);
    destination[k] = templ[k] + static_cast<float>(shape) * (aligned[k] - templ[k]);
  }
  const Points& eyes = targetsEyes ? aligned : templ;
  for (const LandmarkRange eye : {kLeftEye, kRightEye}) {
    const auto first = static_cast<std::size_t>(eye.first);
    const auto other = first + kEyeOtherCorner;
    const cv::Point2f ownAcross = eyes[other] - eyes[first];
    const float ownWidth2 = ownAcross.dot(ownAcross);
    if (ownWidth2 < 1.0F) {
      continue;
    }
    const cv::Point2f across = destination[other] - destination[first];
    const cv::Point2f down(-across.y, across.x);
    for (const int lid : kEyeLids) {
      const auto k = first + static_cast<std::size_t>(lid);
      const cv::Point2f own = eyes[k] - eyes[first];
      const float along = own.dot(ownAcross) / ownWidth2;
      const float aside = (ownAcross.x * own.y - ownAcross.y * own.x) / ownWidth2;
      destination[k] = destination[first] + along * across + aside * down;
    }
  }
  return destination;
}

Points SupportPoints(const Points& landmarks) {
  Points points = landmarks;
  const cv::Point2f up = UpVector(landmarks);
  for (const int i : kForeheadFrom) {
    points.push_back(landmarks[static_cast<std::size_t>(i)] + kForeheadSupport * up);
  }
  const cv::Rect2f bounds = cv::boundingRect(points);
  const float marginX = bounds.width * kFrameMargin;
  const float marginY = bounds.height * kFrameMargin;
  const float left = bounds.x - marginX;
  const float top = bounds.y - marginY;
  const float right = bounds.x + bounds.width + marginX;
  const float bottom = bounds.y + bounds.height + marginY;
  const float midX = (left + right) / 2;
  const float midY = (top + bottom) / 2;
  for (const cv::Point2f corner :
       {cv::Point2f(left, top), cv::Point2f(midX, top), cv::Point2f(right, top), cv::Point2f(right, midY),
        cv::Point2f(right, bottom), cv::Point2f(midX, bottom), cv::Point2f(left, bottom),
        cv::Point2f(left, midY)}) {
    points.push_back(corner);
  }
  return points;
}

// A convex polygon: the brows, eyes, nose and mouth lie at least `full` inside it, where the blend is
// at full strength, so that none of the template's own features survive in the fading edge; so do
// glasses' frames when either face wears them. Beyond the inner features the outline follows the
// template's jaw line. The template's own mouth (`templ`) lies as far inside: the mouth keeps most of
// the target's shape, and a template's open mouth reaches past a closed one, where it would show as a
// second lip.
Points FaceOutline(const Points& landmarks, const Points& templ, const DegreeSettings& settings,
                   const Wearing& wearing, float full) {
  const cv::Point2f up = UpVector(landmarks);
  Points features = landmarks;
  for (int i = kBrows.first; i <= kBrows.last; ++i) {
    features[static_cast<std::size_t>(i)] += static_cast<float>(settings.foreheadReach) * up;
  }
  Points outline;
  AddRinged(outline, features, kInnerFeatures, full);
  AddRinged(outline, templ, kMouth, full);
  if (wearing.glasses) {
    const Points frame = GlassesFrame(landmarks);
    AddRinged(outline, frame, {0, static_cast<int>(frame.size()) - 1}, full);
  }
  if (!settings.innerOnly) {
    for (int i = kJawLine.first; i <= kJawLine.last; ++i) {
      outline.push_back(landmarks[static_cast<std::size_t>(i)]);
    }
  }
  Points hull;
  cv::convexHull(outline, hull);
  return hull;
}

Staged<MergePlan> PlanMerge(const cv::Mat& templ, const FaceAnalysis& templFace, const cv::Mat& target,
                            const FaceAnalysis& targetFace, MergeDegree degree) {
  MergePlan plan;
  plan.settings = SettingsFor(degree);
  const FacePose& templPose = templFace.Chosen().pose;
  const FacePose& targetPose = targetFace.Chosen().pose;
  plan.mirror = std::abs(templPose.yaw) >= kMirrorFromYaw && std::abs(targetPose.yaw) >= kMirrorFromYaw &&
                (templPose.yaw > 0) != (targetPose.yaw > 0);
  const bool meshes = templFace.Chosen().mesh.has_value() && targetFace.Chosen().mesh.has_value();
  if (DegreesApart(templPose, plan.mirror ? -targetPose.yaw : targetPose.yaw, targetPose.pitch) >
      (meshes ? kMostDegreesApartOnMesh : kMostDegreesApart)) {
    return MergeFailure{MergeFailure::Kind::kRefused,
                        "the two faces are turned too differently to merge well"};
  }
  plan.templPoints = ToPoints(templFace.landmarks);
  const Points targetOwn = ToPoints(targetFace.landmarks);
  plan.targetPoints = plan.mirror ? Mirrored(targetOwn, target.cols) : targetOwn;
  plan.faceWidth = Distance(plan.templPoints[kJawLine.first], plan.templPoints[kJawLine.last]);
  const float targetWidth = Distance(plan.targetPoints[kJawLine.first], plan.targetPoints[kJawLine.last]);
  if (plan.faceWidth < kLeastFaceWidth || targetWidth < kLeastFaceWidth) {
    return Failed("a face's landmarks are collapsed to a point");
  }
  plan.enlargement = plan.faceWidth / targetWidth;
  const UprightFace templUpright = Upright(templ, plan.templPoints);
  const UprightFace targetUpright = Upright(target, targetOwn);
  plan.wearing.templGlasses = GlassesScore(templUpright) >= 1.0;
  plan.wearing.targetGlasses = GlassesScore(targetUpright) >= 1.0;
  plan.wearing.glasses = plan.wearing.templGlasses || plan.wearing.targetGlasses;
  plan.wearing.beardsDiffer = (BeardScore(templUpright) >= 1.0) != (BeardScore(targetUpright) >= 1.0);

  plan.targetsEyes = TargetsEyes(plan.settings, plan.wearing.glasses);
  const Points flatDestination =
      DestinationLandmarks(plan.templPoints, plan.targetPoints, plan.settings.shape, plan.targetsEyes);
  if (meshes) {
    MeshWarp mesh;
    const MeshPoints targetMesh = ToMeshPoints(*targetFace.Chosen().mesh);
    mesh.source = plan.mirror ? MirroredMesh(targetMesh, target.cols) : targetMesh;
    mesh.sourceVisible = VisibleTriangles(mesh.source);
    mesh.templ = ToMeshPoints(*templFace.Chosen().mesh);
    const MeshPoints& templMesh = mesh.templ;
    mesh.destination = DestinationMesh(templMesh, mesh.source, plan.settings.shape, plan.targetsEyes);
    plan.destination = SupportPoints(ThroughMesh(plan.targetPoints, mesh, flatDestination));
    plan.templMesh = MeshWarp{mesh.destination, templMesh, VisibleTriangles(templMesh), templMesh};
    plan.mesh = std::move(mesh);
  } else {
    plan.destination = SupportPoints(flatDestination);
  }
  plan.source = SupportPoints(plan.targetPoints);
  // The template's own face is drawn onto the merged geometry from its landmarks, and stays put at the
  // frame around the face.
  plan.templSource = SupportPoints(plan.templPoints);
  std::copy(plan.destination.end() - kFramePoints, plan.destination.end(),
            plan.templSource.end() - kFramePoints);
  const double faceWidth = plan.faceWidth;
  plan.edge.shrink = std::max(1.0, faceWidth * kEdgeShrink);
  plan.edge.feather = std::max(2.0, faceWidth * kEdgeFeather);
  plan.edge.full = static_cast<float>(plan.edge.shrink + plan.edge.feather + faceWidth * kEdgeFull);
  plan.outline = FaceOutline(plan.destination, plan.templPoints, plan.settings, plan.wearing, plan.edge.full);
  plan.roi = RoiAround(plan.outline, plan.faceWidth, templ.size());
  if (plan.roi.width < 8 || plan.roi.height < 8) {
    return Failed("the template's face lies outside its picture");
  }
  plan.cloneRegion = CloneRegion(plan.destination, plan.settings, plan.edge.full);
  return plan;
}

}  // namespace tessaly::service::merge
