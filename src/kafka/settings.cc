#include "kafka/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace kafka {

namespace {

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

}  // namespace

core::Result<std::vector<KafkaProperty>> KafkaConnectionSettings(const config::KafkaConfig& cfg) {
  std::vector<KafkaProperty> p;
  p.emplace_back("socket.connection.setup.timeout.ms", "10000");
  std::string mechanism;
  if (cfg.SASLMechanism == "plain") {
    mechanism = "PLAIN";
  } else if (cfg.SASLMechanism == "scram-sha-256") {
    mechanism = "SCRAM-SHA-256";
  } else if (cfg.SASLMechanism == "scram-sha-512") {
    mechanism = "SCRAM-SHA-512";
  } else if (cfg.SASLMechanism != "none") {
    return core::Fail(core::Error::New("unsupported Kafka SASL mechanism " + core::Quote(cfg.SASLMechanism)));
  }
  bool sasl = !mechanism.empty();
  p.emplace_back("security.protocol", cfg.TLS ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext"));
  if (sasl) {
    p.emplace_back("sasl.mechanisms", mechanism);
    p.emplace_back("sasl.username", cfg.Username);
    p.emplace_back("sasl.password", cfg.Password);
  }
  if (cfg.TLS) {
    // The system's trusted roots (OpenSSL's default paths) and the broker's
    // host name. OpenSSL 3 refuses TLS below 1.2 at its default security
    // level; librdkafka has no setting of its own for the protocol floor.
    p.emplace_back("enable.ssl.certificate.verification", "true");
    p.emplace_back("ssl.endpoint.identification.algorithm", "https");
  }
  return p;
}

core::Result<std::vector<KafkaProperty>> KafkaReaderSettings(const config::KafkaConfig& cfg,
                                                             const std::vector<KafkaProperty>& connection) {
  if (cfg.MinBytes < 0 || cfg.MaxBytes < 0) {
    return core::Fail(core::Error::New("Kafka fetch sizes must not be negative (KAFKA_MIN_BYTES " +
                                       std::to_string(cfg.MinBytes) + ", KAFKA_MAX_BYTES " +
                                       std::to_string(cfg.MaxBytes) + ")"));
  }
  std::vector<KafkaProperty> p = connection;
  p.emplace_back("bootstrap.servers", joinBrokers(cfg.Brokers));
  p.emplace_back("group.id", cfg.GroupID);
  // Every record is committed by hand, once it is finished.
  p.emplace_back("enable.auto.commit", "false");
  p.emplace_back("enable.auto.offset.store", "false");
  p.emplace_back("auto.offset.reset", "earliest");
  p.emplace_back("enable.partition.eof", "false");
  // 0 keeps the library's own default.
  if (cfg.MinBytes > 0) p.emplace_back("fetch.min.bytes", std::to_string(cfg.MinBytes));
  if (cfg.MaxBytes > 0) {
    p.emplace_back("max.partition.fetch.bytes", std::to_string(cfg.MaxBytes));
    // A whole fetch may not be smaller than message.max.bytes (1000000), and
    // lowering that would also cap the size of a decompressed batch.
    p.emplace_back("fetch.max.bytes", std::to_string(std::max<int64_t>(cfg.MaxBytes, 1000000)));
  }
  // A reader handles one record at a time, so its prefetch needs little more
  // than one partition's fetch; the library's own 64 MiB queue per handle,
  // with up to 15 readers, would hold about a gigabyte of waiting records.
  const int64_t partitionFetch = cfg.MaxBytes > 0 ? cfg.MaxBytes : 1048576;  // the library's default
  p.emplace_back("queued.max.messages.kbytes", std::to_string(std::max<int64_t>(1024, (partitionFetch + 1023) / 1024)));
  // The prefetch is bounded by bytes only. A partition whose local queue
  // reaches queued.min.messages is not fetched again for a second (the
  // library's fixed back-off), so a small count starves a reader of a stream
  // of small batches: it works off the few records in a moment and then
  // waits out the second. A mebibyte of frames is far more than a reader
  // handles in a second.
  p.emplace_back("fetch.wait.max.ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.FetchMaxWait).count()));
  p.emplace_back("topic.metadata.refresh.interval.ms", "5000");
  p.emplace_back("heartbeat.interval.ms", "3000");
  p.emplace_back("session.timeout.ms", "30000");
  // librdkafka sends this as the rebalance time-out. A reader keeps polling
  // while it waits to retry a record, so it never needs more.
  p.emplace_back("max.poll.interval.ms", "30000");
  p.emplace_back("partition.assignment.strategy", "range,roundrobin");
  // The partitions' watermarks and committed offsets, for the lag figures;
  // delivered inside the reader's own poll.
  p.emplace_back("statistics.interval.ms", "5000");
  return p;
}

std::vector<KafkaProperty> KafkaMemberSettings(const config::KafkaConfig& cfg, int number) {
  std::vector<KafkaProperty> p;
  p.emplace_back("client.id", "kafka-upstream-" + std::to_string(number));
  if (!cfg.GroupInstanceID.empty()) {
    p.emplace_back("group.instance.id", cfg.GroupInstanceID + "-" + std::to_string(number));
  }
  return p;
}

}  // namespace kafka
