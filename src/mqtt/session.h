// The inside of MQTTPublisher: what the worker loop and Publish need from
// the client library, and the state they share. Two sessions exist:
// libmosquitto for plain TCP brokers, and paho for TLS and WebSocket brokers
// (libmosquitto's client cannot reach WebSocket brokers, and its TLS
// handshake does not advance when its socket is polled by the caller, as the
// session must do: libmosquitto's own loop selects, and refuses a socket
// numbered 1024 or above).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/saturating.h"
#include "mqtt/publisher.h"

namespace mqttpub {

// One outstanding client operation, finished once by the client's report.
class Completion {
 public:
  enum class Outcome { Finished, ContextEnded, TimedOut };

  void Finish(core::Error err) {
    {
      core::MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.NotifyAll();
  }

  bool Finished() const {
    core::MutexLock lock(mu_);
    return done_;
  }

  // Waits for the report, the end of ctx, or `limit` (none when not positive).
  Outcome Wait(const core::Context& ctx, core::Duration limit, core::Error& out) {
    core::MutexLock lock(mu_);
    auto finished = [this]() REQUIRES(mu_) { return done_; };
    bool done = limit > core::Duration::zero()
                    ? core::WaitUntil(ctx, cv_, mu_, core::SaturatingAdd(core::Clock::now(), limit), finished)
                    : core::WaitUntil(ctx, cv_, mu_, finished);
    if (done) {
      out = err_;
      return Outcome::Finished;
    }
    return ctx.Done() ? Outcome::ContextEnded : Outcome::TimedOut;
  }

 private:
  mutable core::Mutex mu_;
  core::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  core::Error err_ GUARDED_BY(mu_);
};

// Waits up to `limit` for a first-connection attempt: its outcome (and the
// attempt is over), the context's error, or ErrMQTTConnectTimeout() while
// the attempt goes on.
inline core::Error WaitForConnection(const core::Context& ctx, core::Duration limit,
                                     std::shared_ptr<Completion>& pending) {
  core::Error err;
  switch (pending->Wait(ctx, limit, err)) {
    case Completion::Outcome::Finished: pending.reset(); return err;
    case Completion::Outcome::ContextEnded: return ctx.Err();
    case Completion::Outcome::TimedOut: return ErrMQTTConnectTimeout();
  }
  return ErrMQTTConnectTimeout();
}

struct MQTTPublisher::Impl {
  virtual ~Impl() = default;

  // The connection is open now (connected, not reconnecting).
  virtual bool connected() const = 0;
  // Starts a first-connection attempt (or keeps waiting for the one still in
  // progress) and waits for its outcome for at most `limit`; no automatic
  // reconnection inside the client yet.
  virtual core::Error connectOnce(const core::Context& ctx) = 0;
  // After a loss: turns the client's automatic reconnection on (its first
  // attempt at once, then pauses of 1 s doubling up to maxReconnect).
  virtual core::Error armReconnect() = 0;
  // Hands one QoS 0 message without retain to the client and waits until it
  // is written to the connection; see Publish.
  virtual core::Error publish(const core::Context& ctx, std::string_view topic, std::string_view payload) = 0;
  // Disconnects, allowing up to 500 ms for work in progress; the session
  // refuses every publication afterwards.
  virtual void shutdown() = 0;

  // Called by the session on every successful connection.
  void onConnected() {
    {
      core::WriterLock lock(mu);
      status.ConnectedAt = core::Time::Now();
      status.LastError.clear();
    }
    everConnected.store(true);
  }

  // Called by the session when an open connection is lost.
  void onConnectionLost(const std::string& cause) {
    {
      core::WriterLock lock(mu);
      // The client seldom names a cause; the loss is still worth showing.
      status.LastError = cause.empty() ? "connection lost" : cause;
    }
    {
      core::MutexLock lock(lossMu);
      lost = true;
    }
    lossCv.NotifyAll();
  }

  // Waits until the connection is lost, the context ends or `d` has passed.
  void waitForLoss(const core::Context& ctx, core::Duration d) {
    core::MutexLock lock(lossMu);
    core::WaitUntil(ctx, lossCv, lossMu, core::SaturatingAdd(core::Clock::now(), d),
                    [this]() REQUIRES(lossMu) { return lost; });
    lost = false;
  }

  // True once when a test asked for a refused reconnection.
  bool refuseThisReconnect() { return refuseReconnects.load() > 0 && refuseReconnects.fetch_sub(1) > 0; }

  core::Duration limit{};
  // Longest pause between attempts after a lost connection, the client's
  // own and the worker's (MQTT.MaxReconnectInterval, at least 1 s).
  core::Duration maxReconnect = std::chrono::minutes(10);
  std::atomic<int64_t> lastPublishedUnixNano{0};  // 0: nothing published yet
  core::Error setupErr;                           // why there is no client
  mutable core::SharedMutex mu;                   // guards status only
  MQTTStatus status GUARDED_BY(mu);

  std::atomic<bool> stopping{false};
  std::atomic<bool> everConnected{false};
  // Set once the client has been told to reconnect by itself (after the
  // first lost connection); from then on it keeps doing so.
  std::atomic<bool> reconnectArmed{false};
  std::atomic<int> refuseReconnects{0};  // mqtttesting::RefuseReconnects
  // mqtttesting::BeforeHandOver; set while no publication runs.
  std::function<void()> beforeHandOver;

  // A lost connection wakes Run, which alone starts connections.
  core::Mutex lossMu;
  core::CondVar lossCv;
  bool lost GUARDED_BY(lossMu) = false;
};

// The session for a plain TCP broker, on libmosquitto.
std::unique_ptr<MQTTPublisher::Impl> NewMosquittoSession(const config::MQTTConfig& cfg, const std::string& url);
// The session for a TLS or WebSocket broker, on paho.mqtt.cpp.
std::unique_ptr<MQTTPublisher::Impl> NewPahoSession(const config::MQTTConfig& cfg, const std::string& url);

}  // namespace mqttpub
