#pragma once
// Finding faces (MediaPipe's BlazeFace, confirmed where it is unsure by dlib's HOG face detector) and
// their 68 landmarks (dlib's 68-point shape model).
//
// The landmark model is loaded once per process and shared: reading it is const. The detector keeps
// scratch state while it scans, so every worker thread owns a FaceAnalyzer of its own.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/face_mesh.h"
#include "service/rgb_image.h"

namespace tessaly::service {

// Where Debian's libdlib-data puts the landmark model.
inline constexpr const char* kDefaultLandmarkModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

inline constexpr int kLandmarkCount = 68;

struct PointF {
  float x = 0;
  float y = 0;
};

using Landmarks = std::array<PointF, kLandmarkCount>;

// How a head is turned, in degrees, estimated from its mesh, or from its landmarks where it has no mesh
// (0, 0, 0: facing the camera upright).
//   yaw:   positive when the face turns towards the picture's right side (its nose points right);
//   pitch: positive when the face looks up;
//   roll:  positive when the head leans clockwise as the picture is shown (its eye line falls to the right).
struct FacePose {
  double yaw = 0;
  double pitch = 0;
  double roll = 0;
};

// One face the detector found, in picture coordinates.
struct FaceBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  // The detector's score; faces are reported when it is at least 0.
  double score = 0;
  FacePose pose{};
  // The landmarks of this face (those of the chosen face are also FaceAnalysis::landmarks).
  Landmarks landmarks{};
  // The face's dense 3D mesh; none without the face mesh model or where the model sees no face.
  std::optional<FaceMesh> mesh{};
};

// A face found but too small or too blurred to merge well, and why (in a few words, for an answer).
struct UnfitFace {
  FaceBox box;
  std::string reason;
};

// What one picture's analysis gives: every face the detector accepted, in picture coordinates, and the
// landmarks of the one chosen for a merge.
struct FaceAnalysis {
  int width = 0;
  int height = 0;
  std::vector<FaceBox> faces;
  // Index in `faces` of the face a merge uses; meaningful only when `faces` is not empty.
  std::size_t chosen = 0;
  // The refined landmarks of faces[chosen].
  Landmarks landmarks{};
  // The faces found that a merge cannot use, largest first; none of them is in `faces`.
  std::vector<UnfitFace> unfit;
  // Whether `faces` and `unfit` list every face of the picture; false for an analysis made for the
  // chosen face alone (AnalysisScope::kChosenFace) that ended before the finest search.
  bool everyFace = true;

  bool HasFace() const { return !faces.empty(); }
  // The face a merge uses (faces[chosen]); only when HasFace().
  const FaceBox& Chosen() const { return faces[chosen]; }
};

// How long each step of an analysis took, in milliseconds.
struct AnalysisTimes {
  double detectMs = 0;
  double landmarksMs = 0;
};

class FaceModels;

// How much of a picture an analysis must tell.
enum class AnalysisScope {
  // Every face: a face check lists them all, and a merge naming a face by its index in that list needs
  // the same list.
  kEveryFace,
  // The face a merge would choose: the search ends, coarsest stages first, once it has a sure face that
  // no face of the stages still to come could out-rank; the chosen face is the one a whole analysis
  // would choose.
  kChosenFace,
};

// Where the service's build puts the face detector models (MediaPipe's BlazeFace, in ONNX form), in its
// models folder: the one for faces far from the camera, which finds faces of every size, and beside it
// the one for faces near it, filling much of the picture.
inline constexpr const char* kCandidateModelName = "blazeface_back.onnx";
inline constexpr const char* kNearFaceModelName = "blazeface_front.onnx";

// The shared models: the landmark model read from `landmarkFile`, the HOG detector all analyzers copy,
// when `candidateFile` is given, the face detector model read from it (and the near-face model beside
// it, kNearFaceModelName, where it is) and, when `meshFile` is given, the face mesh model read from it
// (service/face_mesher.h). Null when a file cannot be read as its model. Without a face detector model,
// only faces of at least an eighth of the picture are found.
std::shared_ptr<const FaceModels> LoadFaceModels(const std::string& landmarkFile,
                                                 const std::string& candidateFile = {},
                                                 const std::string& meshFile = {});

// One worker's face finder.
class FaceAnalyzer {
 public:
  explicit FaceAnalyzer(std::shared_ptr<const FaceModels> models);
  FaceAnalyzer(FaceAnalyzer&&) noexcept;
  FaceAnalyzer& operator=(FaceAnalyzer&&) noexcept;
  FaceAnalyzer(const FaceAnalyzer&) = delete;
  FaceAnalyzer& operator=(const FaceAnalyzer&) = delete;
  ~FaceAnalyzer();

  // Finds the faces of `image` (upright, then on turned copies when none stand upright), fits the
  // landmarks and the mesh of each and estimates its pose, and chooses the one a merge uses by size,
  // detector score, how frontal and how central it is. The faces are listed left to right; those too
  // small or too blurred to merge well are listed apart (FaceAnalysis::unfit). With
  // AnalysisScope::kChosenFace the search may end early (FaceAnalysis::everyFace is then false).
  FaceAnalysis Analyze(const RgbImage& image, AnalysisTimes* times = nullptr,
                       AnalysisScope scope = AnalysisScope::kEveryFace);

  // `analysis` (made by Analyze) with faces[index] as the face a merge uses; unchanged when `index` is
  // out of range.
  static FaceAnalysis Select(FaceAnalysis analysis, std::size_t index);

  // Runs one analysis on a made-up picture so that the first real request does not pay for the
  // detector's and the model's first use.
  void WarmUp();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::service
