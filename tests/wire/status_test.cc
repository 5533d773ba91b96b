/*
 * Pins the text given for a status number: its name where it has one, otherwise the number in
 * decimal, sign included.
 */
#include "wire/status.h"

#include <gtest/gtest.h>

namespace wire {
namespace {

TEST(StatusName, KnownAndUnknown) {
  EXPECT_EQ(StatusName(0), "OK");
  EXPECT_EQ(StatusName(1), "ERR_PARAM");
  EXPECT_EQ(StatusName(2), "ERR_NOT_READY");
  EXPECT_EQ(StatusName(7), "ERR_UNSUPPORTED");
  EXPECT_EQ(StatusName(8), "ERR_TIME_EXPIRED");
  EXPECT_EQ(StatusName(255), "ERR_UNKNOWN");
  EXPECT_EQ(StatusName(3), "3");
  EXPECT_EQ(StatusName(-5), "-5");
}

}  // namespace
}  // namespace wire
