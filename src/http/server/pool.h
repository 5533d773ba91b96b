// The network threads of the HTTP server: a small pool, each base thread
// running an event loop (io_context) of its own, so threads never contend for
// one loop's queue. As a safety net for an inline handler that blocks
// anyway, when every thread of a loop has been asleep inside a handler for a
// whole watch period with none finishing, the loop gets one more thread, up
// to a few extra (threads that still run or wait for a CPU count as stalled
// only after 200ms, so a loaded machine adds none). An added thread leaves
// once another thread of its loop has been free for a second: two threads on
// one loop wake each other for every event. Private to the HTTP server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/mutex.h"

namespace httpserver {

class networkPool {
 public:
  // One event loop and the threads that run it. Its counters tell the watch
  // when every thread of the loop is stuck inside a handler.
  struct loop {
    std::unique_ptr<boost::asio::io_context> ioc = std::make_unique<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<size_t> total{0}, busy{0};
    std::atomic<uint64_t> handlersDone{0};
    uint64_t lastDone = 0;        // the watch's own
    core::Duration stalledFor{};  // ... and so is this: how long no handler has finished with every thread busy
  };

  // `threads` loops, each to be run by one thread; 0: one per CPU, 2 to 4.
  explicit networkPool(int threads);
  networkPool(const networkPool&) = delete;
  networkPool& operator=(const networkPool&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& context(size_t i) { return *loops_[i]->ioc; }

  // Starts one thread per loop.
  void start() EXCLUDES(mu_);

  // Called every `period` from outside the pool: a loop whose threads are
  // all stalled in handlers gets one more.
  void watch(core::Duration period) EXCLUDES(mu_);

  // Stops the loops and joins every thread (one calling from a handler is
  // left to end by itself). Work still queued stays queued until dropLoops.
  void stop() EXCLUDES(mu_);

  // Destroys the loops with the work they still hold; only after stop.
  void dropLoops();

  // The loop of the network thread running now (nullptr on any other thread).
  static loop* current();

 private:
  struct poolThread {
    std::thread t;
    loop* of = nullptr;
    std::atomic<pid_t> tid{0};  // set by the thread itself
    bool done = false;
  };

  void spawnLocked(loop& l, bool extra) REQUIRES(mu_);
  void run(std::list<poolThread>::iterator self, loop& l, bool extra) EXCLUDES(mu_);
  bool anyRunnableLocked(const loop& l) REQUIRES(mu_);

  std::vector<std::unique_ptr<loop>> loops_;
  core::Mutex mu_;
  std::list<poolThread> threads_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  size_t extraThreads_ GUARDED_BY(mu_) = 0;
};

}  // namespace httpserver
