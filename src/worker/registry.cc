#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "worker/worker.h"

namespace worker {

// Threads of one Run call. Shared with the threads themselves, so it outlives
// Run when Run returns before the workers end.
struct Registry::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::deque<core::Error> errors;  // room for one per worker: reporters never block
};

Registry::Registry(std::vector<std::shared_ptr<Worker>> w)
    : workers_(std::move(w)), tasks_(std::make_shared<Tasks>()) {}

core::Result<Registry> Registry::New(std::vector<std::shared_ptr<Worker>> workers) {
  std::set<std::string> seen;
  for (const auto& w : workers) {
    if (!w || w->Name().empty()) return core::Fail(core::Error::New("worker name is required"));
    if (!seen.insert(w->Name()).second) {
      return core::Fail(core::Error::New("duplicate worker " + core::Quote(w->Name())));
    }
  }
  return Registry(std::move(workers));
}

core::Error Registry::Run(const core::Context& ctx) const {
  if (workers_.empty()) {
    ctx.Wait();
    return {};
  }
  auto [child, cancel] = core::WithCancel(ctx);
  auto tasks = tasks_;
  {
    std::lock_guard lock(tasks->mu);
    tasks->running += static_cast<int>(workers_.size());
  }
  for (const auto& w : workers_) {
    std::thread([w, tasks, child = child, cancel = cancel] {
      core::Error err;
      try {
        err = w->Run(child);
      } catch (const std::exception& e) {
        err = core::Error::New(std::string("unexpected exception: ") + e.what());
      } catch (...) {
        err = core::Error::New("unexpected exception");
      }
      if (err && !core::IsContextError(err)) {
        {
          std::lock_guard lock(tasks->mu);
          tasks->errors.push_back(core::Error::Wrap("worker " + w->Name(), err));
        }
        cancel();
      }
      {
        std::lock_guard lock(tasks->mu);
        --tasks->running;
      }
      tasks->cv.notify_all();
    }).detach();
  }

  // Wake the waiter below when the context ends.
  core::OnDone wake(child, [tasks] {
    std::lock_guard lock(tasks->mu);
    tasks->cv.notify_all();
  });
  core::Error result;
  {
    std::unique_lock lock(tasks->mu);
    for (;;) {
      if (!tasks->errors.empty()) {
        result = tasks->errors.front();
        tasks->errors.pop_front();
        break;
      }
      if (tasks->running == 0) break;
      if (ctx.Done()) {
        // The parent ended: wait for every worker, then report nothing.
        tasks->cv.wait(lock, [&] { return tasks->running == 0; });
        break;
      }
      tasks->cv.wait(lock);
    }
  }
  cancel();  // outside the lock: cancelling runs the wake-up above
  return result;
}

bool Registry::WaitStopped(core::Clock::duration limit) const {
  std::unique_lock lock(tasks_->mu);
  return tasks_->cv.wait_for(lock, limit, [&] { return tasks_->running == 0; });
}

}  // namespace worker
