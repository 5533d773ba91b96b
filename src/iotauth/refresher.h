// The worker that fills the authentication cache at start and keeps it in
// step with the slot service: it polls the cheap version map and fetches the
// full snapshot only when the versions differ from the cached ones, when the
// full interval has passed since the last good load, or while none succeeded.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "iotauth/cache.h"
#include "iotauth/device.h"
#include "worker/worker.h"

namespace iotauth {

class Refresher : public worker::Worker {
 public:
  Refresher(std::shared_ptr<Cache> cache, std::shared_ptr<SnapshotSource> source, core::Duration pollInterval,
            core::Duration fullInterval);

  std::string Name() const override { return "iot-auth-cache"; }

  // Loads once, then checks every poll interval until the context ends (no
  // error). Fails at once with "invalid auth cache refresher configuration"
  // when the cache or source is missing or an interval is not positive.
  core::Error Run(const core::Context& ctx) override;

 private:
  void refresh(const core::Context& ctx);
  void refreshIfChanged(const core::Context& ctx);

  std::shared_ptr<Cache> cache_;
  std::shared_ptr<SnapshotSource> source_;
  core::Duration pollInterval_;
  core::Duration fullInterval_;
  std::optional<core::Clock::time_point> lastFull_;  // monotonic; only Run's thread touches it
};

std::shared_ptr<Refresher> NewRefresher(std::shared_ptr<Cache> cache, std::shared_ptr<SnapshotSource> source,
                                        core::Duration pollInterval, core::Duration fullInterval);

}  // namespace iotauth
