// The service's front under the long versions of the attacks its tests run briefly, on loopback:
//  - 300 TLS connections that each send a byte of their head every 3 s for 30 s, while a normal face
//    check is sent every second (the worst and median check time);
//  - 16 face checks naming an address that accepts and never answers (the fetch's own 30 s deadline),
//    with normal checks beside them;
//  - 256 MiB of short header lines offered on one connection, and 16 MiB of "[" as a merge body: the
//    resident memory before and after, and how long the refusal took;
//  - 1,000 TLS connections from four loopback /24s, each declaring a 1 MB body and sending it a byte
//    every 2 s, reopened at once when dropped, for 30 s, while a normal face check is sent every
//    half second (median and worst check time, checks failed);
//  - 32 face-check bodies of 60 MiB at once against the default request memory (peak resident
//    growth, how many were answered and how many told to retry);
//  - a merge request of 60 MiB of nested but legal JSON (peak resident growth, time to its answer).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/encoding.h"
#include "service/face_engine.h"
#include "service/face_service.h"
#include "service/https_front.h"
#include "service/service_metrics.h"
#include "service/tls_identity.h"
#include "tests/support/https_server.h"
#include "tests/support/raw_tls_client.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaly;
using namespace tessaly::service;
using tessaly::testing::RawClient;
using Clock = std::chrono::steady_clock;

const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Post(const std::string& target, const std::string& body, const std::string& type) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A service with its front on a free port, as the executable runs it.
struct Running {
  fs::path stateDir;
  std::unique_ptr<FaceService> service;
  std::unique_ptr<HttpsFront> front;
  std::string checkForm;

  Running() {
    char pattern[] = "/tmp/tessaly-bench-attack-XXXXXX";
    stateDir = ::mkdtemp(pattern) != nullptr ? fs::path(pattern) : fs::path();
    std::string error;
    const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir, "127.0.0.1", error);
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.samplesDir = kSamples;
    service = FaceService::Create(settings);
    FrontOptions options;
    options.port = 0;
    options.tls = *tls;
    options.logRequests = false;
    front = HttpsFront::Start(*service, options, error);
    std::ifstream file(kSamples / "tar2.png", std::ios::binary);
    const Bytes picture((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    checkForm = "image=" + UrlEncode(Base64Encode(picture));
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    front.reset();
    service.reset();
    fs::remove_all(stateDir);
  }

  // Seconds of one normal face check on a connection of its own; negative when it failed.
  double Check() const {
    const Clock::time_point start = Clock::now();
    RawClient client(front->Port());
    const bool found = client.Send(Post("/aidemo", checkForm, "application/x-www-form-urlencoded")) &&
                       client.Receive(std::chrono::seconds(60)).find("SUCCESS") != std::string::npos;
    return found ? SecondsSince(start) : -1;
  }
};

void Report(benchmark::State& state, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto failed = std::count_if(times.begin(), times.end(), [](double t) { return t < 0; });
  state.counters["checks"] = static_cast<double>(times.size());
  state.counters["checks_failed"] = static_cast<double>(failed);
  if (!times.empty()) {
    state.counters["check_median_s"] = times[times.size() / 2];
    state.counters["check_worst_s"] = times.back();
  }
}

void BM_CheckDuring300TricklingConnections(benchmark::State& state) {
  Running running;
  for ([[maybe_unused]] auto _ : state) {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<RawClient>(running.front->Port()));
      slow.back()->Send("POST /aidemo HTTP/1.1\r\n");
    }
    std::atomic<bool> done = false;
    std::thread trickle([&] {
      while (!done) {
        for (auto& client : slow) {
          client->Send("X");
        }
        for (int i = 0; i < 30 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 30) {
      times.push_back(running.Check());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    done = true;
    trickle.join();
    Report(state, times);
    state.counters["open_connections_at_end"] = running.front->OpenConnections();
  }
}
BENCHMARK(BM_CheckDuring300TricklingConnections)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_CheckDuring16TarpitFetches(benchmark::State& state) {
  Running running;
  tessaly::testing::TestServer tarpit(tessaly::testing::Transport::kHttp);
  tarpit.SetHandler(
      [](const tessaly::testing::RecordedRequest&) { return tessaly::testing::Reply::NeverAnswer(); });
  const std::string form = "image_url=" + UrlEncode(tarpit.Url("/slow.png"));
  for ([[maybe_unused]] auto _ : state) {
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 16; ++i) {
      waiting.push_back(std::make_unique<RawClient>(running.front->Port()));
      waiting.back()->Send(Post("/aidemo", form, "application/x-www-form-urlencoded"));
    }
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 20) {
      times.push_back(running.Check());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Report(state, times);
  }
}
BENCHMARK(BM_CheckDuring16TarpitFetches)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_HeaderFloodAndDeepNesting(benchmark::State& state) {
  Running running;
  std::string lines;
  for (int i = 0; i < 1024 * 1024 / 6; ++i) {
    lines += "X: a\r\n";
  }
  for ([[maybe_unused]] auto _ : state) {
    running.service->ReleaseMemory();
    const double before = static_cast<double>(ResidentBytes()) / (1024 * 1024);
    // The flood: up to 256 MiB offered; the front refuses after 16 KiB and stops reading soon after.
    const Clock::time_point flood = Clock::now();
    RawClient flooder(running.front->Port());
    flooder.Send("POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::size_t offered = 0;
    while (offered < std::size_t{256} * 1024 * 1024 && flooder.Send(lines)) {
      offered += lines.size();
    }
    state.counters["flood_MiB_taken"] = static_cast<double>(offered) / (1024 * 1024);
    state.counters["flood_s"] = SecondsSince(flood);
    const double afterFlood = static_cast<double>(ResidentBytes()) / (1024 * 1024);

    const Clock::time_point deep = Clock::now();
    RawClient nester(running.front->Port());
    nester.Send(Post("/aidemo?type=merge&apiType=face", std::string(std::size_t{16} * 1024 * 1024, '['),
                     "application/json"));
    const std::string answer = nester.Receive(std::chrono::seconds(60));
    state.counters["deep_refused"] = answer.find("nests deeper") != std::string::npos ? 1 : 0;
    state.counters["deep_s"] = SecondsSince(deep);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["rss_MiB_before"] = before;
    state.counters["rss_MiB_after_flood"] = afterFlood;
    state.counters["rss_MiB_after_nesting_idle"] = static_cast<double>(ResidentBytes()) / (1024 * 1024);
  }
}
BENCHMARK(BM_HeaderFloodAndDeepNesting)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The highest resident size while `work` runs, less the size before it, in MiB.
template <typename Work>
double PeakGrowthMiB(Work work) {
  const std::uint64_t before = ResidentBytes();
  std::atomic<std::uint64_t> peak{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  running = false;
  sampler.join();
  return (static_cast<double>(peak) - static_cast<double>(before)) / (1024 * 1024);
}

void BM_CheckDuring1000SlowBodiesFrom4Addresses(benchmark::State& state) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2500) {
    state.SkipWithError("the open-file limit (ulimit -n) is below 2500");
    return;
  }
  Running running;
  const char* const sources[] = {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"};
  const std::string head =
      "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\nt";
  for ([[maybe_unused]] auto _ : state) {
    std::atomic<int> reopened{0};
    const auto open = [&](std::size_t i) {
      auto client = std::make_unique<RawClient>(running.front->Port(), true, sources[i % 4]);
      if (client->Connected()) {
        client->Send(head);
      }
      return client;
    };
    std::vector<std::unique_ptr<RawClient>> slow;
    for (std::size_t i = 0; i < 1000; ++i) {
      slow.push_back(open(i));
    }
    std::atomic<bool> done = false;
    std::thread drip([&] {
      while (!done) {
        for (std::size_t i = 0; i < slow.size() && !done; ++i) {
          if (!slow[i]->Connected() || !slow[i]->Send("t")) {
            slow[i] = open(i);
            ++reopened;
          }
        }
        for (int i = 0; i < 20 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
    std::vector<double> times;
    const Clock::time_point start = Clock::now();
    while (SecondsSince(start) < 30) {
      times.push_back(running.Check());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    done = true;
    drip.join();
    Report(state, times);
    state.counters["attackers_reopened"] = reopened.load();
  }
}
BENCHMARK(BM_CheckDuring1000SlowBodiesFrom4Addresses)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_Resident32Bodies60MiB(benchmark::State& state) {
  Running running;
  const std::string request =
      Post("/aidemo", "type=face&image=" + std::string(std::size_t{60} * 1024 * 1024, 'A'),
           "application/x-www-form-urlencoded");
  for ([[maybe_unused]] auto _ : state) {
    running.service->ReleaseMemory();
    std::atomic<int> answered{0};
    std::atomic<int> retry{0};
    const double grown = PeakGrowthMiB([&] {
      constexpr int kClients = 32;
      std::vector<std::thread> clients;
      clients.reserve(kClients);
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          RawClient client(running.front->Port());
          client.Send(request);
          const int status = tessaly::testing::StatusOf(client.Receive(std::chrono::seconds(120)));
          ++(status == 503 ? retry : answered);
        });
      }
      for (std::thread& client : clients) {
        client.join();
      }
    });
    state.counters["rss_peak_growth_MiB"] = grown;
    state.counters["answered"] = answered.load();
    state.counters["told_to_retry"] = retry.load();
  }
}
BENCHMARK(BM_Resident32Bodies60MiB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_NestedJson60MiBMerge(benchmark::State& state) {
  Running running;
  std::string body = R"({"image_template":{"image":"QUJD","image_type":"BASE64"},"image_target":)"
                     R"({"image":"QUJD","image_type":"BASE64"},"padding":[)";
  while (body.size() < std::size_t{60} * 1024 * 1024) {
    body += "{},[{}],";
  }
  body += "{}]}";
  const std::string request = Post("/aidemo?type=merge&apiType=face", body, "application/json");
  for ([[maybe_unused]] auto _ : state) {
    running.service->ReleaseMemory();
    int status = 0;
    const Clock::time_point start = Clock::now();
    const double grown = PeakGrowthMiB([&] {
      RawClient client(running.front->Port());
      client.Send(request);
      status = tessaly::testing::StatusOf(client.Receive(std::chrono::seconds(120)));
    });
    state.counters["answer_s"] = SecondsSince(start);
    state.counters["status"] = status;
    state.counters["rss_peak_growth_MiB"] = grown;
  }
}
BENCHMARK(BM_NestedJson60MiBMerge)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
