// What the pieces of a data-path trial share: its clock, the names of the
// topic, group and accounts that every process of the trial uses, a frame's
// identity, and the time between two moments as its report gives it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

#include "support/accounts.h"

namespace trial {

using Clock = std::chrono::steady_clock;

inline constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
inline constexpr char kGroup[] = "tmx3-server-01-v1";
using testsupport::kObserverPassword;
using testsupport::kObserverUser;
using testsupport::kServerPassword;
using testsupport::kServerUser;
inline constexpr char kHookToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";

// One produced frame: a device and its frame number.
struct FrameID {
  uint32_t device = 0;
  uint32_t frame = 0;
  auto operator<=>(const FrameID&) const = default;
};

inline double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace trial
