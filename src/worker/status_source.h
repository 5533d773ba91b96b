// The status of the background workers that the console and the external
// API report (the Kafka consumer and the MQTT publisher), as those pages show
// it. The assembly reads it from the live workers; the pages need nothing of
// the workers themselves.
#pragma once

#include "core/json.h"

namespace worker {

// One worker's status as shown.
struct Status {
  bool Enabled = false;      // the worker is part of this run
  core::json::Value Record;  // its status record; for a disabled worker, the zero record of its kind
};

// The workers' current status, read anew on every call. Safe from any thread.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual Status Kafka() const = 0;
  virtual Status MQTT() const = 0;
};

}  // namespace worker
