#include "mqtt/publisher.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "mqtt/broker_url.h"
#include "mqtt/session.h"

namespace mqttpub {

using namespace std::chrono_literals;

const core::Error& ErrMQTTNotConnected() {
  static const core::Error e = core::Error::New("MQTT downstream client is not connected");
  return e;
}

const core::Error& ErrMQTTDisabled() {
  static const core::Error e = core::Error::New("MQTT downstream is disabled");
  return e;
}

const core::Error& ErrMQTTConnectTimeout() {
  static const core::Error e = core::Error::New("MQTT connection timed out");
  return e;
}

core::json::Value MQTTStatusJSON(const MQTTStatus& s) {
  core::json::Value v = core::json::Value::object();
  v["enabled"] = s.Enabled;
  v["connected"] = s.Connected;
  v["connected_at"] = core::FormatRFC3339(s.ConnectedAt);
  if (!s.LastError.empty()) v["last_error"] = s.LastError;
  return v;
}

namespace {

// How often Run looks at a connection that is up (or reconnecting by itself)
// without being woken by a loss.
constexpr auto kSupervisePeriod = 1s;

// Stands in for a session when the broker address cannot be taken: every
// connection attempt reports why.
class NoSession final : public MQTTPublisher::Impl {
 public:
  explicit NoSession(core::Error why) { setupErr = std::move(why); }
  bool connected() const override { return false; }
  core::Error connectOnce(const core::Context&) override { return setupErr; }
  core::Error armReconnect() override { return setupErr; }
  core::Error publish(const core::Context&, std::string_view, std::string_view) override {
    return ErrMQTTNotConnected();
  }
  void shutdown() override { stopping.store(true); }
};

}  // namespace

MQTTPublisher::MQTTPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTPublisher::~MQTTPublisher() = default;

std::string MQTTPublisher::Name() const { return "mqtt-downstream"; }

std::shared_ptr<MQTTPublisher> NewMQTTPublisher(const config::MQTTConfig& cfg) {
  std::unique_ptr<MQTTPublisher::Impl> impl;
  auto url = NormalizeBrokerURL(cfg.BrokerURL);
  if (!url) {
    impl = std::make_unique<NoSession>(url.error());
  } else if (IsTLSBrokerURL(*url) || url->starts_with("ws://")) {
    impl = NewPahoSession(cfg, *url);
  } else {
    impl = NewMosquittoSession(cfg, *url);
  }
  impl->limit = cfg.ConnectLimit;
  impl->maxReconnect = std::max<core::Duration>(cfg.MaxReconnectInterval, std::chrono::seconds(1));
  {
    core::WriterLock lock(impl->mu);
    impl->status.Enabled = true;
  }
  return std::shared_ptr<MQTTPublisher>(new MQTTPublisher(std::move(impl)));
}

core::Error MQTTPublisher::Run(const core::Context& ctx) {
  Impl& m = *impl_;
  auto pause = core::Duration(1s);
  bool up = false;  // as last seen: each time the connection comes up is logged once
  while (!ctx.Done()) {
    bool connected = m.connected();
    if (connected && !up) core::LogInfo("MQTT downstream connected");
    up = connected;
    if (m.connected() || m.reconnectArmed.load()) {
      // Up, or the client reconnects by itself. A loss wakes the worker at
      // once; the period only bounds how late it would notice otherwise.
      pause = 1s;
      m.waitForLoss(ctx, kSupervisePeriod);
      continue;
    }
    // Down, and nobody is reconnecting: before the first success each
    // attempt is the worker's own; after it, each attempt hands reconnecting
    // to the client (one that was refused leaves it to the worker again).
    core::Error err = m.everConnected.load() ? m.armReconnect() : m.connectOnce(ctx);
    if (err.ok() || ctx.Done()) continue;
    {
      core::WriterLock lock(m.mu);
      m.status.LastError = err.message();
    }
    core::LogError("MQTT downstream connection failed; retrying", {{"error", err}, {"retry_in", pause}});
    if (ctx.WaitFor(pause)) break;
    if (pause < 30s) pause *= 2;
    // After a loss the worker paces its attempts no slower than the client would.
    if (m.everConnected.load()) pause = std::min(pause, m.maxReconnect);
  }
  m.shutdown();
  return {};
}

core::Error MQTTPublisher::Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) {
  Impl& m = *impl_;
  if (m.stopping.load() || !m.connected()) return ErrMQTTNotConnected();
  // A caller that has already given up gets nothing sent on its behalf.
  if (ctx.Done()) return ctx.Err();

  core::Error err = m.publish(ctx, topic, payload);
  if (err.ok()) m.lastPublishedUnixNano.store(core::Time::Now().UnixNano(), std::memory_order_relaxed);
  return err;
}

core::Time MQTTPublisher::LastPublishedAt() const {
  int64_t ns = impl_->lastPublishedUnixNano.load(std::memory_order_relaxed);
  return ns == 0 ? core::Time() : core::Time::FromUnixNano(ns);
}

MQTTStatus MQTTPublisher::Status() const {
  MQTTStatus s;
  {
    core::ReaderLock lock(impl_->mu);
    s = impl_->status;
  }
  s.Connected = impl_->connected();
  return s;
}

void mqtttesting::RefuseReconnects(MQTTPublisher& p, int n) { p.impl_->refuseReconnects.store(n); }

core::Duration mqtttesting::MaxClientReconnectPause(const MQTTPublisher& p) { return p.impl_->maxReconnect; }

void mqtttesting::BeforeHandOver(MQTTPublisher& p, std::function<void()> f) { p.impl_->beforeHandOver = std::move(f); }

core::Error DisabledPublisher::Publish(const core::Context&, std::string_view, std::string_view) {
  return ErrMQTTDisabled();
}

}  // namespace mqttpub
