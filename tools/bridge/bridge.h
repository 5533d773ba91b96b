// The bridge from the MQTT broker to Kafka: every device frame published to
// an upstream topic becomes one Kafka record keyed by its DeviceID, and each
// message is acknowledged to the broker only once Kafka has acknowledged its
// record, so that nothing the broker accepted is lost when the bridge stops,
// dies or loses a connection (see docs/bridge.md).
//
// One MQTT connection with a persistent session, subscribed at QoS 1;
// acknowledgements go out in the order the messages came in. One idempotent
// Kafka producer waiting for all in-sync replicas. A record Kafka does not
// take (other than one too large to ever take) ends the MQTT connection
// without acknowledging it: the broker sends it again on the next one.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/config.h"
#include "core/context.h"
#include "core/error.h"

namespace bridge {

class Bridge {
 public:
  explicit Bridge(BridgeConfig cfg);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits for Kafka, then carries messages until the context ends; on the
  // way out it waits a moment for Kafka's outstanding acknowledgements and
  // passes them on before it disconnects. Returns an error only when the
  // producer cannot be built or fails for good.
  core::Error Run(const core::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
