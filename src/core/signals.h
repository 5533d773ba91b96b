// Turns SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <atomic>
#include <thread>

#include "core/context.h"

namespace core {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread. Call it first thing in
  // main, before any thread starts, so every thread inherits the mask and
  // only the watcher receives the signals.
  static void BlockSignals();

  // Starts watching: the first signal calls `cancel`; later ones are caught
  // and ignored until the watcher is destroyed.
  explicit SignalWatcher(CancelFunc cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace core
