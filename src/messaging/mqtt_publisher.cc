#include "messaging/mqtt_publisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/mutex.h"
#include "core/saturating.h"
#include "mqtt/async_client.h"

namespace messaging {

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

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

}  // namespace

core::Result<std::string> NormalizeBrokerURL(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) {
    std::string hostPort(address);
    if (hostPort.starts_with(":")) hostPort = "127.0.0.1" + hostPort;
    return "tcp://" + hostPort;
  }
  std::string scheme = lowerASCII(address.substr(0, sep));
  std::string_view rest = address.substr(sep);  // "://host:port..."
  // The client knows tcp, mqtt, ssl, mqtts, ws and wss; the other TLS
  // spellings operators use mean the same as ssl.
  if (scheme == "tls" || scheme == "tcps" || scheme == "mqtt+ssl") scheme = "ssl";
  if (scheme != "tcp" && scheme != "mqtt" && scheme != "ssl" && scheme != "mqtts" && scheme != "ws" &&
      scheme != "wss") {
    std::string msg = "unsupported MQTT broker URL scheme ";
    core::json::AppendString(msg, address.substr(0, sep));
    return core::Fail(core::Error::New(std::move(msg)));
  }
  return scheme + std::string(rest);
}

bool IsTLSBrokerURL(std::string_view normalized) {
  return normalized.starts_with("ssl://") || normalized.starts_with("mqtts://") || normalized.starts_with("wss://");
}

namespace {

// What an MQTT 3.1/3.1.1 CONNACK refusal code means; the client reports
// only the number.
std::string_view connackMeaning(int rc) {
  switch (rc) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "";
  }
}

// The message of a finished, failed client operation (the client's own text).
core::Error tokenError(const mqtt::token& tok) {
  std::string msg;
  try {
    // try_wait rethrows the stored failure; the token is complete here.
    const_cast<mqtt::token&>(tok).try_wait();
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
  }
  if (msg.empty()) {
    msg = mqtt::exception::printable_error(tok.get_return_code(), mqtt::ReasonCode::SUCCESS,
                                           mqtt::exception::error_str(tok.get_return_code()));
  }
  if (tok.get_type() == mqtt::token::Type::CONNECT) {
    if (auto meaning = connackMeaning(tok.get_return_code()); !meaning.empty()) {
      msg += ": ";
      msg += meaning;
    }
  }
  return core::Error::New(std::move(msg));
}

// One outstanding client operation, finished once by the client's report.
class Completion {
 public:
  enum class Outcome { Finished, ContextEnded, TimedOut };

  void Finish(core::Error err) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = std::move(err);
    }
    cv_.NotifyAll();
  }

  bool Finished() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return done_;
  }

  // Waits for the report, the end of ctx, or `limit` (none when not positive).
  Outcome Wait(const core::Context& ctx, core::Duration limit, core::Error& out) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::stop_token stop = ctx.StopToken();
    bool done;
    if (limit > core::Duration::zero()) {
      done = cv_.WaitUntil(mu_, stop, core::SaturatingAdd(core::Clock::now(), limit),
                           [this]() REQUIRES(mu_) { return done_; });
    } else {
      done = cv_.Wait(mu_, stop, [this]() REQUIRES(mu_) { return done_; });
    }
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

// Routes the client's reports to their Completion. The client only carries a
// number as user context, so a report that comes late, twice, or after the
// waiter gave up finds nothing and is dropped; nothing dangles.
class Tracker final : public mqtt::iaction_listener {
 public:
  std::pair<void*, std::shared_ptr<Completion>> Add() {
    auto c = std::make_shared<Completion>();
    core::MutexLock lock(mu_);
    uint64_t id = ++next_;
    pending_.emplace(id, c);
    return {reinterpret_cast<void*>(static_cast<uintptr_t>(id)), c};
  }

  void Drop(void* key) {
    core::MutexLock lock(mu_);
    pending_.erase(reinterpret_cast<uintptr_t>(key));
  }

 private:
  void on_success(const mqtt::token& tok) override { finish(tok.get_user_context(), {}); }
  void on_failure(const mqtt::token& tok) override { finish(tok.get_user_context(), tokenError(tok)); }

  void finish(void* key, core::Error err) {
    std::shared_ptr<Completion> c;
    {
      core::MutexLock lock(mu_);
      auto it = pending_.find(reinterpret_cast<uintptr_t>(key));
      if (it == pending_.end()) return;
      c = std::move(it->second);
      pending_.erase(it);
    }
    c->Finish(std::move(err));
  }

  core::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<Completion>> pending_ GUARDED_BY(mu_);
};

// How often Run looks at a connection that is up (or reconnecting by itself)
// without being woken by a loss.
constexpr auto kSupervisePeriod = 1s;

int wholeSecondsAtLeastOne(core::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, 24 * 3600));
}

}  // namespace

struct MQTTPublisher::Impl {
  core::Duration limit{};
  mutable core::SharedMutex mu;
  MQTTStatus status GUARDED_BY(mu);

  std::atomic<bool> stopping{false};
  std::atomic<bool> everConnected{false};
  // Set once the client has been told to reconnect by itself (after the
  // first lost connection); from then on it keeps doing so.
  std::atomic<bool> reconnectArmed{false};
  std::atomic<int> refuseReconnects{0};  // mqtttesting::RefuseReconnects

  // A lost connection wakes Run, which alone calls connect.
  core::Mutex lossMu;
  core::CondVar lossCv;
  bool lost GUARDED_BY(lossMu) = false;

  core::Error setupErr;                    // why there is no client
  mqtt::connect_options firstOptions;      // first connection: no retry inside the client
  mqtt::connect_options reconnectOptions;  // later ones: automatic reconnection
  Tracker tracker;

  // The first-connection attempt still in progress (Run's thread only).
  void* pendingKey = nullptr;
  std::shared_ptr<Completion> pending;

  mqtt::token_ptr disconnectToken;  // kept until the client is gone

  // Declared last so it is destroyed first: no client callback can run once
  // the members above are gone.
  std::unique_ptr<mqtt::async_client> client;

  bool connected() const { return client != nullptr && client->is_connected(); }

  void onConnected() {
    {
      core::WriterLock lock(mu);
      status.ConnectedAt = core::Time::Now();
      status.LastError.clear();
    }
    everConnected.store(true);
    // A first attempt that timed out may still succeed after the worker
    // stopped; the stopped publisher must not keep a connection open.
    if (stopping.load()) {
      try {
        client->disconnect();
      } catch (...) {
      }
    }
  }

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
    lossCv.WaitFor(lossMu, ctx.StopToken(), d, [this]() REQUIRES(lossMu) { return lost; });
    lost = false;
  }

  // The first connection is made without automatic reconnection so that the
  // worker alone retries it. After a loss, one connection attempt with
  // automatic reconnection on makes the first attempt at once; the client
  // then keeps the connection up by itself. Only Run calls this (and
  // connectOnce), so no two connection attempts are ever started at once.
  core::Error armReconnect() {
    if (!client) return setupErr;
    try {
      if (refuseReconnects.load() > 0 && refuseReconnects.fetch_sub(1) > 0) throw mqtt::exception(MQTTASYNC_FAILURE);
      client->connect(reconnectOptions);
    } catch (const std::exception& e) {
      return core::Error::New(e.what());
    }
    reconnectArmed.store(true);
    return {};
  }

  // Starts a connection attempt (or keeps waiting for the one still in
  // progress) and waits for its outcome for at most `limit`.
  core::Error connectOnce(const core::Context& ctx) {
    if (!client) return setupErr;
    if (pending && pending->Finished()) {
      tracker.Drop(pendingKey);
      pending.reset();
    }
    if (!pending) {
      auto [key, c] = tracker.Add();
      try {
        client->connect(firstOptions, key, tracker);
      } catch (const std::exception& e) {
        tracker.Drop(key);
        return core::Error::New(e.what());
      }
      pendingKey = key;
      pending = std::move(c);
    }
    core::Error err;
    switch (pending->Wait(ctx, limit, err)) {
      case Completion::Outcome::Finished: pending.reset(); return err;
      case Completion::Outcome::ContextEnded: return ctx.Err();
      case Completion::Outcome::TimedOut: return ErrMQTTConnectTimeout();
    }
    return ErrMQTTConnectTimeout();
  }

  void shutdown() {
    stopping.store(true);
    if (!client) return;
    try {
      // Clears the client's wish to be connected even while it is
      // reconnecting; refused (and harmless) when no connection is open.
      disconnectToken = client->disconnect(std::chrono::milliseconds(500));
      disconnectToken->wait_for(1s);
    } catch (...) {
    }
  }
};

MQTTPublisher::MQTTPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTPublisher::~MQTTPublisher() = default;

std::string MQTTPublisher::Name() const { return "mqtt-downstream"; }

std::shared_ptr<MQTTPublisher> NewMQTTPublisher(const config::MQTTConfig& cfg) {
  auto impl = std::make_unique<MQTTPublisher::Impl>();
  impl->limit = cfg.ConnectLimit;
  {
    core::WriterLock lock(impl->mu);
    impl->status.Enabled = true;
  }

  auto url = NormalizeBrokerURL(cfg.BrokerURL);
  if (!url) {
    impl->setupErr = url.error();
    return std::shared_ptr<MQTTPublisher>(new MQTTPublisher(std::move(impl)));
  }

  auto options = mqtt::connect_options_builder()
                     .clean_session(false)
                     .mqtt_version(MQTTVERSION_DEFAULT)  // 3.1.1, falling back to 3.1
                     .keep_alive_interval(30s)
                     .user_name(cfg.Username)
                     .password(cfg.Password)
                     .automatic_reconnect(false)
                     .finalize();
  if (cfg.ConnectLimit > core::Duration::zero()) {
    options.set_connect_timeout(std::chrono::seconds(wholeSecondsAtLeastOne(cfg.ConnectLimit)));
  }
  if (IsTLSBrokerURL(*url)) {
    // Without a trust store of its own the client verifies against the
    // system's trusted roots; verify also checks the broker's host name.
    mqtt::ssl_options tls;
    tls.set_enable_server_cert_auth(!cfg.TLSInsecure);
    tls.set_verify(!cfg.TLSInsecure);
    options.set_ssl(std::move(tls));
  }
  impl->firstOptions = options;
  options.set_automatic_reconnect(1s, 600s);
  impl->reconnectOptions = options;

  try {
    // No persistence object: nothing outlives the process.
    impl->client = std::make_unique<mqtt::async_client>(*url, cfg.ClientID, nullptr);
  } catch (const std::exception& e) {
    impl->setupErr = core::Error::New(e.what());
    return std::shared_ptr<MQTTPublisher>(new MQTTPublisher(std::move(impl)));
  }
  MQTTPublisher::Impl* raw = impl.get();
  impl->client->set_connected_handler([raw](const std::string&) { raw->onConnected(); });
  impl->client->set_connection_lost_handler([raw](const std::string& cause) { raw->onConnectionLost(cause); });
  return std::shared_ptr<MQTTPublisher>(new MQTTPublisher(std::move(impl)));
}

core::Error MQTTPublisher::Run(const core::Context& ctx) {
  Impl& m = *impl_;
  auto pause = core::Duration(1s);
  while (!ctx.Done()) {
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
  }
  m.shutdown();
  return {};
}

core::Error MQTTPublisher::Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) {
  Impl& m = *impl_;
  if (m.stopping.load() || !m.connected()) return ErrMQTTNotConnected();
  // A caller that has already given up gets nothing sent on its behalf.
  if (ctx.Done()) return ctx.Err();

  auto msg = mqtt::make_message(std::string(topic), payload.data(), payload.size(), 0, false);
  auto [key, done] = m.tracker.Add();
  try {
    m.client->publish(msg, key, m.tracker);
  } catch (const std::exception& e) {
    // The connection went down between the check and the hand-over.
    m.tracker.Drop(key);
    return core::Error::New(e.what());
  }
  core::Error err;
  switch (done->Wait(ctx, m.limit, err)) {
    case Completion::Outcome::Finished: return err;
    case Completion::Outcome::ContextEnded: m.tracker.Drop(key); return ctx.Err();
    case Completion::Outcome::TimedOut: m.tracker.Drop(key); return core::Error::New(mqtt::timeout_error().what());
  }
  return {};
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

core::Error DisabledPublisher::Publish(const core::Context&, std::string_view, std::string_view) {
  return ErrMQTTDisabled();
}

}  // namespace messaging
