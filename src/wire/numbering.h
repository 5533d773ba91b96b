// Frame and sequence numbers of envelopes: unsigned 32-bit, counted from 1;
// 0 means there is none yet and is never used as a number.
#pragma once

#include <cstdint>

namespace wire {

// The successor of a frame or sequence number; 0xFFFFFFFF is followed by 1,
// so the result is never 0.
constexpr uint32_t NextFrame(uint32_t n) { return n == 0xFFFFFFFFu ? 1u : n + 1u; }

}  // namespace wire
