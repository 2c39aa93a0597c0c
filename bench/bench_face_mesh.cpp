// The dense face mesh per face, on one core: the crop, the model and the mapping back into the picture
// (FaceMesher::Fit) and the pose from the mesh (MeshPose), for a portrait's face (Grace Hopper, 512 ×
// 600) and for the same face in a 4K picture (the crop is reduced from a large part of the picture);
// and a whole face check of the portrait with and without the mesh.
//
// The machine is shared, so compare medians of repeated runs:
//   bench_face_mesh --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "service/face_engine.h"
#include "service/face_mesh.h"
#include "service/face_mesher.h"
#include "service/rgb_image.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly::service;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;

RgbImage Hopper(double scale) {
  std::ifstream file(kPhotos / "grace_hopper.jpg", std::ios::binary);
  RgbImage image =
      DecodeRgb(tessaly::Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()))
          .value();
  if (scale == 1) {
    return image;
  }
  cv::Mat out;
  cv::resize(cv::Mat(image.height, image.width, CV_8UC3, image.rgb.data()), out, cv::Size(), scale, scale,
             cv::INTER_CUBIC);
  RgbImage scaled;
  scaled.width = out.cols;
  scaled.height = out.rows;
  scaled.rgb.assign(out.datastart, out.dataend);
  return scaled;
}

struct Models {
  std::shared_ptr<const FaceModels> withMesh =
      LoadFaceModels(kDefaultLandmarkModel, {}, (kModels / kFaceMeshModelName).string());
  std::shared_ptr<const FaceModels> withoutMesh = LoadFaceModels(kDefaultLandmarkModel);
  std::shared_ptr<const FaceMeshModel> mesh = LoadFaceMeshModel((kModels / kFaceMeshModelName).string());
};
const Models& SharedModels() {
  static const Models models;
  return models;
}

// Arg: the picture's scale (percent): 100 is the portrait (a 300 px face), 720 a 4K-high picture.
void BM_MeshPerFace(benchmark::State& state) {
  cv::setNumThreads(1);
  const RgbImage picture = Hopper(static_cast<double>(state.range(0)) / 100);
  FaceAnalyzer analyzer(SharedModels().withoutMesh);
  const FaceAnalysis analysis = analyzer.Analyze(picture);
  FaceMesher mesher(SharedModels().mesh);
  (void)mesher.Fit(picture, analysis.landmarks);
  for ([[maybe_unused]] auto _ : state) {
    std::optional<FaceMesh> mesh = mesher.Fit(picture, analysis.landmarks);
    benchmark::DoNotOptimize(mesh);
  }
  state.SetLabel(std::to_string(picture.width) + " x " + std::to_string(picture.height));
}
BENCHMARK(BM_MeshPerFace)->Arg(100)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshPose(benchmark::State& state) {
  const RgbImage picture = Hopper(1);
  FaceAnalyzer analyzer(SharedModels().withMesh);
  const FaceAnalysis analysis = analyzer.Analyze(picture);
  const FaceMesh mesh = analysis.Chosen().mesh.value();
  for ([[maybe_unused]] auto _ : state) {
    FacePose pose = MeshPose(mesh);
    benchmark::DoNotOptimize(pose);
  }
}
BENCHMARK(BM_MeshPose)->Unit(benchmark::kMicrosecond);

// Arg: 1 with the mesh, 0 without.
void BM_FaceCheckOfAPortrait(benchmark::State& state) {
  cv::setNumThreads(1);
  const RgbImage picture = Hopper(1);
  FaceAnalyzer analyzer(state.range(0) != 0 ? SharedModels().withMesh : SharedModels().withoutMesh);
  analyzer.WarmUp();
  (void)analyzer.Analyze(picture);
  for ([[maybe_unused]] auto _ : state) {
    FaceAnalysis analysis = analyzer.Analyze(picture);
    benchmark::DoNotOptimize(analysis);
  }
}
BENCHMARK(BM_FaceCheckOfAPortrait)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
