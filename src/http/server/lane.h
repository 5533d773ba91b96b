// The blocking lane: the threads that run the handlers of routes marked
// blocking (peer calls of several seconds, password hashing), so that they
// never hold up the network threads. Private to the HTTP server.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace httpserver {

// Up to `max` threads, started as work arrives and kept; tasks beyond them
// queue in arrival order.
class blockingLane {
 public:
  explicit blockingLane(size_t max);
  ~blockingLane();

  // Runs `task` on a thread of the lane; dropped once the lane is stopped.
  // Tasks catch their own exceptions.
  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // Joins the threads after their current task; queued tasks are dropped.
  void Stop() EXCLUDES(mu_);

 private:
  void loop() EXCLUDES(mu_);

  const size_t max_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace httpserver
