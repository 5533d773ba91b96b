// Adding a duration to a point in time without leaving the clock's range.
// Configured durations may be as long as the duration syntax allows (about
// 292 years), so "now + duration" can overflow; a sum beyond the range means
// "never" (or, for a negative one, "long ago") and is clamped to the range's
// end instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace core {

// a + b, clamped to the range of int64_t.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// t + d, clamped to the clock's earliest and latest points.
template <class C, class D>
constexpr std::chrono::time_point<C, D> SaturatingAdd(std::chrono::time_point<C, D> t, D d) {
  static_assert(sizeof(typename D::rep) == sizeof(int64_t));
  return std::chrono::time_point<C, D>(D(SaturatingAdd(t.time_since_epoch().count(), d.count())));
}

}  // namespace core
