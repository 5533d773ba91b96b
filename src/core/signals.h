// Turns SIGINT and SIGTERM into the cancellation of a context, and SIGHUP
// into a reload.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "core/context.h"

namespace core {

class SignalWatcher {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Call it first
  // thing in main, before any thread starts, so every thread inherits the
  // mask and only the watcher receives the signals.
  static void BlockSignals();

  // Starts watching: the first SIGINT or SIGTERM calls `cancel`; later ones
  // are caught and ignored until the watcher is destroyed. Each SIGHUP calls
  // `reload` on the watcher's thread, one at a time, until the first stop
  // signal; without a reload, SIGHUP stops like SIGTERM. `reload` must not
  // throw; a SIGHUP that arrives while one runs is served after it (several
  // such arrivals count as one).
  explicit SignalWatcher(CancelFunc cancel, std::function<void()> reload = nullptr);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace core
