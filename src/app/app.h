// The assembled service: every component built once, the run sequence, and
// the readiness rule.
//
// Threads and the end of the process. The threads that carry a part of the
// service until it stops (the HTTP listener and the scrape's, the registry's
// run and each worker's thread, the systemd notifier) are detached, never
// joined: a join has no time limit, and a thread held up by a peer (a
// request waiting on the slot service, a worker inside a library call) would
// hold the process past its grace period. What keeps the exit clean instead:
// - those that report a result do so into a queue they share with its
//   receiver (Run's results, the registry's tasks), so no reporter ever
//   waits, even after the receiver has returned;
// - what else they touch they either hold a share of (the HTTP servers) or
//   the App owns, and an App that has run is never destroyed: `main` ends
//   the process with std::_Exit, so no destructor, static or other, runs
//   under a thread still going;
// - a SIGINT or SIGTERM stops in order: Run shuts the listeners down within
//   SHUTDOWN_TIMEOUT (a server whose requests outlast it is left alive, as
//   its destructor would wait for them), the registry's run waits for every
//   worker to return, and `main` waits up to 5 s for them
//   (WaitWorkersStopped) before it ends the process.
// Inside a component, threads are joined: the Kafka consumer's readers, the
// HTTP server's pool and lane, the MQTT session's network thread.
#pragma once

#include <memory>
#include <optional>

#include "api/external_api.h"
#include "app/status.h"
#include "config/config.h"
#include "console/admin.h"
#include "console/recordstore/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "hooks/emqx_auth.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "kafka/consumer.h"
#include "mqtt/publisher.h"
#include "ops/emqx/client.h"
#include "slot/client.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "upstream/publisher.h"
#include "worker/worker.h"

namespace app {

class App {
 public:
  // Builds every component from the validated configuration. No network
  // activity, nothing started; cannot fail.
  static std::unique_ptr<App> New(config::Config cfg);

  // Checks the GBK decoding table ("GBK decoder unavailable: ..."),
  // bootstraps the record store, ensures the console superuser, then serves
  // HTTP and runs the workers until the context ends or something fails.
  core::Error Run(const core::Context& ctx);

  // The readiness rule of "GET /readyz".
  bool ready() const;

  // Reads every secret again (on SIGHUP): the tokens callers present (the
  // broker's, the external API's, the scrape's) take effect at once, the
  // others at the next start (a WARN line names them). A file that cannot be
  // read or a value that breaks a rule is refused with an ERROR line naming
  // its variable, and every value in force stays. Safe from any thread.
  void ReloadSecrets() EXCLUDES(reloadMu_);

  // The background workers, in start order.
  const worker::Registry& Workers() const { return *workers_; }

  // After Run: waits up to `limit` for worker threads still ending.
  bool WaitWorkersStopped(core::Clock::duration limit) const { return workers_->WaitStopped(limit); }

 private:
  App() = default;

  config::Config cfg_;
  std::optional<worker::Registry> workers_;
  std::shared_ptr<recordstore::Store> rb_;
  std::shared_ptr<iotauth::Cache> cache_;
  std::shared_ptr<upstream::Metrics> metrics_;

  // The data path, shared by reference for the life of the process.
  std::shared_ptr<slot::Client> slotClient_;
  std::shared_ptr<mqttpub::MQTTPublisher> mqtt_;    // absent when MQTT is disabled
  std::shared_ptr<upstream::Publisher> publisher_;  // the MQTT publisher or the disabled one
  std::shared_ptr<upstream::Processor> processor_;
  std::shared_ptr<kafka::KafkaConsumer> kafka_;  // absent when Kafka is disabled
  std::unique_ptr<liveStatus> workerStatus_;     // what the console and the API show of the two

  // The HTTP handler groups beside the probes, sharing one broker client.
  std::shared_ptr<emqx::Client> emqxClient_;
  std::unique_ptr<console::Admin> admin_;
  std::unique_ptr<hooks::EMQXAuth> emqxAuth_;
  std::unique_ptr<api::ExternalAPI> externalAPI_;

  core::Time startedAt_;  // when the service was assembled, right at process start

  // The scrape's own token (METRICS_TOKEN), replaced like the others.
  std::unique_ptr<httpserver::BearerTokens> metricsTokens_;
  core::Mutex reloadMu_;
  config::Config inForce_ GUARDED_BY(reloadMu_);  // the configuration with the secrets in force
};

// Sets the four security headers on every response before the route runs.
httpserver::Handler securityHeaders(httpserver::Handler next);

}  // namespace app
