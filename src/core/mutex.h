// Locks the compiler checks: std::mutex and std::shared_mutex behind the
// attributes of core/thread_annotations.h, scoped holders for them, and a
// condition variable that waits with them held.
//
//   core::Mutex mu_;
//   core::CondVar cv_;
//   std::deque<Job> queue_ GUARDED_BY(mu_);
//
//   core::MutexLock lock(mu_);
//   cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !queue_.empty(); });
//
// A wait's predicate runs with the lock held; annotate it REQUIRES(mu) so
// that what it reads is checked too. A wait that also ends with a context:
//
//   if (!core::WaitUntil(ctx, cv_, mu_, [&]() REQUIRES(mu_) { return done_; })) return ctx.Err();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "core/context.h"
#include "core/thread_annotations.h"

namespace core {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock (not checked at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock give it up
// and take it back within the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader/writer lock: one writer, or any number of readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  // Tells the analysis the caller holds the lock (not checked at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex for writing from construction to destruction. It can
// be moved out of the scope that took it (to a handle that holds the lock
// for its own lifetime); the moved-from holder then releases nothing.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  WriterLock(WriterLock&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
  ~WriterLock() RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  WriterLock& operator=(WriterLock&&) = delete;

 private:
  SharedMutex* mu_;
};

// Holds a SharedMutex for reading from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable for a Mutex. Every wait is called with the Mutex held
// and returns with it held; a predicate runs with it held. Waits that take a
// stop token also end once stop is requested (as std::condition_variable_any's
// do) and then return what the predicate says.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Until notified (or woken spuriously).
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu.mu_); }
  // Until pred() holds.
  template <class Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu.mu_, std::move(pred));
  }
  // Until pred() holds or stop is requested; returns pred().
  template <class Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred pred) REQUIRES(mu) {
    return cv_.wait(mu.mu_, std::move(stop), std::move(pred));
  }
  // Until pred() holds or `deadline` passes; returns pred().
  template <class TimeClock, class TimeDuration, class Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<TimeClock, TimeDuration>& deadline, Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, deadline, std::move(pred));
  }
  // Until pred() holds, `deadline` passes or stop is requested; returns pred().
  template <class TimeClock, class TimeDuration, class Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop, const std::chrono::time_point<TimeClock, TimeDuration>& deadline,
                 Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, std::move(stop), deadline, std::move(pred));
  }
  // Until notified or `timeout` passes; false when it passed.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, timeout) == std::cv_status::no_timeout;
  }
  // Until pred() holds or `timeout` passes; returns pred().
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, timeout, std::move(pred));
  }
  // Until pred() holds, `timeout` passes or stop is requested; returns pred().
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, std::move(stop), timeout, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

// Waits on `cv` with `mu` held until `ready()` is true or the context ends;
// returns ready()'s last answer. The context's end wakes the wait by itself;
// whoever makes `ready()` true notifies `cv` as usual.
template <class Ready>
bool WaitUntil(const Context& ctx, CondVar& cv, Mutex& mu, Ready ready) REQUIRES(mu) {
  return cv.Wait(mu, ctx.StopToken(), std::move(ready));
}

// The same, giving up at `limit` as well.
template <class Ready>
bool WaitUntil(const Context& ctx, CondVar& cv, Mutex& mu, Clock::time_point limit, Ready ready) REQUIRES(mu) {
  return cv.WaitUntil(mu, ctx.StopToken(), limit, std::move(ready));
}

}  // namespace core
