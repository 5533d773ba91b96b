/*
 * Checks an arriving envelope's frame and seq against the last accepted pair, and hands out the
 * pair for a reply. The two numberings advance independently of each other. They share the
 * DeviceState with the reply record, whose lastReplyFrame decides whether a repeated frame counts
 * as already answered.
 */
#include "upstream/frames.h"

#include "wire/numbering.h"

namespace upstream {

core::Result<bool> acceptUpstreamSequence(DeviceState& st, uint32_t frame, uint32_t seq) {
  const uint32_t prevFrame = st.LastUpstreamFrame;
  const uint32_t prevSeq = st.LastUpstreamSeq;

  if (frame == prevFrame) {
    if (seq == prevSeq) {
      ++st.DuplicateCount;
      st.LastUpstreamAt = core::Time::Now();
    } else if (prevSeq == 0xFFFFFFFFu || seq != prevSeq + 1) {
      return core::Fail(core::Error::New("retry seq must advance by 1: frame=" + std::to_string(frame) +
                                         " previous_seq=" + std::to_string(prevSeq) + " seq=" + std::to_string(seq)));
    } else {
      ++st.DuplicateCount;
      st.LastUpstreamAt = core::Time::Now();
      st.LastUpstreamSeq = seq;
    }
    // False for a repeated frame that has no reply on record, so the caller registers it again
    // instead of replaying an answer.
    return frame == st.lastReplyFrame;
  }

  if (seq != 1) {
    return core::Fail(core::Error::New("new frame must start with seq=1: frame=" + std::to_string(frame) +
                                       " seq=" + std::to_string(seq)));
  }
  if (prevFrame != 0) {
    const uint32_t expected = wire::NextFrame(prevFrame);
    // The one lower frame accepted is the successor that NextFrame gives.
    if (frame < prevFrame && frame != expected) {
      return core::Fail(core::Error::New("stale upstream frame: previous=" + std::to_string(prevFrame) +
                                         " frame=" + std::to_string(frame)));
    }
    // Frame 9 after frame 5: 6 was expected, so the count grows by 3.
    if (frame > expected) st.PacketLossCount += frame - expected;
  }
  st.LastUpstreamAt = core::Time::Now();
  st.LastUpstreamFrame = frame;
  st.LastUpstreamSeq = 1;
  return false;
}

ReplyNumbers numberReply(DeviceState& st, bool repeat) {
  if (repeat && st.LastDownstreamFrame != 0) {
    st.LastDownstreamSeq = wire::NextFrame(st.LastDownstreamSeq);
  } else {
    st.LastDownstreamFrame = wire::NextFrame(st.LastDownstreamFrame);
    st.LastDownstreamSeq = 1;
  }
  return {st.LastDownstreamFrame, st.LastDownstreamSeq};
}

}  // namespace upstream
