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
#include <memory>
#include <string>

#include "bench/service_photos.h"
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

// `photo` made a camera's 1920 × 1080 picture (see GrainyPhoto).
RgbImage Photo1080(const fs::path& photo, unsigned seed) {
  return bench::GrainyPhoto(photo, seed, 1920, 1080);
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
  for ([[maybe_unused]] auto _ : state) {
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
  for ([[maybe_unused]] auto _ : state) {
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
