// The device simulator against the real binary: its devices on a real
// mosquitto, their frames carried into librdkafka's mock cluster (by a small
// relay standing in for the broker's Kafka sink), the development slot
// service behind the server. A hand-made reply from the server's own console
// to a frame a device never sent is unsolicited and ignored, as a real device
// ignores it; one the device cannot decrypt is an error.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "device/simulator.h"
#include "integration/e2e.h"
#include "slotdev/identities.h"
#include "slotdev/service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "tools/slotdev/serve.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
constexpr char kRelayUser[] = "relay";
constexpr char kRelayPassword[] = "relay-password";
constexpr char kAdminEmail[] = "admin@tmx3.test";
constexpr char kAdminPassword[] = "admin-password-0123";
constexpr char kSessionSecret[] = "session-secret-0123456789abcdefghijklmnop";
// Both the slot service and the server get this token; they must agree for the server to load its
// devices.
constexpr char kSlotToken[] = "slot-token";

// Upstream frames from the broker into Kafka, keyed by DeviceID, as the
// broker's Kafka sink writes them. Produced off paho's callback thread.
class Relay {
 public:
  // When the constructor returns, the subscription is in force, so frames published from then on
  // are relayed. A failed connect or subscribe throws out of it.
  Relay(const std::string& url, testsupport::KafkaMockCluster& kafka)
      : kafka_(kafka), cli_(url, "relay", nullptr), thread_([this] { run(); }) {
    // Set before connecting, so that no message can arrive without a handler. The handler only
    // queues, which keeps the client's own thread free.
    cli_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      queue_.emplace_back(m->get_topic(), m->get_payload_str());
      cv_.notify_one();
    });
    auto opts =
        mqtt::connect_options_builder().user_name(kRelayUser).password(kRelayPassword).clean_session(true).finalize();
    cli_.connect(opts)->wait();
    cli_.subscribe("iot/0001/+/upstream", 0)->wait();
  }
  // The order matters: first no more callbacks, then the disconnect, and last the worker, which is
  // told to stop and joined before the members it uses are destroyed.
  ~Relay() {
    cli_.disable_callbacks();
    try {
      // Bounded, because the broker may already be gone, and errors are swallowed because a
      // destructor must not throw.
      cli_.disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    {
      // Setting stop_ under the mutex keeps the change from falling between the worker's check and
      // its wait, where the notification would be lost.
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping comes before the queue: frames still waiting are dropped.
      if (stop_) return;
      // The frame is moved out and popped while the lock is held, since the callback may change
      // the queue as soon as it is released.
      auto [topic, payload] = std::move(queue_.front());
      queue_.pop_front();
      // Released while producing, so that a slow Kafka call does not block the callback.
      lock.unlock();
      auto t = wire::ParseTopic(topic);
      // A topic that does not parse is skipped. The key is the DeviceID as eight hex digits,
      // 0x0000ABCD giving 0000ABCD, so the records of one device share a key.
      if (t) (void)kafka_.Produce(core::Hex08(t->DeviceID), payload);
      lock.lock();
    }
  }

  testsupport::KafkaMockCluster& kafka_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;
  mqtt::async_client cli_;
  // Must stay the last member: members are initialised in order of declaration, and run() uses the
  // mutex, the condition, the queue and stop_ as soon as the thread starts.
  std::thread thread_;
};

// Device A gets a reply it can decrypt but did not ask for, device B one encrypted with a key it
// does not have. The first must only be counted, the second must fail the run.
TEST(DeviceSimulator, HandMadeRepliesAreUnsolicitedUnlessWrong) {
  // The process id keeps parallel runs apart, and what an earlier run with the same id left behind
  // is removed so that the identities are generated anew.
  const fs::path dir = fs::temp_directory_path() / ("logical-devicesim-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string identities = (dir / "identities.json").string();
  auto ids = slotdev::LoadOrGenerateIdentities(identities, 2);
  ASSERT_TRUE(ids.has_value());
  const iotauth::Device a = ids->Devices[0], b = ids->Devices[1];

  std::vector<testsupport::MQTTAccount> accounts{{e2e::kServerUser, e2e::kServerPassword},
                                                 {kRelayUser, kRelayPassword}};
  // The broker takes its accounts at the start, so the devices have to be listed before then.
  for (const auto& d : ids->Devices) accounts.push_back({d.Username, d.SecretHex});
  auto broker = testsupport::Mosquitto::Start(accounts);
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  testsupport::KafkaMockCluster kafka(kTopic, 3);
  auto service = slotdev::Service::New({identities, "", kSlotToken}, *ids);
  ASSERT_TRUE(service.has_value());
  testsupport::ServedSlotService slot(**service);

  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // Polling versions every 200 ms brings the changed key to the server quickly. A single reader
  // avoids the rebalancing that several readers cause as they join the group.
  testsupport::ChildProcess server(LOGICAL_BINARY, {
                                                       {"HTTP_ADDR", addr},
                                                       {"RB_DATA_DIR", (dir / "rb").string()},
                                                       {"KAFKA_ENABLED", "true"},
                                                       {"KAFKA_BROKERS", kafka.Bootstrap()},
                                                       {"KAFKA_CONSUMER_COUNT", "1"},
                                                       {"SLOT_BASE_URL", slot.BaseURL()},
                                                       {"SLOT_IOT_SERVICE_TOKEN", kSlotToken},
                                                       {"SLOT_VERSION_POLL_INTERVAL", "200ms"},
                                                       {"MQTT_ENABLED", "true"},
                                                       {"MQTT_BROKER_URL", broker->get()->URL()},
                                                       {"MQTT_USERNAME", e2e::kServerUser},
                                                       {"MQTT_PASSWORD", e2e::kServerPassword},
                                                       {"TMX3_FIXED_IV", e2e::kIVHex},
                                                       {"LOGICAL_ADMIN_EMAIL", kAdminEmail},
                                                       {"LOGICAL_ADMIN_PASSWORD", kAdminPassword},
                                                       {"LOGICAL_ADMIN_SESSION_SECRET", kSessionSecret},
                                                       {"SHUTDOWN_TIMEOUT", "5s"},
                                                   });
  ASSERT_TRUE(e2e::Eventually([&] { return testsupport::Get(addr, "/readyz").status == 200; }, 60s)) << server.Stderr();
  // Subscribed before the simulator starts, so that the devices' first frames are not missed.
  Relay relay(broker->get()->URL(), kafka);

  auto login = testsupport::Do(
      addr, "POST", "/api/admin/login", {{"Content-Type", "application/json"}},
      core::json::EncodeCompact(core::json::Value{{"email", kAdminEmail}, {"password", kAdminPassword}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session = "logical_admin=" + e2e::cookieValue(login);
  auto testReply = [&](const iotauth::Device& d, int replyFrame) {
    core::json::Value body{{"device_id", d.DeviceIDHex}, {"reply_frame", replyFrame}, {"status", 0}, {"message", ""}};
    return testsupport::Do(addr, "POST", "/api/admin/downlink/register-response",
                           {{"Content-Type", "application/json"}, {"Cookie", session}},
                           core::json::EncodeCompact(body));
  };

  devicesim::Options o;
  o.brokerURL = broker->get()->URL();
  o.devices = ids->Devices;
  o.iv = e2e::kIV;
  o.rate = 2;
  o.duration = 60s;  // cut short below, once the server has done its part
  o.replyTimeout = 5s;
  o.drainTimeout = 30s;
  devicesim::Simulator sim(o);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  core::Result<devicesim::Summary> summary;
  // The thread writes summary, so it may be read only after the join below; until then the test
  // looks at Progress().
  std::thread running([&] { summary = sim.Run(ctx); });
  // The mock cluster may hold the group for a session time-out before the
  // first records flow.
  bool answered = e2e::Eventually([&] { return sim.Progress().registered == 2; }, 90s);
  if (answered) {
    // A hand-made reply to a frame device A never sent.
    EXPECT_EQ(testReply(a, 9999).status, 200);
    // B's key is changed at the slot service; once the server has the new
    // key, its hand-made reply is one B cannot decrypt.
    auto rotated = *ids;
    // Index 1 is device B. The new key is well-formed hex, so it loads normally. Only this copy
    // changes: the simulator was given the old keys and goes on using them.
    rotated.Devices[1].KeyHex = std::string(32, 'B');
    // The result is an error if there is one, so false means written. The file comes before Bump,
    // so that the new revision already carries the changed key.
    ASSERT_FALSE(slotdev::WritePrivateFile(identities, slotdev::EncodeIdentities(rotated)));
    ASSERT_TRUE((*service)->Bump().has_value());
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          // Until the overview shows revision 2, the server could still encrypt with the old key,
          // and B would be able to read the reply.
          auto r = testsupport::Get(addr, "/api/admin/overview", {{"Cookie", session}});
          return r.body.find("\"revision\":2") != std::string::npos;
        },
        30s));
    // The status is 200 although B can't read the reply: the server only knows that it was sent.
    EXPECT_EQ(testReply(b, 1).status, 200);
    // The replies arrive over MQTT some time after the HTTP answers, so both counters are polled.
    EXPECT_TRUE(e2e::Eventually([&] { return sim.Progress().unsolicited >= 1 && sim.Progress().errors >= 1; }, 30s));
  }
  // Ends the run ahead of its 60 s.
  cancel();
  running.join();
  // Checked only now because returning before the join would destroy a joinable thread, which ends
  // the process.
  ASSERT_TRUE(answered) << server.Stderr();
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->ok);
  // Only A's reply counts here. B's fails at decryption, before its frame number can be read, and
  // so is an error instead.
  EXPECT_EQ(summary->unsolicited, 1u) << summary->Line(true);
  ASSERT_EQ(summary->failures.size(), 1u) << summary->Line(true);
  EXPECT_NE(summary->failures[0].find(b.DeviceIDHex + " (normal): decrypt reply: "), std::string::npos)
      << summary->failures[0];
  server.Signal(SIGTERM);
  // The 30 s leave ample room for the server's own shutdown limit of 5 s.
  EXPECT_EQ(server.Wait(30s), std::optional<int>(0)) << server.Stderr();
  fs::remove_all(dir);
}

}  // namespace
