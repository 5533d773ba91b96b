// Notifications to the service manager (systemd, Type=notify): "READY=1" the
// first time the service is ready, "WATCHDOG=1" at half the unit's
// WatchdogSec while the run loop lives, "STOPPING=1" when the stop begins.
// Outside systemd (no NOTIFY_SOCKET) every operation does nothing.
#pragma once

#include <functional>

#include "core/context.h"

namespace app {

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, for this
  // process's WATCHDOG_PID) once.
  ServiceNotifier();

  // Whether a service manager listens.
  bool Enabled() const { return enabled_; }
  // How often "WATCHDOG=1" is sent: half of WATCHDOG_USEC; zero without a
  // watchdog.
  core::Clock::duration WatchdogInterval() const { return watchdogInterval_; }

  // Runs until the context ends: sends "READY=1" once `listening` has
  // returned true and then `ready` first holds (checked every 50 ms), and
  // "WATCHDOG=1" every WatchdogInterval() after the readiness rule answered,
  // so a run loop stuck on its status locks stops the pings. Returns at once
  // when nothing listens.
  void Watch(const core::Context& ctx, const std::function<bool()>& listening, const std::function<bool()>& ready);

  // Sends "STOPPING=1".
  void Stopping() const;

 private:
  bool enabled_ = false;
  core::Clock::duration watchdogInterval_{};
};

}  // namespace app
