// The face check's cost on a picture with no face beside a portrait of the same size, in one run:
// both are 1920 × 1080 JPEGs checked through the service's face-check call (decode, detection,
// landmarks and the answer), warm, on a service with two workers. A faceless picture must cost at most
// twice a portrait: the detector does the same work whatever it finds, and a portrait's check adds the
// landmark fit. Also the detection alone on both, without the decode.
// The photographs are Debian's astronaut.png (a portrait) and rocket.jpg (a launch pad, no face),
// enlarged and cropped to 1920 × 1080 with a little grain so that they compress like photographs.
// Run pinned to two cores, as a small machine has them:
//   taskset -c 0,1 bench/bench_face_check
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "platform/codec/encoding.h"
#include "service/face_engine.h"
#include "service/face_mesher.h"
#include "service/face_service.h"
#include "service/rgb_image.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly;
using namespace tessaly::service;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// `photo` enlarged to cover 1920 × 1080, cropped a third of the way down, with grain.
RgbImage Photo1080(const fs::path& photo, unsigned seed) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  const RgbImage source = DecodeRgb(ReadFile(photo)).value();
  const cv::Mat view(source.height, source.width, CV_8UC3, const_cast<std::uint8_t*>(source.rgb.data()));
  const double scale =
      std::max(static_cast<double>(kWidth) / source.width, static_cast<double>(kHeight) / source.height);
  cv::Mat large;
  cv::resize(view, large, cv::Size(), scale, scale, cv::INTER_CUBIC);
  const cv::Rect crop((large.cols - kWidth) / 2, (large.rows - kHeight) / 3, kWidth, kHeight);
  cv::Mat grain(kHeight, kWidth, CV_16SC3);
  cv::theRNG().state = seed;
  cv::randn(grain, 0, 4);
  cv::Mat noisy;
  large(crop).convertTo(noisy, CV_16SC3);
  noisy += grain;
  RgbImage result;
  result.width = kWidth;
  result.height = kHeight;
  result.rgb.resize(static_cast<std::size_t>(kWidth) * kHeight * 3);
  cv::Mat out(kHeight, kWidth, CV_8UC3, result.rgb.data());
  noisy.convertTo(out, CV_8UC3);
  return result;
}

struct Fixture {
  RgbImage portrait = Photo1080(kPhotos / "astronaut.png", 1);
  RgbImage faceless = Photo1080(kPhotos / "rocket.jpg", 2);
  std::string portraitForm = Form(portrait);
  std::string facelessForm = Form(faceless);
  std::unique_ptr<FaceService> service = [] {
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.candidateModel = (kModels / kCandidateModelName).string();
    settings.meshModel = (kModels / kFaceMeshModelName).string();
    settings.workers = 2;
    // Every check does the whole work.
    settings.cachedAnalyses = 0;
    return FaceService::Create(settings);
  }();

  static std::string Form(const RgbImage& image) {
    return "type=face&image_type=BASE64&image=" + UrlEncode(Base64Encode(EncodeJpeg(image, 90)));
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void CheckForm(benchmark::State& state, const std::string& form, bool face) {
  FaceService& service = *Shared().service;
  const std::string marker = face ? "\"SUCCESS\"" : "pic not has face";
  for (auto _ : state) {
    const Answer answer = service.FaceCheck(form);
    if (answer.body.find(marker) == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + answer.body.substr(0, 200)).c_str());
      break;
    }
  }
}

void BM_FaceCheck1080_Portrait(benchmark::State& state) { CheckForm(state, Shared().portraitForm, true); }
BENCHMARK(BM_FaceCheck1080_Portrait)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FaceCheck1080_Faceless(benchmark::State& state) { CheckForm(state, Shared().facelessForm, false); }
BENCHMARK(BM_FaceCheck1080_Faceless)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The analysis alone (detection and landmarks, no decode), with its detection time as a counter.
void Analyse(benchmark::State& state, const RgbImage& image) {
  FaceAnalyzer analyzer(Shared().service->Models());
  analyzer.WarmUp();
  double detectMs = 0;
  for (auto _ : state) {
    AnalysisTimes times;
    benchmark::DoNotOptimize(analyzer.Analyze(image, &times));
    detectMs += times.detectMs;
  }
  state.counters["detect_ms"] = benchmark::Counter(detectMs, benchmark::Counter::kAvgIterations);
}

void BM_Analyse1080_Portrait(benchmark::State& state) { Analyse(state, Shared().portrait); }
BENCHMARK(BM_Analyse1080_Portrait)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Analyse1080_Faceless(benchmark::State& state) { Analyse(state, Shared().faceless); }
BENCHMARK(BM_Analyse1080_Faceless)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
