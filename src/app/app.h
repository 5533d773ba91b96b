// The assembled service: every component built once, the run sequence, and
// the readiness rule.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "httpserver/http.h"
#include "iotauth/cache.h"
#include "recordstore/store.h"
#include "worker/worker.h"

namespace app {

class App {
 public:
  // Builds every component from the validated configuration. No network
  // activity, nothing started; cannot fail.
  static std::unique_ptr<App> New(config::Config cfg);

  // Bootstraps the record store, ensures the console superuser, then serves
  // HTTP and runs the workers until the context ends or something fails.
  core::Error Run(const core::Context& ctx);

  // The readiness rule of "GET /readyz".
  bool ready() const;

  // After Run: waits up to `limit` for worker threads still ending.
  bool WaitWorkersStopped(core::Clock::duration limit) const { return workers.WaitStopped(limit); }

 private:
  App(config::Config c, worker::Registry w, std::shared_ptr<recordstore::Store> store,
      std::shared_ptr<iotauth::Cache> cache);

  config::Config cfg;
  worker::Registry workers;
  std::shared_ptr<recordstore::Store> rb;
  std::shared_ptr<iotauth::Cache> cache;
};

// Sets the four security headers on every response before the route runs.
httpserver::Handler securityHeaders(httpserver::Handler next);

}  // namespace app
