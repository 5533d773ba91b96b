#include "iotauth/refresher.h"

#include <malloc.h>

#include <exception>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/saturating.h"

namespace iotauth {

namespace {

// A source that throws must not end the worker; the throw counts as that call's failure.
template <class F>
auto callSource(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    return core::Fail(core::Error::New(std::string("slot service call failed: ") + e.what()));
  } catch (...) {
    return core::Fail(core::Error::New("slot service call failed"));
  }
}

}  // namespace

Refresher::Refresher(std::shared_ptr<Cache> cache, std::shared_ptr<SnapshotSource> source, core::Duration pollInterval,
                     core::Duration fullInterval)
    : cache_(std::move(cache)), source_(std::move(source)), pollInterval_(pollInterval), fullInterval_(fullInterval) {}

std::shared_ptr<Refresher> NewRefresher(std::shared_ptr<Cache> cache, std::shared_ptr<SnapshotSource> source,
                                        core::Duration pollInterval, core::Duration fullInterval) {
  return std::make_shared<Refresher>(std::move(cache), std::move(source), pollInterval, fullInterval);
}

core::Error Refresher::Run(const core::Context& ctx) {
  if (!cache_ || !source_ || pollInterval_ <= core::Duration::zero() || fullInterval_ <= core::Duration::zero()) {
    return core::Error::New("invalid auth cache refresher configuration");
  }
  refresh(ctx);

  // A ticker of period pollInterval_ whose first tick comes one period after
  // it starts. Ticks that fall due during a check leave one tick waiting and
  // are otherwise dropped, so a slow slot service is never answered with a
  // burst of checks.
  // Saturating: a very long configured interval must not wrap the clock.
  auto next = core::SaturatingAdd(core::Clock::now(), core::Clock::duration(pollInterval_));
  bool pending = false;
  for (;;) {
    if (ctx.Done()) return {};
    if (!pending) {
      if (ctx.WaitFor(next - core::Clock::now())) return {};
      next = core::SaturatingAdd(next, core::Clock::duration(pollInterval_));
    }
    pending = false;
    refreshIfChanged(ctx);
    const auto now = core::Clock::now();
    if (next <= now) {
      pending = true;
      // The first tick after now.
      next = core::SaturatingAdd(next, core::Clock::duration(((now - next) / pollInterval_ + 1) * pollInterval_));
    }
  }
}

void Refresher::refresh(const core::Context& ctx) {
  core::Error err;
  {
    // The devices go into the next state as they arrive, so the answer is
    // never held whole.
    DeviceTable devices;
    auto versions = callSource([&] { return source_->Snapshot(ctx, devices); });
    if (!versions) {
      // Cut short by the worker's end: no failure of the slot service, and
      // the cache keeps the error it had.
      if (ctx.Done()) return;
      err = versions.error();
    } else {
      err = cache_->Replace(std::move(devices), std::move(*versions));
    }
    if (!err) lastFull_ = core::Clock::now();
  }
  cache_->SetError(err);
  if (err) core::LogError("refresh IoT authentication cache", {{"error", err}});
  // A full load passes through many times the cache's own size (the answer,
  // its parsed document, the replaced state), all freed by now in pieces too
  // small for the allocator to hand back on its own: give the free heap back
  // to the system, so that what the process keeps is the cache itself.
  malloc_trim(0);
}

void Refresher::refreshIfChanged(const core::Context& ctx) {
  if (!lastFull_ || core::Clock::now() - *lastFull_ >= fullInterval_) {
    refresh(ctx);
    return;
  }
  auto versions = callSource([&] { return source_->Versions(ctx); });
  if (!versions) {
    if (ctx.Done()) return;  // cut short by the worker's end, as in refresh
    cache_->SetError(versions.error());
    core::LogError("read local IoT authentication versions", {{"error", versions.error()}});
    return;
  }
  // Same size and every returned key present with the same value.
  if (*versions == cache_->Versions()) {
    cache_->SetError({});
    return;
  }
  refresh(ctx);
}

}  // namespace iotauth
