#include <deque>
#include <set>
#include <thread>

#include "core/mutex.h"
#include "core/text.h"
#include "worker/worker.h"

namespace worker {

// Threads of one Run call. Shared with the threads themselves, so it outlives
// Run when Run returns before the workers end.
struct Registry::Tasks {
  core::Mutex mu;
  core::CondVar cv;
  int running GUARDED_BY(mu) = 0;
  std::deque<core::Error> errors GUARDED_BY(mu);  // room for one per worker: reporters never block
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
    core::MutexLock lock(tasks->mu);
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
          core::MutexLock lock(tasks->mu);
          tasks->errors.push_back(core::Error::Wrap("worker " + w->Name(), err));
        }
        cancel();
      }
      {
        core::MutexLock lock(tasks->mu);
        --tasks->running;
      }
      tasks->cv.NotifyAll();
    }).detach();  // never joined: Run and WaitStopped wait on `running` (app/app.h says why)
  }

  // A failing worker reports before it cancels the others, so the parent's
  // end is the only other reason to stop waiting.
  core::Error result;
  {
    core::MutexLock lock(tasks->mu);
    core::WaitUntil(ctx, tasks->cv, tasks->mu,
                    [&]() REQUIRES(tasks->mu) { return !tasks->errors.empty() || tasks->running == 0; });
    if (!tasks->errors.empty()) {
      result = tasks->errors.front();
      tasks->errors.pop_front();
    } else if (tasks->running > 0) {
      // The parent ended: wait for every worker, then report nothing.
      tasks->cv.Wait(tasks->mu, [&]() REQUIRES(tasks->mu) { return tasks->running == 0; });
    }
  }
  cancel();
  return result;
}

bool Registry::WaitStopped(core::Clock::duration limit) const {
  core::MutexLock lock(tasks_->mu);
  return tasks_->cv.WaitFor(tasks_->mu, limit, [&]() REQUIRES(tasks_->mu) { return tasks_->running == 0; });
}

}  // namespace worker
