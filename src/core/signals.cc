#include "core/signals.h"

#include <csignal>
#include <ctime>

namespace core {

namespace {
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void SignalWatcher::BlockSignals() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(CancelFunc cancel) {
  BlockSignals();
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    sigset_t set = watchedSignals();
    bool fired = false;
    const timespec tick{0, 100 * 1000 * 1000};  // re-checks the stop flag ten times a second
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0 && !fired) {
        fired = true;
        cancel();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace core
