#pragma once
// The service's counters for /metrics, written in the Prometheus text format: requests by call and
// status, a latency histogram per stage, and gauges read when the text is written.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::service {

class ServiceMetrics {
 public:
  // Counts one answered request of `call` ("face_check", "merge", "sample", ...) with `status`.
  void CountRequest(const std::string& call, int status);
  // Adds one duration of `stage` ("request", "fetch", "decode", "analyse", "merge", ...) in seconds.
  void Observe(const std::string& stage, double seconds);
  // A value read each time the text is written (queue depth, merges in flight, ...).
  void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);

  // Everything in the Prometheus text exposition format (version 0.0.4).
  std::string Text() const;

 private:
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10,  30};
  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> counts{};
    std::uint64_t total = 0;
    double sum = 0;
  };
  struct Gauge {
    std::string name;
    std::string help;
    std::function<double()> read;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, Histogram> stages_;
  std::vector<Gauge> gauges_;
};

// The resident memory of this process in bytes (0 when /proc cannot be read).
std::uint64_t ResidentBytes();

}  // namespace tessaly::service
