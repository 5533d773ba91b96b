// The workers' status for the console and the external API, read from the
// live Kafka consumer and MQTT publisher.
#pragma once

#include "kafka/consumer.h"
#include "mqtt/publisher.h"
#include "worker/status_source.h"

namespace app {

class liveStatus final : public worker::StatusSource {
 public:
  // nullptr for a worker that is disabled; the others outlive this.
  liveStatus(const kafka::KafkaConsumer* kafka, const mqttpub::MQTTPublisher* mqtt) : kafka_(kafka), mqtt_(mqtt) {}

  // KafkaStatusJSON and MQTTStatusJSON of the worker's status, or of the
  // zero record for a disabled one.
  worker::Status Kafka() const override;
  worker::Status MQTT() const override;

 private:
  const kafka::KafkaConsumer* kafka_;
  const mqttpub::MQTTPublisher* mqtt_;
};

}  // namespace app
