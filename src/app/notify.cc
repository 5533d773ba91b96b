#include "app/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/log.h"

namespace app {

namespace {

constexpr core::Clock::duration kReadyPoll = std::chrono::milliseconds(50);

void send(const char* state) {
  // Failures are the service manager's to notice: a lost READY=1 ends in
  // its start time-out, a lost WATCHDOG=1 in a restart.
  if (sd_notify(0, state) < 0) core::LogWarn("service manager notification failed", {{"state", state}});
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
  const bool watchdog = watchdogInterval_ > core::Clock::duration::zero();
  // Before ready the loop polls; a watchdog shorter than the poll sets the pace.
  const core::Clock::duration poll = watchdog ? std::min(kReadyPoll, watchdogInterval_) : kReadyPoll;
  if (!listening()) return;  // the server failed to listen: the run ends with that error
  bool announced = false;
  auto lastPing = core::Clock::now();
  while (!ctx.Done()) {
    const bool isReady = ready();
    if (isReady && !announced) {
      send("READY=1");
      announced = true;
    }
    if (watchdog && core::Clock::now() - lastPing >= watchdogInterval_) {
      send("WATCHDOG=1");
      lastPing = core::Clock::now();
    }
    if (announced && !watchdog) return;
    if (ctx.WaitFor(announced ? watchdogInterval_ : poll)) return;
  }
}

void ServiceNotifier::Stopping() const {
  if (enabled_) send("STOPPING=1");
}

}  // namespace app
