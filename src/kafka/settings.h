// The librdkafka properties of the Kafka handles, from the configuration: the
// connection settings every handle uses (the consumer's, its reachability
// check's and tmx3-bridge's producer), the group reader's on top of them, and
// what tells one reader apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace kafka {

// One librdkafka property.
using KafkaProperty = std::pair<std::string, std::string>;

// The connection settings: the connection time limit, SASL and TLS. Fails
// with "unsupported Kafka SASL mechanism %q" for a mechanism other than none,
// plain, scram-sha-256 and scram-sha-512. Holds the password: never log it.
core::Result<std::vector<KafkaProperty>> KafkaConnectionSettings(const config::KafkaConfig& cfg);

// The group reader's settings on top of the connection settings: brokers,
// group, fetch sizes and waits, commits, start position and membership.
// Negative fetch sizes are refused.
core::Result<std::vector<KafkaProperty>> KafkaReaderSettings(const config::KafkaConfig& cfg,
                                                             const std::vector<KafkaProperty>& connection);

// What tells one reader (number n, from 1) apart: "client.id"
// "kafka-upstream-<n>" and, with cfg.GroupInstanceID set, the static member
// identity "group.instance.id" "<GroupInstanceID>-<n>". A static member that
// comes back within the session time-out gets its partitions straight back,
// without a rebalance; it does not leave the group when it stops.
std::vector<KafkaProperty> KafkaMemberSettings(const config::KafkaConfig& cfg, int number);

}  // namespace kafka
