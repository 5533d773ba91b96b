// Counts the messages on every downstream topic of the broker, as the
// devices would receive them, under the observer's account (accounts.h).
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/accounts.h"

namespace testsupport {

class ReplyCounter {
 public:
  // How the counter stays subscribed.
  enum class Connection {
    Once,       // connects and subscribes before the constructor returns
    Reconnect,  // also connects and subscribes again whenever the broker was away
  };

  ReplyCounter(const std::string& url, const std::string& clientID, Connection connection = Connection::Once)
      : cli_(url, clientID, nullptr) {
    using namespace std::chrono_literals;
    cli_.set_message_callback([this](mqtt::const_message_ptr) { ++received_; });
    auto opts =
        mqtt::connect_options_builder().user_name(kObserverUser).password(kObserverPassword).clean_session(true);
    if (connection == Connection::Reconnect) {
      cli_.set_connected_handler([this](const std::string&) {
        try {
          cli_.subscribe(kTopics, 0);
        } catch (...) {
        }
      });
      cli_.connect(opts.automatic_reconnect(100ms, 200ms).finalize())->wait();
      return;
    }
    cli_.connect(opts.finalize())->wait();
    cli_.subscribe(kTopics, 0)->wait();
  }
  ~ReplyCounter() {
    try {
      cli_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (...) {
    }
  }
  ReplyCounter(const ReplyCounter&) = delete;
  ReplyCounter& operator=(const ReplyCounter&) = delete;

  uint64_t Received() const { return received_.load(); }

 private:
  static constexpr char kTopics[] = "iot/0001/+/downstream";

  mqtt::async_client cli_;
  std::atomic<uint64_t> received_{0};
};

}  // namespace testsupport
