/*
 * Hands queued tasks to worker threads that sleep on one condition variable; mu_ guards the queue
 * and thread list and is released while a task runs.
 */
#include "http/server/lane.h"

#include <algorithm>
#include <utility>

namespace httpserver {

// With 0, Submit would never start a thread and tasks would stay queued.
blockingLane::blockingLane(size_t max) : max_(std::max<size_t>(max, 1)) {}

blockingLane::~blockingLane() { Stop(); }

void blockingLane::Submit(std::function<void()> task) {
  core::MutexLock lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (idle_ == 0 && threads_.size() < max_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.NotifyOne();
  }
}

void blockingLane::Stop() {
  // Swapped out so that join runs without mu_, which a worker must retake to see stopped_.
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    core::MutexLock lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  cv_.NotifyAll();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void blockingLane::loop() {
  core::MutexLock lock(mu_);
  while (true) {
    ++idle_;
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
    --idle_;
    if (stopped_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    task();  // tasks catch their own exceptions
    // Destroys the task's captures before mu_ is taken again.
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace httpserver
