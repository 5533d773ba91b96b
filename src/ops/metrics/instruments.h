// Instruments the hot paths write to for the operators' scrape: counters and
// fixed-bucket latency histograms. Writing is one or two relaxed atomic
// additions and never takes a lock; reading sums what has been written so
// far, so a scrape sees every figure grow and never go down.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core/duration.h"

namespace metrics {

// A count that only grows, written now and then (a record, a peer call).
class Count {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Threads that add to a CountBlock at once without meeting on a cache line.
inline constexpr size_t kCountShards = 16;

// The calling thread's shard, kCountShards until it is dealt one.
inline thread_local size_t shardOfThread = kCountShards;
// Deals the calling thread its shard: threads are dealt the shards in turn
// as they first count, so up to kCountShards threads never share one.
size_t dealShard();

inline size_t threadShard() {
  const size_t s = shardOfThread;
  return s < kCountShards ? s : dealShard();
}

// A fixed number of counts that many threads add to at once, as the network
// threads do for every answer. Each thread adds into a shard of its own, on
// cache lines that no other shard uses, so an addition never takes a line
// from another core; a read sums the shards. Threads beyond kCountShards
// share shards, which stays exact, since every addition is atomic. The
// shards are zeroed memory that the system hands out untouched: a large
// block costs resident memory only for the lines that are counted into.
class CountBlock {
 public:
  explicit CountBlock(size_t counts);
  CountBlock(const CountBlock&) = delete;
  CountBlock& operator=(const CountBlock&) = delete;

  size_t size() const { return counts_; }
  // Adds to count `i` (< size()).
  void Add(size_t i, uint64_t n = 1) {
    std::atomic_ref<uint64_t>(cells_[threadShard() * stride_ + i]).fetch_add(n, std::memory_order_relaxed);
  }
  // The total of count `i` over every shard.
  uint64_t Load(size_t i) const;

 private:
  struct release {
    void operator()(void* p) const { std::free(p); }
  };
  static constexpr size_t kLine = 64;  // bytes: a shard starts on a cache line of its own

  size_t counts_;
  size_t stride_;  // cells per shard: the counts rounded up to whole lines
  std::unique_ptr<void, release> storage_;
  uint64_t* cells_;  // in storage_, aligned to a line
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

// Latencies in the fixed buckets of kLatencyBounds, sharded by thread as a
// CountBlock is.
class Histogram {
 public:
  void Observe(core::Duration d);
  HistogramSnapshot Snapshot() const;

 private:
  static constexpr size_t kBuckets = kLatencyBounds.size() + 1;  // not cumulative
  static constexpr size_t kSumNanos = kBuckets;                  // the cell after them
  CountBlock cells_{kBuckets + 1};
};

}  // namespace metrics
