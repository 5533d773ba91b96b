// Points in time as the system writes them: RFC 3339 in UTC with up to nine
// fractional digits (trailing zeros dropped); the never-set time is
// 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

#include "core/saturating.h"

namespace core {

class Time {
 public:
  Time() = default;  // the never-set time

  static Time Now();
  static Time FromUnixNano(int64_t ns);

  bool IsZero() const { return !set_; }
  int64_t UnixNano() const { return ns_; }
  int64_t Unix() const;  // whole seconds, rounded toward the past

  // Clamped to the range of int64_t nanoseconds (years 1677 to 2262).
  Time Add(std::chrono::nanoseconds d) const { return set_ ? FromUnixNano(SaturatingAdd(ns_, d.count())) : *this; }

  auto operator<=>(const Time&) const = default;

 private:
  bool set_ = false;
  int64_t ns_ = 0;
};

std::string FormatRFC3339(Time t);

}  // namespace core
