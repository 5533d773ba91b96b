#include "upstream/frames.h"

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
    return frame == st.lastReplyFrame;
  }

  if (seq != 1) {
    return core::Fail(core::Error::New("new frame must start with seq=1: frame=" + std::to_string(frame) +
                                       " seq=" + std::to_string(seq)));
  }
  if (prevFrame != 0) {
    const uint32_t expected = nextFrame(prevFrame);
    if (frame < prevFrame && frame != expected) {
      return core::Fail(core::Error::New("stale upstream frame: previous=" + std::to_string(prevFrame) +
                                         " frame=" + std::to_string(frame)));
    }
    if (frame > expected) st.PacketLossCount += frame - expected;
  }
  st.LastUpstreamAt = core::Time::Now();
  st.LastUpstreamFrame = frame;
  st.LastUpstreamSeq = 1;
  return false;
}

ReplyNumbers numberReply(DeviceState& st, bool repeat) {
  if (repeat && st.LastDownstreamFrame != 0) {
    st.LastDownstreamSeq = nextFrame(st.LastDownstreamSeq);
  } else {
    st.LastDownstreamFrame = nextFrame(st.LastDownstreamFrame);
    st.LastDownstreamSeq = 1;
  }
  return {st.LastDownstreamFrame, st.LastDownstreamSeq};
}

std::string statusName(int32_t status) {
  switch (status) {
    case 0: return "OK";
    case 1: return "ERR_PARAM";
    case 2: return "ERR_NOT_READY";
    case 7: return "ERR_UNSUPPORTED";
    case 8: return "ERR_TIME_EXPIRED";
    case 255: return "ERR_UNKNOWN";
    default: return std::to_string(status);
  }
}

}  // namespace upstream
