/*
 * Gathers request counts, stage durations and gauge callbacks under one mutex and writes them out
 * as a metrics page. CountRequest and Observe update the maps as work is done. Text walks the same
 * maps with the lock held, so no counter changes while a page is being built.
 */
#include "service/service_metrics.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tessaly::service {

void ServiceMetrics::CountRequest(const std::string& call, int status) {
  const std::lock_guard lock(mutex_);
  // A pair not seen before starts at zero, so its line first appears in the page after its first
  // request.
  ++requests_[{call, status}];
}

void ServiceMetrics::Observe(const std::string& stage, double seconds) {
  const std::lock_guard lock(mutex_);
  Histogram& histogram = stages_[stage];
  // Buckets are cumulative: a duration counts in each one whose bound it doesn't exceed. 0.03 s
  // skips the first three and adds to the nine from 0.05 up; 45 s adds to none and shows only in
  // the total, which Text writes as +Inf.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++histogram.counts[i];
    }
  }
  ++histogram.total;
  histogram.sum += seconds;
}

// `read` runs inside Text while mutex_ is held, and that mutex is not recursive, so `read` must
// not call back into this object. Whatever it captures must live as long as the gauge.
void ServiceMetrics::AddGauge(const std::string& name, const std::string& help,
                              std::function<double()> read) {
  const std::lock_guard lock(mutex_);
  gauges_.push_back(Gauge{name, help, std::move(read)});
}

std::string ServiceMetrics::Text() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  char line[256];
  out += "# HELP tessaly_requests_total Requests answered, by call and HTTP status.\n";
  out += "# TYPE tessaly_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    std::snprintf(line, sizeof line, "tessaly_requests_total{call=\"%s\",status=\"%d\"} %llu\n",
                  key.first.c_str(), key.second, static_cast<unsigned long long>(count));
    out += line;
  }
  out += "# HELP tessaly_stage_seconds Time spent per stage of the work.\n";
  out += "# TYPE tessaly_stage_seconds histogram\n";
  for (const auto& [stage, histogram] : stages_) {
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      std::snprintf(line, sizeof line, "tessaly_stage_seconds_bucket{stage=\"%s\",le=\"%g\"} %llu\n",
                    stage.c_str(), kBuckets[i], static_cast<unsigned long long>(histogram.counts[i]));
      out += line;
    }
    std::snprintf(line, sizeof line,
                  "tessaly_stage_seconds_bucket{stage=\"%s\",le=\"+Inf\"} %llu\n"
                  "tessaly_stage_seconds_sum{stage=\"%s\"} %.6f\n"
                  "tessaly_stage_seconds_count{stage=\"%s\"} %llu\n",
                  stage.c_str(), static_cast<unsigned long long>(histogram.total), stage.c_str(),
                  histogram.sum, stage.c_str(), static_cast<unsigned long long>(histogram.total));
    out += line;
  }
  for (const Gauge& gauge : gauges_) {
    std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s gauge\n%s %.17g\n", gauge.name.c_str(),
                  gauge.help.c_str(), gauge.name.c_str(), gauge.name.c_str(), gauge.read());
    out += line;
  }
  std::snprintf(line, sizeof line,
                "# HELP tessaly_resident_memory_bytes Resident memory of the service.\n"
                "# TYPE tessaly_resident_memory_bytes gauge\ntessaly_resident_memory_bytes %llu\n",
                static_cast<unsigned long long>(ResidentBytes()));
  out += line;
  return out;
}

std::uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) {
    return 0;
  }
  // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tessaly::service
