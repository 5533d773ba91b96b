// Replaces the global allocation functions of the benchmark binary. Counting
// costs one relaxed load per call while switched off, so the lookup runs are
// not disturbed.
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> tracking{false};
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  if (p == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = liveBytes.fetch_add(n) + n;
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void noteFree(void* p) {
  if (p == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

}  // namespace

namespace benchalloc {

void Start() {
  liveBytes = 0;
  peakBytes = 0;
  tracking = true;
}

int64_t Stop() {
  tracking = false;
  return peakBytes.load();
}

}  // namespace benchalloc

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}

void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}

void operator delete(void* p, size_t) noexcept {
  noteFree(p);
  std::free(p);
}
