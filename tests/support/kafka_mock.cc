/*
 * Runs librdkafka's in-process mock cluster and wraps its C API for tests. The constructor builds
 * a chain: an owner handle hosts the cluster, the cluster yields the bootstrap address, and a
 * long-lived producer connects to it. Producing is made synchronous by handing librdkafka a
 * pointer to a local result, which the delivery callback fills while ProduceTo() flushes. Offset
 * queries open a short-lived consumer of their own, and the fault switches act directly on the
 * cluster.
 */
#include "support/kafka_mock.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <cstdlib>

#include "core/mutex.h"

namespace testsupport {
namespace {

core::Mutex produceMu;  // one produce at a time: the delivery report names its target

// Ends the whole test process, so code after a failed check never runs with a missing handle or a
// rejected setting.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kafka mock: %s\n", what.c_str());
  std::abort();
}

// Keeps librdkafka's own chatter (connection attempts to stopped brokers and
// the like) off the test output.
void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

// The caller owns the result until a successful rd_kafka_new() takes it over. An empty bootstrap
// leaves the broker list unset, as the owner handle needs: it exists before the cluster has an
// address.
rd_kafka_conf_t* newConf(const std::string& bootstrap) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  rd_kafka_conf_set_log_cb(conf, quietLog);
  if (!bootstrap.empty() &&
      rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    die(err);
  }
  return conf;
}

void setOrDie(rd_kafka_conf_t* conf, const char* name, const char* value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name, value, err, sizeof err) != RD_KAFKA_CONF_OK) die(err);
}

// Runs on the thread that flushes or polls the producer, not in the background. The message's
// _private is the opaque pointer given to rd_kafka_producev(), here the result variable of the
// waiting ProduceTo().
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* out = static_cast<core::Result<KafkaRecordAt>*>(m->_private);
  if (out == nullptr) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    *out = core::Fail(core::Error::New(std::string("produce: ") + rd_kafka_err2str(m->err)));
  } else {
    *out = KafkaRecordAt{m->partition, m->offset};
  }
}

}  // namespace

KafkaMockCluster::KafkaMockCluster(std::string topic, int partitions, int brokers) : topic_(std::move(topic)) {
  char err[512];
  rd_kafka_conf_t* conf = newConf("");
  // The mock cluster lives inside a client instance, so this handle must outlast it; it produces
  // nothing itself.
  owner_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (owner_ == nullptr) die(err);
  cluster_ = rd_kafka_mock_cluster_new(owner_, brokers);
  if (cluster_ == nullptr) die("cannot start the mock cluster");
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  // A core::Error tests true when it holds a failure.
  if (auto e = CreateTopic(topic_, partitions)) die(e.message());

  rd_kafka_conf_t* pconf = newConf(bootstrap_);
  // Each produce waits for its own report, so lingering to fill a batch would only add delay.
  setOrDie(pconf, "linger.ms", "0");
  setOrDie(pconf, "acks", "all");
  // Must be set before rd_kafka_new(), which takes over the configuration.
  rd_kafka_conf_set_dr_msg_cb(pconf, onDelivery);
  producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, pconf, err, sizeof err);
  if (producer_ == nullptr) die(err);
}

KafkaMockCluster::~KafkaMockCluster() {
  // The teardown order matters: the producer flushes for up to 5 s while the brokers can still
  // answer, then the cluster goes, and last the owner that hosts it.
  if (producer_ != nullptr) {
    rd_kafka_flush(producer_, 5000);
    rd_kafka_destroy(producer_);
  }
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (owner_ != nullptr) rd_kafka_destroy(owner_);
}

core::Error KafkaMockCluster::CreateTopic(const std::string& topic, int partitions) {
  // The final 1 is the replication factor, which a cluster of a single broker can satisfy too.
  rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return core::Error::New(std::string("create topic: ") + rd_kafka_err2str(e));
  return {};
}

core::Result<KafkaRecordAt> KafkaMockCluster::Produce(std::string_view key, std::string_view value, int32_t partition) {
  return ProduceTo(topic_, key, value, partition);
}

core::Result<KafkaRecordAt> KafkaMockCluster::ProduceTo(const std::string& topic, std::string_view key,
                                                        std::string_view value, int32_t partition) {
  core::MutexLock lock(produceMu);
  // Stays as the result unless the delivery callback overwrites it.
  core::Result<KafkaRecordAt> out = core::Fail(core::Error::New("produce: no delivery report"));
  // This only enqueues the record. F_COPY makes librdkafka copy the value, and keys are copied as
  // well, so the views need not outlive the call. A negative partition leaves the choice to the
  // partitioner, and the report tells which one it took.
  rd_kafka_resp_err_t e = rd_kafka_producev(
      producer_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_PARTITION(partition < 0 ? RD_KAFKA_PARTITION_UA : partition), RD_KAFKA_V_OPAQUE(&out), RD_KAFKA_V_END);
  // A record refused here gets no delivery report, so nothing will write to `out` after the
  // return.
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR)
    return core::Fail(core::Error::New(std::string("produce: ") + rd_kafka_err2str(e)));
  // Flushing serves the delivery callback, so on success `out` already holds the partition and
  // offset or the delivery error.
  if (rd_kafka_flush(producer_, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The report still points at `out`: keep waiting rather than let it dangle.
    while (rd_kafka_outq_len(producer_) > 0) rd_kafka_poll(producer_, 100);
  }
  return out;
}

core::Result<std::map<int32_t, int64_t>> KafkaMockCluster::Committed(const std::string& group, const std::string& topic,
                                                                     int partitions) {
  char err[512];
  rd_kafka_conf_t* conf = newConf(bootstrap_);
  setOrDie(conf, "group.id", group.c_str());
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) return core::Fail(core::Error::New(err));
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list, topic.c_str(), p);
  // Reading committed offsets does not join the group.
  rd_kafka_resp_err_t e = rd_kafka_committed(rk, list, 10000);
  core::Result<std::map<int32_t, int64_t>> out;
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    out = core::Fail(core::Error::New(std::string("committed offsets: ") + rd_kafka_err2str(e)));
  } else {
    std::map<int32_t, int64_t> m;
    for (int i = 0; i < list->cnt; ++i) {
      // A partition without a commit comes back with a negative offset and is left out, which
      // keeps it distinct from a commit at 0. With three partitions and a single commit of 5 on
      // partition 1, the map is {1: 5}.
      if (list->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && list->elems[i].offset >= 0) {
        m[list->elems[i].partition] = list->elems[i].offset;
      }
    }
    out = std::move(m);
  }
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_destroy(rk);
  return out;
}

core::Result<std::map<int32_t, int64_t>> KafkaMockCluster::HighWatermarks(const std::string& topic, int partitions) {
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, newConf(bootstrap_), err, sizeof err);
  if (rk == nullptr) return core::Fail(core::Error::New(err));
  std::map<int32_t, int64_t> m;
  core::Error failure;
  // The first failure stops the loop, and the offsets gathered so far are dropped: callers get all
  // partitions or an error.
  for (int32_t p = 0; p < partitions && !failure; ++p) {
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t e = rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &low, &high, 10000);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      failure = core::Error::New(std::string("watermarks: ") + rd_kafka_err2str(e));
    } else {
      // The high watermark is the offset the next record will get, so a new partition holding
      // three plain records reports 3.
      m[p] = high;
    }
  }
  rd_kafka_destroy(rk);
  if (failure) return core::Fail(failure);
  return m;
}

void KafkaMockCluster::FailRequests(int16_t apiKey, int err, size_t count) {
  // One array entry is used up per request of this API type, so the next `count` such requests
  // fail with `err` and later ones are answered normally.
  std::vector<rd_kafka_resp_err_t> errs(count, static_cast<rd_kafka_resp_err_t>(err));
  rd_kafka_mock_push_request_errors_array(cluster_, apiKey, errs.size(), errs.data());
}

void KafkaMockCluster::SetTopicError(const std::string& topic, int err) {
  // Unlike the counted errors of FailRequests(), this one persists until it is set to 0 (no
  // error).
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), static_cast<rd_kafka_resp_err_t>(err));
}

core::Error KafkaMockCluster::SetBrokerDown(int32_t brokerID, bool down) {
  rd_kafka_resp_err_t e =
      down ? rd_kafka_mock_broker_set_down(cluster_, brokerID) : rd_kafka_mock_broker_set_up(cluster_, brokerID);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return core::Error::New(std::string("mock broker: ") + rd_kafka_err2str(e));
  return {};
}

}  // namespace testsupport
