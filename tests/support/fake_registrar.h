// An in-memory slot::Registrar: records every registration and answers from
// a script (queued errors first, then the default answer).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "slot/client.h"
#include "support/scripted_answers.h"

namespace testsupport {

class FakeRegistrar final : public slot::Registrar {
 public:
  using Hook = std::function<core::Error(const core::Context&, const slot::RegisterInput&)>;

  core::Error Register(const core::Context& ctx, const slot::RegisterInput& in) EXCLUDES(mu_) override {
    Hook hook;
    core::Error answer;
    {
      core::MutexLock lock(mu_);  // the answers go out in the order of the calls
      calls_.push_back(in);
      answer = script_.Next();
      hook = hook_;
    }
    if (hook) return hook(ctx, in);
    return answer;
  }

  // The next calls answer these errors, in order.
  void Queue(core::Error err) { script_.Queue(std::move(err)); }
  void SetDefault(core::Error err) { script_.SetDefault(std::move(err)); }
  // Called instead of the script (after recording the call), outside the lock.
  void SetHook(Hook hook) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<slot::RegisterInput> Calls() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return calls_;
  }
  size_t CallCount() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return calls_.size();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<slot::RegisterInput> calls_ GUARDED_BY(mu_);
  Hook hook_ GUARDED_BY(mu_);
  ScriptedAnswers script_;
};

}  // namespace testsupport
