#include "service/face_engine.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

namespace tessaly::service {

class FaceModels {
 public:
  dlib::frontal_face_detector detector;
  dlib::shape_predictor landmarks;
};

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The longer side of the copy the detector scans first. Its window is 80 px, so this finds a face that
// spans an eighth of the picture's longer side, at a fraction of the full picture's cost.
constexpr double kDetectLongSide = 640.0;
// A picture whose longer side is below this is enlarged to it, so that a face filling a small picture
// (an avatar, a thumbnail) still spans the detector's window.
constexpr double kDetectShortestLongSide = 320.0;

// The detector's box relative to the bounding box of the 68 landmarks of the face it found (centre
// offset and side as fractions of the landmarks' width), measured on frontal faces. The landmark model
// was trained on boxes like these, so a box made this way from a first fit gives a better second fit
// than the detector's own box, which is coarse at high resolution.
constexpr double kBoxCentreX = -0.03;
constexpr double kBoxCentreY = -0.05;
constexpr double kBoxSide = 1.08;
// Scales of the further boxes whose fits are combined with the refit into the final landmarks.
constexpr std::array<double, 2> kRefitScales = {0.95, 1.05};

cv::Mat GrayOf(const RgbImage& image) {
  const cv::Mat rgb(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
  cv::Mat gray;
  cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
  return gray;
}

Landmarks ToLandmarks(const dlib::full_object_detection& shape) {
  Landmarks points{};
  const auto count = std::min<unsigned long>(shape.num_parts(), kLandmarkCount);
  for (unsigned long i = 0; i < count; ++i) {
    points[i] = PointF{static_cast<float>(shape.part(i).x()), static_cast<float>(shape.part(i).y())};
  }
  return points;
}

dlib::rectangle BoxFromLandmarks(const Landmarks& points, double scale) {
  float minX = points[0].x;
  float maxX = points[0].x;
  float minY = points[0].y;
  float maxY = points[0].y;
  for (const PointF& p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  const double width = std::max(1.0f, maxX - minX);
  const double centreX = (minX + maxX) / 2.0 + kBoxCentreX * width;
  const double centreY = (minY + maxY) / 2.0 + kBoxCentreY * width;
  const double half = kBoxSide * width * scale / 2.0;
  return dlib::rectangle(static_cast<long>(centreX - half), static_cast<long>(centreY - half),
                         static_cast<long>(centreX + half), static_cast<long>(centreY + half));
}

// The faces the detector finds on a copy of `gray` scaled by `scale`, in the copy's coordinates.
std::vector<dlib::rect_detection> Detect(dlib::frontal_face_detector& detector, const cv::Mat& gray,
                                         double scale) {
  cv::Mat copy;
  if (scale < 1.0) {
    cv::resize(gray, copy, cv::Size(), scale, scale, cv::INTER_AREA);
  } else if (scale > 1.0) {
    cv::resize(gray, copy, cv::Size(), scale, scale, cv::INTER_LINEAR);
  } else {
    copy = gray;
  }
  const dlib::cv_image<unsigned char> view(copy);
  std::vector<dlib::rect_detection> found;
  detector(view, found);
  return found;
}

// A rectangle found on the detector's copy, in the coordinates of the picture itself.
dlib::rectangle ScaledBack(const dlib::rectangle& r, double scale) {
  const auto back = [scale](long v) { return static_cast<long>(static_cast<double>(v) / scale); };
  return dlib::rectangle(back(r.left()), back(r.top()), back(r.right()), back(r.bottom()));
}

// Per coordinate, the median of the fits (the mean of the middle two for an even count).
Landmarks MedianOf(const std::vector<Landmarks>& fits) {
  Landmarks result{};
  std::vector<float> xs(fits.size());
  std::vector<float> ys(fits.size());
  for (std::size_t i = 0; i < kLandmarkCount; ++i) {
    for (std::size_t f = 0; f < fits.size(); ++f) {
      xs[f] = fits[f][i].x;
      ys[f] = fits[f][i].y;
    }
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    const std::size_t mid = fits.size() / 2;
    if (fits.size() % 2 == 1) {
      result[i] = PointF{xs[mid], ys[mid]};
    } else {
      result[i] = PointF{(xs[mid - 1] + xs[mid]) / 2, (ys[mid - 1] + ys[mid]) / 2};
    }
  }
  return result;
}

}  // namespace

std::shared_ptr<const FaceModels> LoadFaceModels(const std::string& landmarkFile) {
  try {
    auto models = std::make_shared<FaceModels>();
    models->detector = dlib::get_frontal_face_detector();
    dlib::deserialize(landmarkFile) >> models->landmarks;
    if (models->landmarks.num_parts() != kLandmarkCount) {
      return nullptr;
    }
    return models;
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct FaceAnalyzer::State {
  std::shared_ptr<const FaceModels> models;
  dlib::frontal_face_detector detector;
};

FaceAnalyzer::FaceAnalyzer(std::shared_ptr<const FaceModels> models) : state_(std::make_unique<State>()) {
  state_->detector = models->detector;
  state_->models = std::move(models);
}
FaceAnalyzer::FaceAnalyzer(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer& FaceAnalyzer::operator=(FaceAnalyzer&&) noexcept = default;
FaceAnalyzer::~FaceAnalyzer() = default;

FaceAnalysis FaceAnalyzer::Analyze(const RgbImage& image, AnalysisTimes* times) {
  FaceAnalysis analysis;
  analysis.width = image.width;
  analysis.height = image.height;
  if (image.Empty()) {
    return analysis;
  }
  try {
    Clock::time_point start = Clock::now();
    const cv::Mat gray = GrayOf(image);
    const int longSide = std::max(image.width, image.height);
    double scale = longSide < kDetectShortestLongSide ? kDetectShortestLongSide / longSide
                                                      : std::min(1.0, kDetectLongSide / longSide);
    std::vector<dlib::rect_detection> found = Detect(state_->detector, gray, scale);
    if (found.empty() && scale < 1.0) {
      // Faces smaller than the first copy shows are looked for once more, at twice its size.
      scale = std::min(1.0, scale * 2);
      found = Detect(state_->detector, gray, scale);
    }
    double best = 0;
    for (const dlib::rect_detection& detection : found) {
      best = std::max(best, detection.detection_confidence);
    }
    double chosenArea = -1;
    for (const dlib::rect_detection& detection : found) {
      const dlib::rectangle r = ScaledBack(detection.rect, scale);
      FaceBox box;
      box.left = std::clamp(static_cast<int>(r.left()), 0, image.width - 1);
      box.top = std::clamp(static_cast<int>(r.top()), 0, image.height - 1);
      box.width = std::clamp(static_cast<int>(r.right()) - box.left + 1, 1, image.width - box.left);
      box.height = std::clamp(static_cast<int>(r.bottom()) - box.top + 1, 1, image.height - box.top);
      box.score = detection.detection_confidence;
      const double area = static_cast<double>(box.width) * box.height;
      if (detection.detection_confidence >= best / 2 && area > chosenArea) {
        chosenArea = area;
        analysis.chosen = analysis.faces.size();
      }
      analysis.faces.push_back(box);
    }
    if (times != nullptr) {
      times->detectMs = MillisecondsSince(start);
    }
    if (analysis.faces.empty()) {
      return analysis;
    }

    start = Clock::now();
    const dlib::cv_image<unsigned char> view(gray);
    const dlib::rectangle first = ScaledBack(found[analysis.chosen].rect, scale);
    const dlib::shape_predictor& model = state_->models->landmarks;
    const Landmarks rough = ToLandmarks(model(view, first));
    const Landmarks refit = ToLandmarks(model(view, BoxFromLandmarks(rough, 1.0)));
    std::vector<Landmarks> fits = {refit};
    for (const double boxScale : kRefitScales) {
      fits.push_back(ToLandmarks(model(view, BoxFromLandmarks(refit, boxScale))));
    }
    analysis.landmarks = MedianOf(fits);
    if (times != nullptr) {
      times->landmarksMs = MillisecondsSince(start);
    }
  } catch (const std::exception&) {
    // OpenCV and dlib report failures by exception; a picture they fail on counts as faceless.
    analysis.faces.clear();
    analysis.chosen = 0;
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
  try {
    const cv::Mat gray = GrayOf(image);
    const dlib::cv_image<unsigned char> view(gray);
    (void)state_->models->landmarks(view, dlib::rectangle(80, 40, 240, 200));
  } catch (const std::exception&) {
    // Only a warm-up: the real request will meet and report any failure itself.
  }
}

}  // namespace tessaly::service
