#include "app/app.h"

#include <deque>
#include <thread>

#include "app/notify.h"
#include "app/scrape.h"
#include "config/secrets.h"
#include "console/recordstore/storehook.h"
#include "console/superuser.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "http/server/http.h"
#include "iotauth/refresher.h"
#include "ops/health/health.h"
#include "ops/metrics/exposition.h"
#include "slot/client.h"
#include "upstream/gbk.h"

namespace app {

namespace {

// The queue of run results (the listeners' and the workers'): no reporter
// ever blocks, even after the receiver has returned.
struct ResultQueue {
  core::Mutex mu;
  core::CondVar cv;
  std::deque<core::Error> results GUARDED_BY(mu);

  void Put(core::Error e) EXCLUDES(mu) {
    {
      core::MutexLock lock(mu);
      results.push_back(std::move(e));
    }
    cv.NotifyAll();
  }
};

}  // namespace

std::unique_ptr<App> App::New(config::Config cfg) {
  std::unique_ptr<App> a(new App());
  a->startedAt_ = core::Time::Now();

  recordstore::Options opts;
  opts.dataDir = cfg.RBDataDir;
  opts.hideStartBanner = true;
  opts.dev = false;
  a->rb_ = std::make_shared<recordstore::Store>(opts);
  storehook::Register(*a->rb_);

  a->cache_ = std::make_shared<iotauth::Cache>();
  a->metrics_ = upstream::NewMetrics();
  // Always built: without a URL or token its calls fail with "slot client is not configured".
  a->slotClient_ = slot::New(cfg.Slot.BaseURL, cfg.Slot.Token, static_cast<size_t>(cfg.Slot.MaxResponseBytes));

  std::vector<std::shared_ptr<worker::Worker>> list;
  if (cfg.MQTT.Enabled) {
    a->mqtt_ = mqttpub::NewMQTTPublisher(cfg.MQTT);
    a->publisher_ = a->mqtt_;
    list.push_back(a->mqtt_);
  } else {
    a->publisher_ = std::make_shared<mqttpub::DisabledPublisher>();
  }
  a->processor_ = upstream::NewProcessor(*a->cache_, *a->slotClient_, *a->publisher_, *a->metrics_, cfg.FixedIV);
  if (!cfg.Slot.BaseURL.empty() && !cfg.Slot.Token.empty()) {
    list.push_back(
        iotauth::NewRefresher(a->cache_, a->slotClient_, cfg.Slot.VersionPollInterval, cfg.Slot.RefreshInterval));
  }
  if (cfg.Kafka.Enabled) {
    a->kafka_ = kafka::NewKafkaConsumer(cfg.Kafka, *a->processor_, *a->metrics_);
    list.push_back(a->kafka_);
  }
  // The handler groups. The broker client is built even when its settings
  // are incomplete; its calls then fail with "EMQX API is not configured".
  a->emqxClient_ = emqx::New(cfg.EMQX);
  a->workerStatus_ = std::make_unique<liveStatus>(a->kafka_.get(), a->mqtt_.get());
  a->admin_ = console::NewAdmin(*a->rb_, cfg.Admin, *a->cache_, *a->metrics_, *a->emqxClient_, *a->processor_,
                                *a->workerStatus_);
  a->emqxAuth_ = hooks::NewEMQXAuth(*a->cache_, cfg.EMQX.HTTPAuthToken, cfg.MQTT, cfg.EMQX.HTTPAuthTokenNext);
  a->externalAPI_ = api::NewExternalAPI(cfg.ExternalAPI, *a->cache_, *a->publisher_, *a->metrics_, *a->emqxClient_,
                                        *a->workerStatus_);

  a->metricsTokens_ = std::make_unique<httpserver::BearerTokens>(httpserver::TokenPair{cfg.Metrics.Token, {}});

  // The worker names are fixed and distinct, so this cannot fail.
  a->workers_.emplace(std::move(*worker::Registry::New(std::move(list))));
  {
    core::MutexLock lock(a->reloadMu_);
    a->inForce_ = cfg;
  }
  a->cfg_ = std::move(cfg);
  return a;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

void App::ReloadSecrets() {
  core::MutexLock lock(reloadMu_);
  auto read = config::ReloadSecrets(inForce_, config::ProcessEnvironment());
  if (!read) {
    core::LogError("secrets not reloaded; the values in force stay", {{"error", read.error()}});
    return;
  }
  const config::Config& c = read->config;
  emqxAuth_->Tokens().Replace({c.EMQX.HTTPAuthToken, c.EMQX.HTTPAuthTokenNext});
  externalAPI_->Tokens().Replace({c.ExternalAPI.Token, c.ExternalAPI.TokenNext});
  metricsTokens_->Replace({c.Metrics.Token, {}});
  core::LogInfo("secrets reloaded", {{"changed", joined(read->changedLive)}});
  if (!read->changedAtRestart.empty()) {
    core::LogWarn("secrets changed that take effect at the next start", {{"changed", joined(read->changedAtRestart)}});
  }
  inForce_ = std::move(read->config);
}

bool App::ready() const {
  if (!rb_->IsBootstrapped()) return false;
  if (!cfg_.Kafka.Enabled) return true;
  // A missing consumer or publisher reads as the all-zero status: not connected.
  if (!kafka_ || !kafka_->Status().Connected) return false;
  if (!mqtt_ || !mqtt_->Status().Connected) return false;
  return !cache_->Status().LoadedAt.IsZero();
}

core::Error App::Run(const core::Context& ctx) {
  // Without it every registration would be refused as invalid GBK data.
  if (auto err = upstream::InitGBK()) return err;
  if (auto err = rb_->Bootstrap()) return core::Error::Wrap("bootstrap Recordbase", err);
  // From here on every way out resets the record store as its last act.
  core::ScopeExit reset([&store = *rb_] { store.ResetBootstrapState(); });

  if (auto err = console::EnsureBootstrapSuperuser(*rb_, cfg_.Admin))
    return core::Error::Wrap("bootstrap Logical superuser", err);

  auto router = std::make_shared<httpserver::Router>();
  if (auto err = health::Register(*router, [this] { return ready(); })) return err;
  if (auto err = emqxAuth_->Register(*router)) return err;
  if (auto err = externalAPI_->Register(*router)) return err;
  // The operators' scrape: behind the external API's token when the API is
  // on (METRICS_TOKEN admitted too), behind METRICS_TOKEN alone when only
  // that is set, and not on this listener otherwise.
  auto routeCounts = std::make_shared<std::shared_ptr<const RouteCounts>>();
  auto scrape = [this, routeCounts] {
    return WriteScrape({metrics_.get(), cache_.get(), kafka_.get(), mqtt_.get(), slotClient_.get(), emqxAuth_.get(),
                        externalAPI_.get(), routeCounts->get(), startedAt_});
  };
  if (cfg_.ExternalAPI.Enabled) {
    if (auto err = RegisterScrape(*router, scrape, {&externalAPI_->Tokens(), metricsTokens_.get(), false})) return err;
  } else if (!cfg_.Metrics.Token.empty()) {
    if (auto err = RegisterScrape(*router, scrape, {nullptr, metricsTokens_.get(), false})) return err;
  }
  if (auto err = admin_->Register(*router)) return err;
  // Every route is known now: their request counts are fixed from here on.
  auto counts = std::make_shared<const RouteCounts>(router->Patterns());
  *routeCounts = counts;

  httpserver::ServerOptions opts;
  opts.address = cfg_.HTTPAddr;
  opts.route = [router](const httpserver::Request& req) { return router->Route(req); };
  auto server = std::make_shared<httpserver::Server>(
      opts, securityHeaders([router, counts](const httpserver::Request& req, httpserver::Response& res) {
        router->Serve(req, res);
        counts->Count(req.RouteIndex(), res.Status());
      }));

  // The scrape's own listener (METRICS_ADDR): only "GET /metrics", open
  // unless METRICS_TOKEN is set.
  std::shared_ptr<httpserver::Server> metricsServer;
  if (!cfg_.Metrics.Addr.empty()) {
    auto metricsRouter = std::make_shared<httpserver::Router>();
    if (auto err = RegisterScrape(*metricsRouter, scrape, {nullptr, metricsTokens_.get(), true})) return err;
    httpserver::ServerOptions metricsOpts;
    metricsOpts.address = cfg_.Metrics.Addr;
    metricsOpts.threads = 1;
    metricsOpts.blockingThreads = 1;
    metricsOpts.route = [metricsRouter](const httpserver::Request& req) { return metricsRouter->Route(req); };
    metricsServer = std::make_shared<httpserver::Server>(
        metricsOpts, securityHeaders([metricsRouter](const httpserver::Request& req, httpserver::Response& res) {
          metricsRouter->Serve(req, res);
        }));
  }

  auto queue = std::make_shared<ResultQueue>();
  std::thread([server, queue] { queue->Put(server->ListenAndServe()); }).detach();
  // Port 0 asks the system for a port: the line gives the one it chose.
  std::string shown = cfg_.HTTPAddr;
  if (shown.ends_with(":0")) {
    if (std::string bound = server->BoundAddress(); !bound.empty()) shown = std::move(bound);
  }
  core::LogInfo("TMX3 Logical HTTP listening", {{"address", shown}});
  if (metricsServer) {
    std::thread([metricsServer, queue, addr = cfg_.Metrics.Addr] {
      core::LogInfo("TMX3 Logical metrics listening", {{"address", addr}});
      queue->Put(metricsServer->ListenAndServe());
    }).detach();
  }
  std::thread([this, queue, ctx] { queue->Put(workers_->Run(ctx)); }).detach();
  // systemd learns when the service is first ready and, with a watchdog,
  // that the run loop lives.
  auto notifier = std::make_shared<ServiceNotifier>();
  if (notifier->Enabled()) {
    std::thread([this, notifier, server, ctx] {
      notifier->Watch(
          ctx, [&server] { return !server->BoundAddress().empty(); }, [this] { return ready(); });
    }).detach();
  }

  core::Error first;
  {
    core::MutexLock lock(queue->mu);
    bool reported =
        core::WaitUntil(ctx, queue->cv, queue->mu, [&]() REQUIRES(queue->mu) { return !queue->results.empty(); });
    if (!reported || ctx.Done()) {
      lock.Unlock();
      notifier->Stopping();
      // A signal: shut the server down gracefully within the grace period.
      auto [shutdownCtx, cancel] = core::WithTimeout(core::Context(), cfg_.ShutdownTimeout);
      core::Error metricsErr = metricsServer ? metricsServer->Shutdown(shutdownCtx) : core::Error();
      core::Error err = server->Shutdown(shutdownCtx);
      cancel();
      // Requests still ran at the deadline: the server is left alive (see
      // the header on threads and the end of the process).
      if (metricsErr) new std::shared_ptr<httpserver::Server>(metricsServer);
      if (!err) err = metricsErr;
      if (err) new std::shared_ptr<httpserver::Server>(server);
      return err;
    }
    first = queue->results.front();
  }
  notifier->Stopping();
  if (first.ok() || first.Is(httpserver::Server::ErrServerClosed())) return {};
  return core::Error::Wrap("logical runtime", first);
}

}  // namespace app
