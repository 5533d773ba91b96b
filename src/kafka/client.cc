#include "kafka/client.h"

#include <string>

namespace kafka {

namespace {

// librdkafka's own log lines would bypass the process log and its format.
// Failures of a fetch reach a reader as error events of its poll; a cluster
// that cannot be reached at all reaches it only through the error callback
// (groupReader::onClientError).
void dropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

core::Error kafkaError(rd_kafka_resp_err_t err) { return core::Error::New(rd_kafka_err2str(err)); }

core::Result<confPtr> buildConf(const std::vector<KafkaProperty>& props) {
  confPtr conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), dropClientLog);
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return core::Fail(core::Error::New("Kafka setting " + name + ": " + errstr));
    }
  }
  return conf;
}

}  // namespace kafka
