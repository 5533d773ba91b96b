// The server's own MQTT connection, used only to publish downstream frames.
//
// MQTTPublisher is also the "mqtt-downstream" worker: Run makes the first
// connection (retrying with a growing pause) and closes it when the service
// stops; after the first success the client reconnects by itself, and Run
// takes over again whenever the client would not (its reconnection refused).
// Publish never queues: while the connection is down it refuses at once, and
// callers decide what a refused publication means.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timetext.h"
#include "upstream/publisher.h"
#include "worker/worker.h"

namespace mqttpub {

// The publisher's state as shown to readiness, the external API and the
// console. The all-zero record stands for "MQTT disabled".
struct MQTTStatus {
  bool Enabled = false;
  bool Connected = false;  // open at the moment the status was read
  core::Time ConnectedAt;  // last successful (re)connection; zero before the first
  std::string LastError;   // last failed attempt or lost connection; cleared on connect
};

// {"enabled":..,"connected":..,"connected_at":..,"last_error":..}; "last_error"
// only when set, "connected_at" always (the zero time before any connection).
core::json::Value MQTTStatusJSON(const MQTTStatus& s);

// "MQTT downstream client is not connected": Publish while the connection is down.
const core::Error& ErrMQTTNotConnected();
// "MQTT downstream is disabled": every Publish of DisabledPublisher.
const core::Error& ErrMQTTDisabled();
// "MQTT connection timed out": a connection attempt without outcome within the limit.
const core::Error& ErrMQTTConnectTimeout();

class MQTTPublisher;

namespace mqtttesting {
// Makes the next `n` attempts to turn on the client's automatic reconnection
// fail as though the client had refused the call. For tests only.
void RefuseReconnects(MQTTPublisher& p, int n);
// The longest pause the client's own reconnection waits. For tests only.
core::Duration MaxClientReconnectPause(const MQTTPublisher& p);
// Calls `f` in every publication to a plain TCP broker once the connection
// has let it through, just before its message is handed to the client; none
// when `f` is empty. Set while no publication runs. For tests only.
void BeforeHandOver(MQTTPublisher& p, std::function<void()> f);
}  // namespace mqtttesting

class MQTTPublisher final : public worker::Worker, public upstream::Publisher {
 public:
  ~MQTTPublisher() override;
  MQTTPublisher(const MQTTPublisher&) = delete;
  MQTTPublisher& operator=(const MQTTPublisher&) = delete;

  std::string Name() const override;  // "mqtt-downstream"

  // Connects (retrying with pauses of 1, 2, 4, ... 32 s), then watches the
  // connection until the context ends: whenever it is down and the client is
  // not reconnecting by itself, it tries again with the same pauses, none
  // longer than MQTT.MaxReconnectInterval. Then disconnects. Always returns
  // no error.
  core::Error Run(const core::Context& ctx) override;

  // Publishes the payload unchanged at QoS 0 without retain. Refuses at once
  // when not connected; otherwise waits for the client's report that the
  // message is written to the connection, the caller's context (its error) or
  // the connect limit (the client's time-out error). A connection lost before
  // the message is written fails it with ErrMQTTNotConnected(). Success means
  // written, so a caller may count the message as sent.
  core::Error Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) override;

  // A copy of the status with Connected read from the client now.
  MQTTStatus Status() const;
  // When a publication last succeeded; the zero time before the first.
  core::Time LastPublishedAt() const;

  struct Impl;

 private:
  friend std::shared_ptr<MQTTPublisher> NewMQTTPublisher(const config::MQTTConfig& cfg);
  friend void mqtttesting::RefuseReconnects(MQTTPublisher& p, int n);
  friend core::Duration mqtttesting::MaxClientReconnectPause(const MQTTPublisher& p);
  friend void mqtttesting::BeforeHandOver(MQTTPublisher& p, std::function<void()> f);
  explicit MQTTPublisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The publisher with its client configured but not connected. An address the
// client cannot take does not fail here: every connection attempt reports it.
std::shared_ptr<MQTTPublisher> NewMQTTPublisher(const config::MQTTConfig& cfg);

// Stands in for the publisher when MQTT is disabled; refuses everything.
class DisabledPublisher final : public upstream::Publisher {
 public:
  core::Error Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) override;
};

}  // namespace mqttpub
