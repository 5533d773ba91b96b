// Compiled by clang with -Wthread-safety -Werror (see CMakeLists.txt): as it
// stands every lock is held where it must be and it compiles clean; each
// LOCKING_FAULT_* switch adds one fault the analysis must refuse.
#include <string>

#include "core/context.h"
#include "core/mutex.h"

namespace {

class Queue {
 public:
  void Put(int v) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      addLocked(v);
    }
    cv_.NotifyAll();
#ifdef LOCKING_FAULT_UNLOCKED_WRITE
    count_ = 0;
#endif
  }

  int Take(const core::Context& ctx) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (!core::WaitUntil(ctx, cv_, mu_, [this]() REQUIRES(mu_) { return count_ > 0; })) return -1;
    int v = count_--;
    lock.Unlock();
#ifdef LOCKING_FAULT_AFTER_UNLOCK
    --count_;
#endif
    lock.Lock();
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return count_ >= 0; });
    return v;
  }

  void Drain() {
#ifdef LOCKING_FAULT_WAIT_UNLOCKED
    cv_.Wait(mu_);
#endif
  }

 private:
  void addLocked(int v) REQUIRES(mu_) { count_ += v; }

  core::Mutex mu_;
  core::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

class Status {
 public:
  std::string Get() const {
    core::ReaderLock lock(mu_);
    return text_;
  }
  void Set(std::string t) {
#ifdef LOCKING_FAULT_WRITE_UNDER_READ_LOCK
    core::ReaderLock lock(mu_);
#else
    core::WriterLock lock(mu_);
#endif
    text_ = std::move(t);
  }

 private:
  mutable core::SharedMutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace

int main() {
  Queue q;
  q.Put(1);
  q.Drain();
  Status s;
  s.Set("x");
  return q.Take(core::Context()) == 1 && s.Get() == "x" ? 0 : 1;
}
