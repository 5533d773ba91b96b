// Large blocks straight from the kernel, on transparent huge pages where the
// system offers them (2 MiB pages let a lookup's random reads over a large
// table hit the TLB), and handed back to the kernel when freed, so a
// replaced device set leaves no free-list pages behind in the process.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace iotauth {

// Blocks of at least this size are mapped; smaller ones come from the heap.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` bytes (a multiple of kHugePageBytes) aligned to kHugePageBytes,
// zeroed; throws std::bad_alloc when the system has no memory to give.
void* MapHugeBlock(size_t bytes);
void UnmapHugeBlock(void* p, size_t bytes) noexcept;

// A stateless allocator for large tables: requests of kHugePageBytes or more
// are mapped on huge pages (rounded up to whole pages), the rest is plain new.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  static size_t mapped(size_t n) {
    const size_t bytes = n * sizeof(T);
    return bytes < kHugePageBytes ? 0 : (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  }
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (const size_t m = mapped(n)) return static_cast<T*>(MapHugeBlock(m));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (const size_t m = mapped(n)) return UnmapHugeBlock(p, m);
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace iotauth
