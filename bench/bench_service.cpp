// The local face-merge service, measured in one run:
//  - a warm merge of two 1920 × 1080 photographs through the service's merge call, per stage (decode,
//    detect, landmarks, warp, colour, blend, encode; decode/detect/landmarks are the slower of the two
//    pictures, which are analysed at once on two workers), beside the bare decode of both pictures and
//    encode of the result (the floor any merge pays), and again with the template's analysis cached
//    (a face check of it came first, as the program always sends one); and of a 15 MP template
//    (4480 × 3360) with the same target, beside its own bare decode and encode. The floor is measured
//    twice: with bare libjpeg-turbo (both pictures decoded straight to RGB, one encoded, nothing of the
//    service's in between: the yardstick) and with the service's own decode and encode;
//  - the merge of two analysed 1080p pictures alone (plan, warp, colour, blend), per stage;
//  - rounds of four such merges at once on four workers (the service's real load);
//  - 50 concurrent face checks from a loopback HTTPS client, 500 in all, every answer checked, with
//    the resident memory after each hundred requests (no analysis cache: each request does the whole
//    work);
//  - the resident memory before a spike of large merges, at its peak, and after the service has been
//    idle for a moment (it gives freed memory back);
//  - the service executable's start to its first answer, and its first merge after that;
//  - reading a merge request of 1 MB (two pictures as Base64) into its two pictures' bytes.
// The 50 clients report throughput and the 99th percentile of their latency.
// The photographs are Debian's astronaut.png and grace_hopper.jpg, enlarged and cropped to 1920 × 1080
// with a little grain so that they compress like photographs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <jpeglib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_photos.h"
#include "platform/codec/encoding.h"
#include "service/face_engine.h"
#include "service/face_merge.h"
#include "service/face_mesher.h"
#include "service/face_service.h"
#include "service/https_front.h"
#include "service/rgb_image.h"
#include "service/service_api.h"
#include "service/tls_identity.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly;
using namespace tessaly::service;
using Clock = std::chrono::steady_clock;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// `photo` made a camera's picture of width × height (see GrainyPhoto), as a JPEG.
Bytes PhotoOfSize(const fs::path& photo, unsigned seed, int width, int height) {
  return EncodeJpeg(bench::GrainyPhoto(photo, seed, width, height), 90);
}

Bytes Photo1080(const fs::path& photo, unsigned seed) { return PhotoOfSize(photo, seed, 1920, 1080); }

std::string MergeBody(const Bytes& templ, const Bytes& target) {
  return R"({"image_template":{"image":")" + Base64Encode(templ) +
         R"(","image_type":"BASE64"},"image_target":{"image":")" + Base64Encode(target) +
         R"(","image_type":"BASE64"},"version":"2.0"})";
}

std::string FaceCheckForm(const Bytes& file) {
  return "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C" + UrlEncode(Base64Encode(file));
}

// The photographs and a warm service, made once.
struct Photos {
  Bytes templ = Photo1080(kPhotos / "astronaut.png", 1);
  Bytes target = Photo1080(kPhotos / "grace_hopper.jpg", 2);
  std::string body = MergeBody(templ, target);
  // A 15 MP template (4480 × 3360, a phone's photo) with the 1080p target.
  Bytes largeTempl = PhotoOfSize(kPhotos / "astronaut.png", 3, 4480, 3360);
  std::string largeBody = MergeBody(largeTempl, target);
  std::string templForm = FaceCheckForm(templ);
  std::unique_ptr<FaceService> service = [] {
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.candidateModel = (kModels / kCandidateModelName).string();
    settings.meshModel = (kModels / kFaceMeshModelName).string();
    settings.workers = 2;
    return FaceService::Create(settings);
  }();
};

Photos& Shared() {
  static Photos photos;
  return photos;
}

// CPU time of the whole process (every worker), in milliseconds: unlike wall time, it does not grow
// when other programs share the cores.
double ProcessCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void AddStageCounters(benchmark::State& state, const MergeStageTimes& sum) {
  const auto average = [](double ms) { return benchmark::Counter(ms, benchmark::Counter::kAvgIterations); };
  state.counters["decode_ms"] = average(sum.decodeMs);
  state.counters["detect_ms"] = average(sum.detectMs);
  state.counters["landmarks_ms"] = average(sum.landmarksMs);
  state.counters["warp_ms"] = average(sum.warpMs);
  state.counters["colour_ms"] = average(sum.colourMs);
  state.counters["blend_ms"] = average(sum.blendMs);
  state.counters["encode_ms"] = average(sum.encodeMs);
}

void Accumulate(MergeStageTimes& sum, const MergeStageTimes& one) {
  sum.decodeMs += one.decodeMs;
  sum.detectMs += one.detectMs;
  sum.landmarksMs += one.landmarksMs;
  sum.warpMs += one.warpMs;
  sum.colourMs += one.colourMs;
  sum.blendMs += one.blendMs;
  sum.encodeMs += one.encodeMs;
}

// Warm merges of the two photographs (the 15 MP template with `large`), timed per stage, each from an
// emptied analysis cache or, with `templateChecked`, after an untimed face check of the template has
// cached its analysis.
void MeasureMerges(benchmark::State& state, bool templateChecked, bool large = false) {
  Photos& photos = Shared();
  const std::string& body = large ? photos.largeBody : photos.body;
  MergeStageTimes sum;
  double cpuMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    photos.service->ClearAnalysisCache();
    if (templateChecked) {
      photos.service->FaceCheck(photos.templForm);
    }
    const double cpuBefore = ProcessCpuMs();
    state.ResumeTiming();
    MergeStageTimes times;
    const Answer answer = photos.service->Merge(body, &times);
    if (answer.status != 200) {
      state.SkipWithError("the merge failed");
      return;
    }
    cpuMs += ProcessCpuMs() - cpuBefore;
    Accumulate(sum, times);
  }
  AddStageCounters(state, sum);
  state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}

void BM_Merge1080_Whole(benchmark::State& state) { MeasureMerges(state, false); }
BENCHMARK(BM_Merge1080_Whole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Merge1080_TemplateAnalysisCached(benchmark::State& state) { MeasureMerges(state, true); }
BENCHMARK(BM_Merge1080_TemplateAnalysisCached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The merge of the two photographs alone, from their decoded pictures and analyses (made once):
// plan, warp, colour and light, blend, per stage.
void BM_Merge1080_FacesOnly(benchmark::State& state) {
  Photos& photos = Shared();
  const RgbImage templ = DecodeRgb(photos.templ).value();
  const RgbImage target = DecodeRgb(photos.target).value();
  FaceAnalyzer analyzer(photos.service->Models());
  const FaceAnalysis templFace = analyzer.Analyze(templ);
  const FaceAnalysis targetFace = analyzer.Analyze(target);
  MergeStageTimes sum;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    RgbImage drawnOn = templ;
    state.ResumeTiming();
    MergeTimes times;
    const MergeOutcome merged =
        MergeFaces(std::move(drawnOn), templFace, target, targetFace, MergeDegree::kNormal, &times);
    if (!merged.image) {
      state.SkipWithError("the merge failed");
      return;
    }
    sum.warpMs += times.warpMs;
    sum.colourMs += times.colourMs;
    sum.blendMs += times.blendMs;
  }
  AddStageCounters(state, sum);
}
BENCHMARK(BM_Merge1080_FacesOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// libjpeg-turbo alone: `bytes` decoded straight to packed RGB.
std::vector<JSAMPLE> BareJpegDecode(const Bytes& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  std::vector<JSAMPLE> rgb(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb.data() + info.output_scanline * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return rgb;
}

// libjpeg-turbo alone: `rgb` (width × height packed RGB) encoded as the service encodes its result
// (quality 92, 4:2:0, the accurate DCT); the size of the file.
unsigned long BareJpegEncode(const std::vector<JSAMPLE>& rgb, int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 92, TRUE);
  info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPLE*>(rgb.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::free(buffer);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): libjpeg's
  return size;
}

// The yardstick: bare libjpeg-turbo decodes both pictures (JPEGs) straight to RGB and encodes one of
// the template's size.
void MeasureBareLibjpegTurbo(benchmark::State& state, const Bytes& templBytes) {
  Photos& photos = Shared();
  const RgbImage templSize = DecodeRgb(templBytes).value();
  double cpuMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    const double cpuBefore = ProcessCpuMs();
    const std::vector<JSAMPLE> templ = BareJpegDecode(templBytes);
    const std::vector<JSAMPLE> target = BareJpegDecode(photos.target);
    benchmark::DoNotOptimize(target.data());
    benchmark::DoNotOptimize(BareJpegEncode(templ, templSize.width, templSize.height));
    cpuMs += ProcessCpuMs() - cpuBefore;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}

void BM_Merge1080_BareLibjpegTurbo(benchmark::State& state) {
  MeasureBareLibjpegTurbo(state, Shared().templ);
}
BENCHMARK(BM_Merge1080_BareLibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same floor through the service's own decode (every format, its limits and checks) and encode.
void MeasureBareDecodeEncode(benchmark::State& state, const Bytes& templBytes) {
  Photos& photos = Shared();
  double cpuMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    const double cpuBefore = ProcessCpuMs();
    const std::optional<RgbImage> templ = DecodeRgb(templBytes);
    const std::optional<RgbImage> target = DecodeRgb(photos.target);
    benchmark::DoNotOptimize(target);
    const Bytes jpeg = EncodeJpeg(*templ);
    benchmark::DoNotOptimize(jpeg.data());
    cpuMs += ProcessCpuMs() - cpuBefore;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}

void BM_Merge1080_BareOwnCodec(benchmark::State& state) { MeasureBareDecodeEncode(state, Shared().templ); }
BENCHMARK(BM_Merge1080_BareOwnCodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Rounds of four warm merges at once, each of its own pair of 1080p photographs (so that no merge
// finds another's analysis), on a service with four workers: the service's real load, where the
// workers, not one merge's inner loops, keep the cores busy. Time per round.
void BM_Merge1080_FourAtOnce(benchmark::State& state) {
  constexpr int kAtOnce = 4;
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> made;
    made.reserve(kAtOnce);
    for (unsigned i = 0; i < kAtOnce; ++i) {
      made.push_back(MergeBody(Photo1080(kPhotos / "astronaut.png", 10 + 2 * i),
                               Photo1080(kPhotos / "grace_hopper.jpg", 11 + 2 * i)));
    }
    return made;
  }();
  static const std::unique_ptr<FaceService> service = [] {
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.candidateModel = (kModels / kCandidateModelName).string();
    settings.meshModel = (kModels / kFaceMeshModelName).string();
    settings.workers = kAtOnce;
    return FaceService::Create(settings);
  }();
  double cpuMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    service->ClearAnalysisCache();
    const double cpuBefore = ProcessCpuMs();
    state.ResumeTiming();
    std::atomic<int> failed = 0;
    std::vector<std::thread> clients;
    clients.reserve(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        if (service->Merge(bodies[static_cast<std::size_t>(i)]).status != 200) {
          ++failed;
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    cpuMs += ProcessCpuMs() - cpuBefore;
    if (failed > 0) {
      state.SkipWithError("a merge failed");
      return;
    }
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Merge1080_FourAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Merge15MP_Whole(benchmark::State& state) { MeasureMerges(state, false, true); }
BENCHMARK(BM_Merge15MP_Whole)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Merge15MP_BareLibjpegTurbo(benchmark::State& state) {
  MeasureBareLibjpegTurbo(state, Shared().largeTempl);
}
BENCHMARK(BM_Merge15MP_BareLibjpegTurbo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Merge15MP_BareOwnCodec(benchmark::State& state) {
  MeasureBareDecodeEncode(state, Shared().largeTempl);
}
BENCHMARK(BM_Merge15MP_BareOwnCodec)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Finding faces of 42 px (the smallest the finder is made for) in a grey photo at the service's
// picture size limit (7296 × 5472, 40 MP): a crowd far away. Colour tells nothing on a grey photo, so the
// finer passes scan all of it. Reports how many of the three faces were found.
void BM_SmallFaces40MPGrey(benchmark::State& state) {
  const RgbImage hopper = DecodeRgb(ReadFile(kPhotos / "grace_hopper.jpg")).value();
  std::shared_ptr<const FaceModels> models =
      LoadFaceModels(kDefaultLandmarkModel, (kModels / kCandidateModelName).string());
  FaceAnalyzer analyzer(models);
  const FaceAnalysis single = analyzer.Analyze(hopper);
  const double scale = 42.0 / single.Chosen().width;
  constexpr int kWidth = 7296;
  constexpr int kHeight = 5472;
  cv::Mat scene(kHeight, kWidth, CV_8UC3, cv::Scalar(120, 120, 120));
  cv::Mat grain(kHeight, kWidth, CV_16SC3);
  cv::theRNG().state = 7;
  cv::randn(grain, 0, 4);
  cv::Mat noisy;
  scene.convertTo(noisy, CV_16SC3);
  noisy += grain;
  noisy.convertTo(scene, CV_8UC3);
  const cv::Mat view(hopper.height, hopper.width, CV_8UC3, const_cast<std::uint8_t*>(hopper.rgb.data()));
  cv::Mat small;
  cv::resize(view, small, cv::Size(), scale, scale, cv::INTER_AREA);
  for (const auto& [x, y] : {std::pair{0.2, 0.3}, std::pair{0.75, 0.25}, std::pair{0.5, 0.7}}) {
    small.copyTo(
        scene(cv::Rect(static_cast<int>(x * kWidth), static_cast<int>(y * kHeight), small.cols, small.rows)));
  }
  cv::Mat grey;
  cv::cvtColor(scene, grey, cv::COLOR_RGB2GRAY);
  cv::cvtColor(grey, scene, cv::COLOR_GRAY2RGB);
  RgbImage picture;
  picture.width = kWidth;
  picture.height = kHeight;
  picture.rgb.assign(scene.data, scene.data + scene.total() * 3);
  std::size_t found = 0;
  const double cpuBefore = ProcessCpuMs();
  for ([[maybe_unused]] auto _ : state) {
    found = analyzer.Analyze(picture).faces.size();
  }
  state.counters["faces_found"] = static_cast<double>(found);
  state.counters["cpu_ms"] =
      benchmark::Counter(ProcessCpuMs() - cpuBefore, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SmallFaces40MPGrey)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

// One keep-alive HTTPS client (libcurl) that trusts the service's authority.
class Client {
 public:
  explicit Client(const std::string& authority) : easy_(curl_easy_init()), authority_(authority) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { curl_easy_cleanup(easy_); }

  // GET when `body` is null; the status (0 when the transfer failed), with the answer in `answer`.
  long Send(const std::string& url, const std::string* body, std::string& answer,
            const char* contentType = "application/x-www-form-urlencoded") {
    answer.clear();
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, authority_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer);
    curl_slist* headers = nullptr;
    if (body != nullptr) {
      headers = curl_slist_append(headers, (std::string("Content-Type: ") + contentType).c_str());
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    long status = 0;
    if (curl_easy_perform(easy_) == CURLE_OK) {
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(headers);
    return status;
  }

 private:
  static std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  CURL* easy_;
  std::string authority_;
};

fs::path TemporaryFolder() {
  char pattern[] = "/tmp/tessaly-bench-XXXXXX";
  return ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : fs::path();
}

void BM_FaceChecks50Concurrent(benchmark::State& state) {
  constexpr int kClients = 50;
  constexpr int kPerClient = 10;
  const fs::path stateDir = TemporaryFolder();
  std::string error;
  const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir, "127.0.0.1", error);
  ServiceSettings settings;
  settings.landmarkModel = kDefaultLandmarkModel;
  settings.cachedAnalyses = 0;
  std::unique_ptr<FaceService> service = FaceService::Create(settings);
  FrontOptions options;
  options.port = 0;
  options.tls = *tls;
  options.logRequests = false;
  std::unique_ptr<HttpsFront> front = HttpsFront::Start(*service, options, error);
  const std::vector<std::string> forms = {FaceCheckForm(ReadFile(kSamples / "tpl2.png")),
                                          FaceCheckForm(ReadFile(kSamples / "tar2.png")),
                                          FaceCheckForm(ReadFile(kPhotos / "rocket.jpg"))};
  const std::vector<const char*> expected = {"SUCCESS", "SUCCESS", "pic not has face"};
  for ([[maybe_unused]] auto _ : state) {
    std::atomic<int> correct = 0;
    std::atomic<int> lost = 0;
    std::atomic<int> done = 0;
    std::mutex latencyMutex;
    std::vector<double> latencies;
    // Resident memory after every hundredth answer: flat means no request leaves anything behind.
    std::array<std::atomic<long>, 5> residentAfter{};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client client(tls->authorityCertificate.string());
        const std::string url = "https://127.0.0.1:" + std::to_string(front->Port()) + "/aidemo";
        std::string answer;
        for (int r = 0; r < kPerClient; ++r) {
          const std::size_t which = static_cast<std::size_t>(c + r) % forms.size();
          const Clock::time_point sent = Clock::now();
          const long status = client.Send(url, &forms[which], answer);
          {
            const std::lock_guard lock(latencyMutex);
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
          }
          if (status == 200 && answer.find(expected[which]) != std::string::npos &&
              (which == 2 || answer.find("pic not has face") == std::string::npos)) {
            ++correct;
          } else {
            ++lost;
          }
          const int finished = ++done;
          if (finished % 100 == 0) {
            residentAfter[static_cast<std::size_t>(finished / 100 - 1)] = ResidentKiB();
          }
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    state.counters["answered_correctly"] = correct.load();
    state.counters["lost_or_wrong"] = lost.load();
    for (std::size_t i = 0; i < residentAfter.size(); ++i) {
      state.counters["rss_MiB_after_" + std::to_string((i + 1) * 100)] =
          static_cast<double>(residentAfter[i].load()) / 1024;
    }
    state.counters["requests_per_s"] = benchmark::Counter(kClients * kPerClient, benchmark::Counter::kIsRate);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      state.counters["p50_ms"] = latencies[latencies.size() / 2];
      state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }
  front.reset();
  service.reset();
  fs::remove_all(stateDir);
}
BENCHMARK(BM_FaceChecks50Concurrent)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Resident memory before a spike of concurrent large merges, at its peak, and once the service has
// been idle for a moment.
void BM_ResidentAfterSpike(benchmark::State& state) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 3;
  Photos& photos = Shared();
  const fs::path stateDir = TemporaryFolder();
  std::string error;
  const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir, "127.0.0.1", error);
  FrontOptions options;
  options.port = 0;
  options.tls = *tls;
  options.logRequests = false;
  std::unique_ptr<HttpsFront> front = HttpsFront::Start(*photos.service, options, error);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(front->Port()) + "/aidemo?type=merge&apiType=face";
  // Base64 grows the body by a third; padded beyond the size at which a merge hands memory back.
  const std::string body = photos.body + std::string(std::size_t{6} * 1024 * 1024, ' ');
  for ([[maybe_unused]] auto _ : state) {
    const long before = ResidentKiB();
    std::atomic<long> peak = before;
    std::atomic<int> merged = 0;
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        Client client(tls->authorityCertificate.string());
        std::string answer;
        for (int r = 0; r < kPerClient; ++r) {
          if (client.Send(url, &body, answer, "application/json") == 200 &&
              answer.find("success") != std::string::npos) {
            ++merged;
          }
          long now = ResidentKiB();
          long seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        }
      });
    }
    for (std::thread& client : clients) {
      client.join();
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["merged"] = merged.load();
    state.counters["rss_MiB_before"] = static_cast<double>(before) / 1024;
    state.counters["rss_MiB_peak"] = static_cast<double>(peak.load()) / 1024;
    state.counters["rss_MiB_after_idle"] = static_cast<double>(ResidentKiB()) / 1024;
    photos.service->ReleaseMemory();
    state.counters["rss_MiB_after_explicit"] = static_cast<double>(ResidentKiB()) / 1024;
  }
  front.reset();
  fs::remove_all(stateDir);
}
BENCHMARK(BM_ResidentAfterSpike)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The service executable from its start until it answers, then its first merge.
void BM_ServiceStartToFirstAnswer(benchmark::State& state) {
  const fs::path stateDir = TemporaryFolder();
  const Bytes templ = ReadFile(kSamples / "tpl2.png");
  const Bytes target = ReadFile(kSamples / "tar2.png");
  const std::string body = MergeBody(templ, target);
  double firstMergeMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    const std::string portText = std::to_string(port);
    const std::string stateText = stateDir.string();
    std::vector<char*> arguments = {const_cast<char*>(TESSALY_SERVICE_EXECUTABLE),
                                    const_cast<char*>("--port"),
                                    const_cast<char*>(portText.c_str()),
                                    const_cast<char*>("--state-dir"),
                                    const_cast<char*>(stateText.c_str()),
                                    const_cast<char*>("--quiet"),
                                    nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, TESSALY_SERVICE_EXECUTABLE, nullptr, nullptr, arguments.data(), environ) != 0) {
      state.SkipWithError("cannot start tessaly-service");
      return;
    }
    const std::string authority = (stateDir / "ca.pem").string();
    bool answered = false;
    while (!answered && Clock::now() - start < std::chrono::seconds(30)) {
      if (fs::exists(authority)) {
        Client client(authority);
        std::string answer;
        answered = client.Send("https://127.0.0.1:" + portText + std::string(kSampleTemplatePath), nullptr,
                               answer) == 200;
      }
      if (!answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    const double readyMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(readyMs / 1000);
    if (answered) {
      Client client(authority);
      std::string answer;
      const Clock::time_point mergeStart = Clock::now();
      client.Send("https://127.0.0.1:" + portText + "/aidemo?type=merge&apiType=face", &body, answer,
                  "application/json");
      firstMergeMs += std::chrono::duration<double, std::milli>(Clock::now() - mergeStart).count();
      if (answer.find("success") == std::string::npos) {
        state.SkipWithError("the first merge failed");
      }
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!answered) {
      state.SkipWithError("tessaly-service did not answer");
      break;
    }
  }
  state.counters["first_merge_ms"] = benchmark::Counter(firstMergeMs, benchmark::Counter::kAvgIterations);
  fs::remove_all(stateDir);
}
BENCHMARK(BM_ServiceStartToFirstAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

// A merge request as the program sends it, two pictures of 384 KB each as Base64: 1 MB in all.
void BM_ReadMergeRequest1MB(benchmark::State& state) {
  std::mt19937 random(7);
  const auto picture = [&random] {
    Bytes bytes(std::size_t{384} * 1024);
    for (std::uint8_t& byte : bytes) {
      byte = static_cast<std::uint8_t>(random());
    }
    return Base64Encode(bytes);
  };
  const std::string body = R"({"image_template":{"image":")" + picture() +
                           R"(","image_type":"BASE64"},"image_target":{"image":")" + picture() +
                           R"(","image_type":"BASE64"},"merge_degree":"NORMAL","version":"2.0"})";
  for ([[maybe_unused]] auto _ : state) {
    RequestError error;
    std::optional<MergeRequest> request = ReadMerge(body, error);
    if (!request) {
      state.SkipWithError(error.reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(request->templ.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadMergeRequest1MB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
