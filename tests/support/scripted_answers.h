// The answers of a scripted fake: the queued errors first, in order, then the
// default answer (success unless set).
#pragma once

#include <deque>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"

namespace testsupport {

class ScriptedAnswers {
 public:
  // The next calls answer these errors, in order.
  void Queue(core::Error err) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    queued_.push_back(std::move(err));
  }
  // What every call answers once the queue is empty.
  void SetDefault(core::Error err) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    defaultAnswer_ = std::move(err);
  }
  // The answer of the next call; takes it from the queue.
  core::Error Next() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (queued_.empty()) return defaultAnswer_;
    core::Error answer = std::move(queued_.front());
    queued_.pop_front();
    return answer;
  }

 private:
  core::Mutex mu_;
  std::deque<core::Error> queued_ GUARDED_BY(mu_);
  core::Error defaultAnswer_ GUARDED_BY(mu_);
};

}  // namespace testsupport
