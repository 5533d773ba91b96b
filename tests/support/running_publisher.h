// The server's MQTT publisher, connected and running on a thread of its own
// for as long as this object lives.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "mqtt/publisher.h"

namespace testsupport {

class RunningPublisher {
 public:
  RunningPublisher(const std::string& url, const std::string& user, const std::string& password) {
    config::MQTTConfig cfg;
    cfg.Enabled = true;
    cfg.BrokerURL = url;
    cfg.ClientID = "bench-publisher";
    cfg.Username = user;
    cfg.Password = password;
    cfg.ConnectLimit = std::chrono::seconds(10);
    publisher_ = mqttpub::NewMQTTPublisher(cfg);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel_ = std::move(cancel);
    runner_ = std::thread([p = publisher_, c = ctx] { (void)p->Run(c); });
    while (!publisher_->Status().Connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RunningPublisher() { Stop(); }

  mqttpub::MQTTPublisher& operator*() { return *publisher_; }
  mqttpub::MQTTPublisher* operator->() { return publisher_.get(); }

  // Cancels the publisher's run and waits for it to end.
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

 private:
  std::shared_ptr<mqttpub::MQTTPublisher> publisher_;
  core::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace testsupport
