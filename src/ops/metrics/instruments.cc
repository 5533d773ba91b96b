#include "ops/metrics/instruments.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace metrics {

size_t dealShard() {
  static std::atomic<size_t> dealt{0};
  shardOfThread = dealt.fetch_add(1, std::memory_order_relaxed) % kCountShards;
  return shardOfThread;
}

CountBlock::CountBlock(size_t counts)
    : counts_(counts), stride_((counts * sizeof(uint64_t) + kLine - 1) / kLine * kLine / sizeof(uint64_t)) {
  // calloc, not new: the zeroes of a large block are the system's fresh
  // pages, not written here. One line more, to start the shards on a line.
  const size_t bytes = kCountShards * stride_ * sizeof(uint64_t) + kLine;
  storage_.reset(std::calloc(1, bytes));
  if (!storage_) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(storage_.get());
  cells_ = reinterpret_cast<uint64_t*>((at + kLine - 1) / kLine * kLine);
}

uint64_t CountBlock::Load(size_t i) const {
  uint64_t total = 0;
  for (size_t s = 0; s < kCountShards; ++s) {
    total += std::atomic_ref<uint64_t>(cells_[s * stride_ + i]).load(std::memory_order_relaxed);
  }
  return total;
}

void Histogram::Observe(core::Duration d) {
  const int64_t nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  const double secs = static_cast<double>(nanos) / 1e9;
  const size_t i = static_cast<size_t>(std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), secs) -
                                       kLatencyBounds.begin());
  cells_.Add(i);
  cells_.Add(kSumNanos, static_cast<uint64_t>(nanos));
}

HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    running += cells_.Load(i);
    s.cumulative[i] = running;
  }
  // The count is the buckets' own total, so that "+Inf" and "_count" agree
  // even while observations arrive during the read.
  s.count = running;
  s.sum = static_cast<double>(cells_.Load(kSumNanos)) / 1e9;
  return s;
}

}  // namespace metrics
