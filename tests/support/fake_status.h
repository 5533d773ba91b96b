// A worker::StatusSource that answers what the test set: both workers
// disabled with placeholder records until then.
#pragma once

#include "worker/status_source.h"

namespace testsupport {

class FakeStatus final : public worker::StatusSource {
 public:
  worker::Status Kafka() const override { return kafka; }
  worker::Status MQTT() const override { return mqtt; }

  worker::Status kafka{false, {{"zero", "kafka"}}};
  worker::Status mqtt{false, {{"zero", "mqtt"}}};
};

}  // namespace testsupport
