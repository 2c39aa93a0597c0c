#include "service/face_service.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/face_engine.h"
#include "service/face_merge.h"
#include "service/picture_probe.h"
#include "service/rgb_image.h"
#include "service/service_api.h"

namespace tessaly::service {
namespace {

using Clock = std::chrono::steady_clock;

// Blocks up to this size come from the heap (glibc's largest allowed); a 1920 × 1080 RGBA picture is
// 8 MiB, a 12-megapixel one 48 MiB.
constexpr int kHeapBlockLimit = 32 * 1024 * 1024;
// Free heap kept for the next request rather than returned to the system while requests come.
constexpr int kKeptFreeHeap = 256 * 1024 * 1024;
// Free heap kept on top when the last merge in flight ends: what one more merge of two large photos
// needs; the rest goes back to the system.
constexpr std::size_t kKeptAfterMerge = std::size_t{64} * 1024 * 1024;
// A merge whose request was larger than this gives memory back when it ends.
constexpr std::size_t kLargeMergeBody = std::size_t{8} * 1024 * 1024;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Workers that each own a face analyzer; jobs wait in a bounded queue.
class WorkerPool {
 public:
  using Job = std::function<void(FaceAnalyzer&)>;

  WorkerPool(const std::shared_ptr<const FaceModels>& models, int count, std::size_t maxQueued)
      : maxQueued_(maxQueued) {
    // Shared with the workers: the last one to warm up still unlocks the mutex after the constructor
    // has been told to go on, so it must not live on the constructor's stack.
    struct Warming {
      std::mutex mutex;
      int left = 0;
      std::promise<void> done;
    };
    const auto warming = std::make_shared<Warming>();
    warming->left = count;
    std::future<void> allWarm = warming->done.get_future();
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, models, warming] {
        FaceAnalyzer analyzer(models);
        analyzer.WarmUp();
        {
          const std::lock_guard lock(warming->mutex);
          if (--warming->left == 0) {
            warming->done.set_value();
          }
        }
        Run(analyzer);
      });
    }
    allWarm.wait();
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Jobs waiting for a worker.
  std::size_t Depth() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
  }

  bool HasRoom() const { return Depth() < maxQueued_; }

  // Queues `job`; false when the queue is full.
  bool TrySubmit(Job job) {
    {
      const std::lock_guard lock(mutex_);
      if (queue_.size() >= maxQueued_) {
        return false;
      }
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

 private:
  void Run(FaceAnalyzer& analyzer) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job(analyzer);
    }
  }

  std::size_t maxQueued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Analyses of pictures seen lately, by content: the face check of a picture and its merge a moment
// later, or one template merged with many targets, analyse it once.
class AnalysisCache {
 public:
  struct Key {
    std::size_t hash = 0;
    std::size_t size = 0;
    bool operator==(const Key&) const = default;
  };

  static Key KeyOf(const Bytes& bytes) {
    return Key{std::hash<std::string_view>{}(AsView(bytes)), bytes.size()};
  }

  // The analysis stored for `key`; with `everyFace`, only one that lists every face (not one made for
  // a merge's chosen face alone).
  std::optional<FaceAnalysis> Find(const Key& key, bool everyFace) {
    const std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        if (everyFace && !it->second.everyFace) {
          return std::nullopt;
        }
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return std::nullopt;
  }

  // Stores `analysis` for `key`, in place of one stored before unless that one lists every face and
  // this one does not.
  void Store(const Key& key, const FaceAnalysis& analysis) {
    const std::lock_guard lock(mutex_);
    if (capacity_ == 0) {
      return;
    }
    const auto known =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (known != entries_.end()) {
      if (known->second.everyFace && !analysis.everyFace) {
        return;
      }
      entries_.erase(known);
    }
    entries_.emplace_front(key, analysis);
    if (entries_.size() > capacity_) {
      entries_.pop_back();
    }
  }

  void SetCapacity(std::size_t capacity) {
    const std::lock_guard lock(mutex_);
    capacity_ = capacity;
    entries_.clear();
  }

  void Clear() {
    const std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::size_t capacity_ = 32;
  std::mutex mutex_;
  std::list<std::pair<Key, FaceAnalysis>> entries_;
};

// A picture decoded and analysed by a worker.
struct AnalysedPicture {
  std::optional<RgbImage> image;
  // Why there is no image: kErrorNotPicture, kErrorTooManyPixels or kErrorTruncated.
  int refusal = 0;
  FaceAnalysis analysis;
  double decodeMs = 0;
  AnalysisTimes times;
};

std::optional<Bytes> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    return std::nullopt;
  }
  return bytes;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The path of `address` when it names this service itself (loopback or its own host, its own port).
std::optional<std::string> OwnPath(std::string address, const std::string& ownHost, int ownPort) {
  address = address.substr(0, address.find('#'));
  std::string lower = address;
  for (char& c : lower) {
    c = LowerAscii(c);
  }
  // The service speaks only TLS: an http address cannot be its own.
  constexpr std::string_view kScheme = "https://";
  if (lower.rfind(kScheme, 0) != 0) {
    return std::nullopt;
  }
  const std::size_t at = kScheme.size();
  const std::size_t pathStart = std::min(lower.find_first_of("/?", at), lower.size());
  std::string authority = lower.substr(at, pathStart - at);
  if (authority.find('@') != std::string::npos) {
    return std::nullopt;
  }
  std::string host = authority;
  int port = 443;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    port = std::stoi(digits);
  }
  const bool ownName = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == ownHost;
  if (!ownName || port != ownPort) {
    return std::nullopt;
  }
  std::string path = address.substr(pathStart);
  path = path.substr(0, path.find('?'));
  return path.empty() ? std::string("/") : path;
}

}  // namespace

struct FaceService::Impl {
  ServiceSettings settings;
  std::shared_ptr<const FaceModels> models;
  AnalysisCache cache;
  std::optional<Bytes> sampleTemplate;
  std::optional<Bytes> sampleTarget;
  std::atomic<std::uint64_t> nextLogId{0};
  ServiceMetrics metrics;
  std::atomic<int> fetchesInFlight{0};
  std::atomic<int> mergesInFlight{0};
  // A merge holds both decoded pictures until it is done; merges beyond the number of workers wait
  // before decoding, so that many concurrent merges of large pictures cannot fill the memory.
  std::unique_ptr<std::counting_semaphore<>> mergeSlots;
  // Last, so that it is destroyed first: its jobs use the members above.
  std::unique_ptr<WorkerPool> pool;

  std::uint64_t NewLogId() { return nextLogId.fetch_add(1) + 1; }

  // The bytes behind a picture source; no value when an address cannot be fetched, or (with `busy`
  // set) when too many fetches are in progress.
  std::optional<Bytes> Obtain(PictureSource& source, bool& busy) {
    if (source.kind == PictureSource::Kind::kBytes) {
      return std::move(source.bytes);
    }
    if (const std::optional<std::string> own = OwnPath(source.address, settings.ownHost, settings.ownPort)) {
      // Served from memory: fetching from ourselves would wait for a connection slot of our own.
      if (std::optional<Bytes> sample = FindSample(*own)) {
        return sample;
      }
    }
    if (fetchesInFlight.fetch_add(1) >= settings.maxFetchesInFlight) {
      --fetchesInFlight;
      busy = true;
      return std::nullopt;
    }
    const Clock::time_point start = Clock::now();
    std::optional<Bytes> bytes = FetchAddress(source.address, settings.fetch);
    --fetchesInFlight;
    metrics.Observe("fetch", MillisecondsSince(start) / 1000);
    return bytes;
  }

  std::optional<Bytes> FindSample(std::string_view path) const {
    if (path == kSampleTemplatePath) {
      return sampleTemplate;
    }
    if (path == kSampleTargetPath) {
      return sampleTarget;
    }
    return std::nullopt;
  }

  // Queues the decoding and analysis of `bytes`, with faces[faceIndex] as the chosen face when given
  // and within the faces found; no value when the queue is full. A face check (`scope` kEveryFace)
  // lists every face, and so does a merge naming its face by index in that list; a merge without an
  // index (kChosenFace) needs only the face it would choose.
  std::optional<std::future<AnalysedPicture>> Analyse(const std::shared_ptr<const Bytes>& bytes,
                                                      std::optional<std::size_t> faceIndex = std::nullopt,
                                                      AnalysisScope scope = AnalysisScope::kEveryFace) {
    auto promise = std::make_shared<std::promise<AnalysedPicture>>();
    std::future<AnalysedPicture> result = promise->get_future();
    if (faceIndex) {
      scope = AnalysisScope::kEveryFace;
    }
    const bool queued = pool->TrySubmit([this, bytes, promise, faceIndex, scope](FaceAnalyzer& analyzer) {
      AnalysedPicture picture;
      const Clock::time_point start = Clock::now();
      // What the file declares is checked first: a few bytes may claim a picture that would take
      // hundreds of megabytes and seconds to find out about.
      const PictureProbe probe = ProbePicture(*bytes);
      if (probe.format == PictureFormat::kNone) {
        picture.refusal = kErrorNotPicture;
      } else if (probe.width * probe.height > settings.maxPicturePixels) {
        picture.refusal = kErrorTooManyPixels;
      } else if (probe.tooShort) {
        picture.refusal = kErrorTruncated;
      } else {
        picture.image = DecodeRgb(*bytes);
        if (!picture.image) {
          picture.refusal = probe.closed ? kErrorNotPicture : kErrorTruncated;
        }
      }
      picture.decodeMs = MillisecondsSince(start);
      metrics.Observe("decode", picture.decodeMs / 1000);
      if (picture.image) {
        const AnalysisCache::Key key = AnalysisCache::KeyOf(*bytes);
        if (std::optional<FaceAnalysis> known = cache.Find(key, scope == AnalysisScope::kEveryFace)) {
          picture.analysis = std::move(*known);
        } else {
          const Clock::time_point analysing = Clock::now();
          picture.analysis = analyzer.Analyze(*picture.image, &picture.times, scope);
          metrics.Observe("analyse", MillisecondsSince(analysing) / 1000);
          cache.Store(key, picture.analysis);
        }
        if (faceIndex) {
          picture.analysis = FaceAnalyzer::Select(std::move(picture.analysis), *faceIndex);
        }
      }
      promise->set_value(std::move(picture));
    });
    if (!queued) {
      return std::nullopt;
    }
    return result;
  }

  template <typename Result>
  std::optional<std::future<Result>> Queue(std::function<Result()> work) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    if (!pool->TrySubmit([promise, work = std::move(work)](FaceAnalyzer&) { promise->set_value(work()); })) {
      return std::nullopt;
    }
    return result;
  }

  // The answer to a picture the service does not work on; `which` names it in a merge.
  static Answer Refused(int refusal, std::string_view which, std::uint64_t logId) {
    const std::string subject = which.empty() ? std::string("image") : "the " + std::string(which);
    std::string reason = subject + " is not a picture the service can read";
    if (refusal == kErrorTooManyPixels) {
      reason = subject + " has too many pixels";
    } else if (refusal == kErrorTruncated) {
      reason = subject + " is truncated";
    }
    return Answer{400, "application/json; charset=UTF-8", ErrorAnswer(refusal, reason, logId)};
  }

  Answer Busy(std::uint64_t logId) const {
    return Answer{503, "application/json; charset=UTF-8",
                  ErrorAnswer(kErrorBusy, "the service is busy, try again shortly", logId)};
  }
};

std::unique_ptr<FaceService> FaceService::Create(const ServiceSettings& settings) {
  // Every request allocates picture buffers of megabytes. By default glibc maps each such block
  // afresh and returns it on free, so every request pays for zero-filling page faults on all of
  // them (most of a merge's time, measured); kept in the heap instead, they are reused.
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
  // One heap for every thread: glibc gives back the free top of a thread's own heap only when a free
  // there leaves more than the trim threshold above, and malloc_trim never does, so each worker's
  // and handler's heap would keep its largest pictures for good. The picture work dwarfs the cost of
  // sharing the heap's lock.
  mallopt(M_ARENA_MAX, 1);
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->settings.workers = std::max(1, settings.workers);
  impl->settings.maxQueuedJobs = std::max<std::size_t>(2, settings.maxQueuedJobs);
  impl->cache.SetCapacity(settings.cachedAnalyses);
  impl->models = LoadFaceModels(settings.landmarkModel, settings.candidateModel, settings.meshModel);
  if (!impl->models) {
    return nullptr;
  }
  WarmUpMerge();
  impl->pool =
      std::make_unique<WorkerPool>(impl->models, impl->settings.workers, impl->settings.maxQueuedJobs);
  impl->mergeSlots = std::make_unique<std::counting_semaphore<>>(impl->settings.workers);
  if (!settings.samplesDir.empty()) {
    impl->sampleTemplate = ReadWholeFile(settings.samplesDir / "tpl2.png");
    impl->sampleTarget = ReadWholeFile(settings.samplesDir / "tar2.png");
  }
  Impl& state = *impl;
  state.metrics.AddGauge("tessaly_queue_depth", "Jobs waiting for a face worker.",
                         [&state] { return static_cast<double>(state.pool->Depth()); });
  state.metrics.AddGauge("tessaly_merges_in_flight", "Merges being worked on.",
                         [&state] { return static_cast<double>(state.mergesInFlight.load()); });
  state.metrics.AddGauge("tessaly_fetches_in_flight", "Address fetches in progress.",
                         [&state] { return static_cast<double>(state.fetchesInFlight.load()); });
  impl->nextLogId = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
  return std::unique_ptr<FaceService>(new FaceService(std::move(impl)));
}

FaceService::FaceService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FaceService::~FaceService() = default;

const ServiceSettings& FaceService::Settings() const { return impl_->settings; }

std::shared_ptr<const FaceModels> FaceService::Models() const { return impl_->models; }

void FaceService::SetOwnAddress(const std::string& host, int port) {
  impl_->settings.ownHost = host;
  impl_->settings.ownPort = port;
}

void FaceService::ClearAnalysisCache() { impl_->cache.Clear(); }

bool FaceService::Ready() const { return impl_->models && impl_->pool->HasRoom(); }

ServiceMetrics& FaceService::Metrics() { return impl_->metrics; }

void FaceService::ReleaseMemory() { malloc_trim(0); }

std::optional<Bytes> FaceService::Sample(std::string_view path) const { return impl_->FindSample(path); }

Answer FaceService::TooLarge() const {
  return Answer{
      413, "application/json; charset=UTF-8",
      ErrorAnswer(kErrorTooLarge, "the request body is larger than the service accepts", impl_->NewLogId())};
}

Answer FaceService::FaceCheck(std::string_view body) {
  const std::uint64_t logId = impl_->NewLogId();
  RequestError error;
  std::optional<FaceCheckRequest> request = ReadFaceCheck(body, error);
  if (!request) {
    return Answer{400, "application/json; charset=UTF-8", ErrorAnswer(kErrorBadRequest, error.reason, logId)};
  }
  bool busy = false;
  std::optional<Bytes> bytes = impl_->Obtain(request->picture, busy);
  if (busy) {
    return impl_->Busy(logId);
  }
  if (!bytes) {
    return Answer{200, "application/json; charset=UTF-8", DownloadFailAnswer(logId)};
  }
  std::optional<std::future<AnalysedPicture>> pending =
      impl_->Analyse(std::make_shared<const Bytes>(std::move(*bytes)));
  if (!pending) {
    return impl_->Busy(logId);
  }
  const AnalysedPicture picture = pending->get();
  if (!picture.image) {
    return Impl::Refused(picture.refusal, "", logId);
  }
  if (!picture.analysis.HasFace()) {
    return Answer{
        200, "application/json; charset=UTF-8",
        picture.analysis.unfit.empty() ? NoFaceAnswer(logId) : FaceUnfitAnswer(picture.analysis, "", logId)};
  }
  return Answer{200, "application/json; charset=UTF-8", FaceFoundAnswer(picture.analysis, logId)};
}

Answer FaceService::Merge(std::string_view body, MergeStageTimes* times) {
  const std::uint64_t logId = impl_->NewLogId();
  RequestError error;
  std::optional<MergeRequest> request = ReadMerge(body, error);
  if (!request) {
    return Answer{400, "application/json; charset=UTF-8", ErrorAnswer(kErrorBadRequest, error.reason, logId)};
  }
  bool busy = false;
  std::optional<Bytes> templBytes = impl_->Obtain(request->templ, busy);
  std::optional<Bytes> targetBytes = templBytes ? impl_->Obtain(request->target, busy) : std::nullopt;
  if (busy) {
    return impl_->Busy(logId);
  }
  if (!templBytes || !targetBytes) {
    return Answer{200, "application/json; charset=UTF-8", DownloadFailAnswer(logId)};
  }
  const bool large = body.size() > kLargeMergeBody;
  impl_->mergeSlots->acquire();
  ++impl_->mergesInFlight;
  struct SlotRelease {
    std::counting_semaphore<>& slots;
    std::atomic<int>& inFlight;
    bool large;
    ~SlotRelease() {
      // The last merge in flight hands back what large pictures left behind, keeping what the next
      // merge needs.
      if (--inFlight == 0 && large) {
        malloc_trim(kKeptAfterMerge);
      }
      slots.release();
    }
  } const slot{*impl_->mergeSlots, impl_->mergesInFlight, large};
  // Both pictures are analysed at once, on two workers when two are free.
  std::optional<std::future<AnalysedPicture>> templPending =
      impl_->Analyse(std::make_shared<const Bytes>(std::move(*templBytes)), request->templ.faceIndex,
                     AnalysisScope::kChosenFace);
  std::optional<std::future<AnalysedPicture>> targetPending =
      templPending ? impl_->Analyse(std::make_shared<const Bytes>(std::move(*targetBytes)),
                                    request->target.faceIndex, AnalysisScope::kChosenFace)
                   : std::nullopt;
  if (!templPending || !targetPending) {
    if (templPending) {
      templPending->wait();
    }
    return impl_->Busy(logId);
  }
  auto templ = std::make_shared<AnalysedPicture>(templPending->get());
  auto target = std::make_shared<AnalysedPicture>(targetPending->get());
  if (times != nullptr) {
    times->decodeMs = std::max(templ->decodeMs, target->decodeMs);
    times->detectMs = std::max(templ->times.detectMs, target->times.detectMs);
    times->landmarksMs = std::max(templ->times.landmarksMs, target->times.landmarksMs);
  }
  for (const auto& [picture, which, index] : {std::tuple{templ, "template", request->templ.faceIndex},
                                              std::tuple{target, "target", request->target.faceIndex}}) {
    if (!picture->image) {
      return Impl::Refused(picture->refusal, which, logId);
    }
    if (!picture->analysis.HasFace()) {
      return Answer{200, "application/json; charset=UTF-8",
                    picture->analysis.unfit.empty() ? MergeNoFaceAnswer(which, logId)
                                                    : FaceUnfitAnswer(picture->analysis, which, logId)};
    }
    if (index && *index >= picture->analysis.faces.size()) {
      return Answer{400, "application/json; charset=UTF-8",
                    ErrorAnswer(kErrorBadRequest,
                                std::string("the ") + which + "'s face_index is beyond its " +
                                    std::to_string(picture->analysis.faces.size()) + " faces",
                                logId)};
    }
  }
  struct Composed {
    Bytes jpeg;
    MergeTimes times;
    double encodeMs = 0;
    std::string refusal;
  };
  const MergeDegree degree = request->degree;
  std::optional<std::future<Composed>> pending = impl_->Queue<Composed>([templ, target, degree, this] {
    Composed composed;
    const Clock::time_point merging = Clock::now();
    // Nothing reads the template's pixels after the merge: it is moved in and drawn on.
    MergeOutcome merged = MergeFaces(std::move(*templ->image), templ->analysis, *target->image,
                                     target->analysis, degree, &composed.times);
    composed.refusal = std::move(merged.refusal);
    if (merged.image) {
      const Clock::time_point start = Clock::now();
      composed.jpeg = EncodeJpeg(*merged.image);
      composed.encodeMs = MillisecondsSince(start);
    }
    impl_->metrics.Observe("merge", MillisecondsSince(merging) / 1000);
    return composed;
  });
  if (!pending) {
    return impl_->Busy(logId);
  }
  const Composed composed = pending->get();
  if (times != nullptr) {
    times->warpMs = composed.times.warpMs;
    times->colourMs = composed.times.colourMs;
    times->blendMs = composed.times.blendMs;
    times->encodeMs = composed.encodeMs;
  }
  if (!composed.refusal.empty()) {
    return Answer{200, "application/json; charset=UTF-8",
                  ErrorAnswer(kErrorPosesApart, composed.refusal, logId)};
  }
  if (composed.jpeg.empty()) {
    return Answer{500, "application/json; charset=UTF-8",
                  ErrorAnswer(kErrorInternal, "the faces could not be merged", logId)};
  }
  return Answer{200, "application/json; charset=UTF-8", MergedAnswer(composed.jpeg, logId)};
}

}  // namespace tessaly::service
