/*
 * Runs scripted workers through a registry to pin when its Run returns and with what error. Each
 * script gets the context handed to Run or one derived from it, and either blocks until that ends,
 * returns early, fails or throws. Cancellation counts as a clean end and is awaited in full, while
 * a real failure cancels the siblings and is returned before they finish. After such an early
 * return, WaitStopped covers the workers still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "worker/worker.h"

using namespace std::chrono_literals;

namespace {

// A worker whose Run is a script.
class ScriptedWorker : public worker::Worker {
 public:
  ScriptedWorker(std::string name, std::function<core::Error(const core::Context&)> run)
      : name_(std::move(name)), run_(std::move(run)) {}
  std::string Name() const override { return name_; }
  core::Error Run(const core::Context& ctx) override {
    auto err = run_(ctx);
    // Reached only when the script returns; one that throws leaves this false.
    ended = true;
    return err;
  }
  std::atomic<bool> ended{false};

 private:
  std::string name_;
  std::function<core::Error(const core::Context&)> run_;
};

core::Error untilCancelled(const core::Context& ctx) {
  ctx.Wait();
  // The context's error comes back wrapped, so the registry has to recognise a cancellation
  // beneath the added text.
  return core::Error::Wrap("poll", ctx.Err());
}

TEST(Registry, NewChecksNames) {
  auto a = std::make_shared<ScriptedWorker>("a", untilCancelled);
  auto a2 = std::make_shared<ScriptedWorker>("a", untilCancelled);
  auto unnamed = std::make_shared<ScriptedWorker>("", untilCancelled);
  // Two distinct objects clash here: the name decides, not the pointer.
  EXPECT_EQ(worker::Registry::New({a, a2}).error().message(), "duplicate worker \"a\"");
  EXPECT_EQ(worker::Registry::New({unnamed}).error().message(), "worker name is required");
  EXPECT_EQ(worker::Registry::New({a, nullptr}).error().message(), "worker name is required");
  EXPECT_TRUE(worker::Registry::New({}).has_value());
}

TEST(Registry, EmptyListWaitsForCancellation) {
  auto reg = worker::Registry::New({});
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto start = core::Clock::now();
  EXPECT_TRUE(reg->Run(ctx).ok());
  // The thread may begin its 30ms sleep before start is taken, so the bound is a little lower.
  EXPECT_GE(core::Clock::now() - start, 25ms);
  t.join();
}

TEST(Registry, CancellationIsNotAFailureAndAllAreAwaited) {
  auto slow = std::make_shared<ScriptedWorker>("slow", [](const core::Context& ctx) {
    ctx.Wait();
    std::this_thread::sleep_for(50ms);  // ends a little after the signal
    return ctx.Err();
  });
  auto plain = std::make_shared<ScriptedWorker>("plain", untilCancelled);
  auto reg = worker::Registry::New({slow, plain});
  // Here the context ends by its deadline, which must count as a clean end just as an explicit
  // cancel does.
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 30ms);
  EXPECT_TRUE(reg->Run(ctx).ok());
  // True only if Run waited out the 50ms that slow spends after the signal.
  EXPECT_TRUE(slow->ended);
  EXPECT_TRUE(plain->ended);
  cancel();
}

TEST(Registry, OneFailureStopsAllAndIsReportedAtOnce) {
  auto failing = std::make_shared<ScriptedWorker>("kafka-upstream", [](const core::Context&) {
    std::this_thread::sleep_for(20ms);
    return core::Error::New("broker gone");
  });
  // The sibling's script holds these by reference and outlives Run, so they must stay alive until
  // WaitStopped returns.
  std::atomic<bool> sawCancel{false}, release{false}, siblingDone{false};
  auto sibling = std::make_shared<ScriptedWorker>("mqtt-downstream", [&](const core::Context& ctx) {
    ctx.Wait();
    sawCancel = true;
    // Run must report the failure without waiting for this worker's end.
    auto giveUp = core::Clock::now() + 10s;  // so a Run that waits fails rather than hangs
    while (!release.load() && core::Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    siblingDone = true;
    return ctx.Err();
  });
  auto reg = worker::Registry::New({sibling, failing});
  auto err = reg->Run(core::Context());
  EXPECT_EQ(err.message(), "worker kafka-upstream: broker gone");
  // The sibling cannot have finished yet: release is still false, and its own limit is 10s away.
  EXPECT_FALSE(siblingDone.load());
  // Must come before WaitStopped; otherwise the sibling would loop for up to 10s and the 5s wait
  // would run out.
  release = true;
  EXPECT_TRUE(reg->WaitStopped(5s));
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(siblingDone.load());
}

TEST(Registry, EarlyCleanExitLeavesOthersRunning) {
  auto quick = std::make_shared<ScriptedWorker>("quick", [](const core::Context&) { return core::Error{}; });
  auto steady = std::make_shared<ScriptedWorker>("steady", untilCancelled);
  auto reg = worker::Registry::New({quick, steady});
  // Timed from before the context exists: its deadline counts from its
  // creation, which may first start the deadline thread.
  auto start = core::Clock::now();
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 60ms);
  EXPECT_TRUE(reg->Run(ctx).ok());
  EXPECT_GE(core::Clock::now() - start, 55ms);  // returned only when the context ended
  EXPECT_TRUE(quick->ended);
  EXPECT_TRUE(steady->ended);
  cancel();

  auto a = std::make_shared<ScriptedWorker>("a", [](const core::Context&) { return core::Error{}; });
  auto b = std::make_shared<ScriptedWorker>("b", [](const core::Context&) { return core::Error{}; });
  // Nothing cancels this context, so Run returns because both workers have ended. An empty list,
  // by contrast, waits for cancellation.
  EXPECT_TRUE(worker::Registry::New({a, b})->Run(core::Context()).ok());  // all done by themselves
}

TEST(Registry, ThrowingWorkerIsAFailure) {
  auto thrower = std::make_shared<ScriptedWorker>(
      "thrower", [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); });
  auto reg = worker::Registry::New({thrower});
  // The exception becomes an ordinary worker error, with its what() text after the worker's name.
  EXPECT_EQ(reg->Run(core::Context()).message(), "worker thrower: unexpected exception: boom");
}

}  // namespace
