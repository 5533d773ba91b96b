#include "iotauth/pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace iotauth {

void* MapHugeBlock(size_t bytes) {
  // Over-map by one page's worth and trim both ends to the alignment.
  const size_t span = bytes + kHugePageBytes;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  // A hint: where huge pages are not offered the block is simply made of small ones.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void UnmapHugeBlock(void* p, size_t bytes) noexcept { munmap(p, bytes); }

}  // namespace iotauth
