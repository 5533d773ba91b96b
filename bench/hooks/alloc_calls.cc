// Replaces the global allocation functions of the benchmark binary; in a file
// of its own so that no caller is inlined against them.
#include "alloc_calls.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local size_t calls = 0;

}  // namespace

namespace benchcalls {

void Start() {
  calls = 0;
  counting = true;
}

size_t Stop() {
  counting = false;
  return calls;
}

}  // namespace benchcalls

void* operator new(size_t n) {
  if (counting) ++calls;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, size_t) noexcept { std::free(p); }
