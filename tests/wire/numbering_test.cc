/*
 * Checks that frame numbers count up by one and wrap from 0xFFFFFFFF to 1, skipping 0.
 */
#include "wire/numbering.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(NextFrame, SkipsZero) {
  EXPECT_EQ(NextFrame(0), 1u);
  EXPECT_EQ(NextFrame(41), 42u);
  EXPECT_EQ(NextFrame(0xFFFFFFFF), 1u);
}

}  // namespace
}  // namespace wire
