#include "core/context.h"

#include <atomic>
#include <queue>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/saturating.h"

namespace core {

struct Context::State {
  std::stop_source source;
  std::atomic<bool> done{false};
  Mutex mu;
  Error err GUARDED_BY(mu);  // set once, before `done` and the stop request
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  void cancel(Error why) {
    {
      MutexLock lock(mu);
      if (!err.ok()) return;
      err = std::move(why);
      done.store(true, std::memory_order_release);
    }
    source.request_stop();
  }

  bool isDone() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && Clock::now() >= *deadline) {
      cancel(DeadlineExceeded());
      return true;
    }
    return false;
  }
};

namespace {

// One thread that fires every deadline. Entries hold weak references, so a
// context that is gone simply drops out when its time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    bool earliest = false;
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      earliest = queue_.empty() || when < queue_.top().when;
      queue_.push(Entry{when, std::move(s)});
    }
    // The thread sleeps until the earliest deadline: only a new earliest one
    // changes that. Most deadlines come after those already waiting (one
    // per call with the same time limit), and waking the thread for each of
    // them would cost every such call a wake-up of another thread.
    if (earliest) cv_.NotifyOne();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.NotifyAll();
      thread_.join();
    }
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void loop(std::stop_token st) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.Wait(mu_, st, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, st, when, [&]() REQUIRES(mu_) { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      auto s = queue_.top().state.lock();
      queue_.pop();
      if (s) {
        lock.Unlock();
        s->isDone();
        s.reset();
        lock.Lock();
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);
};

std::shared_ptr<Context::State> background() {
  static const std::shared_ptr<Context::State> bg = std::make_shared<Context::State>();
  return bg;
}

}  // namespace

Context::Context() : s_(background()) {}

bool Context::Done() const { return s_->isDone(); }

Error Context::Err() const {
  if (!s_->isDone()) return {};
  MutexLock lock(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::stop_token Context::StopToken() const { return s_->source.get_token(); }

void Context::Wait() const {
  Mutex m;
  CondVar cv;
  MutexLock lock(m);
  auto token = StopToken();
  while (!Done()) {
    // Until the deadline itself: a wait for the time left would add it to
    // the clock again, past the clock's range for a saturated deadline.
    if (s_->deadline) {
      cv.WaitUntil(m, token, *s_->deadline, [] { return false; });
    } else {
      cv.Wait(m, token, [] { return false; });
    }
  }
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = SaturatingAdd(Clock::now(), d);
  Mutex m;
  CondVar cv;
  MutexLock lock(m);
  auto token = StopToken();
  while (!Done()) {
    auto now = Clock::now();
    if (now >= until) return false;
    auto limit = until;
    if (s_->deadline && *s_->deadline < limit) limit = *s_->deadline;
    cv.WaitUntil(m, token, limit, [] { return false; });
  }
  return true;
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  if (parent.s_ != background()) {
    std::weak_ptr<Context::State> weak = s;
    auto p = parent.s_.get();
    // Registered last: if the parent is already done this runs at once.
    s->parentLink.emplace(parent.s_->source.get_token(), std::function<void()>([weak, p] {
                            if (auto child = weak.lock()) {
                              Error why;
                              {
                                MutexLock lock(p->mu);
                                why = p->err;
                              }
                              child->cancel(why.ok() ? Canceled() : why);
                            }
                          }));
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Error Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

OnDone::OnDone(const Context& ctx, std::function<void()> fn) : cb_(ctx.StopToken(), std::move(fn)) {}

}  // namespace core
