#include "service/face_engine.h"

#include <dlib/opencv/cv_image.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "service/face_detect.h"
#include "service/face_mesher.h"
#include "service/face_models.h"

// The detector's HOG scan and the landmark model's tree sums are most of the service's work, and they
// run several times faster with AVX2 than with the baseline x86-64 instructions. The functions that
// call into them are compiled twice, each with the dlib code they call inlined, and the loader picks
// the version this processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define TESSALY_FAST_PATHS __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TESSALY_FAST_PATHS
#endif

namespace tessaly::service {

namespace {

using Clock = std::chrono::steady_clock;
using Detector = dlib::frontal_face_detector;
using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr double kDegree = std::numbers::pi / 180.0;

// Faces listed at most (the largest are kept): each costs a landmark fit.
constexpr std::size_t kMaxFaces = 32;

// --- Landmarks ---

// The detector's box relative to the bounding box of the 68 landmarks of the face it found (centre
// offset and side as fractions of the landmarks' width), measured on frontal faces. The landmark model
// was trained on boxes like these, so a box made this way from a first fit gives a better second fit
// than the detector's own box.
constexpr double kBoxCentreX = -0.03;
constexpr double kBoxCentreY = -0.05;
constexpr double kBoxSide = 1.08;
// A face is fitted on an upright copy of its surroundings (a chip) where its box spans at most this
// many pixels (the model's own precision is coarser than a pixel of it) and at least the detector's
// window, so a fit costs the same at any resolution and needs no copy of the whole picture.
constexpr double kChipLargestFace = 400.0;
constexpr double kChipSmallestFace = 80.0;
// The chip's side in face boxes.
constexpr double kChipMargin = 2.0;
// The first fit starts from the detector's box scaled by these, in turn, until a fit settles: its
// refit moves the points by less than this share of the face's box on average.
constexpr std::array<double, 3> kStartBoxes = {1.0, 0.85, 1.15};
constexpr double kSettled = 0.018;

// An upright grey chip around a face and the map from its pixels to the picture's.
struct Chip {
  cv::Mat grey;
  cv::Matx23d toPicture;
  double scale = 1;  // chip pixels per picture pixel
};

PointF Apply(const cv::Matx23d& m, double x, double y) {
  return PointF{static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2)),
                static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2))};
}

// The chip around a face centred at (x, y) with a box of `side` picture pixels whose head leans
// `lean` degrees clockwise.
Chip MakeChip(const cv::Mat& rgb, double x, double y, double side, double lean) {
  Chip chip;
  chip.scale = std::clamp(1.0, kChipSmallestFace / side, kChipLargestFace / side);
  const int size = std::max(8, static_cast<int>(std::lround(side * chip.scale * kChipMargin)));
  const double cosine = std::cos(lean * kDegree) / chip.scale;
  const double sine = std::sin(lean * kDegree) / chip.scale;
  const double half = size / 2.0;
  chip.toPicture = cv::Matx23d(cosine, -sine, x - cosine * half + sine * half,  //
                               sine, cosine, y - sine * half - cosine * half);
  // Shrinking by more than half reads every picture pixel first (area averaging), so that the chip
  // does not alias; what is left of the scale, and the turn, is done by interpolation.
  cv::Mat source = rgb;
  cv::Matx23d fromChip = chip.toPicture;
  if (chip.scale < 0.5) {
    // By a whole factor, which OpenCV averages fastest.
    const int factor = static_cast<int>(1 / chip.scale);
    const double reach = side * kChipMargin * 0.75;
    cv::Rect area = cv::Rect(static_cast<int>(x - reach), static_cast<int>(y - reach),
                             static_cast<int>(2 * reach), static_cast<int>(2 * reach)) &
                    cv::Rect(0, 0, rgb.cols, rgb.rows);
    area.width -= area.width % factor;
    area.height -= area.height % factor;
    if (area.width > 0 && area.height > 0) {
      cv::resize(rgb(area), source, cv::Size(area.width / factor, area.height / factor), 0, 0,
                 cv::INTER_AREA);
      const double sx = 1.0 / factor;
      const double sy = 1.0 / factor;
      for (int c = 0; c < 3; ++c) {
        fromChip(0, c) *= sx;
        fromChip(1, c) *= sy;
      }
      fromChip(0, 2) -= area.x * sx;
      fromChip(1, 2) -= area.y * sy;
    }
  }
  cv::Mat colour;
  cv::warpAffine(source, colour, cv::Mat(fromChip), cv::Size(size, size),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  cv::cvtColor(colour, chip.grey, cv::COLOR_RGB2GRAY);
  return chip;
}

// One fit of the landmark model on `chip` from a box of `side` chip pixels centred at (x, y) of the
// chip, in picture coordinates.
TESSALY_FAST_PATHS Landmarks Fit(const dlib::shape_predictor& model, const Chip& chip, double x, double y,
                                 double side) {
  const dlib::cv_image<unsigned char> view(chip.grey);
  const double half = side / 2;
  const dlib::full_object_detection shape =
      model(view, dlib::rectangle(std::lround(x - half), std::lround(y - half), std::lround(x + half),
                                  std::lround(y + half)));
  Landmarks points{};
  const auto count = std::min<unsigned long>(shape.num_parts(), kLandmarkCount);
  for (unsigned long i = 0; i < count; ++i) {
    points[i] =
        Apply(chip.toPicture, static_cast<double>(shape.part(i).x()), static_cast<double>(shape.part(i).y()));
  }
  return points;
}

PointF MeanOf(const Landmarks& points, int first, int last) {
  double x = 0;
  double y = 0;
  for (int i = first; i <= last; ++i) {
    x += points[static_cast<std::size_t>(i)].x;
    y += points[static_cast<std::size_t>(i)].y;
  }
  const double n = last - first + 1;
  return PointF{static_cast<float>(x / n), static_cast<float>(y / n)};
}

// --- Pose ---

// Landmark indices (dlib's 68-point layout).
constexpr int kLeftEyeFirst = 36;
constexpr int kLeftEyeLast = 41;
constexpr int kRightEyeFirst = 42;
constexpr int kRightEyeLast = 47;

// A head facing the camera upright, as the points of it whose place on the skull hardly changes with
// expression: across (right as shown), down and towards the camera, in distances between the eyes'
// centres from the midpoint between them. Across and down are the mean of frontal photos of fourteen
// people fitted by this landmark model; the depths are those of an average adult head.
struct ModelPoint {
  int index;
  double across;
  double down;
  double depth;
  // How much the point counts for the head's turn across and up or down. The jaw's outline points
  // are where its side turns away from the camera, which moves round the jaw as the head turns (so
  // they tell nothing of a turn across), but not as it nods; behind the face, they tell a nod well.
  double acrossWeight;
  double downWeight;
};
constexpr std::array<ModelPoint, 19> kFrontalHead = {{
    {36, -0.687, 0.006, -0.12, 1.0, 1.0},                                       // outer eye corners
    {45, 0.687, 0.006, -0.12, 1.0, 1.0},  {39, -0.300, 0.025, 0.03, 1.0, 1.0},  // inner eye corners
    {42, 0.300, 0.025, 0.03, 1.0, 1.0},   {27, 0.0, -0.037, 0.20, 1.0, 1.0},    // top of the nose
    {30, 0.0, 0.572, 0.55, 1.0, 1.0},                                           // nose tip
    {31, -0.225, 0.700, 0.18, 1.0, 1.0},                                        // nostril wings
    {35, 0.225, 0.700, 0.18, 1.0, 1.0},   {33, 0.0, 0.775, 0.32, 1.0, 1.0},     // under the nose
    {48, -0.440, 1.072, 0.0, 0.7, 0.7},  // mouth corners (a smile moves them)
    {54, 0.440, 1.072, 0.0, 0.7, 0.7},    {51, 0.0, 1.019, 0.27, 0.7, 0.7},  // top of the upper lip
    {8, 0.0, 1.867, 0.12, 0.3, 0.3},                                         // chin (the jaw opens)
    {2, -1.046, 0.623, -0.65, 0.0, 0.7},  // the jaw's outline from the cheeks to the mouth's level
    {14, 1.046, 0.623, -0.65, 0.0, 0.7},  {3, -0.997, 0.919, -0.50, 0.0, 0.7},
    {13, 0.997, 0.919, -0.50, 0.0, 0.7},  {4, -0.908, 1.200, -0.35, 0.0, 0.7},
    {12, 0.908, 1.200, -0.35, 0.0, 0.7},
}};

// One row of the least-squares linear map from the model's points, centred, to the landmarks along one
// of the face's own axes (`along` gives a landmark's coordinate on it), each point counted by `weight`.
template <typename Along, typename Weight>
cv::Vec3d FitRow(const Landmarks& points, Along along, Weight weight) {
  double weightSum = 0;
  double pictureMean = 0;
  cv::Vec3d modelMean(0, 0, 0);
  for (const ModelPoint& m : kFrontalHead) {
    pictureMean += weight(m) * along(points[static_cast<std::size_t>(m.index)]);
    modelMean += weight(m) * cv::Vec3d(m.across, m.down, m.depth);
    weightSum += weight(m);
  }
  pictureMean /= weightSum;
  modelMean *= 1 / weightSum;
  cv::Matx13d pictureByModel = cv::Matx13d::zeros();
  cv::Matx33d modelByModel = cv::Matx33d::zeros();
  for (const ModelPoint& m : kFrontalHead) {
    const double q = along(points[static_cast<std::size_t>(m.index)]) - pictureMean;
    const cv::Matx31d x(cv::Vec3d(m.across, m.down, m.depth) - modelMean);
    pictureByModel += weight(m) * q * x.t();
    modelByModel += weight(m) * (x * x.t());
  }
  const cv::Matx13d row = pictureByModel * modelByModel.inv();
  return {row(0, 0), row(0, 1), row(0, 2)};
}

// The head's roll from the eye line; its yaw and pitch from the rotation that best carries the
// frontal head above onto the landmarks, seen from afar (scaled orthographic projection: each
// landmark is the model point rotated, scaled and shifted). The least-squares linear map from model
// to picture points is made a rotation; the model's forward axis in that rotation gives the angles.
FacePose PoseOf(const Landmarks& points) {
  const PointF leftEye = MeanOf(points, kLeftEyeFirst, kLeftEyeLast);
  const PointF rightEye = MeanOf(points, kRightEyeFirst, kRightEyeLast);
  FacePose pose;
  const double roll = std::atan2(rightEye.y - leftEye.y, rightEye.x - leftEye.x);
  pose.roll = roll / kDegree;
  const double ax = std::cos(roll);
  const double ay = std::sin(roll);
  const auto across = [&](PointF p) { return p.x * ax + p.y * ay; };
  const auto down = [&](PointF p) { return -p.x * ay + p.y * ax; };
  cv::Vec3d acrossRow = FitRow(points, across, [](const ModelPoint& m) { return m.acrossWeight; });
  cv::Vec3d downRow = FitRow(points, down, [](const ModelPoint& m) { return m.downWeight; });
  if (cv::norm(acrossRow) < 1e-6 || cv::norm(downRow) < 1e-6) {
    return pose;
  }
  acrossRow = cv::normalize(acrossRow);
  downRow -= downRow.dot(acrossRow) * acrossRow;
  if (cv::norm(downRow) < 1e-6) {
    return pose;
  }
  downRow = cv::normalize(downRow);
  const cv::Vec3d towardsRow = acrossRow.cross(downRow);
  // The model's forward axis in the picture's axes (across, down, towards the camera).
  const cv::Vec3d forward(acrossRow[2], downRow[2], towardsRow[2]);
  pose.yaw = std::atan2(forward[0], forward[2]) / kDegree;
  pose.pitch = std::atan2(-forward[1], std::hypot(forward[0], forward[2])) / kDegree;
  return pose;
}

// The box the landmark model was trained on for `points` (centre and side), measured along the face's
// own axes so that it also fits a leaning head.
struct FaceFrame {
  double centreX = 0;
  double centreY = 0;
  double side = 0;
  double lean = 0;
};
FaceFrame FrameOf(const Landmarks& points) {
  FaceFrame frame;
  frame.lean = PoseOf(points).roll;
  const double ax = std::cos(frame.lean * kDegree);
  const double ay = std::sin(frame.lean * kDegree);
  double minU = 1e30;
  double maxU = -1e30;
  double minV = 1e30;
  double maxV = -1e30;
  for (const PointF& p : points) {
    const double u = p.x * ax + p.y * ay;
    const double v = -p.x * ay + p.y * ax;
    minU = std::min(minU, u);
    maxU = std::max(maxU, u);
    minV = std::min(minV, v);
    maxV = std::max(maxV, v);
  }
  const double width = std::max(1.0, maxU - minU);
  const double u = (minU + maxU) / 2 + kBoxCentreX * width;
  const double v = (minV + maxV) / 2 + kBoxCentreY * width;
  frame.centreX = u * ax - v * ay;
  frame.centreY = u * ay + v * ax;
  frame.side = kBoxSide * width;
  return frame;
}

// --- Choice ---

// Faces whose choice weights are within this share of the best one's count as equally good.
constexpr double kChoiceTie = 0.1;
// Faces turned from the camera by angles this close (degrees) count as facing it alike.
constexpr double kTurnedAlike = 8.0;

// How steeply a face turned from the camera counts less, as the power of the cosine of its turn: the
// merge refuses two heads turned more than 23 degrees apart, so a larger or more central face turned
// further than that should not be chosen over one facing the camera (cos^4: 0.92 at 11 degrees, 0.57
// at 29).
constexpr double kFrontalWeight = 4.0;

// How much a face is the one a merge should use: larger, surer, more frontal and more central faces
// count more. Every factor is relative to the picture, so the same photo at another resolution
// chooses the same face.
double ChoiceWeight(const FaceBox& face, const FaceFrame& frame, int width, int height) {
  const double size = frame.side / std::max(width, height);
  const double sure = std::clamp(0.5 + face.score / 2, 0.05, 1.0);
  const double frontal = std::pow(
      std::max(0.1, std::cos(face.pose.yaw * kDegree) * std::cos(face.pose.pitch * kDegree)), kFrontalWeight);
  const double dx = (frame.centreX - width / 2.0) / (width / 2.0);
  const double dy = (frame.centreY - height / 2.0) / (height / 2.0);
  const double central = 1.0 - 0.5 * std::min(1.0, std::hypot(dx, dy) / std::numbers::sqrt2);
  return size * sure * frontal * central;
}

// Sets the face's box: the square of `frame`, within the picture.
void PlaceBox(const FaceFrame& frame, int width, int height, FaceBox& face) {
  const double half = frame.side / 2;
  face.left = std::clamp(static_cast<int>(std::lround(frame.centreX - half)), 0, width - 1);
  face.top = std::clamp(static_cast<int>(std::lround(frame.centreY - half)), 0, height - 1);
  face.width =
      std::clamp(static_cast<int>(std::lround(frame.centreX + half)) - face.left, 1, width - face.left);
  face.height =
      std::clamp(static_cast<int>(std::lround(frame.centreY + half)) - face.top, 1, height - face.top);
}

cv::Mat ViewOf(const RgbImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
}

// The landmarks of a face fitted once more from the box its first fit gives, on a chip turned upright
// by the lean that fit shows.
Landmarks Refine(const dlib::shape_predictor& model, const cv::Mat& rgb, const Landmarks& first) {
  const FaceFrame frame = FrameOf(first);
  const Chip chip = MakeChip(rgb, frame.centreX, frame.centreY, frame.side, frame.lean);
  const double centre = chip.grey.cols / 2.0;
  return Fit(model, chip, centre, centre, frame.side * chip.scale);
}

// Mean distance between the points of two fits, in face boxes.
double Change(const Landmarks& a, const Landmarks& b, double side) {
  double sum = 0;
  for (std::size_t i = 0; i < kLandmarkCount; ++i) {
    sum += std::hypot(a[i].x - b[i].x, a[i].y - b[i].y);
  }
  return sum / kLandmarkCount / side;
}

// The landmarks of a face the detector found. The detector's box sizes come in steps of its pyramid,
// and a box too loose can lead the model to a shape larger than the face (the jaw below the chin),
// which a refit from that shape's own box keeps. A fit whose refit hardly moves has settled on the
// face; otherwise tighter and looser boxes are tried, and the most settled fit is kept.
Landmarks FitFace(const dlib::shape_predictor& model, const cv::Mat& rgb, const FaceFind& find) {
  const Chip chip = MakeChip(rgb, find.centreX, find.centreY, find.side, find.lean);
  const double centre = chip.grey.cols / 2.0;
  Landmarks best{};
  double bestChange = 1e30;
  for (const double boxScale : kStartBoxes) {
    const Landmarks first = Fit(model, chip, centre, centre, find.side * chip.scale * boxScale);
    const Landmarks second = Refine(model, rgb, first);
    const double change = Change(first, second, FrameOf(second).side);
    if (change < bestChange) {
      bestChange = change;
      best = second;
    }
    if (change < kSettled) {
      break;
    }
  }
  return best;
}

// --- Mesh ---

// Below this face score the mesh model's points do not follow a face (a crop without one scores under
// 0.01, faces in the evaluation photos 0.99 and more).
constexpr float kLeastMeshFaceScore = 0.5F;

// Gives `face` its mesh and the pose the mesh shows; without a mesh, the face keeps its landmark pose.
void AddMesh(std::optional<FaceMesher>& mesher, const RgbImage& image, FaceBox& face) {
  if (!mesher) {
    return;
  }
  std::optional<FaceMesh> mesh = mesher->Fit(image, face.landmarks);
  if (mesh && mesh->faceScore >= kLeastMeshFaceScore) {
    face.pose = MeshPose(*mesh);
    face.mesh = mesh;
  }
}

// --- One face, and the choice between faces ---

// A face its landmarks were fitted to, with what the choice reads of it.
struct FittedFace {
  FaceBox box;
  // Why it cannot merge well; empty when it can.
  std::string unfit;
  double weight = 0;
  double offCentre = 0;
};

// Fits the landmarks and the mesh of the face the detector found at `find`.
FittedFace FitFound(const dlib::shape_predictor& model, std::optional<FaceMesher>& mesher,
                    const RgbImage& image, const FaceFind& find) {
  const cv::Mat rgb = ViewOf(image);
  FittedFace fitted;
  FaceBox& face = fitted.box;
  face.score = find.score;
  face.landmarks = FitFace(model, rgb, find);
  face.pose = PoseOf(face.landmarks);
  AddMesh(mesher, image, face);
  // The box is the one the landmarks give: the detector's boxes come in steps of its pyramid (a fifth
  // apart), too coarse to compare faces by size.
  const FaceFrame frame = FrameOf(face.landmarks);
  PlaceBox(frame, image.width, image.height, face);
  // A face too small or too blurred is not merged into a smear: it is listed apart, with why. The size
  // is the smaller of the neural detector's and the landmarks' (which spread on a small blurred face).
  fitted.unfit = WhyUnfit(image, face.landmarks, std::min(frame.side, find.seenSide));
  fitted.weight = ChoiceWeight(face, frame, image.width, image.height);
  fitted.offCentre = std::hypot(frame.centreX / image.width - 0.5, frame.centreY / image.height - 0.5);
  return fitted;
}

// How far a face is turned from the camera, in degrees.
double TurnedBy(const FacePose& pose) {
  return std::acos(std::clamp(std::cos(pose.yaw * kDegree) * std::cos(pose.pitch * kDegree), -1.0, 1.0)) /
         kDegree;
}

// The index in `faces` (not empty, all fit to merge) of the one a merge uses.
std::size_t ChooseFace(const std::vector<const FittedFace*>& faces) {
  // Weights this close are within what a face's size and score vary by from one resolution of the
  // photo to another. Between such faces the one facing the camera most is chosen, as it merges best,
  // and of those facing it about as much the most central; neither varies with resolution.
  double bestWeight = 0;
  for (const FittedFace* face : faces) {
    bestWeight = std::max(bestWeight, face->weight);
  }
  double leastTurned = 1e30;
  for (const FittedFace* face : faces) {
    if (face->weight >= (1 - kChoiceTie) * bestWeight) {
      leastTurned = std::min(leastTurned, TurnedBy(face->box.pose));
    }
  }
  std::size_t chosen = 0;
  double leastOffCentre = 1e30;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (faces[i]->weight >= (1 - kChoiceTie) * bestWeight &&
        TurnedBy(faces[i]->box.pose) <= leastTurned + kTurnedAlike && faces[i]->offCentre < leastOffCentre) {
      leastOffCentre = faces[i]->offCentre;
      chosen = i;
    }
  }
  return chosen;
}

// How much larger than the detector's box (the side the finder's stages look for) a face's landmarks
// may make its box: the landmark boxes of eleven frontal faces of the evaluation photos were 0.96-1.11
// of BlazeFace's; this leaves room for a turned or blurred face's landmarks spreading.
constexpr double kLandmarkSpread = 1.25;

// Whether the face `faces` (the fitted faces found so far, all fit to merge) would give a merge is
// surely the one a whole analysis chooses, when the stages still to come find faces of at most
// `largestUnseen` picture pixels: it is sure, and such a face, even as sure, frontal and central as
// can be, weighs too little to enter the choice's tie.
bool ChoiceIsSettled(const std::vector<const FittedFace*>& faces, double largestUnseen, int width,
                     int height) {
  if (faces.empty() || faces[ChooseFace(faces)]->box.score < kSureFaceScore) {
    return false;
  }
  double bestWeight = 0;
  for (const FittedFace* face : faces) {
    bestWeight = std::max(bestWeight, face->weight);
  }
  const double unseenWeight = largestUnseen * kLandmarkSpread / std::max(width, height);
  return unseenWeight < (1 - kChoiceTie) * bestWeight;
}

}  // namespace

std::shared_ptr<const FaceModels> LoadFaceModels(const std::string& landmarkFile,
                                                 const std::string& candidateFile,
                                                 const std::string& meshFile) {
  try {
    auto models = std::make_shared<FaceModels>();
    models->detector = dlib::get_frontal_face_detector();
    dlib::deserialize(landmarkFile) >> models->landmarks;
    if (models->landmarks.num_parts() != kLandmarkCount) {
      return nullptr;
    }
    if (!candidateFile.empty()) {
      const auto read = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      };
      const auto loads = [](const std::vector<char>& model) {
        return !model.empty() && !cv::dnn::readNetFromONNX(model.data(), model.size()).empty();
      };
      models->farFaceModel = read(candidateFile);
      if (!loads(models->farFaceModel)) {
        return nullptr;
      }
      // The near-face model lies beside it; without it, the far-face model looks for large faces too.
      const std::filesystem::path near =
          std::filesystem::path(candidateFile).parent_path() / kNearFaceModelName;
      std::error_code ec;
      if (std::filesystem::exists(near, ec)) {
        models->nearFaceModel = read(near);
        if (!loads(models->nearFaceModel)) {
          return nullptr;
        }
      }
    }
    if (!meshFile.empty()) {
      models->mesh = LoadFaceMeshModel(meshFile);
      if (models->mesh == nullptr) {
        return nullptr;
      }
    }
    return models;
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct FaceAnalyzer::State {
  std::shared_ptr<const FaceModels> models;
  FaceFinder finder;
  // The mesh fitter; none without the face mesh model.
  std::optional<FaceMesher> mesher;

  explicit State(std::shared_ptr<const FaceModels> shared) : models(shared), finder(std::move(shared)) {
    if (models->mesh != nullptr) {
      mesher.emplace(models->mesh);
    }
  }
};

FaceAnalyzer::FaceAnalyzer(std::shared_ptr<const FaceModels> models)
    : state_(std::make_unique<State>(std::move(models))) {}
FaceAnalyzer::FaceAnalyzer(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer& FaceAnalyzer::operator=(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer::~FaceAnalyzer() = default;

FaceAnalysis FaceAnalyzer::Analyze(const RgbImage& image, AnalysisTimes* times, AnalysisScope scope) {
  FaceAnalysis analysis;
  analysis.width = image.width;
  analysis.height = image.height;
  if (image.Empty()) {
    return analysis;
  }
  try {
    Clock::time_point start = Clock::now();
    const dlib::shape_predictor& model = state_->models->landmarks;
    // Faces fitted while the search goes on, by where the finder found them: a face found the same in
    // a later stage is not fitted again. (A deque: the choice holds pointers to its faces as more come.)
    std::deque<std::pair<FaceFind, FittedFace>> fits;
    double fitMs = 0;
    const auto fitted = [&](const FaceFind& find) -> const FittedFace& {
      const auto known = std::find_if(fits.begin(), fits.end(), [&](const auto& fit) {
        const FaceFind& other = fit.first;
        return other.centreX == find.centreX && other.centreY == find.centreY && other.side == find.side &&
               other.lean == find.lean && other.score == find.score && other.seenSide == find.seenSide;
      });
      if (known != fits.end()) {
        return known->second;
      }
      const Clock::time_point fitting = Clock::now();
      fits.emplace_back(find, FitFound(model, state_->mesher, image, find));
      fitMs += MillisecondsSince(fitting);
      return fits.back().second;
    };
    const auto mergeable = [&](const std::vector<FaceFind>& finds) {
      std::vector<const FittedFace*> faces;
      for (const FaceFind& find : finds) {
        const FittedFace& face = fitted(find);
        if (face.unfit.empty()) {
          faces.push_back(&face);
        }
      }
      return faces;
    };
    bool ended = false;
    const EnoughFaces enough = [&](const std::vector<FaceFind>& finds, double largestUnseen) {
      // Past kMaxFaces the largest are kept; so many faces are a group photo, looked at whole.
      ended = finds.size() <= kMaxFaces &&
              ChoiceIsSettled(mergeable(finds), largestUnseen, image.width, image.height);
      return ended;
    };
    std::vector<FaceFind> finds =
        state_->finder.Find(image, scope == AnalysisScope::kChosenFace ? enough : EnoughFaces{});
    analysis.everyFace = !ended;
    if (finds.size() > kMaxFaces) {
      std::stable_sort(finds.begin(), finds.end(),
                       [](const FaceFind& a, const FaceFind& b) { return a.side > b.side; });
      finds.resize(kMaxFaces);
    }
    std::stable_sort(finds.begin(), finds.end(), [](const FaceFind& a, const FaceFind& b) {
      return a.centreX != b.centreX ? a.centreX < b.centreX : a.centreY < b.centreY;
    });
    if (times != nullptr) {
      times->detectMs = MillisecondsSince(start) - fitMs;
    }
    if (finds.empty()) {
      return analysis;
    }

    start = Clock::now();
    std::vector<const FittedFace*> faces;
    for (const FaceFind& find : finds) {
      const FittedFace& face = fitted(find);
      if (!face.unfit.empty()) {
        analysis.unfit.push_back(UnfitFace{face.box, face.unfit});
        continue;
      }
      faces.push_back(&face);
      analysis.faces.push_back(face.box);
    }
    if (!analysis.faces.empty()) {
      analysis.chosen = ChooseFace(faces);
      analysis.landmarks = analysis.faces[analysis.chosen].landmarks;
    }
    if (times != nullptr) {
      times->landmarksMs = MillisecondsSince(start) + fitMs;
    }
  } catch (const std::exception&) {
    // OpenCV and dlib report failures by exception; a picture they fail on counts as faceless.
    analysis.faces.clear();
    analysis.unfit.clear();
    analysis.chosen = 0;
  }
  return analysis;
}

FaceAnalysis FaceAnalyzer::Select(FaceAnalysis analysis, std::size_t index) {
  if (index < analysis.faces.size()) {
    analysis.chosen = index;
    analysis.landmarks = analysis.faces[index].landmarks;
  }
  return analysis;
}

void FaceAnalyzer::WarmUp() {
  RgbImage image;
  image.width = 320;
  image.height = 240;
  image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    image.rgb[i] = static_cast<std::uint8_t>((i * 7) % 251);
  }
  Analyze(image);
  if (state_->mesher) {
    state_->mesher->WarmUp();
  }
  try {
    const Chip chip = MakeChip(ViewOf(image), 160, 120, 100, 0);
    (void)Fit(state_->models->landmarks, chip, chip.grey.cols / 2.0, chip.grey.rows / 2.0, 100);
  } catch (const std::exception&) {
    // Only a warm-up: the real request will meet and report any failure itself.
  }
}

}  // namespace tessaly::service
