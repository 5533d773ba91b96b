// The slot service of a trial: answers the fleet's snapshot and versions and
// accepts every registration, counting them. Each server process presents a
// token of its own ("slot-token-<run>"), so every registration names its
// process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "support/fake_http_server.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"

namespace trial {

class SlotCounter {
 public:
  explicit SlotCounter(const Fleet& fleet);
  std::string BaseURL() const { return server_.BaseURL(); }
  static std::string TokenOf(int run) { return "slot-token-" + std::to_string(run); }

  struct Registration {
    FrameID id;
    int run = 0;
    Clock::time_point at;
  };
  std::vector<Registration> Registrations() const EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  void Stop() { server_.Stop(); }

 private:
  testsupport::FakeAnswer answer(const testsupport::RecordedRequest& r) EXCLUDES(mu_);

  std::string snapshot_, versions_;
  mutable core::Mutex mu_;
  std::vector<Registration> registrations_ GUARDED_BY(mu_);
  size_t refused_ GUARDED_BY(mu_) = 0;
  testsupport::FakeHTTPServer server_;  // last: stops first
};

}  // namespace trial
