// Cancellation context: a stop token plus an optional deadline, passed to every
// blocking call. Contexts form a tree; cancelling a parent cancels its children.
//
//   auto [ctx, cancel] = core::WithTimeout(parent, 8s);
//   ... blocking work that watches ctx.StopToken() or ctx.Done() ...
//   cancel();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Canceled(), DeadlineExceeded() (or the parent's reason) once done; no error before.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt: no deadline; never negative).
  std::optional<Clock::duration> Remaining() const;
  // A token that reports stop once the context is done (deadline included).
  std::stop_token StopToken() const;

  // Blocks until the context is done. Only for contexts that will end.
  void Wait() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  struct State;  // opaque

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its context with Canceled(). Copies cancel the same context; calling
// it again, or after the context ended, does nothing. It does not cancel on
// destruction: the owner calls it when the work is over.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// Waits `d` unless the context ends first; then returns its Err().
Error Sleep(const Context& ctx, Clock::duration d);

// Calls `fn` once when the context ends (at once if it already has), from the
// thread that ends it. Destroying the returned guard unregisters the call.
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> fn);
  OnDone(const OnDone&) = delete;
  OnDone& operator=(const OnDone&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace core
