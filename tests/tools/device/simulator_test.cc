// The simulator on a real mosquitto, answered by the server's processor: the
// test subscribes to the upstream topics as the server's data path would,
// hands each frame to the processor, and publishes its replies back.
#include "device/simulator.h"

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "iotauth/cache.h"
#include "slot/client.h"
#include "slotdev/identities.h"
#include "slotdev/service.h"
#include "support/mosquitto.h"
#include "tools/slotdev/serve.h"
#include "upstream/gbk.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "upstream/publisher.h"
#include "wire/codec.h"

namespace devicesim {
namespace {

using namespace std::chrono_literals;

const wire::IV kIV = {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0};
constexpr char kServerUser[] = "server";
constexpr char kServerPassword[] = "server-password";

// Publishes the processor's replies; for one device every reply goes out
// twice, as a faulty server might send it, and another gets none.
class MQTTReplies final : public upstream::Publisher {
 public:
  MQTTReplies(mqtt::async_client& cli, uint32_t doubled, uint32_t silenced)
      : cli_(cli), doubledTopic_(wire::DownstreamTopic(doubled)), silencedTopic_(wire::DownstreamTopic(silenced)) {}
  core::Error Publish(const core::Context&, std::string_view topic, std::string_view payload) override {
    try {
      int times = topic == doubledTopic_ ? 2 : topic == silencedTopic_ ? 0 : 1;
      // Not waited for: this runs on the client's own callback thread.
      for (int i = 0; i < times; ++i) cli_.publish(std::string(topic), payload.data(), payload.size(), 0, false);
    } catch (const std::exception& e) {
      return core::Error::New(e.what());
    }
    return {};
  }

 private:
  mqtt::async_client& cli_;
  const std::string doubledTopic_;
  const std::string silencedTopic_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(upstream::InitGBK());
    char tmpl[] = "/tmp/simulator-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto ids = slotdev::GenerateIdentities(8);
    ASSERT_TRUE(ids.has_value());
    ids_ = *ids;
    std::vector<testsupport::MQTTAccount> accounts{{kServerUser, kServerPassword}};
    for (const auto& d : ids_.Devices) accounts.push_back({d.Username, d.SecretHex});
    auto broker = testsupport::Mosquitto::Start(accounts);
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    auto service = slotdev::Service::New({"", dir_ + "/reg.json", "token"}, ids_);
    ASSERT_TRUE(service.has_value());
    service_ = std::move(*service);
    served_ = std::make_unique<testsupport::ServedSlotService>(*service_);
    slot_ = std::make_unique<slot::Client>(served_->BaseURL(), "token");
    ASSERT_FALSE(cache_.Replace(ids_));
  }

  void TearDown() override {
    if (server_) {
      server_->disable_callbacks();
      try {
        server_->disconnect()->wait_for(2s);
      } catch (const std::exception&) {
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // The server side: upstream frames into the processor, replies back out.
  void startServer(uint32_t doubled, uint32_t silenced = 0) {
    server_ = std::make_unique<mqtt::async_client>(broker_->URL(), "server", nullptr);
    replies_ = std::make_unique<MQTTReplies>(*server_, doubled, silenced);
    processor_ = std::make_unique<upstream::Processor>(cache_, *slot_, *replies_, *metrics_, kIV);
    server_->set_message_callback([this](mqtt::const_message_ptr m) {
      (void)processor_->Process(core::Context(), m->get_topic(), m->get_payload_str());
    });
    auto opts =
        mqtt::connect_options_builder().user_name(kServerUser).password(kServerPassword).clean_session(true).finalize();
    server_->connect(opts)->wait();
    server_->subscribe("iot/0001/+/upstream", 0)->wait();
  }

  Options options(size_t devices) {
    Options o;
    o.brokerURL = broker_->URL();
    o.devices.assign(ids_.Devices.begin(), ids_.Devices.begin() + static_cast<std::ptrdiff_t>(devices));
    o.iv = kIV;
    o.rate = 5;
    o.duration = 2s;
    o.replyTimeout = 3s;
    return o;
  }

  std::string dir_;
  iotauth::Snapshot ids_;
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<slotdev::Service> service_;
  std::unique_ptr<testsupport::ServedSlotService> served_;
  std::unique_ptr<slot::Client> slot_;
  iotauth::Cache cache_;
  std::unique_ptr<upstream::Metrics> metrics_ = upstream::NewMetrics();
  std::unique_ptr<mqtt::async_client> server_;
  std::unique_ptr<MQTTReplies> replies_;
  std::unique_ptr<upstream::Processor> processor_;
};

// Every behaviour does what it should: the well-behaved, repeating,
// skipping and malformed-frame devices are all registered and answered, the
// wrong password is refused, and frames under a wrong key go unanswered.
TEST_F(SimulatorTest, EveryBehaviourIsHandledAsExpected) {
  startServer(0);
  Options o = options(6);
  o.behaviours = {Behaviour::Normal,    Behaviour::Repeat,        Behaviour::Skip,
                  Behaviour::Malformed, Behaviour::WrongPassword, Behaviour::WrongKey};
  Simulator sim(o);
  auto s = sim.Run(core::Context());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::string failures;
  for (const auto& f : s->failures) failures += f + "\n";
  EXPECT_TRUE(s->ok) << s->Line(true) << "\n" << failures;
  EXPECT_EQ(s->admitted, 5u);
  EXPECT_EQ(s->refused, 1u);
  EXPECT_EQ(s->registered, 4u);
  EXPECT_EQ(s->errors, 0u);
  EXPECT_EQ(s->unanswered, 0u);
  EXPECT_GT(s->repeatedReplies, 0u) << "the repeating device gets repeated replies";
  EXPECT_GT(s->malformedSent, 0u);
  EXPECT_GT(s->p50Millis, 0);
  EXPECT_EQ(service_->RegisteredDevices(), 4u);
}

// A server that sends one device each reply twice, identical: the second copy
// repeats the numbering, which the device reports, and the run fails.
TEST_F(SimulatorTest, MisnumberedRepliesFailTheRun) {
  startServer(ids_.Devices[1].DeviceID);
  Simulator sim(options(2));
  auto s = sim.Run(core::Context());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->ok);
  EXPECT_GT(s->errors, 0u);
  ASSERT_EQ(s->failures.size(), 1u) << s->Line(true);
  EXPECT_EQ(s->failures[0].rfind(ids_.Devices[1].DeviceIDHex + " (normal): reply numbering", 0), 0u) << s->failures[0];
}

// The console's test replies reach a device that waits for none: each is
// counted as unsolicited, and the device's own frames are still answered and
// checked to the end.
TEST_F(SimulatorTest, TestRepliesAreUnsolicitedAndTheRunGoesOn) {
  startServer(0);
  Options o = options(2);
  o.duration = 3s;
  Simulator sim(o);
  const uint32_t target = ids_.Devices[0].DeviceID;
  std::thread console([&] {
    // Once the device has been answered, as an operator would try it.
    while (sim.Progress().repliesChecked == 0) std::this_thread::sleep_for(10ms);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(processor_->PublishTestACK(core::Context(), target, 1, 0, "test"));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto s = sim.Run(core::Context());
  console.join();
  ASSERT_TRUE(s.has_value());
  std::string failures;
  for (const auto& f : s->failures) failures += f + "\n";
  EXPECT_TRUE(s->ok) << s->Line(true) << "\n" << failures;
  EXPECT_EQ(s->unsolicited, 3u);
  EXPECT_EQ(s->errors, 0u);
  EXPECT_EQ(s->retries, 0u);
  EXPECT_NE(s->Line(true).find("(3 unsolicited)"), std::string::npos) << s->Line(true);
}

// A device whose frames are never answered sends each again only a few
// times, then goes on with the next; the frames count as unanswered.
TEST_F(SimulatorTest, UnansweredFramesAreResentAFewTimesOnly) {
  startServer(0, ids_.Devices[1].DeviceID);
  Options o = options(2);
  o.duration = 2s;
  o.replyTimeout = 100ms;
  o.maxResends = 2;
  o.drainTimeout = 500ms;
  Simulator sim(o);
  auto s = sim.Run(core::Context());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->ok);
  ASSERT_EQ(s->failures.size(), 1u) << s->Line(true);
  EXPECT_NE(s->failures[0].find(ids_.Devices[1].DeviceIDHex + " (normal): "), std::string::npos) << s->failures[0];
  EXPECT_NE(s->failures[0].find("without a reply"), std::string::npos) << s->failures[0];
  // Each of the silent device's frames is sent at most three times in all.
  EXPECT_GT(s->unanswered, 1u) << s->Line(true);
  EXPECT_LE(s->retries, 2 * s->unanswered) << s->Line(true);
}

}  // namespace
}  // namespace devicesim
