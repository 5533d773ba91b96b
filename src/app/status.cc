/*
 * Reads a worker's live status on each call and pairs its JSON with an enabled flag, false for a
 * null worker.
 */
#include "app/status.h"

namespace app {

worker::Status liveStatus::Kafka() const {
  if (kafka_ == nullptr) return {false, kafka::KafkaStatusJSON(kafka::KafkaStatus{})};
  return {true, kafka::KafkaStatusJSON(kafka_->Status())};
}

worker::Status liveStatus::MQTT() const {
  if (mqtt_ == nullptr) return {false, mqttpub::MQTTStatusJSON(mqttpub::MQTTStatus{})};
  return {true, mqttpub::MQTTStatusJSON(mqtt_->Status())};
}

}  // namespace app
