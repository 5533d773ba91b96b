// Which workers the assembly builds for each configuration, and what the
// console and the external API are shown of them.
#include "app/app.h"

#include <gtest/gtest.h>

#include <map>

#include "app/status.h"

namespace {

// The lookup handed to LoadFrom reads only this map, so the environment of the test run has no
// influence. A name that is not in the map gives nullopt, which differs from a name set to an
// empty string.
config::Config load(std::map<std::string, std::string> env) {
  auto cfg = config::LoadFrom([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // The streamed message is evaluated only when the expectation fails, so error() is not touched
  // on a config that loaded. A failure here is not fatal: the default config below lets the test
  // go on.
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg.value_or(config::Config{});
}

// Names keep the order of the worker list, and callers compare whole vectors, so a changed order
// fails as surely as a changed set.
std::vector<std::string> workerNames(const app::App& a) {
  std::vector<std::string> names;
  for (const auto& w : a.Workers().workers()) names.push_back(w->Name());
  return names;
}

TEST(Assembly, WorkerListFollowsTheConfiguration) {
  const std::map<std::string, std::string> slot = {{"SLOT_BASE_URL", "http://slot.invalid"},
                                                   {"SLOT_IOT_SERVICE_TOKEN", "token"}};
  const std::map<std::string, std::string> mqtt = {{"MQTT_ENABLED", "true"},
                                                   {"MQTT_BROKER_URL", "tcp://127.0.0.1:1"},
                                                   {"MQTT_USERNAME", "logical-server"},
                                                   {"MQTT_PASSWORD", std::string(32, 'p')},
                                                   {"TMX3_FIXED_IV", std::string(32, '0')}};
  // The first map is taken by value, so mqtt and slot stay unchanged for the next rows. insert
  // leaves an existing key alone: on a clash the value from the first map wins.
  auto with = [](std::map<std::string, std::string> a, const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  // The slot worker needs both of its settings, which is why the URL alone expects an empty list.
  // The last row merges three sets of settings and expects three names, in this order.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", {}, {}},
      {"slot URL without token", {{"SLOT_BASE_URL", "http://slot.invalid"}}, {}},
      {"slot", slot, {"iot-auth-cache"}},
      {"mqtt", mqtt, {"mqtt-downstream"}},
      {"mqtt and slot", with(mqtt, slot), {"mqtt-downstream", "iot-auth-cache"}},
      {"kafka",
       with(with(mqtt, slot), {{"KAFKA_ENABLED", "true"}, {"KAFKA_BROKERS", "127.0.0.1:1"}}),
       {"mqtt-downstream", "iot-auth-cache", "kafka-upstream"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own App, built but not run, and destroyed before the next case starts.
    auto a = app::App::New(load(c.env));
    EXPECT_EQ(workerNames(*a), c.want) << c.name;
    EXPECT_FALSE(a->ready()) << c.name;  // the record store is not bootstrapped yet
  }
}

// The Kafka consumer needs a processor; it is never run here, only its status is read.
class NoProcessor final : public upstream::MessageProcessor {
 public:
  core::Error Process(const core::Context&, std::string_view, std::string_view) override { return {}; }
};

TEST(WorkerStatus, DisabledWorkersShowTheirZeroRecords) {
  // A null pointer stands for a worker that was not built. The status must still be a full record,
  // not an empty one.
  const app::liveStatus none(nullptr, nullptr);
  const worker::Status kafka = none.Kafka(), mqtt = none.MQTT();
  EXPECT_FALSE(kafka.Enabled);
  EXPECT_FALSE(mqtt.Enabled);
  // Comparing the encoded text pins the field names, their order and the year 1 form of a time
  // that was not set.
  EXPECT_EQ(core::json::EncodeCompact(kafka.Record),
            R"({"enabled":false,"connected":false,"checked_at":"0001-01-01T00:00:00Z",)"
            R"("last_message_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(core::json::EncodeCompact(mqtt.Record),
            R"({"enabled":false,"connected":false,"connected_at":"0001-01-01T00:00:00Z"})");
}

TEST(WorkerStatus, PresentWorkersReportTheirOwnStatus) {
  // Neither is running: both are enabled and not connected.
  config::MQTTConfig mqttCfg;
  mqttCfg.Enabled = true;
  mqttCfg.BrokerURL = "tcp://127.0.0.1:1";
  mqttCfg.ClientID = "logical-test";
  auto mqtt = mqttpub::NewMQTTPublisher(mqttCfg);
  NoProcessor processor;
  auto metrics = upstream::NewMetrics();
  // The processor and the metrics are declared before the consumer, so they are destroyed after
  // it. The consumer gets a default config and is still expected to report itself as enabled
  // below.
  kafka::KafkaConsumer kafka(config::KafkaConfig{}, processor, *metrics);
  const app::liveStatus live(&kafka, mqtt.get());
  for (const worker::Status& s : {live.Kafka(), live.MQTT()}) {
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Record["enabled"], true);
    EXPECT_EQ(s.Record["connected"], false);
  }
}

}  // namespace
