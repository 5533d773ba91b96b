/*
 * Exercises frame numbering in both directions on a device's state. The table feeds one incoming
 * frame and seq to a prepared state and checks either the refusal text, or the retry flag with the
 * new numbers and counters. The second test drives outgoing numbers through new replies, repeats
 * and wraparound on a single state, so its steps build on each other.
 */
#include "upstream/frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace upstream {
namespace {

struct Start {
  uint32_t frame = 0, seq = 0, replyFrame = 0;
};

struct SeqCase {
  std::string name;
  Start start;
  uint32_t frame, seq;
  // Expected: error text, or the retry flag and the resulting state.
  std::string error;
  // True only when the frame is a repeat and replyFrame equals it, meaning that an answer is on
  // record to send again.
  bool retry = false;
  uint32_t wantFrame = 0, wantSeq = 0;
  uint64_t wantLoss = 0, wantDup = 0;
};

TEST(AcceptUpstreamSequence, Table) {
  // Loss is the gap between frames: 5 to 9 gives 9 - 5 - 1 = 3. The step from 0xFFFFFFFF to 1
  // loses nothing, because frame 0 is not used. Rows that expect an error leave the remaining
  // fields at zero, as they are not read.
  const std::vector<SeqCase> cases = {
      {"first frame", {0, 0, 0}, 5, 1, "", false, 5, 1, 0, 0},
      {"first frame must start at 1", {0, 0, 0}, 5, 2, "new frame must start with seq=1: frame=5 seq=2"},
      {"same envelope, reply on record", {5, 1, 5}, 5, 1, "", true, 5, 1, 0, 1},
      {"same envelope, no reply on record", {5, 1, 4}, 5, 1, "", false, 5, 1, 0, 1},
      {"next retry", {5, 1, 5}, 5, 2, "", true, 5, 2, 0, 1},
      {"retry skipping a seq", {5, 2, 5}, 5, 4, "retry seq must advance by 1: frame=5 previous_seq=2 seq=4"},
      {"retry going back", {5, 2, 5}, 5, 1, "retry seq must advance by 1: frame=5 previous_seq=2 seq=1"},
      {"retry after the last seq",
       {7, 0xFFFFFFFF, 0},
       7,
       1,
       "retry seq must advance by 1: frame=7 previous_seq=4294967295 seq=1"},
      {"next frame", {5, 3, 5}, 6, 1, "", false, 6, 1, 0, 0},
      {"frames lost", {5, 1, 5}, 9, 1, "", false, 9, 1, 3, 0},
      {"new frame with seq 2", {5, 1, 5}, 6, 2, "new frame must start with seq=1: frame=6 seq=2"},
      {"stale frame", {5, 1, 5}, 3, 1, "stale upstream frame: previous=5 frame=3"},
      {"wrap to 1", {0xFFFFFFFF, 1, 0}, 1, 1, "", false, 1, 1, 0, 0},
      {"after wrap only 1 passes", {0xFFFFFFFF, 1, 0}, 2, 1, "stale upstream frame: previous=4294967295 frame=2"},
      {"jump to the top", {1, 1, 0}, 0xFFFFFFFF, 1, "", false, 0xFFFFFFFF, 1, 0xFFFFFFFD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState st;
    st.LastUpstreamFrame = c.start.frame;
    st.LastUpstreamSeq = c.start.seq;
    st.lastReplyFrame = c.start.replyFrame;
    auto r = acceptUpstreamSequence(st, c.frame, c.seq);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A refusal leaves the state untouched.
      EXPECT_EQ(st.LastUpstreamFrame, c.start.frame);
      EXPECT_EQ(st.LastUpstreamSeq, c.start.seq);
      EXPECT_EQ(st.PacketLossCount, 0u);
      EXPECT_EQ(st.DuplicateCount, 0u);
      EXPECT_TRUE(st.LastUpstreamAt.IsZero());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.retry);
    EXPECT_EQ(st.LastUpstreamFrame, c.wantFrame);
    EXPECT_EQ(st.LastUpstreamSeq, c.wantSeq);
    EXPECT_EQ(st.PacketLossCount, c.wantLoss);
    EXPECT_EQ(st.DuplicateCount, c.wantDup);
    // Repeats stamp the arrival time too, not just new frames.
    EXPECT_FALSE(st.LastUpstreamAt.IsZero());
  }
}

TEST(NumberReply, NewAndRepeatedReplies) {
  DeviceState st;
  // A repeat with no reply sent yet still opens the first frame.
  EXPECT_EQ(numberReply(st, true).Frame, 1u);
  EXPECT_EQ(st.LastDownstreamSeq, 1u);

  // The frame after 0xFFFFFFFF is 1, and a new frame sets seq back from 4 to 1.
  st.LastDownstreamFrame = 0xFFFFFFFF;
  st.LastDownstreamSeq = 4;
  auto r = numberReply(st, false);
  EXPECT_EQ(r.Frame, 1u);
  EXPECT_EQ(r.Seq, 1u);

  auto a = numberReply(st, true);
  auto b = numberReply(st, true);
  EXPECT_EQ(a.Frame, 1u);
  EXPECT_EQ(a.Seq, 2u);
  EXPECT_EQ(b.Frame, 1u);
  EXPECT_EQ(b.Seq, 3u);

  // Seq wraps to 1 inside the same frame, so the next new reply still opens frame 2.
  st.LastDownstreamSeq = 0xFFFFFFFF;
  EXPECT_EQ(numberReply(st, true).Seq, 1u);
  EXPECT_EQ(numberReply(st, false).Frame, 2u);
}

}  // namespace
}  // namespace upstream
