#pragma once
// The models a face analysis reads, shared by every worker (internal to the service's face finder).

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <memory>
#include <vector>

#include "service/face_mesher.h"

namespace tessaly::service {

class FaceModels {
 public:
  // dlib's HOG face detector: it confirms the neural detector's weaker finds, and finds faces alone
  // when no neural detector model was given.
  dlib::frontal_face_detector detector;
  dlib::shape_predictor landmarks;
  // The neural face detector models' ONNX files, read whole; empty without them. Every finder makes
  // its own networks of them: a network keeps scratch state while it runs.
  // MediaPipe's BlazeFace for faces far from the camera (256 × 256 input) ...
  std::vector<char> farFaceModel;
  // ... and for faces near it, filling much of the picture (128 × 128 input).
  std::vector<char> nearFaceModel;
  // The face mesh model; null without one.
  std::shared_ptr<const FaceMeshModel> mesh;
};

}  // namespace tessaly::service
