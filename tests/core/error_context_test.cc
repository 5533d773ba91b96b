#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/saturating.h"
#include "core/timetext.h"

using namespace std::chrono_literals;

namespace {

struct StatusDetail : core::ErrorDetail {
  int status;
  explicit StatusDetail(int s) : status(s) {}
};

TEST(Error, WrapKeepsChainAndMessage) {
  core::Error base = core::Error::WithDetail("slot said no", std::make_shared<StatusDetail>(409));
  core::Error wrapped = core::Error::Wrap("worker kafka-upstream", core::Error::Wrap("register", base));
  EXPECT_EQ(wrapped.message(), "worker kafka-upstream: register: slot said no");
  ASSERT_NE(wrapped.Find<StatusDetail>(), nullptr);
  EXPECT_EQ(wrapped.Find<StatusDetail>()->status, 409);
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(wrapped.Is(core::Canceled()));
  EXPECT_TRUE(core::Error::Wrap("x", core::Error{}).ok());

  core::Error marked = core::Error::Mark(core::Error::Wrap("a", core::Canceled()), nullptr);
  EXPECT_EQ(marked.message(), "a: context canceled");
  EXPECT_TRUE(core::IsContextError(marked));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = core::WithCancel(core::Context());
  auto [child, cancelChild] = core::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = core::WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(core::Canceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err().ok());
  cancelParent();
  auto [late, cancelLate] = core::WithCancel(parent);
  EXPECT_TRUE(late.Done());  // a child of an ended context starts ended
}

TEST(Context, DeadlineFiresCallbacksAndWaiters) {
  auto start = core::Clock::now();  // before the deadline is set: it counts from then
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 50ms);
  std::atomic<bool> fired{false};
  core::OnDone guard(ctx, [&] { fired = true; });
  ctx.Wait();
  EXPECT_GE(core::Clock::now() - start, 45ms);
  EXPECT_TRUE(ctx.Err().Is(core::DeadlineExceeded()));
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  cancel();  // after expiry: keeps the first reason
  EXPECT_TRUE(ctx.Err().Is(core::DeadlineExceeded()));

  auto [child, cancelChild] = core::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Err().Is(core::DeadlineExceeded()));  // inherits the parent's reason
}

// Deadlines end their contexts by themselves (nobody asks Done()), in time
// order, whether a new one is the earliest so far or comes after one that is
// already waiting; a context cancelled early takes only its own deadline out.
TEST(Context, DeadlinesFireWhateverOrderTheyAreSetIn) {
  auto [late, cancelLate] = core::WithTimeout(core::Context(), 1h);
  const auto at = core::Clock::now() + 50ms;
  auto [early, cancelEarly] = core::WithDeadline(core::Context(), at);
  auto [first, cancelFirst] = core::WithDeadline(core::Context(), at);      // earlier than the waiting one
  auto [second, cancelSecond] = core::WithTimeout(core::Context(), 100ms);  // after one already waiting
  cancelEarly();
  std::atomic<int> firstAt{0}, secondAt{0}, order{0};
  core::OnDone g1(first, [&] { firstAt = ++order; });
  core::OnDone g2(second, [&] { secondAt = ++order; });
  for (int i = 0; i < 10000 && order < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(firstAt, 1);
  EXPECT_EQ(secondAt, 2);
  EXPECT_EQ(order, 2);  // the hour-long one still waits
  EXPECT_TRUE(early.Err().Is(core::Canceled()));
  cancelLate();
  cancelFirst();
  cancelSecond();
}

TEST(Context, WaitForTimesOutOrWakesOnCancel) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  EXPECT_TRUE(core::Sleep(ctx, 1h).Is(core::Canceled()));
}

// A wait on a condition that the context's end also ends, with nobody
// notifying for it.
TEST(Context, WaitUntilReadyOrEnded) {
  core::Mutex mu;
  core::CondVar cv;
  bool ready = false;
  auto isReady = [&] { return ready; };
  {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    core::MutexLock lock(mu);
    EXPECT_FALSE(core::WaitUntil(ctx, cv, mu, isReady));
    EXPECT_TRUE(ctx.Err().Is(core::Canceled()));
    lock.Unlock();
    t.join();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 20ms);
    core::MutexLock lock(mu);
    EXPECT_FALSE(core::WaitUntil(ctx, cv, mu, isReady));
    EXPECT_TRUE(ctx.Err().Is(core::DeadlineExceeded()));
    cancel();
  }
  {
    core::MutexLock lock(mu);
    EXPECT_FALSE(core::WaitUntil(core::Context(), cv, mu, core::Clock::now() + 20ms, isReady));
  }
  {
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      core::MutexLock lock(mu);
      ready = true;
      cv.NotifyAll();
    });
    core::MutexLock lock(mu);
    EXPECT_TRUE(core::WaitUntil(core::Context(), cv, mu, isReady));
    lock.Unlock();
    t.join();
  }
  {
    // Ready at an ended context: ready wins, as a lock that is free is taken.
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel();
    core::MutexLock lock(mu);
    EXPECT_TRUE(core::WaitUntil(ctx, cv, mu, isReady));
    ready = false;
    EXPECT_FALSE(core::WaitUntil(ctx, cv, mu, isReady));
  }
}

TEST(SaturatingAdd, ClampsAtTheEndsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(core::SaturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(core::SaturatingAdd(kMax - 1, 2), kMax);
  EXPECT_EQ(core::SaturatingAdd(kMin + 1, -2), kMin);
  EXPECT_EQ(core::SaturatingAdd(kMax, kMin), -1);
  EXPECT_EQ(core::SaturatingAdd(5, -7), -2);
  auto now = core::Clock::now();
  EXPECT_EQ(core::SaturatingAdd(now, core::Clock::duration(3s)), now + 3s);
  EXPECT_EQ(core::SaturatingAdd(now, core::Clock::duration::max()), core::Clock::time_point::max());
  EXPECT_EQ(core::SaturatingAdd(now, core::Clock::duration::min()),
            core::Clock::time_point::min() + now.time_since_epoch());
}

// Configured durations may be as long as the duration syntax allows (up to
// about 292 years); a deadline beyond the clock's range is "never", and one
// before it is "already".
TEST(Context, DurationsNearTheLimit) {
  const core::Duration longest = core::Duration::max();
  const core::Duration configured = 2540400h;  // parses; now + it does not fit
  for (core::Duration d : {longest, configured}) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), d);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Remaining().has_value());
    EXPECT_GT(*ctx.Remaining(), 100000h);
    EXPECT_FALSE(ctx.WaitFor(10ms));
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    ctx.Wait();
    t.join();
    EXPECT_TRUE(ctx.WaitFor(d));
    EXPECT_TRUE(core::Sleep(ctx, d).Is(core::Canceled()));

    auto [child, cancelChild] = core::WithTimeout(ctx, d);
    EXPECT_TRUE(child.Done());
    cancelChild();
  }
  auto [past, cancelPast] = core::WithTimeout(core::Context(), core::Duration::min());
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(core::DeadlineExceeded()));
  EXPECT_FALSE(core::Sleep(core::Context(), core::Duration::min()));
  cancelPast();

  core::Time now = core::Time::Now();
  EXPECT_GT(now.Add(configured), now);
  EXPECT_EQ(now.Add(longest).UnixNano(), std::numeric_limits<int64_t>::max());
  EXPECT_LT(now.Add(core::Duration::min()), now);
  EXPECT_EQ(core::Time::FromUnixNano(-5).Add(core::Duration::min()).UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(Context, ConcurrentCancelIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancelRoot] = core::WithCancel(core::Context());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([r = root] {
        auto [c, cancel] = core::WithTimeout(r, 5ms);
        c.Wait();
        cancel();
      });
    }
    cancelRoot();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
