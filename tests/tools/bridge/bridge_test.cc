// The bridge as a program between a real mosquitto and librdkafka's mock
// cluster: killed, stopped and restarted while messages keep coming, it
// loses none of them.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
constexpr char kBridgeUser[] = "bridge";
constexpr char kBridgePassword[] = "bridge-password";
constexpr char kDeviceUser[] = "publisher";
constexpr char kDevicePassword[] = "publisher-password";

// Publishes like a device (or several); waits until the broker has taken
// every QoS 1 message.
class Publisher {
 public:
  explicit Publisher(int port) {
    mosq_ = mosquitto_new("publisher", true, this);
    mosquitto_username_pw_set(mosq_, kDeviceUser, kDevicePassword);
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* p = static_cast<Publisher*>(self);
      std::lock_guard lock(p->mu_);
      ++p->acked_;
      p->cv_.notify_all();
    });
    connected_ = mosquitto_connect(mosq_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Publisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  bool connected() const { return connected_; }
  void publish(const std::string& topic, const std::string& payload, int qos) {
    ASSERT_EQ(
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false),
        MOSQ_ERR_SUCCESS);
    ++sent_;
  }
  bool allTaken(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return acked_ >= sent_; });
  }

 private:
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int acked_ = 0, sent_ = 0;
};

// Reads every record of the topic's partitions from the beginning.
class TopicReader {
 public:
  TopicReader(const std::string& bootstrap, int partitions) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", "bridge-test-reader", err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_poll_set_consumer(rk_);
    auto* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) {
      rd_kafka_topic_partition_list_add(list, kTopic, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    rd_kafka_assign(rk_, list);
    rd_kafka_topic_partition_list_destroy(list);
  }
  ~TopicReader() {
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }
  // Reads until `want` distinct values have arrived or the limit passes;
  // returns value -> keys it arrived with, and counts every record.
  std::map<std::string, std::set<std::string>> readUntil(size_t want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (seen_.size() < want && std::chrono::steady_clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 200);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        std::string key(static_cast<const char*>(m->key), m->key_len);
        std::string value(static_cast<const char*>(m->payload), m->len);
        seen_[value].insert(key);
        ++records_;
      }
      rd_kafka_message_destroy(m);
    }
    return seen_;
  }
  size_t records() const { return records_; }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::map<std::string, std::set<std::string>> seen_;
  size_t records_ = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  void SetUp() override {
    testsupport::MosquittoOptions opts;
    // Devices publish at QoS 0; the broker raises what it delivers to the
    // bridge's QoS 1 subscription, so that it is queued and acknowledged.
    opts.Config = {"upgrade_outgoing_qos true", "max_queued_messages 100000"};
    auto b = testsupport::Mosquitto::Start({{kBridgeUser, kBridgePassword}, {kDeviceUser, kDevicePassword}}, opts);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    broker_ = std::move(*b);
    kafka_ = std::make_unique<testsupport::KafkaMockCluster>(kTopic, 3);
  }

  std::unique_ptr<testsupport::ChildProcess> startBridge() {
    auto p = std::make_unique<testsupport::ChildProcess>(BRIDGE_BINARY, std::map<std::string, std::string>{
                                                                            {"MQTT_BROKER_URL", broker_->URL()},
                                                                            {"MQTT_USERNAME", kBridgeUser},
                                                                            {"MQTT_PASSWORD", kBridgePassword},
                                                                            {"KAFKA_BROKERS", kafka_->Bootstrap()},
                                                                            {"BRIDGE_CLIENT_ID", "tmx3-bridge-test"},
                                                                        });
    EXPECT_TRUE(p->WaitForOutput("connected to the MQTT broker", 30s)) << p->Stderr();
    return p;
  }

  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka_;
};

std::string upstreamTopic(uint32_t device) { return "iot/0001/" + core::Hex08(device) + "/upstream"; }

TEST_F(BridgeTest, LosesNothingAcrossKillsAndRestarts) {
  auto bridge = startBridge();
  TopicReader reader(kafka_->Bootstrap(), 3);
  Publisher pub(broker_->Port());
  ASSERT_TRUE(pub.connected());

  // The first message is in Kafka once the bridge's subscription stands.
  pub.publish(upstreamTopic(0x0000ABCD), "probe", 1);
  ASSERT_EQ(reader.readUntil(1, 30s).size(), 1u) << bridge->Stderr();

  // A topic the subscription matches but no device has: acknowledged and dropped.
  pub.publish("iot/0001/nodevice/upstream", "stray", 1);
  EXPECT_TRUE(bridge->WaitForOutput("dropped a message that is not an upstream device frame", 20s)) << bridge->Stderr();

  constexpr int kMessages = 600;
  std::map<std::string, std::string> want = {{"probe", "0000ABCD"}};
  for (int i = 0; i < kMessages; ++i) {
    uint32_t device = 0x00A00000 + static_cast<uint32_t>(i % 7);
    std::string payload = "frame-" + std::to_string(i);
    pub.publish(upstreamTopic(device), payload, i % 2);
    want[payload] = core::Hex08(device);
    if (i == 100) {
      // Kafka answers slowly for a while, so that the records of the next
      // burst are still on their way when the bridge is killed.
      rd_kafka_mock_broker_set_rtt(kafka_->raw(), 1, 300);
    } else if (i == 150) {
      ASSERT_TRUE(pub.allTaken(30s));
      std::this_thread::sleep_for(100ms);
      bridge->Signal(SIGKILL);
      bridge->Wait(10s);
      rd_kafka_mock_broker_set_rtt(kafka_->raw(), 1, 0);
    } else if (i == 250) {
      bridge = startBridge();
    } else if (i == 400) {
      bridge->Signal(SIGTERM);
      EXPECT_EQ(bridge->Wait(30s), 0) << bridge->Stderr();
    } else if (i == 450) {
      bridge = startBridge();
    }
    if (i % 50 == 0) std::this_thread::sleep_for(50ms);  // let the bridge take some of them
  }
  ASSERT_TRUE(pub.allTaken(30s));

  auto seen = reader.readUntil(want.size(), 60s);
  size_t missing = 0;
  for (const auto& [payload, key] : want) {
    auto it = seen.find(payload);
    if (it == seen.end()) {
      ++missing;
      continue;
    }
    EXPECT_EQ(it->second, std::set<std::string>{key}) << payload;
  }
  EXPECT_EQ(missing, 0u) << bridge->Stderr();
  EXPECT_EQ(seen.size(), want.size());       // nothing else, the stray message included
  EXPECT_GE(reader.records(), want.size());  // repeats are allowed
  EXPECT_NE(bridge->Stderr().find("connected to Kafka"), std::string::npos);

  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(30s), 0) << bridge->Stderr();
}

// A record Kafka refuses is not acknowledged: the bridge reconnects and the
// broker sends the message again.
TEST_F(BridgeTest, ARecordKafkaRefusesComesAgain) {
  auto bridge = startBridge();
  TopicReader reader(kafka_->Bootstrap(), 3);
  Publisher pub(broker_->Port());
  ASSERT_TRUE(pub.connected());
  pub.publish(upstreamTopic(0x0000ABCD), "probe", 1);
  ASSERT_EQ(reader.readUntil(1, 30s).size(), 1u) << bridge->Stderr();

  kafka_->FailRequests(0 /* Produce */, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, 1);
  pub.publish(upstreamTopic(0x0000ABCE), "refused once", 1);
  auto seen = reader.readUntil(2, 30s);
  ASSERT_EQ(seen.count("refused once"), 1u) << bridge->Stderr();
  EXPECT_EQ(seen["refused once"], std::set<std::string>{"0000ABCE"});
  EXPECT_NE(bridge->Stderr().find("Kafka did not take a record; the broker will send it again"), std::string::npos)
      << bridge->Stderr();
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(30s), 0) << bridge->Stderr();
}

// A broker serving TLS with a certificate nobody trusts: refused unless
// MQTT_TLS_INSECURE, then frames flow as over TCP.
TEST(BridgeTLS, VerifiesTheBrokerUnlessInsecure) {
  mosquitto_lib_init();
  auto b =
      testsupport::Mosquitto::Start({{kBridgeUser, kBridgePassword}, {kDeviceUser, kDevicePassword}}, {.TLS = true});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  testsupport::KafkaMockCluster kafka(kTopic, 1);
  std::map<std::string, std::string> env = {{"MQTT_BROKER_URL", (*b)->URL()},
                                            {"MQTT_USERNAME", kBridgeUser},
                                            {"MQTT_PASSWORD", kBridgePassword},
                                            {"KAFKA_BROKERS", kafka.Bootstrap()}};
  {
    testsupport::ChildProcess strict(BRIDGE_BINARY, env);
    EXPECT_TRUE(strict.WaitForOutput("certificate verify failed", 30s)) << strict.Stderr();
    EXPECT_EQ(strict.Stderr().find("connected to the MQTT broker"), std::string::npos);
    strict.Signal(SIGTERM);
    EXPECT_EQ(strict.Wait(30s), 0) << strict.Stderr();
  }
  env["MQTT_TLS_INSECURE"] = "true";
  testsupport::ChildProcess insecure(BRIDGE_BINARY, env);
  ASSERT_TRUE(insecure.WaitForOutput("connected to the MQTT broker", 30s)) << insecure.Stderr();
  TopicReader reader(kafka.Bootstrap(), 1);
  // The subscription may not stand yet when the first frame is published:
  // frames go out until one has arrived.
  mosquitto* pub = mosquitto_new("tls-publisher", true, nullptr);
  mosquitto_username_pw_set(pub, kDeviceUser, kDevicePassword);
  mosquitto_tls_set(pub, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
  mosquitto_tls_insecure_set(pub, true);
  mosquitto_tls_opts_set(pub, 0, nullptr, nullptr);
  ASSERT_EQ(mosquitto_connect(pub, "127.0.0.1", (*b)->Port(), 30), MOSQ_ERR_SUCCESS);
  mosquitto_loop_start(pub);
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    mosquitto_publish(pub, nullptr, upstreamTopic(0x0000ABCD).c_str(), 5, "frame", 1, false);
    arrived = !reader.readUntil(1, 300ms).empty();
  }
  EXPECT_TRUE(arrived) << insecure.Stderr();
  EXPECT_EQ(reader.readUntil(1, 0ms).begin()->second, std::set<std::string>{"0000ABCD"});
  mosquitto_disconnect(pub);
  mosquitto_loop_stop(pub, true);
  mosquitto_destroy(pub);
  insecure.Signal(SIGTERM);
  EXPECT_EQ(insecure.Wait(30s), 0) << insecure.Stderr();
}

}  // namespace
