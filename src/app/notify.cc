#include "app/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/saturating.h"

namespace app {

namespace {

constexpr core::Clock::duration kReadyPoll = std::chrono::milliseconds(50);

// A notification that cannot be sent is logged, not retried: the socket is
// gone or full, and the next one will tell.
void send(const char* state) {
  if (int r = sd_notify(0, state); r < 0) {
    core::LogWarn("service manager notification failed",
                  {{"error", core::Error::New(std::string("send ") + state + ": " + std::strerror(-r))}});
  }
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  uint64_t usec = 0;
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    watchdogInterval_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceNotifier::Watch(const core::Context& ctx, const std::function<bool()>& listening,
                            const std::function<bool()>& ready) {
  if (!enabled_) return;
  if (!listening()) return;  // the server failed to listen: the run ends with that error
  const bool watchdog = watchdogInterval_ > core::Clock::duration::zero();
  bool announced = false;
  auto nextPing = core::SaturatingAdd(core::Clock::now(), watchdogInterval_);
  while (true) {
    // Read on every round, so that a run loop stuck on its status locks
    // stops the pings as well.
    if (ready() && !announced) {
      send("READY=1");
      announced = true;
    }
    if (announced && !watchdog) return;
    auto now = core::Clock::now();
    if (watchdog && now >= nextPing) {
      send("WATCHDOG=1");
      nextPing = core::SaturatingAdd(now, watchdogInterval_);
    }
    // Before ready the rule is polled; after it only the next ping is due.
    core::Clock::duration wait = nextPing - now;
    if (!announced && (!watchdog || wait > kReadyPoll)) wait = kReadyPoll;
    if (ctx.WaitFor(std::max(wait, core::Clock::duration::zero()))) return;
  }
}

void ServiceNotifier::Stopping() const {
  if (enabled_) send("STOPPING=1");
}

}  // namespace app
