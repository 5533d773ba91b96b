// Frame and sequence numbering of one device's envelopes. Every function here
// changes a DeviceState without locking of its own: the caller passes the
// record through the Metrics::DeviceHandle that Metrics::device returned,
// which holds the write lock of the record's stripe while it lives.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "upstream/metrics.h"

namespace upstream {

// Judges one upstream envelope (frame and seq both at least 1). Returns the
// retry flag: true when the frame is being sent again and a reply to it is on
// record. A refusal changes nothing in the state.
core::Result<bool> acceptUpstreamSequence(DeviceState& st, uint32_t frame, uint32_t seq);

// Numbers of a reply envelope.
struct ReplyNumbers {
  uint32_t Frame = 0;
  uint32_t Seq = 0;
};

// Numbers the next reply: a repeated reply stays in the current downstream
// frame with the next sequence number, any other opens a new frame at 1.
ReplyNumbers numberReply(DeviceState& st, bool repeat);

}  // namespace upstream
