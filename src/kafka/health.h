// The reachability check of the Kafka cluster, run by the consumer every 15
// seconds for its status.
#pragma once

#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "kafka/settings.h"

namespace kafka {

// Whether the topic's partition 0 has a leader and that leader answers, asked
// with a handle of its own (the connection settings, the first broker, no
// group) within 8 seconds. Fails with "connect to Kafka partition leader:
// <cause>"; a check cut short by the context says so through its cause.
core::Error checkKafka(const core::Context& ctx, const config::KafkaConfig& cfg,
                       const std::vector<KafkaProperty>& connection);

}  // namespace kafka
