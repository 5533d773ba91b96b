#include "ops/metrics/instruments.h"

#include <algorithm>
#include <chrono>

namespace metrics {

void Histogram::Observe(core::Duration d) {
  const int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const double secs = static_cast<double>(nanos) / 1e9;
  const size_t i = static_cast<size_t>(std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), secs) -
                                       kLatencyBounds.begin());
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // The count is the buckets' own total, so that "+Inf" and "_count" agree
  // even while observations arrive during the read.
  s.count = running;
  s.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace metrics
