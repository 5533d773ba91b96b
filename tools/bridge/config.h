// The bridge's configuration, from the environment, with the names the
// server uses for the same things (see docs/bridge.md).
#pragma once

#include <string>

#include "config/config.h"
#include "core/duration.h"
#include "core/error.h"

namespace bridge {

struct BridgeConfig {
  // The broker side. BrokerURL is normalized ("tcp://host:port", "ssl://...").
  std::string BrokerURL;
  std::string Username;
  std::string Password;  // secret
  bool TLSInsecure = false;
  core::Duration ConnectLimit{};
  std::string ClientID;     // BRIDGE_CLIENT_ID, default "tmx3-bridge"
  std::string SharedGroup;  // BRIDGE_SHARED_GROUP, default empty
  // The Kafka side: Brokers, Topic, Username, Password, SASLMechanism, TLS.
  config::KafkaConfig Kafka;

  // "$share/<group>/iot/0001/+/upstream" with a shared group, else
  // "iot/0001/+/upstream".
  std::string Filter() const;
};

// Reads and checks the configuration; logs nothing. Fails on the first bad
// value, naming the variable.
core::Result<BridgeConfig> LoadBridgeConfig(const config::Lookup& lookup);

}  // namespace bridge
