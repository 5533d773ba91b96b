// The whole data path through the real binary: a frame produced to Kafka for
// an enabled device is registered at the slot service and answered with an
// encrypted reply on the device's downstream MQTT topic.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <filesystem>
#include <set>

#include "core/json.h"
#include "integration/e2e.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;
using testsupport::FakeAnswer;
using Endpoint = testsupport::FakeSlotService::Endpoint;

namespace {

constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
constexpr char kGroup[] = "tmx3-server-01-v1";
constexpr int kPartitions = 6;
// How long a reply may take: the mock cluster holds a reader that joins the
// group late for about a session time-out (29 s) before it settles, and a
// loaded machine under the sanitizers may take that twice.
constexpr auto kReplyWait = 90s;
class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = startBroker();
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    kafka_ = std::make_unique<testsupport::KafkaMockCluster>(kTopic, kPartitions);
    dir_ = caseDir("logical-e2e");
    setDevices({0x0000ABCD});
  }
  void TearDown() override {
    server_.reset();
    slot_.Stop();
    fs::remove_all(dir_);
  }

  void setDevices(const std::vector<uint32_t>& ids) {
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", static_cast<int64_t>(ids.size())}};
    for (auto id : ids) snap.Devices.push_back(DeviceOf(id));
    slot_.ServeSnapshot(snap);
  }

  void startServer(int readers = 3, bool untilReady = true) {
    port_ = testsupport::FreePort();
    std::map<std::string, std::string> env =
        serverEnv("127.0.0.1:" + std::to_string(port_), dir_ / "rb", slot_.BaseURL(), broker_->URL());
    env.insert({
        {"KAFKA_ENABLED", "true"},
        {"KAFKA_BROKERS", kafka_->Bootstrap()},
        {"KAFKA_CONSUMER_COUNT", std::to_string(readers)},
    });
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    if (untilReady) {
      ASSERT_TRUE(waitReady(200, 40s)) << server_->Stderr();
    }
  }

  bool waitReady(int want, std::chrono::milliseconds limit) {
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    return Eventually([&] { return testsupport::Get(addr, "/readyz").status == want; }, limit);
  }

  void stopServer() {
    server_->Signal(SIGTERM);
    auto status = server_->Wait(30s);
    ASSERT_TRUE(status.has_value()) << server_->Stderr();
    EXPECT_EQ(*status, 0) << server_->Stderr();
  }

  // The group's committed offset of the partition a record landed in.
  int64_t committed(int32_t partition) {
    auto c = kafka_->Committed(kGroup, kTopic, kPartitions);
    if (!c || !c->contains(partition)) return -1;
    return c->at(partition);
  }

  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka_;
  testsupport::FakeSlotService slot_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  int port_ = 0;
};

TEST_F(DataPath, RegistrationIsAnsweredAndARepeatGetsTheStoredReply) {
  Observer observer(broker_->URL());
  // One reader: several readers of one process join the group one after
  // another, and the mock cluster settles a late joiner only after about
  // 30 s, sometimes more than once on a loaded machine.
  startServer(1);
  std::string frame = RegistrationFrame(0x0000ABCD, 1, 1);
  auto at = kafka_->Produce("0000ABCD", frame);
  ASSERT_TRUE(at.has_value());

  auto reply = observer.Next(kReplyWait);
  ASSERT_TRUE(reply.has_value()) << server_->Stderr();
  EXPECT_EQ(reply->device, 0x0000ABCDu);
  EXPECT_EQ(reply->env.frame(), 1u);
  EXPECT_EQ(reply->env.seq(), 1u);
  EXPECT_EQ(reply->resp.reply_frame(), 1u);
  EXPECT_EQ(reply->resp.status(), v1::OK);

  auto regs = slot_.Requests(Endpoint::Register);
  ASSERT_EQ(regs.size(), 1u);
  auto body = core::json::Value::parse(regs[0].body);
  EXPECT_EQ(body.size(), 14u) << regs[0].body;
  EXPECT_EQ(regs[0].Header("Authorization").value_or(""), "Bearer slot-token");
  EXPECT_TRUE(Eventually([&] { return committed(at->partition) == at->offset + 1; }, kReplyWait));

  // The same frame again: the stored reply with the next sequence, no second registration.
  ASSERT_TRUE(kafka_->Produce("0000ABCD", frame).has_value());
  auto again = observer.Next(kReplyWait);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->env.frame(), 1u);
  EXPECT_EQ(again->env.seq(), 2u);
  EXPECT_EQ(again->resp.status(), v1::OK);
  EXPECT_EQ(slot_.Requests(Endpoint::Register).size(), 1u);

  stopServer();
}

TEST_F(DataPath, TransientFailureIsRetriedAndPermanentOneIsCommitted) {
  Observer observer(broker_->URL());
  for (int i = 0; i < 3; ++i) slot_.Enqueue(Endpoint::Register, {503, ""});
  // One reader: the retry pacing is measured without a rebalance of the
  // group (the mock cluster settles late joiners only after about 30 s),
  // which would hand the record to another reader in the middle.
  startServer(1);

  auto at = kafka_->Produce("0000ABCD", RegistrationFrame(0x0000ABCD, 1, 1));
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(Eventually([&] { return slot_.Requests(Endpoint::Register).size() >= 4; }, 40s)) << server_->Stderr();
  // Gaps as the slot service saw the attempts: the 2 s pause plus the
  // record's own handling, which a loaded machine may stretch.
  auto attempts = slot_.Requests(Endpoint::Register);
  for (size_t i = 1; i < 4; ++i) {
    auto gap = attempts[i].at - attempts[i - 1].at;
    EXPECT_GT(gap, 1900ms);
    EXPECT_LT(gap, 8000ms);
  }
  auto reply = observer.Next(kReplyWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->resp.status(), v1::OK);
  EXPECT_FALSE(observer.Next(1s).has_value());  // exactly one reply
  EXPECT_EQ(slot_.Requests(Endpoint::Register).size(), 4u);
  EXPECT_TRUE(Eventually([&] { return committed(at->partition) == at->offset + 1; }, kReplyWait));

  // Undecodable bytes for a known device: committed at once, no reply, and the
  // partition goes on with the next record.
  auto bad = kafka_->Produce("0000ABCD", std::string("\xFF\xFF\xFF garbage", 11));
  ASSERT_TRUE(bad.has_value());
  auto next = kafka_->Produce("0000ABCD", RegistrationFrame(0x0000ABCD, 2, 1));
  ASSERT_TRUE(next.has_value());
  auto after = observer.Next(kReplyWait);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->resp.reply_frame(), 2u);
  EXPECT_TRUE(Eventually([&] { return committed(next->partition) == next->offset + 1; }, kReplyWait));
  EXPECT_FALSE(observer.Next(1s).has_value());
  stopServer();
}

TEST_F(DataPath, ReadinessFollowsTheCacheAndTheBroker) {
  // Kafka and MQTT come up, but the cache cannot load: not ready.
  slot_.SetDefault(Endpoint::Snapshot, {500, "slot down", {}, "text/plain"});
  startServer(3, false);
  ASSERT_TRUE(Eventually([&] { return server_->Stderr().find("HTTP listening") != std::string::npos; }, 20s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(testsupport::Get("127.0.0.1:" + std::to_string(port_), "/readyz").status, 503);
  setDevices({0x0000ABCD});
  EXPECT_TRUE(waitReady(200, 40s)) << server_->Stderr();

  // The broker goes away and comes back; later replies go out again.
  broker_->Stop();
  EXPECT_TRUE(waitReady(503, 20s));
  ASSERT_TRUE(broker_->Restart().ok());
  EXPECT_TRUE(waitReady(200, 60s)) << server_->Stderr();

  Observer again(broker_->URL());
  ASSERT_TRUE(kafka_->Produce("0000ABCD", RegistrationFrame(0x0000ABCD, 1, 1)).has_value());
  auto reply = again.Next(kReplyWait);
  ASSERT_TRUE(reply.has_value()) << server_->Stderr();
  EXPECT_EQ(reply->resp.status(), v1::OK);
  stopServer();
}

TEST_F(DataPath, NoRecordIsLostAcrossARestart) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 1; i <= 8; ++i) ids.push_back(0x00A00000 + i * 0x111);
  setDevices(ids);
  Observer observer(broker_->URL());
  startServer(3);

  constexpr uint32_t kFrames = 12;
  for (uint32_t f = 1; f <= kFrames; ++f) {
    for (auto id : ids) ASSERT_TRUE(kafka_->Produce(core::Hex08(id), RegistrationFrame(id, f, 1)).has_value());
  }
  std::set<std::pair<uint32_t, uint32_t>> answered;
  auto collect = [&](std::chrono::milliseconds limit) {
    while (auto r = observer.Next(limit)) {
      EXPECT_EQ(r->resp.status(), v1::OK);
      answered.insert({r->device, r->resp.reply_frame()});
      if (answered.size() == ids.size() * kFrames) break;
    }
  };
  // Stop in the middle of the stream.
  while (answered.size() < ids.size() * kFrames / 3) {
    auto r = observer.Next(kReplyWait);
    ASSERT_TRUE(r.has_value()) << server_->Stderr();
    answered.insert({r->device, r->resp.reply_frame()});
  }
  stopServer();
  collect(500ms);  // replies already on their way

  // The mock cluster admits new members only a session time-out after the
  // last one left.
  std::this_thread::sleep_for(29s);
  startServer(3);
  collect(kReplyWait);
  stopServer();
  EXPECT_EQ(answered.size(), ids.size() * kFrames);
  for (auto id : ids) {
    for (uint32_t f = 1; f <= kFrames; ++f) EXPECT_TRUE(answered.contains({id, f})) << core::Hex08(id) << " " << f;
  }
}

}  // namespace
