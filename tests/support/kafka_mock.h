// librdkafka's mock cluster on loopback, speaking the Kafka protocol, with a
// real producer that writes records the way the broker's Kafka integration
// does (the DeviceID as key, the frame as value).
//
//   testsupport::KafkaMockCluster kafka("upstream", 3);
//   auto at = kafka.Produce("0000ABCD", frameBytes);           // partition by key
//   auto at2 = kafka.Produce("0000ABCD", frameBytes, 2);        // or a chosen one
//   ... point the consumer at kafka.Bootstrap() ...
//   auto committed = kafka.Committed("group", "upstream", 3);  // partition -> next offset
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace testsupport {

// Where a produced record landed.
struct KafkaRecordAt {
  int32_t partition = -1;
  int64_t offset = -1;
};

class KafkaMockCluster {
 public:
  // Starts `brokers` mock brokers and creates `topic` with `partitions`
  // partitions. A failure to start aborts the test program: nothing useful
  // can run without the cluster.
  KafkaMockCluster(std::string topic, int partitions, int brokers = 1);
  ~KafkaMockCluster();
  KafkaMockCluster(const KafkaMockCluster&) = delete;
  KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

  // "127.0.0.1:port[,...]"
  const std::string& Bootstrap() const { return bootstrap_; }
  const std::string& Topic() const { return topic_; }

  // Creates a further topic.
  core::Error CreateTopic(const std::string& topic, int partitions);

  // Writes one record and waits for the cluster's acknowledgement. A
  // negative partition leaves the choice to the producer's key partitioner.
  core::Result<KafkaRecordAt> Produce(std::string_view key, std::string_view value, int32_t partition = -1);
  core::Result<KafkaRecordAt> ProduceTo(const std::string& topic, std::string_view key, std::string_view value,
                                        int32_t partition = -1);

  // The group's committed offsets (the next offset to read) of partitions
  // 0..partitions-1; a partition without a commit is left out.
  core::Result<std::map<int32_t, int64_t>> Committed(const std::string& group, const std::string& topic,
                                                     int partitions);

  // The high watermarks (the offset the next record will get) of partitions
  // 0..partitions-1 of `topic`.
  core::Result<std::map<int32_t, int64_t>> HighWatermarks(const std::string& topic, int partitions);

  // The next `count` requests of this Kafka API (e.g. 8, OffsetCommit) fail
  // with `err` (a librdkafka rd_kafka_resp_err_t value).
  void FailRequests(int16_t apiKey, int err, size_t count);

  // Metadata answers for `topic` carry `err` from now on (0 clears it); the
  // mock creates the topic if needed.
  void SetTopicError(const std::string& topic, int err);

  // Takes a mock broker (ids start at 1) off the network or back on.
  core::Error SetBrokerDown(int32_t brokerID, bool down);

  rd_kafka_mock_cluster_s* raw() const { return cluster_; }

 private:
  std::string topic_;
  std::string bootstrap_;
  rd_kafka_s* owner_ = nullptr;  // the handle the mock cluster lives in
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  rd_kafka_s* producer_ = nullptr;
};

}  // namespace testsupport
