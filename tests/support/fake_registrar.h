// An in-memory slot::Registrar: records every registration and answers from
// a script (queued errors first, then the default answer).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "slot/client.h"

namespace testsupport {

class FakeRegistrar final : public slot::Registrar {
 public:
  core::Error Register(const core::Context& ctx, const slot::RegisterInput& in) override {
    std::function<core::Error(const core::Context&, const slot::RegisterInput&)> hook;
    core::Error answer;
    {
      std::lock_guard l(mu_);
      calls_.push_back(in);
      if (!queued_.empty()) {
        answer = queued_.front();
        queued_.pop_front();
      } else {
        answer = defaultAnswer_;
      }
      hook = hook_;
    }
    if (hook) return hook(ctx, in);
    return answer;
  }

  // The next calls answer these errors, in order.
  void Queue(core::Error err) {
    std::lock_guard l(mu_);
    queued_.push_back(std::move(err));
  }
  void SetDefault(core::Error err) {
    std::lock_guard l(mu_);
    defaultAnswer_ = std::move(err);
  }
  // Called instead of the script (after recording the call), outside the lock.
  void SetHook(std::function<core::Error(const core::Context&, const slot::RegisterInput&)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }

  std::vector<slot::RegisterInput> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<slot::RegisterInput> calls_;
  std::deque<core::Error> queued_;
  core::Error defaultAnswer_;
  std::function<core::Error(const core::Context&, const slot::RegisterInput&)> hook_;
};

}  // namespace testsupport
