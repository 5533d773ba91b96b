#include "core/published.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace {

// A value that records its own freeing, and is overwritten first, so that a
// read of a freed value shows even without a sanitizer.
struct Tagged {
  int tag;
};

core::Mutex freedMu;
std::vector<int> freed GUARDED_BY(freedMu);

std::vector<int> freedTags() {
  core::MutexLock lock(freedMu);
  std::vector<int> out = freed;
  std::sort(out.begin(), out.end());
  return out;
}

struct RecordFree {
  void operator()(const Tagged* t) const {
    {
      core::MutexLock lock(freedMu);
      freed.push_back(t->tag);
    }
    const_cast<Tagged*>(t)->tag = -1;
    delete t;
  }
};

using Tags = core::Published<Tagged, RecordFree>;

TEST(Published, AValueIsFreedOnlyOnceNoReaderPinsIt) {
  {
    Tags p(Tagged{1});
    std::latch pinned(1), replaced(1);
    std::atomic<int> seenAfter{0};
    std::thread reader([&] {
      Tags::Reader r(p);
      pinned.count_down();
      replaced.wait();
      seenAfter = r->tag;  // two replacements later
    });
    pinned.wait();
    p.Replace(Tagged{2});
    EXPECT_EQ(freedTags(), std::vector<int>{});
    p.Replace(Tagged{3});
    EXPECT_EQ(freedTags(), std::vector<int>{2});  // never pinned
    EXPECT_EQ(Tags::Reader(p)->tag, 3);
    replaced.count_down();
    reader.join();
    EXPECT_EQ(seenAfter, 1);
    p.Replace(Tagged{4});
    EXPECT_EQ(freedTags(), (std::vector<int>{1, 2, 3}));
    p.Update([](const Tagged& t) { return Tagged{t.tag + 1}; });
    EXPECT_EQ(Tags::Reader(p)->tag, 5);
  }
  EXPECT_EQ(freedTags(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Published, ThreadsShareNoSlotAndGiveTheirsBackWhenTheyEnd) {
  static constinit core::HazardSlots pool;  // slots are never freed: static, as in use
  int a = 0, b = 0;
  core::HazardSlots::Slot *first = nullptr, *second = nullptr;
  std::barrier both(3);
  auto hold = [&](const int* value, core::HazardSlots::Slot*& slot) {
    core::HazardSlots::ThreadSlot mine(pool);
    slot = mine.slot;
    mine.slot->held.store(value);
    both.arrive_and_wait();  // both slots are taken and announcing
    both.arrive_and_wait();  // the main thread has looked
  };
  std::thread ta(hold, &a, std::ref(first)), tb(hold, &b, std::ref(second));
  both.arrive_and_wait();
  std::vector<const void*> held = pool.Held();
  std::sort(held.begin(), held.end());
  std::vector<const void*> want{&a, &b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(held, want);
  both.arrive_and_wait();
  ta.join();
  tb.join();
  EXPECT_NE(first, second);
  EXPECT_TRUE(pool.Held().empty());  // a slot given back announces nothing

  core::HazardSlots::Slot* later = nullptr;
  std::thread([&] { later = core::HazardSlots::ThreadSlot(pool).slot; }).join();
  EXPECT_TRUE(later == first || later == second);  // reused, the pool did not grow
}

// Readers check that every value they see is whole and that values only move
// forward, while writers replace it; sanitizers catch a freed value being read.
struct Count {
  uint64_t n;
  uint64_t inverse;  // ~n while the value lives
};

struct PoisonFree {
  void operator()(const Count* c) const {
    auto* dead = const_cast<Count*>(c);
    dead->n = dead->inverse = 0;
    delete dead;
  }
};

using Counts = core::Published<Count, PoisonFree>;

TEST(Published, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  constexpr int kReaders = 4, kWriters = 2, kReads = 20000, kUpdates = 2000;
  Counts p(Count{0, ~uint64_t{0}});
  std::barrier start(kReaders + kWriters);
  std::atomic<int> broken{0}, backwards{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      uint64_t last = 0;
      for (int r = 0; r < kReads; ++r) {
        Counts::Reader c(p);
        if (c->inverse != ~c->n) ++broken;
        if (c->n < last) ++backwards;
        last = c->n;
      }
    });
  }
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int u = 0; u < kUpdates; ++u) p.Update([](const Count& c) { return Count{c.n + 1, ~(c.n + 1)}; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(Counts::Reader(p)->n, uint64_t{kWriters * kUpdates});  // no update lost
}

}  // namespace
