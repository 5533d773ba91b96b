#include "http/server/pool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/context.h"
#include "core/log.h"

namespace httpserver {

using Clock = core::Clock;
using namespace std::chrono_literals;

namespace {

// Threads added while handlers block leave after this long without work.
constexpr auto kExtraThreadIdle = 30s;
// ... or once another thread of their loop has been free this long: the
// stall they were added for is over.
constexpr auto kExtraThreadSpare = 1s;
// A stall whose threads are all blocked (asleep in a handler) gets a thread
// at the first watch; one whose threads still run or wait for a CPU (a long
// computation, or a machine so loaded that the thread was preempted inside
// a handler) only after this long, so that load alone adds no threads.
constexpr auto kRunnableStall = 200ms;
// At most this many threads are added to the network pool that way.
constexpr size_t kMaxExtraThreads = 8;

thread_local networkPool::loop* currentLoop = nullptr;

}  // namespace

networkPool::networkPool(int threads) {
  unsigned hw = std::thread::hardware_concurrency();
  // A few threads serve loopback-speed traffic best.
  const size_t n = threads > 0 ? static_cast<size_t>(threads) : std::clamp(hw, 2u, 4u);
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<loop>());
}

networkPool::loop* networkPool::current() { return currentLoop; }

void networkPool::start() {
  core::MutexLock lock(mu_);
  for (auto& l : loops_) {
    l->work.emplace(l->ioc->get_executor());
    spawnLocked(*l, false);
  }
}

void networkPool::spawnLocked(loop& l, bool extra) {
  // Reap threads that left after a quiet spell.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->t.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto it = threads_.emplace(threads_.end());
  it->of = &l;
  l.total.fetch_add(1);
  if (extra) ++extraThreads_;
  it->t = std::thread([this, it, &l, extra] { run(it, l, extra); });
}

void networkPool::run(std::list<poolThread>::iterator self, loop& l, bool extra) {
  currentLoop = &l;
  self->tid.store(static_cast<pid_t>(::gettid()));
  boost::asio::io_context& ioc = *l.ioc;
  auto lastWork = Clock::now();
  std::optional<Clock::time_point> spareSince;
  while (true) {
    try {
      if (!extra) {
        ioc.run();
        break;
      }
      if (ioc.stopped()) break;
      const auto now = Clock::now();
      if (ioc.run_for(100ms) > 0) lastWork = Clock::now();
      // Another thread of the loop outside a handler: this one is spare.
      const bool spare = l.busy.load() + 1 < l.total.load();
      if (!spare) {
        spareSince.reset();
      } else if (!spareSince) {
        spareSince = now;
      }
      if (Clock::now() - lastWork >= kExtraThreadIdle || (spareSince && now - *spareSince >= kExtraThreadSpare)) {
        core::MutexLock lock(mu_);
        if (ioc.stopped() || stopped_) break;
        l.total.fetch_sub(1);
        --extraThreads_;
        self->done = true;
        return;
      }
    } catch (const std::exception& e) {
      core::LogError("http: server loop failed", {{"error", e.what()}});
    }
  }
  core::MutexLock lock(mu_);
  self->done = true;
}

// Whether a thread of the loop is running or waiting for a CPU ("R" in
// /proc), rather than asleep.
bool networkPool::anyRunnableLocked(const loop& l) {
  for (const poolThread& t : threads_) {
    if (t.of != &l || t.done) continue;
    const pid_t tid = t.tid.load();
    if (tid == 0) return true;  // just started
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const char* close = std::strrchr(buf, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'R') return true;
  }
  return false;
}

// Every thread of a loop inside a handler and none finished for a whole
// watch period: its handlers are blocking, so the loop gets one more thread.
void networkPool::watch(core::Duration period) {
  for (auto& l : loops_) {
    uint64_t done = l->handlersDone.load(std::memory_order_relaxed);
    bool stalled = l->busy.load() >= l->total.load() && done == l->lastDone;
    l->lastDone = done;
    if (!stalled) {
      l->stalledFor = core::Duration::zero();
      continue;
    }
    l->stalledFor += period;
    core::MutexLock lock(mu_);
    if (stopped_ || extraThreads_ >= kMaxExtraThreads) return;
    if (l->stalledFor < kRunnableStall && anyRunnableLocked(*l)) continue;
    l->stalledFor = core::Duration::zero();
    spawnLocked(*l, true);
  }
}

void networkPool::stop() {
  std::list<poolThread> old;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    old.swap(threads_);
  }
  for (auto& l : loops_) {
    l->work.reset();
    l->ioc->stop();
  }
  for (auto& t : old) {
    if (!t.t.joinable()) continue;
    if (t.t.get_id() == std::this_thread::get_id()) {
      t.t.detach();  // called from a handler: this thread ends by itself
    } else {
      t.t.join();
    }
  }
}

void networkPool::dropLoops() {
  for (auto& l : loops_) l->ioc.reset();
}

}  // namespace httpserver
