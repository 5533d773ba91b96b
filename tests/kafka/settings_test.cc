#include "kafka/settings.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kafka {
namespace {

config::KafkaConfig kafkaConfig() {
  config::KafkaConfig c;
  c.Enabled = true;
  c.Brokers = {"127.0.0.1:1"};
  c.Topic = "t";
  c.GroupID = "g";
  c.ConsumerCount = 1;
  c.MinBytes = 1;
  c.MaxBytes = 10485760;
  c.SASLMechanism = "none";
  return c;
}

TEST(KafkaConnectionSettings, MapsSASLAndTLS) {
  struct Case {
    std::string mechanism;
    bool tls;
    std::string protocol;  // "" when the mechanism is refused
    std::string saslName;  // "" for no SASL
  };
  const std::vector<Case> cases = {
      {"none", false, "plaintext", ""},
      {"none", true, "ssl", ""},
      {"plain", false, "sasl_plaintext", "PLAIN"},
      {"scram-sha-256", true, "sasl_ssl", "SCRAM-SHA-256"},
      {"scram-sha-512", false, "sasl_plaintext", "SCRAM-SHA-512"},
      {"gssapi", false, "", ""},
      {"PLAIN", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    config::KafkaConfig cfg = kafkaConfig();
    cfg.SASLMechanism = c.mechanism;
    cfg.TLS = c.tls;
    cfg.Username = "svc";
    cfg.Password = "pw";
    auto got = KafkaConnectionSettings(cfg);
    if (c.protocol.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "unsupported Kafka SASL mechanism \"" + c.mechanism + "\"");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::map<std::string, std::string> props(got->begin(), got->end());
    EXPECT_EQ(props["security.protocol"], c.protocol);
    EXPECT_EQ(props["socket.connection.setup.timeout.ms"], "10000");
    if (c.saslName.empty()) {
      EXPECT_FALSE(props.contains("sasl.mechanisms"));
    } else {
      EXPECT_EQ(props["sasl.mechanisms"], c.saslName);
      EXPECT_EQ(props["sasl.username"], "svc");
      EXPECT_EQ(props["sasl.password"], "pw");
    }
    if (c.tls) {
      EXPECT_EQ(props["ssl.endpoint.identification.algorithm"], "https");
    }
  }
}

// Each of up to 15 readers holds its own prefetch queue: bounded by what one
// record at a time needs, and every size within what the client accepts.
TEST(KafkaReaderSettings, BoundThePrefetchAndTheFetch) {
  struct Case {
    int64_t minBytes, maxBytes;
    std::map<std::string, std::string> want;  // "" : not set
  };
  const std::vector<Case> cases = {
      {1,
       10485760,
       {{"fetch.min.bytes", "1"},
        {"max.partition.fetch.bytes", "10485760"},
        {"fetch.max.bytes", "10485760"},
        {"queued.max.messages.kbytes", "10240"}}},
      // The whole fetch never below message.max.bytes (1000000): lowering
      // that would also cap the size of a decompressed batch.
      {1,
       4096,
       {{"max.partition.fetch.bytes", "4096"}, {"fetch.max.bytes", "1000000"}, {"queued.max.messages.kbytes", "1024"}}},
      {1, 1000000, {{"fetch.max.bytes", "1000000"}, {"queued.max.messages.kbytes", "1024"}}},
      {1, 1048577, {{"fetch.max.bytes", "1048577"}, {"queued.max.messages.kbytes", "1025"}}},
      {100000000,
       1000000000,
       {{"fetch.min.bytes", "100000000"},
        {"max.partition.fetch.bytes", "1000000000"},
        {"fetch.max.bytes", "1000000000"},
        {"queued.max.messages.kbytes", "976563"}}},
      // 0 keeps the client's own sizes; the prefetch is bounded all the same.
      {0,
       0,
       {{"fetch.min.bytes", ""},
        {"max.partition.fetch.bytes", ""},
        {"fetch.max.bytes", ""},
        {"queued.max.messages.kbytes", "1024"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.minBytes) + ".." + std::to_string(c.maxBytes));
    config::KafkaConfig cfg = kafkaConfig();
    cfg.MinBytes = c.minBytes;
    cfg.MaxBytes = c.maxBytes;
    auto connection = KafkaConnectionSettings(cfg);
    ASSERT_TRUE(connection.has_value());
    auto got = KafkaReaderSettings(cfg, *connection);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::map<std::string, std::string> props(got->begin(), got->end());
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(props.contains(name)) << name;
      } else {
        EXPECT_EQ(props[name], value) << name;
      }
    }
    // No count bound: a partition that reaches it waits a second for its
    // next fetch, which caps a stream of small batches at a few records per
    // partition and second.
    EXPECT_FALSE(props.contains("queued.min.messages"));

    // The client takes every combination.
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char errstr[512];
    for (const auto& [name, value] : *got) {
      ASSERT_EQ(rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr), RD_KAFKA_CONF_OK)
          << name << "=" << value << ": " << errstr;
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    rd_kafka_destroy(rk);
  }
}

// The fetch wait is the configured one, in milliseconds (1 s by default).
TEST(KafkaReaderSettings, FetchWaitFromTheConfiguration) {
  for (auto [wait, want] :
       {std::pair{std::chrono::milliseconds(1000), "1000"}, {std::chrono::milliseconds(10), "10"}}) {
    config::KafkaConfig cfg = kafkaConfig();
    cfg.FetchMaxWait = wait;
    auto got = KafkaReaderSettings(cfg, KafkaConnectionSettings(cfg).value());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::map<std::string, std::string> props(got->begin(), got->end());
    EXPECT_EQ(props["fetch.wait.max.ms"], want);
  }
}

TEST(KafkaMemberSettings, StaticIdentityPerReaderOnlyWhenSet) {
  config::KafkaConfig cfg;
  EXPECT_EQ(KafkaMemberSettings(cfg, 1), (std::vector<KafkaProperty>{{"client.id", "kafka-upstream-1"}}));
  cfg.GroupInstanceID = "logical-a";
  EXPECT_EQ(KafkaMemberSettings(cfg, 1),
            (std::vector<KafkaProperty>{{"client.id", "kafka-upstream-1"}, {"group.instance.id", "logical-a-1"}}));
  EXPECT_EQ(KafkaMemberSettings(cfg, 15),
            (std::vector<KafkaProperty>{{"client.id", "kafka-upstream-15"}, {"group.instance.id", "logical-a-15"}}));
}

}  // namespace
}  // namespace kafka
