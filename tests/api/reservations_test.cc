#include "api/reservations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using enum api::Reservation;

constexpr auto kTableTTL = 10min;

class Table : public ::testing::Test {
 protected:
  void at(core::Duration sinceStart) { now_ = kStart + sinceStart.count(); }

  static constexpr int64_t kStart = 1'700'000'000'000'000'000;
  std::atomic<int64_t> now_{kStart};
  api::Reservations::Clock clock_ = [this] { return core::Time::FromUnixNano(now_.load()); };
  api::Reservations table_{kTableTTL, 1000000, clock_};
};

TEST_F(Table, ExpiryAndRelease) {
  EXPECT_EQ(Made, table_.reserve("a"));
  EXPECT_EQ(Duplicate, table_.reserve("a"));
  at(kTableTTL - 1ns);
  EXPECT_EQ(Duplicate, table_.reserve("a"));
  at(kTableTTL);  // an expiry that is not after now has passed
  EXPECT_EQ(Made, table_.reserve("a"));
  EXPECT_EQ(Duplicate, table_.reserve("a"));
  table_.release("a");
  table_.release("never-reserved");
  EXPECT_EQ(Made, table_.reserve("a"));
}

// A key released and reserved again must not lose its new reservation when
// the item of its old one comes due.
TEST_F(Table, ReservedAgainOutlivesItsOldExpiry) {
  EXPECT_EQ(Made, table_.reserve("k"));
  at(kTableTTL / 2);
  table_.release("k");
  EXPECT_EQ(Made, table_.reserve("k"));
  at(kTableTTL);
  EXPECT_EQ(Made, table_.reserve("other"));  // prunes the old item of "k"
  EXPECT_EQ(Duplicate, table_.reserve("k"));
  at(kTableTTL / 2 + kTableTTL);
  EXPECT_EQ(Made, table_.reserve("k"));
}

// A wall clock that steps back leaves the queue out of expiry order; every
// reservation is still judged by its own expiry.
TEST_F(Table, ClockSteppingBack) {
  at(1h);
  EXPECT_EQ(Made, table_.reserve("early"));  // expires at 1h + TTL
  at(0s);
  EXPECT_EQ(Made, table_.reserve("late"));  // expires at TTL, queued behind "early"
  EXPECT_EQ(Duplicate, table_.reserve("early"));
  at(kTableTTL);
  EXPECT_EQ(Made, table_.reserve("late"));
  EXPECT_EQ(Duplicate, table_.reserve("early"));
  at(1h + kTableTTL);
  EXPECT_EQ(Made, table_.reserve("early"));
  EXPECT_EQ(Made, table_.reserve("late"));
}

// Released and expired entries do not pile up in the queue.
TEST_F(Table, QueueStaysBounded) {
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(Made, table_.reserve("retried"));
    table_.release("retried");
  }
  EXPECT_LE(table_.queued(), 128u);
  // Expired entries held back behind one far in the future (the clock
  // stepped back meanwhile) are dropped too: one key a second for 10 000
  // seconds leaves about 600 live ones.
  at(24h);
  EXPECT_EQ(Made, table_.reserve("future"));
  for (int i = 0; i < 10000; ++i) {
    at(i * 1s);
    ASSERT_EQ(Made, table_.reserve("k" + std::to_string(i)));
  }
  EXPECT_LE(table_.queued(), 2 * 601 + 64u);
  EXPECT_EQ(Duplicate, table_.reserve("future"));
  EXPECT_EQ(Duplicate, table_.reserve("k9999"));
  EXPECT_EQ(Made, table_.reserve("k9000"));
}

// Only live reservations count against the bound: a new key beyond it is
// refused, while duplicates are still found and released or expired keys
// make room, also those an earlier wall-clock step hides behind the front.
TEST_F(Table, BoundOnLiveKeys) {
  api::Reservations t{kTableTTL, 3, clock_};
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(t.reserve(k), Made) << k;
  EXPECT_EQ(t.reserve("d"), Refused);
  EXPECT_EQ(t.reserve("a"), Duplicate);
  t.release("b");
  EXPECT_EQ(t.reserve("d"), Made);
  EXPECT_EQ(t.reserve("e"), Refused);
  EXPECT_EQ(t.refused(), 2u);
  at(kTableTTL);
  EXPECT_EQ(t.reserve("e"), Made);
  EXPECT_EQ(t.reserve("a"), Made);
  EXPECT_EQ(t.reserve("d"), Made);
  EXPECT_EQ(t.reserve("f"), Refused);

  at(2 * kTableTTL + 1h);
  EXPECT_EQ(t.reserve("early"), Made);  // expires at 3 TTL + 1h
  at(2 * kTableTTL);
  EXPECT_EQ(t.reserve("x"), Made);  // expire at 3 TTL, queued behind "early"
  EXPECT_EQ(t.reserve("y"), Made);
  EXPECT_EQ(t.reserve("z"), Refused);
  at(3 * kTableTTL);
  for (const char* k : {"z", "w"}) EXPECT_EQ(t.reserve(k), Made) << k;
  EXPECT_EQ(t.reserve("v"), Refused);
  EXPECT_EQ(t.reserve("early"), Duplicate);
  EXPECT_EQ(t.refused(), 5u);
}

// Many threads over shared and private keys: exactly one winner per key.
TEST_F(Table, OneWinnerPerKey) {
  constexpr int kThreads = 8;
  constexpr int kShared = 500;
  std::vector<std::atomic<int>> wins(kShared);
  std::atomic<int> privateLosses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kShared; ++i) {
        if (table_.reserve("shared-" + std::to_string(i)) == Made) wins[i]++;
        // A private key, reserved, released and reserved again.
        const std::string mine = "private-" + std::to_string(t) + "-" + std::to_string(i);
        if (table_.reserve(mine) != Made) privateLosses++;
        table_.release(mine);
        if (table_.reserve(mine) != Made) privateLosses++;
        if (table_.reserve(mine) != Duplicate) privateLosses++;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kShared; ++i) EXPECT_EQ(wins[i].load(), 1) << i;
  EXPECT_EQ(privateLosses.load(), 0);
}

}  // namespace
