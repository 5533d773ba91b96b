// Background workers and the registry that runs them side by side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace worker {

// A named background task. Run blocks while the worker does its job and
// returns once the context ends (or earlier, on a failure). An error that is,
// or wraps, the context's cancellation counts as a normal end.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual std::string Name() const = 0;
  virtual core::Error Run(const core::Context& ctx) = 0;
};

// Runs every worker on a thread of its own. One failing worker stops all of
// them; the registry reports that worker's error as "worker <name>: <error>".
class Registry {
 public:
  // Fails with "worker name is required" or "duplicate worker %q".
  static core::Result<Registry> New(std::vector<std::shared_ptr<Worker>> workers);

  // Runs the workers until the context ends (then waits for all of them and
  // returns no error), until all have returned by themselves (no error), or
  // until one fails (returns its error at once; the others see their context
  // cancelled and end by themselves).
  core::Error Run(const core::Context& ctx) const;

  // Waits up to `limit` for worker threads still running after Run returned;
  // true when none is left. Lets the process end without cutting a worker short.
  bool WaitStopped(core::Clock::duration limit) const;

  const std::vector<std::shared_ptr<Worker>>& workers() const { return workers_; }

 private:
  struct Tasks;
  explicit Registry(std::vector<std::shared_ptr<Worker>> w);
  std::vector<std::shared_ptr<Worker>> workers_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace worker
