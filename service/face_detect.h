#pragma once
// Finding faces (internal to the service's face finder): MediaPipe's BlazeFace models say where the
// faces are, at every size from the smallest a merge can use up; dlib's HOG detector confirms their
// weaker finds. And judging whether a found face holds enough detail to merge well.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/face_engine.h"
#include "service/rgb_image.h"

namespace tessaly::service {

// A face the detector found, in picture coordinates: the centre and side of the box the landmark model
// is fitted from, how far the head leans clockwise as shown (degrees), the detector's score (0..1) and
// the face's size as the neural detector sees it (in the landmark model's box sides; the HOG detector's
// boxes and the landmarks spread on a small blurred face).
struct FaceFind {
  double centreX = 0;
  double centreY = 0;
  double side = 0;
  double lean = 0;
  double score = 0;
  double seenSide = 0;
};

// The smallest face, in picture pixels across its box, that the finder looks for and a merge takes:
// below this a face has too few pixels for its features to be placed or blended.
inline constexpr double kSmallestFace = 24.0;

// The detector's score from which a find is sure on its own (a weaker one needs the HOG detector's
// word too).
inline constexpr double kSureFaceScore = 0.75;

// Asked between the finder's stages, coarsest first, with the faces found so far and the side (picture
// pixels, as the detector sees it) of the largest face the stages still to come are there to find (the
// earlier stages see the larger ones); true ends the search there.
using EnoughFaces = std::function<bool(const std::vector<FaceFind>& faces, double largestUnseen)>;

// One worker's face detector (its networks keep scratch state while they run).
class FaceFinder {
 public:
  explicit FaceFinder(std::shared_ptr<const FaceModels> models);
  FaceFinder(FaceFinder&&) noexcept;
  FaceFinder& operator=(FaceFinder&&) noexcept;
  FaceFinder(const FaceFinder&) = delete;
  FaceFinder& operator=(const FaceFinder&) = delete;
  ~FaceFinder();

  // The faces of `image`: upright ones and, when none stands upright, those of the picture turned a
  // quarter turn either way (a photo stored on its side without an orientation tag). With `enough`,
  // the upright search ends after a stage where it answers true, with that stage's faces. Throws what
  // OpenCV or dlib throw.
  std::vector<FaceFind> Find(const RgbImage& image, const EnoughFaces& enough = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Why the face with these landmarks cannot be merged well ("too small", "too blurred", with the
// measure), or empty when it can: its box (`side` pixels across) must be at least kSmallestFace, and
// its detail that of a sharp face of at least that size.
std::string WhyUnfit(const RgbImage& image, const Landmarks& points, double side);

// How sharp the face with these landmarks is: the width in pixels of a sharp face holding as much
// detail (`side` itself for a sharp face, less for a blurred one).
double SharpSide(const RgbImage& image, const Landmarks& points, double side);

}  // namespace tessaly::service
