// The publisher's session for TLS and WebSocket brokers, on paho.mqtt.cpp.
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "mqtt/async_client.h"
#include "mqtt/broker_url.h"
#include "mqtt/connack.h"
#include "mqtt/session.h"

namespace mqttpub {

using namespace std::chrono_literals;

namespace {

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
    if (auto meaning = ConnackMeaning(tok.get_return_code()); !meaning.empty()) {
      msg += ": ";
      msg += meaning;
    }
  }
  return core::Error::New(std::move(msg));
}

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

int wholeSecondsAtLeastOne(core::Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, 24 * 3600));
}

class PahoSession final : public MQTTPublisher::Impl {
 public:
  PahoSession(const config::MQTTConfig& cfg, const std::string& url) {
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
    if (IsTLSBrokerURL(url)) {
      // Without a trust store of its own the client verifies against the
      // system's trusted roots; verify also checks the broker's host name.
      mqtt::ssl_options tls;
      tls.set_enable_server_cert_auth(!cfg.TLSInsecure);
      tls.set_verify(!cfg.TLSInsecure);
      options.set_ssl(std::move(tls));
    }
    firstOptions_ = options;
    options.set_automatic_reconnect(
        1s, std::chrono::seconds(wholeSecondsAtLeastOne(std::max<core::Duration>(cfg.MaxReconnectInterval, 1s))));
    reconnectOptions_ = options;

    try {
      // No persistence object: nothing outlives the process.
      client_ = std::make_unique<mqtt::async_client>(url, cfg.ClientID, nullptr);
    } catch (const std::exception& e) {
      setupErr = core::Error::New(e.what());
      return;
    }
    client_->set_connected_handler([this](const std::string&) {
      onConnected();
      // A first attempt that timed out may still succeed after the worker
      // stopped; the stopped publisher must not keep a connection open.
      if (stopping.load()) {
        try {
          client_->disconnect();
        } catch (...) {
        }
      }
    });
    client_->set_connection_lost_handler([this](const std::string& cause) { onConnectionLost(cause); });
  }

  bool connected() const override { return client_ != nullptr && client_->is_connected(); }

  core::Error armReconnect() override {
    if (!client_) return setupErr;
    try {
      if (refuseThisReconnect()) throw mqtt::exception(MQTTASYNC_FAILURE);
      client_->connect(reconnectOptions_);
    } catch (const std::exception& e) {
      return core::Error::New(e.what());
    }
    reconnectArmed.store(true);
    return {};
  }

  core::Error connectOnce(const core::Context& ctx) override {
    if (!client_) return setupErr;
    if (pending_ && pending_->Finished()) {
      tracker_.Drop(pendingKey_);
      pending_.reset();
    }
    if (!pending_) {
      auto [key, c] = tracker_.Add();
      try {
        client_->connect(firstOptions_, key, tracker_);
      } catch (const std::exception& e) {
        tracker_.Drop(key);
        return core::Error::New(e.what());
      }
      pendingKey_ = key;
      pending_ = std::move(c);
    }
    return WaitForConnection(ctx, limit, pending_);
  }

  core::Error publish(const core::Context& ctx, std::string_view topic, std::string_view payload) override {
    auto msg = mqtt::make_message(std::string(topic), payload.data(), payload.size(), 0, false);
    auto [key, done] = tracker_.Add();
    try {
      client_->publish(msg, key, tracker_);
    } catch (const std::exception& e) {
      // The connection went down between the check and the hand-over.
      tracker_.Drop(key);
      return core::Error::New(e.what());
    }
    core::Error err;
    switch (done->Wait(ctx, limit, err)) {
      case Completion::Outcome::Finished: return err;
      case Completion::Outcome::ContextEnded: tracker_.Drop(key); return ctx.Err();
      case Completion::Outcome::TimedOut: tracker_.Drop(key); return core::Error::New(mqtt::timeout_error().what());
    }
    return {};
  }

  void shutdown() override {
    stopping.store(true);
    if (!client_) return;
    try {
      // Clears the client's wish to be connected even while it is
      // reconnecting; refused (and harmless) when no connection is open.
      disconnectToken_ = client_->disconnect(std::chrono::milliseconds(500));
      disconnectToken_->wait_for(1s);
    } catch (...) {
    }
  }

 private:
  mqtt::connect_options firstOptions_;      // first connection: no retry inside the client
  mqtt::connect_options reconnectOptions_;  // later ones: automatic reconnection
  Tracker tracker_;

  // The first-connection attempt still in progress (Run's thread only).
  void* pendingKey_ = nullptr;
  std::shared_ptr<Completion> pending_;

  mqtt::token_ptr disconnectToken_;  // kept until the client is gone

  // Declared last so it is destroyed first: no client callback can run once
  // the members above are gone.
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace

std::unique_ptr<MQTTPublisher::Impl> NewPahoSession(const config::MQTTConfig& cfg, const std::string& url) {
  return std::make_unique<PahoSession>(cfg, url);
}

}  // namespace mqttpub
