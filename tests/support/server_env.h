// The environment of the real binary serving the whole data path: Kafka in,
// the slot service, MQTT out. Callers add what their run sets apart (topic,
// group, fixed IV, hook token).
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

inline std::map<std::string, std::string> DataPathEnv(const std::string& addr, const std::filesystem::path& dataDir,
                                                      const std::string& bootstrap, int readers,
                                                      const std::string& slotURL, const std::string& slotToken,
                                                      const std::string& mqttURL, const std::string& mqttUser,
                                                      const std::string& mqttPassword) {
  return {
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", dataDir.string()},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", bootstrap},
      {"KAFKA_CONSUMER_COUNT", std::to_string(readers)},
      {"SLOT_BASE_URL", slotURL},
      {"SLOT_IOT_SERVICE_TOKEN", slotToken},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", mqttURL},
      {"MQTT_USERNAME", mqttUser},
      {"MQTT_PASSWORD", mqttPassword},
  };
}

}  // namespace testsupport
