// What every librdkafka handle of the consumer shares: owning pointers for the
// library's objects, its error codes as errors, and a configuration built from
// a list of properties.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "kafka/settings.h"

namespace kafka {

// Longest single wait inside librdkafka; bounds how late a reader or a check
// notices the end of its context.
inline constexpr auto kPollSlice = std::chrono::milliseconds(100);

// A wait as librdkafka takes it: whole milliseconds, 0 to 60 s.
inline int millis(core::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

template <auto Destroy>
struct destroyWith {
  template <typename T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using confPtr = std::unique_ptr<rd_kafka_conf_t, destroyWith<rd_kafka_conf_destroy>>;
using partitionsPtr =
    std::unique_ptr<rd_kafka_topic_partition_list_t, destroyWith<rd_kafka_topic_partition_list_destroy>>;
using queuePtr = std::unique_ptr<rd_kafka_queue_t, destroyWith<rd_kafka_queue_destroy>>;
using eventPtr = std::unique_ptr<rd_kafka_event_t, destroyWith<rd_kafka_event_destroy>>;
using messagePtr = std::unique_ptr<rd_kafka_message_t, destroyWith<rd_kafka_message_destroy>>;
using topicPtr = std::unique_ptr<rd_kafka_topic_t, destroyWith<rd_kafka_topic_destroy>>;
using metadataPtr = std::unique_ptr<const rd_kafka_metadata_t, destroyWith<rd_kafka_metadata_destroy>>;

// The library's text for an error code.
core::Error kafkaError(rd_kafka_resp_err_t err);

// A configuration with every property applied and the library's own log
// dropped; names the property that was refused, never its value (it may be
// the password).
core::Result<confPtr> buildConf(const std::vector<KafkaProperty>& props);

}  // namespace kafka
