/*
 * Listens on the downstream topics over MQTT and keeps what arrives. The client's callback decodes
 * each message through the fleet, counts in atomics, and files decoded replies under the mutex;
 * the getters copy them out under the same mutex. The fleet is held by reference and must outlive
 * the observer.
 */
#include "support/trial/observer.h"

#include <stdexcept>
#include <thread>

#include "wire/tmx3/v1/tmx3.pb.h"

namespace trial {

using namespace std::chrono_literals;

Observer::Observer(const std::string& url, const Fleet& fleet) : fleet_(fleet), cli_(url, "trial-observer", nullptr) {
  cli_.set_message_callback([this](mqtt::const_message_ptr m) {
    // Taken first, so that decryption and waiting for the mutex do not add to the arrival time.
    auto now = Clock::now();
    ++received_;
    auto r = fleet_.Decode(m->get_topic(), m->get_payload_str());
    if (!r) {
      ++undecodable_;
      return;
    }
    if (r->status != qen::tmx3::v1::OK) ++notOK_;
    core::MutexLock lock(mu_);
    seen_.push_back({*r, now});
    lastOf_[r->device] = now;
    // emplace keeps the first arrival: a second reply to the same frame changes nothing here and
    // counts as a repeat.
    if (!answered_.emplace(FrameID{r->device, r->replyFrame}, now).second) ++repeats_;
  });
  if (!Reconnect(10s)) throw std::runtime_error("the observer could not connect to " + url);
}

bool Observer::Reconnect(std::chrono::milliseconds limit) {
  auto opts = mqtt::connect_options_builder()
                  .user_name(kObserverUser)
                  .password(kObserverPassword)
                  .clean_session(true)
                  .connect_timeout(2s)
                  .finalize();
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    try {
      if (!cli_.is_connected()) cli_.connect(opts)->wait_for(3s);
      // The session is clean, so the broker remembers no subscription and each new connection must
      // subscribe again.
      if (cli_.is_connected() && cli_.subscribe("iot/0001/+/downstream", 0)->wait_for(3s)) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Observer::~Observer() {
  try {
    cli_.disconnect()->wait_for(2s);
  } catch (...) {
  }
}

std::map<FrameID, Clock::time_point> Observer::Answered() const {
  core::MutexLock lock(mu_);
  return answered_;
}

std::vector<Observer::Seen> Observer::Replies() const {
  core::MutexLock lock(mu_);
  return seen_;
}

size_t Observer::Count() const {
  core::MutexLock lock(mu_);
  return seen_.size();
}

Clock::time_point Observer::Last() const {
  core::MutexLock lock(mu_);
  return seen_.empty() ? Clock::time_point{} : seen_.back().at;
}

std::map<uint32_t, Clock::time_point> Observer::LastByDevice() const {
  core::MutexLock lock(mu_);
  return lastOf_;
}

}  // namespace trial
