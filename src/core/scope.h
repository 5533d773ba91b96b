// Runs a call when the scope ends, whatever the way out.
//
//   core::ScopeExit reset([&] { store.ResetBootstrapState(); });
#pragma once

#include <utility>

namespace core {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace core
