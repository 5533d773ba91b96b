#include "core/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/saturating.h"

namespace core {

namespace {
// Takes a context's deadline out of the timer once the context has ended.
void forgetDeadline(Clock::time_point when, uint64_t id);
}  // namespace

struct Context::State {
  std::stop_source source;
  std::atomic<bool> done{false};
  Mutex mu;
  Error err GUARDED_BY(mu);  // set once, before `done` and the stop request
  std::optional<Clock::time_point> deadline;
  uint64_t timerID = 0;  // its own deadline's entry in the timer; 0: none
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  void cancel(Error why) {
    {
      MutexLock lock(mu);
      if (!err.ok()) return;
      err = std::move(why);
      done.store(true, std::memory_order_release);
    }
    // A context ended early (most are: a call within its time limit) leaves
    // nothing behind in the timer to wake it later.
    if (timerID != 0) forgetDeadline(*deadline, timerID);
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
// context that is gone simply drops out when its time comes; a context that
// ends before its deadline takes its entry out at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  uint64_t NewID() { return nextID_.fetch_add(1, std::memory_order_relaxed); }

  void Add(Clock::time_point when, uint64_t id, std::weak_ptr<Context::State> s) {
    bool earliest = false;
    {
      MutexLock lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      earliest = queue_.empty() || when < queue_.begin()->first.first;
      queue_.emplace(Key{when, id}, std::move(s));
    }
    // The thread sleeps until the earliest deadline: only a new earliest one
    // changes that. Most deadlines come after those already waiting (one
    // per call with the same time limit), and waking the thread for each of
    // them would cost every such call a wake-up of another thread.
    if (earliest) cv_.NotifyOne();
  }

  // An entry already fired is no longer there: nothing to do then.
  void Remove(Clock::time_point when, uint64_t id) {
    MutexLock lock(mu_);
    queue_.erase(Key{when, id});
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.NotifyAll();
      thread_.join();
    }
    gone_.store(true);
  }

  // True once the timer has been destroyed at exit; contexts that end after
  // that have nothing to take out. Never destroyed itself.
  static bool Gone() { return gone_.load(); }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;  // the deadline, then the order of Add

  void loop(std::stop_token st) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.Wait(mu_, st, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.WaitUntil(mu_, st, when,
                      [&]() REQUIRES(mu_) { return !queue_.empty() && queue_.begin()->first.first < when; });
        continue;
      }
      auto s = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (s) {
        lock.Unlock();
        s->isDone();
        s.reset();
        lock.Lock();
      }
    }
  }

  static constinit inline std::atomic<bool> gone_{false};
  std::atomic<uint64_t> nextID_{1};
  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);
};

void forgetDeadline(Clock::time_point when, uint64_t id) {
  if (!DeadlineTimer::Gone()) DeadlineTimer::Get().Remove(when, id);
}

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

namespace {

// A child of `parent`, with a deadline of its own when `deadline` comes
// before the parent's. Everything another thread may read of the child is
// set before the timer or the parent can reach it.
std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent->deadline;
  s->parent = parent;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) {
    s->deadline = deadline;
    s->timerID = DeadlineTimer::Get().NewID();
    DeadlineTimer::Get().Add(*deadline, s->timerID, s);
  }
  if (parent != background()) {
    std::weak_ptr<Context::State> weak = s;
    auto p = parent.get();
    // Registered last: if the parent is already done this runs at once.
    s->parentLink.emplace(parent->source.get_token(), std::function<void()>([weak, p] {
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
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.s_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = newChild(parent.s_, deadline);
  return {Context(s), CancelFunc(s)};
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
