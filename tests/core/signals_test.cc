// The signal watcher: SIGINT and SIGTERM stop, SIGHUP reloads while a reload
// is given (and stops like SIGTERM otherwise), and nothing reloads after the
// stop. Each case runs in a process of its own (one CTest entry each), with
// the signals blocked before any thread starts.
#include "core/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 10s, 5ms); }

class Signals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core::SignalWatcher::BlockSignals(); }
  Signals() {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::atomic<int> reloads_{0};
};

TEST_F(Signals, SIGHUPReloadsAndDoesNotStop) {
  core::SignalWatcher w(cancel_, [this] { ++reloads_; });
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return reloads_ == 1; }));
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return reloads_ == 2; }));
  EXPECT_FALSE(ctx_.Done());

  kill(getpid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return ctx_.Done(); }));
  // After the stop, no reload.
  kill(getpid(), SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reloads_, 2);
}

TEST_F(Signals, SIGHUPStopsWithoutAReload) {
  core::SignalWatcher w(cancel_);
  kill(getpid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return ctx_.Done(); }));
}

}  // namespace
