// The request routine beside a bare libcurl transfer of the same bytes, over loopback HTTPS with the
// test certificates, in one run: a 10 MB POST with a 10 MB answer, and a small request. Each
// iteration is a whole exchange on a fresh connection (TLS handshake included) for both sides.
//
// Memory: every allocation of the calling thread is counted (C++ operator new, libcurl and OpenSSL
// through their allocation hooks), so the peak covers the routine, libcurl and TLS buffers but not the
// server, which runs on its own threads. The peak reported includes the caller's 10 MB body.
//
// The loopback server shares the machine, so compare medians of interleaved runs:
//   bench_http --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "http/web_request.h"
#include "platform/net/net_settings.h"
#include "tests/support/https_server.h"

namespace {

// The counting allocator itself has to call malloc and free.
// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
thread_local long long currentBytes = 0;
thread_local long long peakBytes = 0;

void Track(void* block) {
  if (block != nullptr) {
    currentBytes += static_cast<long long>(malloc_usable_size(block));
    peakBytes = std::max(peakBytes, currentBytes);
  }
}

void Untrack(void* block) {
  if (block != nullptr) {
    currentBytes -= static_cast<long long>(malloc_usable_size(block));
  }
}

void* CountedMalloc(std::size_t size) {
  void* block = std::malloc(size);
  Track(block);
  return block;
}

void CountedFree(void* block) {
  Untrack(block);
  std::free(block);
}

void* CountedRealloc(void* block, std::size_t size) {
  const long long before = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
  void* moved = std::realloc(block, size);
  if (moved != nullptr || size == 0) {
    currentBytes -= before;
    Track(moved);
  }
  return moved;
}

void* CountedCalloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  Track(block);
  return block;
}

char* CountedStrdup(const char* text) {
  char* copy = strdup(text);
  Track(copy);
  return copy;
}

void* SslMalloc(std::size_t size, const char* /*file*/, int /*line*/) { return CountedMalloc(size); }
void* SslRealloc(void* block, std::size_t size, const char* /*file*/, int /*line*/) {
  return CountedRealloc(block, size);
}
void SslFree(void* block, const char* /*file*/, int /*line*/) { CountedFree(block); }
// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

// Measures the highest allocation level of this thread above the level at its start.
class PeakScope {
 public:
  PeakScope() : start_(currentBytes) { peakBytes = currentBytes; }
  long long Peak() const { return peakBytes - start_; }

 private:
  long long start_;
};

}  // namespace

void* operator new(std::size_t size) {
  void* block = CountedMalloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { CountedFree(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { CountedFree(block); }

namespace {

using tessaly::Bytes;
using tessaly::Text;
using tessaly::testing::RecordedRequest;
using tessaly::testing::Reply;
using tessaly::testing::TestServer;

constexpr std::size_t kLarge = std::size_t{10} * 1024 * 1024;
constexpr double kMegabyte = 1024.0 * 1024.0;

std::string RandomText(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  std::mt19937 random(seed);
  for (char& c : text) {
    c = static_cast<char>('a' + random() % 26);
  }
  return text;
}

// One server for the whole run: a 10 MB answer to /large and 2 KB to anything else.
struct Setup {
  Setup() : answer(RandomText(kLarge, 1)), body(RandomText(kLarge, 2)) {
    tessaly::NetSettings settings = tessaly::GetNetSettings();
    settings.extraCaFile = tessaly::testing::TestAuthorityFile();
    tessaly::SetNetSettings(settings);
    server.SetHandler([this](const RecordedRequest& request) {
      return Reply::Ok(request.requestLine.starts_with("POST /large") ? answer : std::string(2048, 's'));
    });
  }
  std::string answer;
  Text body;
  TestServer server;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Bytes*>(user);
  answer->insert(answer->end(), data, data + size * count);
  return size * count;
}

// The plainest libcurl exchange of the same bytes: one easy handle, verification on, the answer
// appended to a vector.
Bytes BareCurlPost(const std::string& url, const Text& body) {
  Bytes answer;
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CAINFO, tessaly::testing::TestAuthorityFile().c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return answer;
}

template <typename Exchange>
void Run(benchmark::State& state, const std::string& path, const Text& body, std::size_t answerSize,
         Exchange exchange) {
  Setup& setup = Shared();
  const std::string url = setup.server.Url(path);
  long long peak = 0;
  for (auto _ : state) {
    setup.server.ForgetRequests();
    const PeakScope scope;
    const Bytes answer = exchange(url, body);
    peak = std::max(peak, scope.Peak());
    if (answer.size() != answerSize) {
      state.SkipWithError("short answer");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  const auto payload = static_cast<double>(body.size() + answerSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (body.size() + answerSize)));
  const double peakWithBody = static_cast<double>(peak) + static_cast<double>(body.size());
  state.counters["peak_MB"] = peakWithBody / kMegabyte;
  state.counters["peak_per_payload"] = peakWithBody / payload;
}

void BM_Post10MB_SendWebRequest(benchmark::State& state) {
  Run(state, "/large", Shared().body, kLarge,
      [](const std::string& url, const Text& body) { return tessaly::SendWebRequest(url, 1, body); });
}
BENCHMARK(BM_Post10MB_SendWebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same with a bytes argument to fill, which holds a second copy of the body.
void BM_Post10MB_SendWebRequest_BodyBytes(benchmark::State& state) {
  Run(state, "/large", Shared().body, kLarge, [](const std::string& url, const Text& body) {
    Bytes bodyBytes;
    return tessaly::SendWebRequest(url, 1, body, nullptr, nullptr, nullptr, nullptr, false, &bodyBytes);
  });
}
BENCHMARK(BM_Post10MB_SendWebRequest_BodyBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Post10MB_BareCurl(benchmark::State& state) {
  Run(state, "/large", Shared().body, kLarge, &BareCurlPost);
}
BENCHMARK(BM_Post10MB_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

const Text kSmallBody = "image=abc&image_type=BASE64";

void BM_Small_SendWebRequest(benchmark::State& state) {
  Run(state, "/small", kSmallBody, 2048,
      [](const std::string& url, const Text& body) { return tessaly::SendWebRequest(url, 1, body); });
}
BENCHMARK(BM_Small_SendWebRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Small_BareCurl(benchmark::State& state) { Run(state, "/small", kSmallBody, 2048, &BareCurlPost); }
BENCHMARK(BM_Small_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // The allocation hooks go in before either library allocates anything.
  CRYPTO_set_mem_functions(&SslMalloc, &SslRealloc, &SslFree);
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CountedMalloc, &CountedFree, &CountedRealloc, &CountedStrdup,
                       &CountedCalloc);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // One exchange of each kind first: glibc raises its mmap threshold after the first large blocks are
  // freed, and whichever benchmark ran first would otherwise pay the page faults of that alone.
  const std::string url = Shared().server.Url("/large");
  (void)tessaly::SendWebRequest(url, 1, Shared().body);
  (void)BareCurlPost(url, Shared().body);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
