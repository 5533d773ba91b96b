// The inside of MQTTPublisher: what the worker loop and Publish need from
// the client library, and the state they share. Two sessions exist:
// libmosquitto for TCP and TLS brokers, paho for WebSocket brokers (which
// libmosquitto's client cannot reach).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/saturating.h"
#include "messaging/mqtt_publisher.h"

namespace messaging {

// What an MQTT 3.1/3.1.1 CONNACK refusal code means; the client libraries
// report only the number (or, in libmosquitto's case, other words).
std::string_view connackMeaning(int rc);

// One outstanding client operation, finished once by the client's report.
class Completion {
 public:
  enum class Outcome { Finished, ContextEnded, TimedOut };

  void Finish(core::Error err) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.notify_all();
  }

  bool Finished() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Waits for the report, the end of ctx, or `limit` (none when not positive).
  Outcome Wait(const core::Context& ctx, core::Duration limit, core::Error& out) {
    std::unique_lock lock(mu_);
    std::stop_token stop = ctx.StopToken();
    bool done;
    if (limit > core::Duration::zero()) {
      done = cv_.wait_until(lock, stop, core::SaturatingAdd(core::Clock::now(), limit), [this] { return done_; });
    } else {
      done = cv_.wait(lock, stop, [this] { return done_; });
    }
    if (done) {
      out = err_;
      return Outcome::Finished;
    }
    return ctx.Done() ? Outcome::ContextEnded : Outcome::TimedOut;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  core::Error err_;
};

struct MQTTPublisher::Impl {
  virtual ~Impl() = default;

  // The connection is open now (connected, not reconnecting).
  virtual bool connected() const = 0;
  // Starts a first-connection attempt (or keeps waiting for the one still in
  // progress) and waits for its outcome for at most `limit`; no automatic
  // reconnection inside the client yet.
  virtual core::Error connectOnce(const core::Context& ctx) = 0;
  // After a loss: turns the client's automatic reconnection on (its first
  // attempt at once, then pauses of 1 s doubling up to 10 minutes).
  virtual core::Error armReconnect() = 0;
  // Hands one QoS 0 message without retain to the client; see Publish.
  virtual core::Error publish(const core::Context& ctx, std::string_view topic, std::string_view payload) = 0;
  // Disconnects, allowing up to 500 ms for work in progress; the session
  // refuses every publication afterwards.
  virtual void shutdown() = 0;

  // Called by the session on every successful connection.
  void onConnected() {
    {
      std::unique_lock lock(mu);
      status.ConnectedAt = core::Time::Now();
      status.LastError.clear();
    }
    everConnected.store(true);
  }

  // Called by the session when an open connection is lost.
  void onConnectionLost(const std::string& cause) {
    {
      std::unique_lock lock(mu);
      // The client seldom names a cause; the loss is still worth showing.
      status.LastError = cause.empty() ? "connection lost" : cause;
    }
    {
      std::lock_guard lock(lossMu);
      lost = true;
    }
    lossCv.notify_all();
  }

  // Waits until the connection is lost, the context ends or `d` has passed.
  void waitForLoss(const core::Context& ctx, core::Duration d) {
    std::unique_lock lock(lossMu);
    lossCv.wait_for(lock, ctx.StopToken(), d, [this] { return lost; });
    lost = false;
  }

  // True once when a test asked for a refused reconnection.
  bool refuseThisReconnect() { return refuseReconnects.load() > 0 && refuseReconnects.fetch_sub(1) > 0; }

  core::Duration limit{};
  core::Error setupErr;          // why there is no client
  mutable std::shared_mutex mu;  // guards status only
  MQTTStatus status;

  std::atomic<bool> stopping{false};
  std::atomic<bool> everConnected{false};
  // Set once the client has been told to reconnect by itself (after the
  // first lost connection); from then on it keeps doing so.
  std::atomic<bool> reconnectArmed{false};
  std::atomic<int> refuseReconnects{0};  // mqtttesting::RefuseReconnects

  // A lost connection wakes Run, which alone starts connections.
  std::mutex lossMu;
  std::condition_variable_any lossCv;
  bool lost = false;  // guarded by lossMu
};

// The session for a TCP or TLS broker, on libmosquitto.
std::unique_ptr<MQTTPublisher::Impl> NewMosquittoSession(const config::MQTTConfig& cfg, const std::string& url);
// The session for a WebSocket broker, on paho.mqtt.cpp.
std::unique_ptr<MQTTPublisher::Impl> NewPahoSession(const config::MQTTConfig& cfg, const std::string& url);

}  // namespace messaging
