// The replies of a trial: every message on the downstream topics, decrypted
// as the device would.
#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"

namespace trial {

class Observer {
 public:
  Observer(const std::string& url, const Fleet& fleet);
  ~Observer();

  // Connects (again) and subscribes; false when the broker does not take
  // the connection within `limit`. Called once a stopped broker is back.
  bool Reconnect(std::chrono::milliseconds limit);

  struct Seen {
    Fleet::Reply reply;
    Clock::time_point at;
  };
  std::vector<Seen> Replies() const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  // Every message received, decodable or not.
  size_t Received() const { return received_; }
  size_t Undecodable() const { return undecodable_; }
  // Replies whose status is not OK, and replies to a frame already answered.
  size_t NotOK() const { return notOK_; }
  size_t Repeats() const { return repeats_; }
  // (device, reply frame) -> when its first reply arrived.
  std::map<FrameID, Clock::time_point> Answered() const EXCLUDES(mu_);
  // The arrival of the latest reply, or the epoch when none came.
  Clock::time_point Last() const EXCLUDES(mu_);
  // The arrival of the latest reply per device.
  std::map<uint32_t, Clock::time_point> LastByDevice() const EXCLUDES(mu_);

 private:
  const Fleet& fleet_;
  mqtt::async_client cli_;
  mutable core::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  std::map<uint32_t, Clock::time_point> lastOf_ GUARDED_BY(mu_);
  std::map<FrameID, Clock::time_point> answered_ GUARDED_BY(mu_);
  std::atomic<size_t> received_{0}, undecodable_{0}, notOK_{0}, repeats_{0};
};

}  // namespace trial
