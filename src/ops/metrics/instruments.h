// Instruments the hot paths write to for the operators' scrape: counters and
// fixed-bucket latency histograms. Writing is one or two relaxed atomic
// additions and never takes a lock; reading sums what has been written so
// far, so a scrape sees every figure grow and never go down.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/duration.h"

namespace metrics {

// A count that only grows.
class Count {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// The upper bounds, in seconds, of the latency buckets of every histogram:
// from half a millisecond (an answer from memory) to the 20 s time limit of
// the slowest peer call.
inline constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     20};

// What a histogram held at one moment: cumulative counts per bound (the last
// one is +Inf, equal to `count`) and the sum of every observation.
struct HistogramSnapshot {
  std::array<uint64_t, kLatencyBounds.size() + 1> cumulative{};
  uint64_t count = 0;
  double sum = 0;  // seconds
};

// Latencies in the fixed buckets of kLatencyBounds.
class Histogram {
 public:
  void Observe(core::Duration d);
  HistogramSnapshot Snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace metrics
