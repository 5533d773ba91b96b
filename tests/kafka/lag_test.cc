#include "kafka/lag.h"

#include <gtest/gtest.h>

#include <string>

namespace kafka {
namespace {

TEST(PartitionLagFromStatistics, OnlyAssignedPartitionsWithKnownOffsets) {
  const std::string stats = R"({"name":"kafka-upstream-1","topics":{"t":{"partitions":{
    "2":{"partition":2,"desired":true,"hi_offset":10,"lo_offset":0,"committed_offset":7},
    "0":{"partition":0,"desired":true,"hi_offset":5,"lo_offset":2,"committed_offset":-1001},
    "1":{"partition":1,"desired":false,"hi_offset":9,"lo_offset":0,"committed_offset":1},
    "3":{"partition":3,"desired":true,"hi_offset":-1,"lo_offset":-1,"committed_offset":-1001},
    "4":{"partition":4,"desired":true,"hi_offset":3,"lo_offset":0,"committed_offset":4},
    "-1":{"partition":-1,"desired":false,"hi_offset":-1}}}}})";
  auto lag = PartitionLagFromStatistics(stats);
  // 0: nothing committed, everything kept waits; 1: not this member's; 3: no
  // watermark yet; 4: a commit ahead of a stale watermark reads as none.
  ASSERT_EQ(lag.size(), 3u);
  EXPECT_EQ(lag[0].Partition, 0);
  EXPECT_EQ(lag[0].Lag, 3);
  EXPECT_EQ(lag[1].Partition, 2);
  EXPECT_EQ(lag[1].Lag, 3);
  EXPECT_EQ(lag[2].Partition, 4);
  EXPECT_EQ(lag[2].Lag, 0);
  for (const char* bad : {"", "not json", "[]", R"({"topics":[]})", R"({"topics":{"t":{"partitions":7}}})"}) {
    EXPECT_TRUE(PartitionLagFromStatistics(bad).empty()) << bad;
  }
}

// While a partition moves between two readers both report it for a moment:
// the larger lag counts, and a reader's next report replaces its last whole.
TEST(LagBoard, MergesReadersKeepingTheLargerLag) {
  lagBoard board;
  board.Set(1, {{0, 5}, {2, 1}});
  board.Set(2, {{1, 4}, {2, 7}});
  auto merged = board.Merged();
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].Partition, 0);
  EXPECT_EQ(merged[0].Lag, 5);
  EXPECT_EQ(merged[1].Partition, 1);
  EXPECT_EQ(merged[1].Lag, 4);
  EXPECT_EQ(merged[2].Partition, 2);
  EXPECT_EQ(merged[2].Lag, 7);
  board.Set(2, {{1, 0}});
  merged = board.Merged();
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[2].Lag, 1);
  board.Clear();
  EXPECT_TRUE(board.Merged().empty());
}

}  // namespace
}  // namespace kafka
