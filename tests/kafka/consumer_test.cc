#include "kafka/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/scope.h"
#include "support/kafka_mock.h"
#include "upstream/errors.h"
#include "worker/worker.h"

namespace kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::KafkaMockCluster;

constexpr int16_t kOffsetCommitAPI = 8;
constexpr int kOffsetMetadataTooLarge = 12;  // a commit error librdkafka does not retry by itself

// Records every call; `script` decides each outcome.
class FakeProcessor : public upstream::MessageProcessor {
 public:
  struct Call {
    std::string topic;
    std::string payload;
    core::Clock::time_point at;
    std::thread::id thread;
    const core::Context* ctx = nullptr;  // the call's own; valid during the call only
  };
  using Script = std::function<core::Error(const Call& call, int attempt)>;

  explicit FakeProcessor(Script s = nullptr) : script(std::move(s)) {}

  core::Error Process(const core::Context& ctx, std::string_view topic, std::string_view payload) override {
    Call c{std::string(topic), std::string(payload), core::Clock::now(), std::this_thread::get_id(), &ctx};
    int attempt;
    {
      std::lock_guard lock(mu);
      calls.push_back(c);
      attempt = ++attempts[c.topic + "|" + c.payload];
    }
    cv.notify_all();
    return script ? script(c, attempt) : core::Error{};
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  bool WaitCalls(size_t n, core::Clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }

 private:
  Script script;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::map<std::string, int> attempts;
};

// Collects the process log for the test's duration.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// Runs a consumer on a thread of its own until Stop.
class Running {
 public:
  explicit Running(KafkaConsumer& c) {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, &c, ctx = ctx] { err_ = c.Run(ctx); });
  }
  ~Running() { Stop(); }
  // Cancels, waits for Run and returns how long that took.
  core::Clock::duration Stop() {
    if (!thread_.joinable()) return {};
    auto start = core::Clock::now();
    cancel_();
    thread_.join();
    return core::Clock::now() - start;
  }
  const core::Error& Err() const { return err_; }

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
  core::Error err_;
};

bool waitUntil(const std::function<bool()>& ok, core::Clock::duration limit) {
  auto until = core::Clock::now() + limit;
  while (core::Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// The session time-out of the tests whose group has several members. The
// mock cluster holds each rebalance after the first open for nearly the
// session time-out, and a member whose SyncGroup reaches it after the
// leader's is refused there and joins again, opening the next round; on a
// loaded machine that can repeat a few times. With the readers' own 30 s a
// round takes 29 s, here 9 s.
constexpr auto kGroupSession = std::chrono::milliseconds(10000);

config::KafkaConfig kafkaConfig(const std::string& brokers, const std::string& topic, const std::string& group,
                                int consumers = 1) {
  config::KafkaConfig c;
  c.Enabled = true;
  c.Brokers = {brokers};
  c.Topic = topic;
  c.GroupID = group;
  c.ConsumerCount = consumers;
  c.MinBytes = 1;
  c.MaxBytes = 10485760;
  c.SASLMechanism = "none";
  return c;
}

std::string upstream(std::string_view key) { return "iot/0001/" + std::string(key) + "/upstream"; }

TEST(TopicFromKey, AcceptsOnlyValidUpperCaseDeviceIDs) {
  const std::string notUpper = "Kafka key must be the 8-character uppercase DeviceID";
  const std::string invalid = "Kafka key contains an invalid DeviceID";
  struct Case {
    std::string key;
    std::string want;  // topic, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0000ABCD", upstream("0000ABCD"), true},
      {"00000001", upstream("00000001"), true},
      {"FFFFFFFE", upstream("FFFFFFFE"), true},
      {"0000000a", notUpper, false},
      {"", notUpper, false},
      {"0000ABC", notUpper, false},
      {"0000ABCDE", notUpper, false},
      {"0000000G", invalid, false},
      {"0000 ABC", invalid, false},
      {std::string("0000\0ABC", 8), invalid, false},
      {"00000000", invalid, false},
      {"FFFFFFFF", invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = topicFromKey(c.key);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(upstream::IsPermanentError(got.error()));
    }
  }
}

TEST(KafkaConsumerRun, RefusesSettingsItCannotBuild) {
  upstream::Metrics metrics;
  FakeProcessor processor;
  struct Case {
    std::string name;
    std::function<void(config::KafkaConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sasl", [](config::KafkaConfig& c) { c.SASLMechanism = "oauthbearer"; },
       "unsupported Kafka SASL mechanism \"oauthbearer\""},
      {"negative min", [](config::KafkaConfig& c) { c.MinBytes = -1; }, "Kafka fetch sizes must not be negative"},
      {"negative max", [](config::KafkaConfig& c) { c.MinBytes = -5, c.MaxBytes = -2; },
       "Kafka fetch sizes must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::KafkaConfig cfg = kafkaConfig("127.0.0.1:1", "t", "g");
    c.change(cfg);
    auto consumer = NewKafkaConsumer(cfg, processor, metrics);
    core::Error err = consumer->Run(core::Context());  // returns at once: nothing is started
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_TRUE(consumer->Status().Enabled);
  }
}

TEST(KafkaStatusJSON, WritesKeysInOrderWithZeroTimes) {
  KafkaStatus s;
  EXPECT_EQ(core::json::EncodeCompact(KafkaStatusJSON(s)),
            R"({"enabled":false,"connected":false,"checked_at":"0001-01-01T00:00:00Z",)"
            R"("last_message_at":"0001-01-01T00:00:00Z"})");
  s.Enabled = true;
  s.CheckedAt = core::Time::FromUnixNano(1766053444500000000);
  s.LastError = "boom";
  EXPECT_EQ(core::json::EncodeCompact(KafkaStatusJSON(s)),
            R"({"enabled":true,"connected":false,"checked_at":"2025-12-18T10:24:04.5Z",)"
            R"("last_message_at":"0001-01-01T00:00:00Z","last_error":"boom"})");
}

class KafkaConsumerTest : public ::testing::Test {
 protected:
  static constexpr const char* kTopic = "qen.mqtt.tmx3.upstream.v1";

  // Waits until the group's committed offsets equal `want` (partition -> next offset).
  ::testing::AssertionResult committedBecomes(const std::string& group, int partitions,
                                              const std::map<int32_t, int64_t>& want,
                                              core::Clock::duration limit = 45s) {
    std::map<int32_t, int64_t> last;
    bool ok = waitUntil(
        [&] {
          auto got = kafka.Committed(group, kTopic, partitions);
          if (got) last = *got;
          return got && *got == want;
        },
        limit);
    if (ok) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "committed:";
    for (auto [p, o] : last) r << " " << p << "=" << o;
    return r;
  }

  void produce(std::string_view key, std::string_view value, int32_t partition) {
    auto at = kafka.Produce(key, value, partition);
    ASSERT_TRUE(at.has_value()) << at.error().message();
  }

  KafkaMockCluster kafka{kTopic, 3};
  upstream::Metrics metrics;
};

TEST_F(KafkaConsumerTest, DeliversRecordsWithTheirTopicAndCommitsEach) {
  produce("0000ABCD", "frame-1", 0);
  produce("0000ABCD", "frame-2", 0);
  produce("12345678", "frame-3", 2);
  FakeProcessor processor;
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "deliver"), processor, metrics);
  {
    Running run(*consumer);
    ASSERT_TRUE(processor.WaitCalls(3, 90s));
    EXPECT_TRUE(committedBecomes("deliver", 3, {{0, 2}, {2, 1}}));
    EXPECT_TRUE(waitUntil([&] { return !consumer->Status().CheckedAt.IsZero(); }, 9s));

    std::this_thread::sleep_for(1500ms);  // nothing comes twice
    auto calls = processor.Calls();
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::pair<std::string, std::string>> p0;
    for (const auto& c : calls) {
      if (c.payload == "frame-3") {
        EXPECT_EQ(c.topic, upstream("12345678"));
      } else {
        p0.emplace_back(c.topic, c.payload);
      }
    }
    EXPECT_EQ(p0, (std::vector<std::pair<std::string, std::string>>{{upstream("0000ABCD"), "frame-1"},
                                                                    {upstream("0000ABCD"), "frame-2"}}));
    KafkaStatus s = consumer->Status();
    EXPECT_TRUE(s.Enabled);
    EXPECT_TRUE(s.Connected);
    EXPECT_FALSE(s.LastMessageAt.IsZero());
    EXPECT_EQ(s.LastError, "");

    core::Time beforeStop = core::Time::Now();
    EXPECT_LT(run.Stop(), 5s);
    EXPECT_TRUE(run.Err().ok()) << run.Err().message();
    s = consumer->Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_GE(s.CheckedAt, beforeStop);
  }
  EXPECT_TRUE(metrics.BadPackets().empty());
}

TEST_F(KafkaConsumerTest, PermanentFailuresAndBadKeysBecomeBadPacketsAndAreCommitted) {
  const std::string big(300, '\xAB');
  produce("0000000a", big, 1);         // offset 0
  produce("", "no key", 1);            // 1
  produce("FFFFFFFF", "all ones", 1);  // 2
  produce("0000ABCD", "rejected", 1);  // 3
  produce("0000ABCE", "fine", 1);      // 4
  FakeProcessor processor([](const FakeProcessor::Call& c, int) {
    if (c.payload == "rejected") return upstream::NewPermanentError(core::Error::New("device 0000ABCD is disabled"));
    return core::Error{};
  });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "bad"), processor, metrics);
  Running run(*consumer);
  ASSERT_TRUE(committedBecomes("bad", 3, {{1, 5}}, 90s));

  auto calls = processor.Calls();
  ASSERT_EQ(calls.size(), 2u);  // bad keys never reach the processor
  EXPECT_EQ(calls[0].payload, "rejected");
  EXPECT_EQ(calls[1].payload, "fine");

  auto bad = metrics.BadPackets();
  ASSERT_EQ(bad.size(), 4u);
  const std::vector<std::string> reasons = {"Kafka key must be the 8-character uppercase DeviceID",
                                            "Kafka key must be the 8-character uppercase DeviceID",
                                            "Kafka key contains an invalid DeviceID", "device 0000ABCD is disabled"};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bad[i].Topic, kTopic);
    EXPECT_EQ(bad[i].Partition, 1);
    EXPECT_EQ(bad[i].Offset, static_cast<int64_t>(i));
    EXPECT_EQ(bad[i].Reason, reasons[i]);
    EXPECT_FALSE(bad[i].At.IsZero());
  }
  std::string want512;
  for (int i = 0; i < 256; ++i) want512 += "AB";
  EXPECT_EQ(bad[0].Payload, want512);
  EXPECT_EQ(bad[1].Payload, "6E6F206B6579");  // "no key"
}

// Runs past the 30 s poll and rebalance time-outs on purpose: a reader that
// fell out of the group would show a gap of half a minute (the mock lets a
// new member in only after the session time-out) instead of steady retries.
TEST_F(KafkaConsumerTest, TransientFailureRetriesTheSameRecordWithoutLeavingTheGroup) {
  LogCapture logs;
  std::atomic<bool> firstSeen{false};
  core::Clock::time_point first{};
  FakeProcessor processor([&](const FakeProcessor::Call& c, int) {
    if (c.payload != "slow") return core::Error{};
    if (!firstSeen.exchange(true)) first = c.at;
    if (c.at - first < 33s) return core::Error::New("register device: slot service unavailable");
    return core::Error{};
  });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "retry"), processor, metrics);
  Running run(*consumer);
  produce("0000ABCD", "slow", 0);
  ASSERT_TRUE(processor.WaitCalls(1, 90s));
  // Later records of every partition of this reader wait behind the retried one.
  produce("0000ABCD", "next on 0", 0);
  produce("0000ABCE", "next on 1", 1);
  std::this_thread::sleep_for(5s);
  auto meanwhile = kafka.Committed("retry", kTopic, 3);
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_TRUE(meanwhile->empty());

  ASSERT_TRUE(committedBecomes("retry", 3, {{0, 2}, {1, 1}}, 60s));
  auto calls = processor.Calls();
  std::vector<core::Clock::time_point> attempts;
  size_t lastSlow = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].payload == "slow") {
      attempts.push_back(calls[i].at);
      lastSlow = i;
      EXPECT_EQ(calls[i].topic, upstream("0000ABCD"));
    }
  }
  // Every pause is the whole 2 s. A loaded machine may stretch a single gap
  // a long way, but not the pacing over the 33 s: the mean stays well below a
  // pause that grows or doubles.
  ASSERT_GE(attempts.size(), 12u);
  for (size_t i = 1; i < attempts.size(); ++i) {
    auto gap = attempts[i] - attempts[i - 1];
    EXPECT_GE(gap, 1900ms) << "attempt " << i;
    EXPECT_LT(gap, 8000ms) << "attempt " << i;
  }
  EXPECT_LT((attempts.back() - attempts.front()) / (attempts.size() - 1), 3000ms);
  EXPECT_EQ(lastSlow, attempts.size() - 1);  // nothing overtook it
  EXPECT_EQ(calls.size(), attempts.size() + 2);

  auto retries = logs.Matching(" ERROR Kafka message processing will retry ");
  EXPECT_EQ(retries.size(), attempts.size() - 1);
  ASSERT_FALSE(retries.empty());
  EXPECT_THAT(retries[0],
              HasSubstr(" consumer=1 partition=0 offset=0 error=\"register device: slot service unavailable\""));
}

// A cluster that goes away entirely is a failed fetch for every reader: the
// status shows it at once, without waiting for the next reachability check,
// and the next record fetched once the cluster is back clears it.
TEST_F(KafkaConsumerTest, ClusterGoneIsReportedByTheReadersAndRecovers) {
  LogCapture logs;
  FakeProcessor processor;
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "gone"), processor, metrics);
  Running run(*consumer);
  produce("0000ABCD", "before", 1);
  ASSERT_TRUE(processor.WaitCalls(1, 90s));
  ASSERT_TRUE(committedBecomes("gone", 3, {{1, 1}}));

  ASSERT_TRUE(kafka.SetBrokerDown(1, true).ok());
  // The check would say "connect to Kafka partition leader: ..." instead.
  EXPECT_TRUE(waitUntil([&] { return !logs.Matching(" ERROR Kafka fetch failed ").empty(); }, 40s));
  auto failed = logs.Matching(" ERROR Kafka fetch failed ");
  ASSERT_FALSE(failed.empty());
  EXPECT_THAT(failed[0], HasSubstr(" consumer=1 error="));
  EXPECT_THAT(failed[0], HasSubstr("brokers are down"));
  KafkaStatus down = consumer->Status();
  EXPECT_FALSE(down.Connected);
  EXPECT_FALSE(down.LastError.empty());

  ASSERT_TRUE(kafka.SetBrokerDown(1, false).ok());
  produce("0000ABCD", "after", 1);
  ASSERT_TRUE(processor.WaitCalls(2, 90s));
  EXPECT_TRUE(committedBecomes("gone", 3, {{1, 2}}));
  KafkaStatus up = consumer->Status();
  EXPECT_TRUE(up.Connected);
  EXPECT_EQ(up.LastError, "");
}

TEST_F(KafkaConsumerTest, FailedCommitHandlesTheRecordAgain) {
  LogCapture logs;
  FakeProcessor processor;
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "commit"), processor, metrics);
  kafka.FailRequests(kOffsetCommitAPI, kOffsetMetadataTooLarge, 2);
  produce("0000ABCD", "frame", 2);
  Running run(*consumer);
  ASSERT_TRUE(committedBecomes("commit", 3, {{2, 1}}, 90s));
  std::this_thread::sleep_for(500ms);
  auto calls = processor.Calls();
  ASSERT_EQ(calls.size(), 3u);  // processed again before each new commit
  for (const auto& c : calls) EXPECT_EQ(c.payload, "frame");
  auto failed = logs.Matching(" ERROR Kafka commit failed ");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_THAT(failed[0], HasSubstr(" consumer=1 partition=2 offset=0 error="));
  EXPECT_TRUE(logs.Matching("Kafka message processing will retry").empty());
}
// Finished records are committed together. A refused commit hands every
// record it was to cover back, to be handled again in its order before the
// next commit: per partition the calls run in order, go back once to where
// the refused commit began and run in order again to the end; each record
// counts once as committed.
TEST_F(KafkaConsumerTest, RefusedCommitOfSeveralRecordsHandlesEachAgainInOrder) {
  LogCapture logs;
  FakeProcessor processor;
  for (int i = 0; i < 5; ++i) produce("0000ABCD", "p0-" + std::to_string(i), 0);
  for (int i = 0; i < 3; ++i) produce("0000ABCE", "p2-" + std::to_string(i), 2);
  kafka.FailRequests(kOffsetCommitAPI, kOffsetMetadataTooLarge, 1);
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "refused-batch"), processor, metrics);
  Running run(*consumer);
  ASSERT_TRUE(committedBecomes("refused-batch", 3, {{0, 5}, {2, 3}}, 90s));
  std::this_thread::sleep_for(500ms);

  std::map<std::string, std::vector<int>> byPartition;  // partition prefix -> record numbers in call order
  for (const auto& c : processor.Calls()) {
    byPartition[c.payload.substr(0, 2)].push_back(std::stoi(c.payload.substr(3)));
  }
  size_t again = 0;
  for (auto [prefix, want] : {std::pair<std::string, int>{"p0", 5}, {"p2", 3}}) {
    SCOPED_TRACE(prefix);
    const std::vector<int>& got = byPartition[prefix];
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
    size_t rewinds = 0;
    for (size_t i = 1; i < got.size(); ++i) {
      if (got[i] == got[i - 1] + 1) continue;
      ++rewinds;
      EXPECT_LE(got[i], got[i - 1]) << "a record was skipped";
    }
    EXPECT_LE(rewinds, 1u);
    EXPECT_EQ(got.back(), want - 1);
    again += got.size() - static_cast<size_t>(want);
  }
  EXPECT_GE(again, 1u);
  auto failed = logs.Matching(" ERROR Kafka commit failed ");
  EXPECT_GE(failed.size(), 1u);
  EXPECT_LE(failed.size(), 2u);  // one line per partition the commit was to cover
  KafkaFigures f = consumer->Figures();
  EXPECT_EQ(f.CommitFailures, 1u);
  EXPECT_EQ(f.Commits, 8u);  // records committed, each once
  EXPECT_EQ(f.RecordsOK, 8u + again);
}

// While a record is retried, the records finished before it are committed,
// and nothing at or after it.
TEST_F(KafkaConsumerTest, RetryCommitsWhatIsFinishedBeforeItAndNothingBeyond) {
  std::atomic<bool> release{false};
  FakeProcessor processor([&](const FakeProcessor::Call& c, int) {
    if (c.payload == "stuck" && !release) return core::Error::New("register device: slot service unavailable");
    return core::Error{};
  });
  for (const char* v : {"a", "b", "c", "stuck", "d"}) produce("0000ABCD", v, 0);
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "retry-commit"), processor, metrics);
  Running run(*consumer);
  // The second attempt comes after the first pause, which the commit precedes.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto calls = processor.Calls();
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.payload == "stuck"; }) >= 2;
      },
      90s));
  auto meanwhile = kafka.Committed("retry-commit", kTopic, 3);
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_EQ(*meanwhile, (std::map<int32_t, int64_t>{{0, 3}}));
  release = true;
  EXPECT_TRUE(committedBecomes("retry-commit", 3, {{0, 5}}));
  std::vector<std::string> order;
  for (const auto& c : processor.Calls()) {
    if (order.empty() || order.back() != c.payload) order.push_back(c.payload);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "stuck", "d"}));
}

// The coordinator takes the first commit at once but answers it only after
// 8 s: a commit without an answer in time counts as failed, and the record is
// handled again before the next commit.
TEST_F(KafkaConsumerTest, CommitWithoutAnAnswerInTimeCountsAsFailed) {
  LogCapture logs;
  FakeProcessor processor;
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "slow-commit"), processor, metrics);
  ASSERT_EQ(rd_kafka_mock_broker_push_request_error_rtts(kafka.raw(), 1, kOffsetCommitAPI, 1,
                                                         RD_KAFKA_RESP_ERR_NO_ERROR, 8000),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  produce("0000ABCD", "frame", 1);
  Running run(*consumer);
  ASSERT_TRUE(processor.WaitCalls(2, 40s));
  auto calls = processor.Calls();
  EXPECT_GE(calls[1].at - calls[0].at, 4500ms);
  auto failed = logs.Matching(" ERROR Kafka commit failed ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr(" consumer=1 partition=1 offset=0 error=\"Kafka commit: no answer within 5s\""));
  EXPECT_TRUE(committedBecomes("slow-commit", 3, {{1, 1}}));
  std::this_thread::sleep_for(4s);  // the second commit is answered behind the first
  EXPECT_EQ(processor.Calls().size(), 2u);
  EXPECT_EQ(logs.Matching(" ERROR Kafka commit failed ").size(), 1u);
}

// A processor stuck past the group's poll interval (30 s), whatever its
// context says: the reader goes on serving the consumer meanwhile, so the
// member stays in the group, and the call's own deadline ends well inside
// the interval (a transient failure: the record is tried again).
TEST_F(KafkaConsumerTest, SlowProcessingKeepsTheMemberAndHasADeadline) {
  LogCapture logs;
  std::atomic<int64_t> deadlineAfterMs{-1};
  FakeProcessor processor([&](const FakeProcessor::Call& c, int attempt) {
    if (attempt > 1) return core::Error{};
    while (core::Clock::now() - c.at < 33s) {
      if (deadlineAfterMs.load() < 0 && c.ctx->Done()) {
        deadlineAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - c.at).count();
      }
      std::this_thread::sleep_for(50ms);
    }
    return c.ctx->Done() ? c.ctx->Err() : core::Error::New("still stuck");
  });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "slow"), processor, metrics);
  produce("0000ABCD", "slow", 0);
  Running run(*consumer);
  ASSERT_TRUE(committedBecomes("slow", 3, {{0, 1}}, 70s));
  EXPECT_GE(deadlineAfterMs.load(), 15000);
  EXPECT_LE(deadlineAfterMs.load(), 25000);
  EXPECT_EQ(processor.Calls().size(), 2u);
  EXPECT_TRUE(logs.Matching("Kafka fetch failed").empty()) << logs.Matching("Kafka fetch failed").front();
  EXPECT_TRUE(logs.Matching("Kafka commit failed").empty());
  auto retries = logs.Matching(" ERROR Kafka message processing will retry ");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_THAT(retries[0], HasSubstr("context deadline exceeded"));
}

// An exception from the processor is a fault in the code, not an outage: a
// record on which it keeps happening is given up after three attempts.
TEST_F(KafkaConsumerTest, RecordThatKeepsThrowingIsGivenUpAfterThreeAttempts) {
  LogCapture logs;
  FakeProcessor processor([](const FakeProcessor::Call& c, int attempt) -> core::Error {
    if (c.payload == "always") throw std::out_of_range("index 7 out of range");
    if (c.payload == "twice" && attempt <= 2) throw std::logic_error("not yet");
    // The processor catches its own exceptions and marks them so.
    if (c.payload == "caught") return upstream::NewInternalFault("caught inside");
    return {};
  });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "throw"), processor, metrics);
  produce("0000ABCD", "always", 2);  // offset 0
  produce("0000ABCD", "twice", 2);   // offset 1
  produce("0000ABCD", "caught", 2);  // offset 2
  Running run(*consumer);
  ASSERT_TRUE(committedBecomes("throw", 3, {{2, 3}}, 60s));

  std::map<std::string, int> seen;
  for (const auto& c : processor.Calls()) ++seen[c.payload];
  EXPECT_EQ(seen, (std::map<std::string, int>{{"always", 3}, {"caught", 3}, {"twice", 3}}));
  auto bad = metrics.BadPackets();
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].Offset, 0);
  EXPECT_EQ(bad[0].Reason, "internal error: index 7 out of range");
  EXPECT_EQ(bad[1].Offset, 2);
  EXPECT_EQ(bad[1].Reason, "internal error: caught inside");

  auto given = logs.Matching(" ERROR Kafka message processing failed with an internal error ");
  ASSERT_EQ(given.size(), 2u);
  EXPECT_THAT(given[0], HasSubstr(" consumer=1 partition=2 offset=0 error=\"internal error: index 7 out of range\""));
  EXPECT_EQ(logs.Matching(" ERROR Kafka message processing will retry ").size(), 6u);
}

// Another worker of the service: runs until its context ends.
class SiblingWorker : public worker::Worker {
 public:
  std::string Name() const override { return "sibling"; }
  core::Error Run(const core::Context& ctx) override {
    ctx.Wait();
    stopped = true;
    return ctx.Err();
  }
  std::atomic<bool> stopped{false};
};

// An exception that escapes a reader's consume task (here the log line of a
// retry runs out of memory) leaves that reader's partitions unread. The
// worker fails instead of looking healthy: Run reports the reader, the
// registry stops the other workers, and the status no longer says connected.
TEST_F(KafkaConsumerTest, ReaderThatThrowsFailsTheWorker) {
  std::atomic<bool> thrown{false};
  core::SetLogSink([&](std::string_view line) {
    if (line.find(" Kafka message processing will retry ") != std::string_view::npos && !thrown.exchange(true)) {
      throw std::bad_alloc();
    }
  });
  core::ScopeExit restoreLog([] { core::SetLogSink(nullptr); });
  FakeProcessor processor([](const FakeProcessor::Call&, int) { return core::Error::New("slot service unavailable"); });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "dies", 2), processor, metrics);
  kafkatesting::SetSessionTimeout(*consumer, kGroupSession);
  auto sibling = std::make_shared<SiblingWorker>();
  auto registry = worker::Registry::New({consumer, sibling});
  ASSERT_TRUE(registry.has_value());
  produce("0000ABCD", "frame", 0);

  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::atomic<bool> returned{false};
  core::Error err;
  std::thread run([&, ctx = ctx] {
    err = registry->Run(ctx);
    returned = true;
  });
  // Bounded by the group's first join and one retry; without the failure
  // the registry would wait for the service's stop.
  bool ended = waitUntil([&] { return returned.load(); }, 90s);
  cancel();
  run.join();
  ASSERT_TRUE(ended) << "the registry kept running after the reader died";
  ASSERT_TRUE(thrown.load());
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("worker kafka-upstream: Kafka consume task [12]: "
                                                     "unexpected exception: std::bad_alloc"));
  EXPECT_FALSE(core::IsContextError(err));
  EXPECT_TRUE(waitUntil([&] { return sibling->stopped.load(); }, 10s));
  KafkaStatus s = consumer->Status();
  EXPECT_FALSE(s.Connected);
  EXPECT_THAT(s.LastError, HasSubstr("std::bad_alloc"));
  EXPECT_TRUE(registry->WaitStopped(10s));
  auto committed = kafka.Committed("dies", kTopic, 3);
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(committed->empty());
}

TEST_F(KafkaConsumerTest, StopDuringRetryPauseEndsPromptlyAndLeavesTheRecord) {
  FakeProcessor processor([](const FakeProcessor::Call&, int) { return core::Error::New("publish: not connected"); });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), kTopic, "stop"), processor, metrics);
  produce("0000ABCD", "frame", 0);
  Running run(*consumer);
  ASSERT_TRUE(processor.WaitCalls(1, 90s));
  std::this_thread::sleep_for(500ms);  // inside the 2 s pause
  EXPECT_LT(run.Stop(), 1500ms);
  EXPECT_TRUE(run.Err().ok());
  EXPECT_EQ(processor.Calls().size(), 1u);
  auto committed = kafka.Committed("stop", kTopic, 3);
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(committed->empty());
  EXPECT_FALSE(consumer->Status().Connected);
}

TEST_F(KafkaConsumerTest, ThreeReadersServeAllPartitions) {
  const std::string topic = "six";
  ASSERT_TRUE(kafka.CreateTopic(topic, 6).ok());
  // A record that keeps failing holds back only its own reader.
  FakeProcessor processor([](const FakeProcessor::Call& c, int) {
    return c.payload == "stuck" ? core::Error::New("slot service down") : core::Error{};
  });
  auto consumer = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), topic, "three", 3), processor, metrics);
  kafkatesting::SetSessionTimeout(*consumer, kGroupSession);
  Running run(*consumer);
  ASSERT_TRUE(kafka.ProduceTo(topic, "0000ABCD", "stuck", 0).has_value());
  std::set<std::string> want;
  for (int p = 0; p < 6; ++p) {
    for (int i = 0; i < 2; ++i) {
      std::string v = "p" + std::to_string(p) + "-" + std::to_string(i);
      ASSERT_TRUE(kafka.ProduceTo(topic, "0000ABCE", v, p).has_value());
      want.insert(v);
    }
  }
  // Range assignment gives each reader two partitions: those of the two
  // readers without the stuck record are all served.
  std::map<int32_t, int64_t> free = {{2, 2}, {3, 2}, {4, 2}, {5, 2}};
  bool served = waitUntil(
      [&] {
        auto got = kafka.Committed("three", topic, 6);
        if (!got) return false;
        for (auto [p, o] : free) {
          if (!got->contains(p) || got->at(p) != o) return false;
        }
        return true;
      },
      // Readers that join one after another on a loaded machine may take the
      // mock a few rebalances (about a session time-out each) to settle.
      120s);
  EXPECT_TRUE(served);
  std::set<std::thread::id> threads;
  for (const auto& c : processor.Calls()) threads.insert(c.thread);
  EXPECT_GE(threads.size(), 2u);
}

// Records wait in every partition while the group's readers join: a third
// reader (here of a second consumer, so that it surely comes after the group
// first settled) makes the group rebalance while the first two commit. The
// mock coordinator then refuses every commit ("Group rebalance in progress")
// until all members have rejoined. A reader must let its member take part in
// the rebalance instead of handling and committing the same record again in a
// tight loop, which starved the rebalance and republished the record's reply
// hundreds of times a second.
TEST_F(KafkaConsumerTest, ReadersJoiningOverAWaitingBacklogSettleAndCommitEverything) {
  LogCapture logs;
  const std::string topic = "busy";
  constexpr int kPartitions = 6;
  constexpr int kPerPartition = 16;
  ASSERT_TRUE(kafka.CreateTopic(topic, kPartitions).ok());
  std::map<int32_t, int64_t> want;
  for (int i = 0; i < kPerPartition; ++i) {
    for (int p = 0; p < kPartitions; ++p) {
      ASSERT_TRUE(kafka.ProduceTo(topic, "0000ABCD", "p" + std::to_string(p) + "-" + std::to_string(i), p));
      want[p] = i + 1;
    }
  }
  // Each record costs a little, as a registration and its reply do.
  FakeProcessor processor([](const FakeProcessor::Call&, int) {
    std::this_thread::sleep_for(20ms);
    return core::Error{};
  });
  auto first = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), topic, "busy", 2), processor, metrics);
  auto late = NewKafkaConsumer(kafkaConfig(kafka.Bootstrap(), topic, "busy", 1), processor, metrics);
  kafkatesting::SetSessionTimeout(*first, kGroupSession);
  kafkatesting::SetSessionTimeout(*late, kGroupSession);
  Running runFirst(*first);
  ASSERT_TRUE(processor.WaitCalls(1, 90s));
  Running runLate(*late);

  // The mock holds a rebalance open for most of a session time-out, and a
  // loaded machine can cost it a further round or a few.
  std::map<int32_t, int64_t> last;
  bool done = waitUntil(
      [&] {
        auto got = kafka.Committed("busy", topic, kPartitions);
        if (got) last = *got;
        return got && *got == want;
      },
      240s);
  std::string committed;
  for (auto [p, o] : last) committed += " " + std::to_string(p) + "=" + std::to_string(o);
  EXPECT_TRUE(done) << "committed:" << committed;

  std::map<std::string, int> seen;
  for (const auto& c : processor.Calls()) ++seen[c.payload];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPartitions * kPerPartition));
  // At least once: a record comes again after a refused commit, paced, and
  // when its partition moved before it was committed.
  int repeats = 0;
  for (const auto& [payload, n] : seen) repeats += n - 1;
  auto failed = logs.Matching(" ERROR Kafka commit failed ");
  EXPECT_GE(failed.size(), 1u);  // the rebalance did meet a commit
  // Paced retries refused for the rebalance's length: a few dozen at most
  // even when a loaded machine stretches it, where the tight loop made
  // hundreds a second.
  EXPECT_LE(failed.size(), 40u);
  EXPECT_LE(repeats, 80);
  for (const auto& line : failed) EXPECT_THAT(line, HasSubstr("error=\"Broker: Group rebalance in progress\""));
}

TEST(KafkaConsumerHealth, ReportsAnUnreachableClusterAndAMissingTopic) {
  KafkaMockCluster kafka("present", 1);
  // The mock speaks a Metadata version too old to refuse auto-creation, so
  // the missing topic is simulated.
  kafka.SetTopicError("absent", 3);  // UNKNOWN_TOPIC_OR_PART
  struct Case {
    std::string name;
    std::string brokers;
    std::string topic;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"unreachable", "127.0.0.1:1", "present", "connect to Kafka partition leader: "},
      {"missing topic", kafka.Bootstrap(), "absent", "connect to Kafka partition leader: Broker: Unknown topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream::Metrics metrics;
    FakeProcessor processor;
    // No readers: their own failure reports would race with the check's.
    auto consumer = NewKafkaConsumer(kafkaConfig(c.brokers, c.topic, "health", 0), processor, metrics);
    auto start = core::Clock::now();
    Running run(*consumer);
    // Within its 8 s limit, with room for a loaded machine, and well before
    // the next check would start.
    ASSERT_TRUE(waitUntil([&] { return !consumer->Status().CheckedAt.IsZero(); }, 13s));
    EXPECT_LE(core::Clock::now() - start, 12s);
    KafkaStatus s = consumer->Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_THAT(s.LastError, HasSubstr(c.wantError));
    EXPECT_TRUE(s.LastMessageAt.IsZero());

    core::Time beforeStop = core::Time::Now();
    EXPECT_LT(run.Stop(), 3s);
    KafkaStatus after = consumer->Status();
    EXPECT_FALSE(after.Connected);
    EXPECT_GE(after.CheckedAt, beforeStop);
    EXPECT_FALSE(after.LastError.empty());  // kept through the stop
  }
}

}  // namespace
}  // namespace kafka
