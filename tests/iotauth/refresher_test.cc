/*
 * Runs a refresher on its own thread against a scripted source, then checks which calls it made,
 * what the cache holds and what was logged. A test sets the scripts first, calls start(), waits
 * for a condition with eventually(), and calls stop() before judging the final call string. Calls
 * are recorded as letters, so "SVS" reads as load, version check, load. The test thread and the
 * worker share the source's record and the captured log, each behind its own mutex. Short poll
 * periods drive the ticks, while a full interval of one hour keeps forced reloads out of tests
 * that don't want them.
 */
#include "iotauth/refresher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

using iotauth::Snapshot;
using iotauth::VersionMap;

// Gives a device the cache accepts: the secret is 24 letters plus the hex id, the key 32 letters.
// Tests that need a rejected snapshot spoil one field of this device afterwards.
iotauth::Device sourceDevice(uint32_t id) {
  iotauth::Device d;
  d.DeviceID = id;
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "dev-" + core::Hex08(id);
  d.SecretHex = std::string(24, 'a') + core::Hex08(id);
  d.KeyHex = std::string(32, 'b');
  d.Enabled = true;
  return d;
}

// A slot service whose answers are scripted. Each call takes the next
// scripted answer; when the script runs dry the fallback answers. Every call
// is recorded in order ('S' snapshot, 'V' versions).
class ScriptedSource : public iotauth::SnapshotSource {
 public:
  using SnapshotAnswer = std::function<core::Result<iotauth::Snapshot>(const core::Context&)>;
  using VersionsAnswer = std::function<core::Result<VersionMap>(const core::Context&)>;

  // Replaces script and fallback together. With an empty script the fallback answers from the
  // first call on; if no fallback was set, such a call throws std::bad_function_call.
  void snapshots(std::deque<SnapshotAnswer> script, SnapshotAnswer fallback) {
    std::lock_guard lock(mu_);
    snapshotScript_ = std::move(script);
    snapshotFallback_ = std::move(fallback);
  }
  void versions(std::deque<VersionsAnswer> script, VersionsAnswer fallback) {
    std::lock_guard lock(mu_);
    versionsScript_ = std::move(script);
    versionsFallback_ = std::move(fallback);
  }

  // Turns a scripted whole snapshot into the sink interface: devices are handed over one by one,
  // and the versions become the return value. A scripted failure returns before the sink has seen
  // a device.
  core::Result<VersionMap> Snapshot(const core::Context& ctx, iotauth::DeviceSink& devices) override {
    auto snap = next(ctx, 'S', snapshotScript_, snapshotFallback_);
    if (!snap) return core::Fail(snap.error());
    for (const auto& d : snap->Devices) devices.Add(d);
    return std::move(snap->Versions);
  }
  core::Result<VersionMap> Versions(const core::Context& ctx) override {
    return next(ctx, 'V', versionsScript_, versionsFallback_);
  }

  // Returns a copy taken under the lock, since the worker may append while the test thread polls.
  std::string calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Entry i is the time of letter i in calls(), because next() appends to both under one lock.
  std::vector<core::Clock::time_point> callTimes() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  // Counts on the copy from calls() and takes no lock here: mu_ is not recursive, so holding it
  // around calls() would deadlock.
  size_t count(char kind) const {
    auto c = calls();
    return static_cast<size_t>(std::count(c.begin(), c.end(), kind));
  }

 private:
  // Takes script and fallback by reference so that they are read under the lock, not at the call
  // site.
  template <class Answer>
  auto next(const core::Context& ctx, char kind, std::deque<Answer>& script, Answer& fallback)
      -> decltype(fallback(ctx)) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer runs, so a call that blocks is already visible to the test
      // waiting for it.
      calls_ += kind;
      times_.push_back(core::Clock::now());
      if (!script.empty()) {
        answer = std::move(script.front());
        script.pop_front();
      } else {
        // Copied, not moved, because later calls need the fallback again.
        answer = fallback;
      }
    }
    // Runs with the lock released. An answer may block until the context ends, and a test polling
    // calls() would otherwise hang on the mutex and never reach stop().
    return answer(ctx);
  }

  mutable std::mutex mu_;
  std::string calls_;
  std::vector<core::Clock::time_point> times_;
  std::deque<SnapshotAnswer> snapshotScript_;
  SnapshotAnswer snapshotFallback_;
  std::deque<VersionsAnswer> versionsScript_;
  VersionsAnswer versionsFallback_;
};

// Captures by value, so the answer outlives the arguments, and builds a new snapshot per call,
// which lets a wrapping lambda alter its result freely.
ScriptedSource::SnapshotAnswer snapshotOf(std::vector<uint32_t> ids, VersionMap versions) {
  return [=](const core::Context&) -> core::Result<iotauth::Snapshot> {
    Snapshot s{versions, {}};
    for (auto id : ids) s.Devices.push_back(sourceDevice(id));
    return s;
  };
}
ScriptedSource::VersionsAnswer versionsOf(VersionMap v) {
  return [=](const core::Context&) -> core::Result<VersionMap> { return v; };
}
// T appears only in the return type, so callers must name it, as in
// failing<VersionMap>("connection refused").
template <class T>
std::function<core::Result<T>(const core::Context&)> failing(std::string text) {
  return [=](const core::Context&) -> core::Result<T> { return core::Fail(core::Error::New(text)); };
}

bool eventually(const std::function<bool()>& cond) { return testsupport::Eventually(cond, 5s, 1ms); }

// Captures log lines for the life of the fixture.
class RefresherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Joins the worker before the sink is replaced. It also covers a test that left early through
    // a failed ASSERT, since destroying a joinable std::thread ends the process.
    stop();
    // The installed sink holds a pointer to this fixture and must not outlive it.
    core::SetLogSink({});
  }

  // Hands over the current cache_ and source_, so replace or script them beforehand. A second
  // start() needs a stop() in between, as assigning to a joinable std::thread terminates.
  void start(core::Duration poll, core::Duration full) {
    refresher_ = iotauth::NewRefresher(cache_, source_, poll, full);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel_ = cancel;
    // The init-capture gives the thread its own copy of the context, which stays valid after
    // start() returns.
    runner_ = std::thread([this, ctx = ctx] { runErr_ = refresher_->Run(ctx); });
  }
  // Ends the context; Run must come back promptly and without an error.
  void stop() {
    // Makes a repeated call harmless: many tests stop the worker themselves and TearDown() does so
    // again.
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
    // Read after the join, which is why runErr_ needs no mutex.
    EXPECT_TRUE(runErr_.ok()) << runErr_.message();
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  // Counts lines that contain the text, not occurrences: each comparison adds 0 or 1.
  size_t logCount(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : logLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<iotauth::Cache> cache_ = std::make_shared<iotauth::Cache>();
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<iotauth::Refresher> refresher_;
  core::CancelFunc cancel_;
  std::thread runner_;
  core::Error runErr_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(RefresherTest, InvalidConfigurationIsRefusedUntouched) {
  source_->snapshots({}, snapshotOf({1}, {}));
  source_->versions({}, versionsOf({}));
  struct Case {
    const char* name;
    std::shared_ptr<iotauth::Cache> cache;
    std::shared_ptr<iotauth::SnapshotSource> source;
    core::Duration poll, full;
  };
  const std::vector<Case> cases = {
      {"no cache", nullptr, source_, 1s, 1s}, {"no source", cache_, nullptr, 1s, 1s},
      {"zero poll", cache_, source_, 0s, 1s}, {"negative poll", cache_, source_, -1ms, 1s},
      {"zero full", cache_, source_, 1s, 0s}, {"negative full", cache_, source_, 1s, -5min},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = iotauth::NewRefresher(tc.cache, tc.source, tc.poll, tc.full);
    EXPECT_EQ(r->Name(), "iot-auth-cache");
    // Run is called on the test thread with a context nobody cancels, so it has to return by
    // itself. The bad values surface here, not in NewRefresher.
    EXPECT_EQ(r->Run(core::Context()).message(), "invalid auth cache refresher configuration");
  }
  // Four of the cases pass a working source with a bad interval; a load made before the check
  // would show up here as "S".
  EXPECT_EQ(source_->calls(), "");
  EXPECT_TRUE(cache_->Status().LoadedAt.IsZero());
  EXPECT_EQ(cache_->Status().LastError, "");
}

TEST_F(RefresherTest, FirstLoadComesBeforeTheFirstTick) {
  source_->snapshots({}, snapshotOf({1, 2}, {{"a", 1}}));
  source_->versions({}, versionsOf({{"a", 1}}));
  // With both intervals at one hour, a load seen within the wait cannot come from a tick.
  start(1h, 1h);
  ASSERT_TRUE(eventually([&] { return !cache_->Status().LoadedAt.IsZero(); }));
  EXPECT_EQ(cache_->Status().Count, 2u);
  EXPECT_EQ(source_->calls(), "S");
  stop();
  EXPECT_EQ(source_->calls(), "S");
}

TEST_F(RefresherTest, FailedLoadsAreRetriedAsFullLoadsUntilOneSucceeds) {
  auto bad = snapshotOf({1}, {{"a", 1}});
  auto rejected = [bad](const core::Context& ctx) {
    auto s = bad(ctx);
    // The source call itself succeeds; the five-character key makes the load fail later, when the
    // device is checked.
    s->Devices[0].KeyHex = "short";
    return s;
  };
  source_->snapshots({failing<Snapshot>("slot HTTP 503: down"), rejected, failing<Snapshot>("timeout")},
                     snapshotOf({1}, {{"a", 1}}));
  source_->versions({}, versionsOf({{"a", 1}}));
  start(5ms, 1h);
  ASSERT_TRUE(eventually([&] { return !cache_->Status().LoadedAt.IsZero(); }));
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 2; }));
  stop();
  // Three scripted failures and the good fallback make four loads. The first version check follows
  // them, so a failed load is retried as a load.
  EXPECT_EQ(source_->calls().substr(0, 5), "SSSSV");
  EXPECT_EQ(cache_->Status().LastError, "");
  EXPECT_EQ(logCount("refresh IoT authentication cache"), 3u);
  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("ERROR refresh IoT authentication cache error=\"slot HTTP 503: down\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("error=\"device 00000001 has invalid credential length\""), std::string::npos) << lines[1];
}

TEST_F(RefresherTest, UnchangedVersionsOnlyCheckAndClearAnEarlierError) {
  source_->snapshots({}, snapshotOf({1}, {{"a", 1}, {"b", 2}}));
  // The fallback lists the same pairs in another order, which must not count as a change.
  source_->versions({failing<VersionMap>("slot HTTP 500: oops")}, versionsOf({{"b", 2}, {"a", 1}}));
  start(5ms, 1h);
  ASSERT_TRUE(eventually([&] { return logCount("read local IoT authentication versions") == 1; }));
  // The first check fails and the second clears the error. Waiting for the sixth leaves that well
  // behind before LastError is read.
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 6; }));
  EXPECT_EQ(cache_->Status().LastError, "");
  stop();
  EXPECT_EQ(source_->count('S'), 1u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR read local IoT authentication versions error=\"slot HTTP 500: oops\""),
            std::string::npos)
      << lines[0];
}

TEST_F(RefresherTest, FailedVersionCheckIsRecordedWithoutALoad) {
  source_->snapshots({}, snapshotOf({1}, {{"a", 1}}));
  source_->versions({}, failing<VersionMap>("connection refused"));
  start(5ms, 1h);
  // A call is counted before its answer runs, so seeing the third means the earlier failures have
  // been handled.
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 3; }));
  EXPECT_EQ(cache_->Status().LastError, "connection refused");
  stop();
  EXPECT_EQ(source_->count('S'), 1u);
  EXPECT_EQ(cache_->Status().Count, 1u);  // the loaded devices stay in force
}

TEST_F(RefresherTest, ChangedVersionsLoadTheSnapshot) {
  auto rejected = [](const core::Context& ctx) {
    auto s = snapshotOf({5, 6}, {{"a", 2}})(ctx);
    // Gives both devices id 5, so the snapshot arrives intact but is refused as a duplicate.
    s->Devices[1].DeviceID = 5;
    return s;
  };
  // Load 1, then versions change; the first new snapshot is rejected, so the
  // next tick still sees different versions and loads again.
  source_->snapshots({snapshotOf({1}, {{"a", 1}}), rejected}, snapshotOf({5, 6}, {{"a", 2}}));
  source_->versions({versionsOf({{"a", 1}}), versionsOf({{"a", 2}})}, versionsOf({{"a", 2}}));
  start(5ms, 1h);
  ASSERT_TRUE(eventually([&] { return cache_->Status().Count == 2; }));
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 6; }));
  stop();
  // Load with a=1, a check that matches, a check that sees a=2, the rejected load, a check that
  // still differs from the cached a=1, the good load, then a matching check.
  EXPECT_EQ(source_->calls().substr(0, 7), "SVVSVSV");
  EXPECT_EQ(source_->count('S'), 3u);
  EXPECT_TRUE(cache_->Device(5));
  EXPECT_FALSE(cache_->Device(1));
  EXPECT_EQ(cache_->Versions(), (VersionMap{{"a", 2}}));
  EXPECT_EQ(cache_->Status().LastError, "");
  EXPECT_EQ(logCount("error=\"duplicate DeviceID 00000005\""), 1u);
}

TEST_F(RefresherTest, VersionMapsDifferingInSizeAreChanges) {
  // The added key has version 0, so a comparison that treated a missing key as 0 would overlook
  // the change.
  source_->snapshots({snapshotOf({1}, {{"a", 1}})}, snapshotOf({1, 2}, {{"a", 1}, {"b", 0}}));
  source_->versions({versionsOf({{"a", 1}, {"b", 0}})}, versionsOf({{"a", 1}, {"b", 0}}));
  start(5ms, 1h);
  ASSERT_TRUE(eventually([&] { return cache_->Status().Count == 2; }));
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 3; }));
  stop();
  EXPECT_EQ(source_->count('S'), 2u);
}

TEST_F(RefresherTest, FullIntervalForcesAReload) {
  source_->snapshots({}, snapshotOf({1}, {{"a", 1}}));
  source_->versions({}, versionsOf({{"a", 1}}));
  start(5ms, 60ms);
  ASSERT_TRUE(eventually([&] { return source_->count('S') >= 4; }));
  stop();
  // Between reloads the ticks only check versions.
  const auto calls = source_->calls();
  EXPECT_GT(source_->count('V'), 3u);
  // Two adjacent loads would mean that a reload was not followed by a version check.
  EXPECT_EQ(calls.find("SS"), std::string::npos) << calls;
}

// A check that overruns many periods leaves one tick waiting, not a backlog.
TEST_F(RefresherTest, TicksDueDuringASlowCheckAreNotQueued) {
  source_->snapshots({}, snapshotOf({1}, {{"a", 1}}));
  auto slow = [](const core::Context& ctx) -> core::Result<VersionMap> {
    // Twenty poll periods of 10 ms pass during this one check.
    ctx.WaitFor(200ms);
    return VersionMap{{"a", 1}};
  };
  source_->versions({slow}, versionsOf({{"a", 1}}));
  start(10ms, 1h);
  ASSERT_TRUE(eventually([&] { return source_->count('V') >= 2; }));
  // Outlasts the 50 ms window counted below, so stop() does not cut it short.
  std::this_thread::sleep_for(60ms);
  stop();
  const auto calls = source_->calls();
  const auto times = source_->callTimes();
  ASSERT_EQ(calls.substr(0, 3), "SVV");
  // times[1] is taken before the slow answer starts, so the gap includes its 200 ms; 10 ms are
  // left as slack.
  ASSERT_GE(times[2] - times[1], 190ms);
  size_t soon = 0;
  for (auto t : times) soon += t >= times[2] && t < times[2] + 50ms;
  // With a backlog some twenty checks would follow at once; without it about five.
  EXPECT_GE(soon, 1u);
  EXPECT_LE(soon, 9u);
}

TEST_F(RefresherTest, EndingTheContextCutsABlockedLoadShort) {
  source_->snapshots({}, [](const core::Context& ctx) -> core::Result<iotauth::Snapshot> {
    ctx.Wait();
    return core::Fail(core::Error::Wrap("get snapshot", ctx.Err()));
  });
  source_->versions({}, versionsOf({}));
  start(5ms, 1h);
  ASSERT_TRUE(eventually([&] { return source_->count('S') == 1; }));
  // Timed around stop(), which cancels and joins, so the limit covers the whole way out of the
  // blocked load.
  const auto before = core::Clock::now();
  stop();
  EXPECT_LT(core::Clock::now() - before, 1s);
  EXPECT_EQ(source_->calls(), "S");
}

// A call cut short by the end of the worker's context is no failure of the
// slot service: nothing reaches the cache's last error or the log.
TEST_F(RefresherTest, CallsCutShortByTheEndAreNotFailures) {
  auto blockSnapshot = [](const core::Context& ctx) -> core::Result<iotauth::Snapshot> {
    ctx.Wait();
    return core::Fail(core::Error::Wrap("get snapshot", ctx.Err()));
  };
  auto blockVersions = [](const core::Context& ctx) -> core::Result<VersionMap> {
    ctx.Wait();
    return core::Fail(core::Error::Wrap("get versions", ctx.Err()));
  };
  struct Case {
    const char* name;
    std::function<void(ScriptedSource&)> script;
    std::string blockedCalls;  // the calls made once the last one blocks
  };
  // The first case sets no versions answer, because its blocked load keeps the worker from
  // checking. In the last, versions a=2 against the loaded a=1 trigger the second load, giving
  // "SVS".
  const std::vector<Case> cases = {
      {"first load", [&](ScriptedSource& s) { s.snapshots({}, blockSnapshot); }, "S"},
      {"version check",
       [&](ScriptedSource& s) {
         s.snapshots({}, snapshotOf({1}, {{"a", 1}}));
         s.versions({}, blockVersions);
       },
       "SV"},
      {"reload after a change",
       [&](ScriptedSource& s) {
         s.snapshots({snapshotOf({1}, {{"a", 1}})}, blockSnapshot);
         s.versions({}, versionsOf({{"a", 2}}));
       },
       "SVS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New objects per case keep calls and errors from carrying over. The previous worker has been
    // joined by then, and start() picks up the replacements.
    cache_ = std::make_shared<iotauth::Cache>();
    source_ = std::make_shared<ScriptedSource>();
    {
      std::lock_guard lock(logMu_);
      log_.clear();
    }
    c.script(*source_);
    start(5ms, 1h);
    // Exact equality is stable here: the last recorded call blocks until stop(), so the string
    // cannot grow past it.
    ASSERT_TRUE(eventually([&] { return source_->calls() == c.blockedCalls; })) << source_->calls();
    stop();
    EXPECT_EQ(source_->calls(), c.blockedCalls);
    EXPECT_EQ(cache_->Status().LastError, "");
    EXPECT_EQ(logCount("ERROR"), 0u);
  }
}

}  // namespace
