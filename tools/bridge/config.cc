/*
 * Builds a BridgeConfig from environment lookups and derives the MQTT topic filter from it.
 * LoadBridgeConfig reads through a config::Env and returns at the first value that fails a check,
 * so a caller gets either a fully checked struct or an error. Filter relies on SharedGroup holding
 * no topic separators or wildcards, which the loader enforces.
 */
#include "bridge/config.h"

#include "core/text.h"
#include "mqtt/broker_url.h"

namespace bridge {

std::string BridgeConfig::Filter() const {
  const std::string upstream = "iot/0001/+/upstream";
  // With SharedGroup "g1" this gives "$share/g1/iot/0001/+/upstream", and the broker divides the
  // messages among the group's subscribers instead of sending each one a full copy.
  return SharedGroup.empty() ? upstream : "$share/" + SharedGroup + "/" + upstream;
}

core::Result<BridgeConfig> LoadBridgeConfig(const config::Lookup& lookup) {
  config::Env env(lookup);
  BridgeConfig c;
  auto limit = env.Duration("MQTT_CONNECT_TIMEOUT", "10s");
  if (!limit) return core::Fail(limit.error());
  if (*limit <= core::Duration::zero()) return core::Fail(core::Error::New("MQTT_CONNECT_TIMEOUT must be positive"));
  c.ConnectLimit = *limit;
  auto kafkaPassword = env.Secret("KAFKA_PASSWORD", "KAFKA_PASSWORD_FILE");
  if (!kafkaPassword) return core::Fail(kafkaPassword.error());
  auto mqttPassword = env.Secret("MQTT_PASSWORD", "MQTT_PASSWORD_FILE");
  if (!mqttPassword) return core::Fail(mqttPassword.error());
  c.Password = std::move(*mqttPassword);
  c.Kafka.Password = std::move(*kafkaPassword);

  std::string url = env.Text("MQTT_BROKER_URL", "");
  if (url.empty()) return core::Fail(core::Error::New("MQTT_BROKER_URL is required"));
  auto normalized = mqttpub::NormalizeBrokerURL(url);
  if (!normalized) return core::Fail(core::Error::Wrap("MQTT_BROKER_URL", normalized.error()));
  if (normalized->starts_with("ws://") || normalized->starts_with("wss://")) {
    return core::Fail(core::Error::New("MQTT_BROKER_URL: the bridge speaks MQTT over TCP or TLS, not WebSockets"));
  }
  c.BrokerURL = std::move(*normalized);
  c.Username = env.Text("MQTT_USERNAME", "");
  c.TLSInsecure = env.Boolean("MQTT_TLS_INSECURE", false);
  c.ClientID = env.Text("BRIDGE_CLIENT_ID", "tmx3-bridge");
  c.SharedGroup = env.Text("BRIDGE_SHARED_GROUP", "");
  // The group becomes one level of the "$share/<group>/..." filter: a "/" would end the name early
  // and push its remainder into the topic filter, and wildcards are not allowed in a share name.
  if (c.SharedGroup.find_first_of("/+#") != std::string::npos) {
    return core::Fail(core::Error::New("BRIDGE_SHARED_GROUP must not contain \"/\", \"+\" or \"#\""));
  }

  c.Kafka.Enabled = true;
  c.Kafka.Brokers = env.CSV("KAFKA_BROKERS");
  if (c.Kafka.Brokers.empty()) return core::Fail(core::Error::New("KAFKA_BROKERS is required"));
  c.Kafka.Topic = env.Text("KAFKA_TOPIC", "qen.mqtt.tmx3.upstream.v1");
  c.Kafka.Username = env.Text("KAFKA_USERNAME", "");
  // Lower-cased because the comparisons below are exact; "SCRAM-SHA-256" is accepted this way.
  c.Kafka.SASLMechanism = core::ToLowerASCII(env.Text("KAFKA_SASL_MECHANISM", "none"));
  c.Kafka.TLS = env.Boolean("KAFKA_TLS", false);
  const auto& m = c.Kafka.SASLMechanism;
  if (m != "none" && m != "plain" && m != "scram-sha-256" && m != "scram-sha-512") {
    return core::Fail(core::Error::New("unsupported KAFKA_SASL_MECHANISM " + core::Quote(m)));
  }
  // With "none" a username or password may be left out.
  if (m != "none" && (c.Kafka.Username.empty() || c.Kafka.Password.empty())) {
    return core::Fail(core::Error::New("Kafka SASL requires KAFKA_USERNAME and KAFKA_PASSWORD"));
  }
  return c;
}

}  // namespace bridge
