// The bridge's MQTT packets and its configuration.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bridge/config.h"
#include "bridge/mqtt_wire.h"

namespace {

using namespace bridge;

// One Next() call per byte is enough, since a single byte can complete at most one packet.
TEST(Wire, PacketsAreCutFromAnyPiecesOfTheStream) {
  // A QoS 1 PUBLISH with a 200-byte payload (two length bytes), a PINGRESP
  // and the start of a SUBACK, fed one byte at a time.
  std::string payload(200, 'x');
  // The length 7 is given because the text holds a NUL, where a plain literal would end: two
  // length bytes, three for "a/b", two for the packet identifier. With the payload the body is 207
  // bytes.
  std::string body = std::string(
                         "\x00\x03"
                         "a/b"
                         "\x12\x34",
                         7) +
                     payload;
  // 207 is 1 * 128 + 79, low digit first: 0x80 | 79 = 0xCF, whose top bit says another digit
  // follows, then 0x01. The SUBACK at the end announces three bytes but brings one.
  std::string stream = std::string("\x32") + static_cast<char>(0x80 | (body.size() % 128)) +
                       static_cast<char>(body.size() / 128) + body + std::string("\xd0\x00", 2) +
                       std::string("\x90\x03\x00", 3);
  mqtt::PacketReader reader(1024);
  std::vector<mqtt::Packet> got;
  for (char c : stream) {
    reader.Append(std::string_view(&c, 1));
    auto p = reader.Next();
    // An error and "not complete yet" are different results: the outer value must be there after
    // each byte, the inner one only when a packet is whole.
    ASSERT_TRUE(p.has_value()) << p.error().message();
    if (*p) got.push_back(**p);
  }
  // The unfinished SUBACK must stay in the reader, neither returned nor reported as an error.
  ASSERT_EQ(got.size(), 2u);
  auto pub = mqtt::ParsePublish(got[0]);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(pub->topic, "a/b");
  EXPECT_EQ(pub->qos, 1);
  EXPECT_EQ(pub->packetID, 0x1234);
  EXPECT_EQ(pub->payload, payload);
  EXPECT_EQ(got[1].type, mqtt::PINGRESP);

  // 0xC8 0x01 is 72 + 128 = 200, over the limit of 100. The refusal comes from the header alone,
  // before a byte of the body has arrived.
  mqtt::PacketReader small(100);
  small.Append(std::string("\x30\xc8\x01", 3));  // announces 200 bytes
  EXPECT_FALSE(small.Next().has_value());
  // The five digits would give 536870911, which is below this limit of 1 << 30, so only the rule
  // of at most four length bytes can refuse them.
  mqtt::PacketReader endless(1 << 30);
  endless.Append(std::string("\x30\xff\xff\xff\xff\x01", 6));  // five length bytes
  EXPECT_FALSE(endless.Next().has_value());
}

TEST(Wire, MalformedPublishesAreRefused) {
  // In turn: no topic length at all, a topic of 5 announced with 2 bytes present, and a whole
  // topic with no packet identifier after it. The literals are split so that "a" and "b" are not
  // read as further hex digits.
  for (std::string body : {std::string(""),
                           std::string("\x00\x05"
                                       "ab",
                                       4),
                           std::string("\x00\x01"
                                       "a",
                                       3)}) {
    EXPECT_FALSE(mqtt::ParsePublish({mqtt::PUBLISH, 0x02, body}).has_value()) << body.size();
  }
  // Flags 0x02 mean QoS 1, which needs a packet identifier other than zero.
  EXPECT_FALSE(mqtt::ParsePublish({mqtt::PUBLISH, 0x02,
                                   std::string("\x00\x01"
                                               "a\x00\x00",
                                               5)})
                   .has_value());
  // Flags 0x06 set both QoS bits, a value MQTT does not allow. The identifier is a valid 1 here,
  // so the QoS is the only fault.
  EXPECT_FALSE(mqtt::ParsePublish({mqtt::PUBLISH, 0x06,
                                   std::string("\x00\x01"
                                               "a\x00\x01",
                                               5)})
                   .has_value());
}

TEST(Wire, ConnectCarriesAPersistentSessionAndTheAccount) {
  std::string c = mqtt::EncodeConnect({.clientID = "b", .username = "u", .password = "p", .keepAliveSeconds = 30});
  // 0x13 is 19 bytes: 10 for protocol name, level, flags and keep-alive, and 3 for each of the
  // three one-letter strings. Flags 0xC0 announce username and password and leave the
  // clean-session bit 0x02 clear, which makes the session persistent.
  EXPECT_EQ(c, std::string("\x10\x13\x00\x04MQTT\x04\xc0\x00\x1e\x00\x01"
                           "b\x00\x01"
                           "u\x00\x01"
                           "p",
                           21));
  // The 8 bytes are 2 for the identifier, 2 + 3 for the filter and 1 for the QoS.
  EXPECT_EQ(mqtt::EncodeSubscribe(1, "t/+", 1), std::string("\x82\x08\x00\x01\x00\x03t/+\x01", 10));
  EXPECT_EQ(mqtt::EncodePuback(0x0102), std::string("\x40\x02\x01\x02", 4));
}

TEST(Config, ReadsTheServersVariables) {
  // The lookup tells an unset variable (nullopt) from one set to an empty string.
  auto load = [](std::map<std::string, std::string> env) {
    return LoadBridgeConfig([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  // A bare host and port gets the tcp scheme; the broker list is trimmed and its blank entry
  // dropped.
  auto c = load({{"MQTT_BROKER_URL", "127.0.0.1:1883"}, {"KAFKA_BROKERS", " k1:9092, ,k2:9092 "}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->BrokerURL, "tcp://127.0.0.1:1883");
  EXPECT_EQ(c->Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(c->Kafka.Topic, "qen.mqtt.tmx3.upstream.v1");
  EXPECT_EQ(c->ClientID, "tmx3-bridge");
  EXPECT_EQ(c->Filter(), "iot/0001/+/upstream");
  EXPECT_EQ(c->ConnectLimit, std::chrono::seconds(10));
  auto shared = load({{"MQTT_BROKER_URL", "tls://b:8883"}, {"KAFKA_BROKERS", "k"}, {"BRIDGE_SHARED_GROUP", "g1"}});
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->Filter(), "$share/g1/iot/0001/+/upstream");
  EXPECT_EQ(shared->BrokerURL, "ssl://b:8883");

  // Each row is an environment with the start of its error. Rows about other settings also give
  // both required variables, or the load would stop at those. "10" has no time unit, and the slash
  // in "a/b" would add a level to the shared filter.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> bad = {
      {{{"KAFKA_BROKERS", "k"}}, "MQTT_BROKER_URL is required"},
      {{{"MQTT_BROKER_URL", "tcp://b:1"}}, "KAFKA_BROKERS is required"},
      {{{"MQTT_BROKER_URL", "ws://b:1"}, {"KAFKA_BROKERS", "k"}}, "MQTT_BROKER_URL: the bridge speaks MQTT"},
      {{{"MQTT_BROKER_URL", "http://b:1"}, {"KAFKA_BROKERS", "k"}}, "MQTT_BROKER_URL: unsupported MQTT broker URL"},
      {{{"MQTT_BROKER_URL", "b:1"}, {"KAFKA_BROKERS", "k"}, {"MQTT_CONNECT_TIMEOUT", "10"}}, "MQTT_CONNECT_TIMEOUT: "},
      {{{"MQTT_BROKER_URL", "b:1"}, {"KAFKA_BROKERS", "k"}, {"KAFKA_SASL_MECHANISM", "gssapi"}},
       "unsupported KAFKA_SASL_MECHANISM \"gssapi\""},
      {{{"MQTT_BROKER_URL", "b:1"}, {"KAFKA_BROKERS", "k"}, {"KAFKA_SASL_MECHANISM", "PLAIN"}},
       "Kafka SASL requires KAFKA_USERNAME and KAFKA_PASSWORD"},
      {{{"MQTT_BROKER_URL", "b:1"}, {"KAFKA_BROKERS", "k"}, {"BRIDGE_SHARED_GROUP", "a/b"}}, "BRIDGE_SHARED_GROUP"},
      {{{"MQTT_BROKER_URL", "b:1"}, {"KAFKA_BROKERS", "k"}, {"MQTT_PASSWORD_FILE", "/nonexistent"}},
       "MQTT_PASSWORD_FILE: "},
  };
  for (const auto& [env, want] : bad) {
    auto r = load(env);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
}

}  // namespace
