/*
 * A polling thread takes the blocked signals one at a time with sigtimedwait and runs the
 * callbacks in ordinary thread context, not in a signal handler, until the destructor sets the
 * stop flag.
 */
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
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void SignalWatcher::BlockSignals() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(CancelFunc cancel, std::function<void()> reload) {
  // Must come before the thread starts, since a new thread inherits its creator's mask.
  BlockSignals();
  thread_ = std::thread([this, cancel = std::move(cancel), reload = std::move(reload)] {
    sigset_t set = watchedSignals();
    bool fired = false;
    const timespec tick{0, 100 * 1000 * 1000};  // re-checks the stop flag ten times a second
    while (!stop_.load()) {
      const int sig = sigtimedwait(&set, nullptr, &tick);
      // A timeout gives -1; after the first stop signal, later ones are still taken but dropped.
      if (sig <= 0 || fired) continue;
      if (sig == SIGHUP && reload) {
        reload();
        continue;
      }
      fired = true;
      cancel();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace core
