#include "app/app.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "health/health.h"
#include "httpserver/http.h"
#include "iotauth/refresher.h"
#include "runtime/gbk.h"
#include "slot/client.h"
#include "storehook/storehook.h"
#include "web/superuser.h"

namespace app {

namespace {

// A bounded queue of run results: two slots, so neither reporter ever blocks,
// even after the receiver has returned.
struct ResultQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<core::Error> results;

  void Put(core::Error e) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(e));
    }
    cv.notify_all();
  }
};

}  // namespace

std::unique_ptr<App> App::New(config::Config cfg) {
  std::unique_ptr<App> a(new App());

  recordstore::Options opts;
  opts.dataDir = cfg.RBDataDir;
  opts.hideStartBanner = true;
  opts.dev = false;
  a->rb = std::make_shared<recordstore::Store>(opts);
  storehook::Register(*a->rb);

  a->cache = std::make_shared<iotauth::Cache>();
  a->metrics = runtime::NewMetrics();
  // Always built: without a URL or token its calls fail with "slot client is not configured".
  a->slotClient = slot::New(cfg.Slot.BaseURL, cfg.Slot.Token, static_cast<size_t>(cfg.Slot.MaxResponseBytes));

  std::vector<std::shared_ptr<worker::Worker>> list;
  if (cfg.MQTT.Enabled) {
    a->mqtt = messaging::NewMQTTPublisher(cfg.MQTT);
    a->publisher = a->mqtt;
    list.push_back(a->mqtt);
  } else {
    a->publisher = std::make_shared<messaging::DisabledPublisher>();
  }
  a->processor = runtime::NewProcessor(*a->cache, *a->slotClient, *a->publisher, *a->metrics, cfg.FixedIV);
  if (!cfg.Slot.BaseURL.empty() && !cfg.Slot.Token.empty()) {
    list.push_back(
        iotauth::NewRefresher(a->cache, a->slotClient, cfg.Slot.VersionPollInterval, cfg.Slot.RefreshInterval));
  }
  if (cfg.Kafka.Enabled) {
    a->kafka = messaging::NewKafkaConsumer(cfg.Kafka, *a->processor, *a->metrics);
    list.push_back(a->kafka);
  }
  // The handler groups. The broker client is built even when its settings
  // are incomplete; its calls then fail with "EMQX API is not configured".
  a->emqxClient = emqx::New(cfg.EMQX);
  a->admin = web::NewAdmin(*a->rb, cfg.Admin, *a->cache, *a->metrics, *a->emqxClient, *a->processor, a->mqtt.get(),
                           a->kafka.get());
  a->emqxAuth = web::NewEMQXAuth(*a->cache, cfg.EMQX.HTTPAuthToken, cfg.MQTT);
  a->externalAPI = web::NewExternalAPI(cfg.ExternalAPI, *a->cache, *a->publisher, *a->metrics, *a->emqxClient,
                                       a->mqtt.get(), a->kafka.get());

  // The worker names are fixed and distinct, so this cannot fail.
  a->workers.emplace(std::move(*worker::Registry::New(std::move(list))));
  a->cfg = std::move(cfg);
  return a;
}

bool App::ready() const {
  if (!rb->IsBootstrapped()) return false;
  if (!cfg.Kafka.Enabled) return true;
  // A missing consumer or publisher reads as the all-zero status: not connected.
  if (!kafka || !kafka->Status().Connected) return false;
  if (!mqtt || !mqtt->Status().Connected) return false;
  return !cache->Status().LoadedAt.IsZero();
}

core::Error App::Run(const core::Context& ctx) {
  // Without it every registration would be refused as invalid GBK data.
  if (auto err = runtime::InitGBK()) return err;
  if (auto err = rb->Bootstrap()) return core::Error::Wrap("bootstrap Recordbase", err);
  // From here on every way out resets the record store as its last act.
  struct ResetOnExit {
    recordstore::Store& store;
    ~ResetOnExit() { store.ResetBootstrapState(); }
  } reset{*rb};

  if (auto err = web::EnsureBootstrapSuperuser(*rb, cfg.Admin))
    return core::Error::Wrap("bootstrap Logical superuser", err);

  auto router = std::make_shared<httpserver::Router>();
  if (auto err = health::Register(*router, [this] { return ready(); })) return err;
  if (auto err = emqxAuth->Register(*router)) return err;
  if (auto err = externalAPI->Register(*router)) return err;
  if (auto err = admin->Register(*router)) return err;

  httpserver::ServerOptions opts;
  opts.address = cfg.HTTPAddr;
  opts.route = [router](const httpserver::Request& req) { return router->Route(req); };
  auto server = std::make_shared<httpserver::Server>(
      opts, securityHeaders(
                [router](const httpserver::Request& req, httpserver::Response& res) { router->Serve(req, res); }));

  auto queue = std::make_shared<ResultQueue>();
  std::thread([server, queue, addr = cfg.HTTPAddr] {
    core::LogInfo("TMX3 Logical HTTP listening", {{"address", addr}});
    queue->Put(server->ListenAndServe());
  }).detach();
  std::thread([this, queue, ctx] { queue->Put(workers->Run(ctx)); }).detach();

  core::Error first;
  {
    core::OnDone wake(ctx, [queue] {
      std::lock_guard lock(queue->mu);
      queue->cv.notify_all();
    });
    std::unique_lock lock(queue->mu);
    queue->cv.wait(lock, [&] { return ctx.Done() || !queue->results.empty(); });
    if (queue->results.empty() || ctx.Done()) {
      lock.unlock();
      // A signal: shut the server down gracefully within the grace period.
      auto [shutdownCtx, cancel] = core::WithTimeout(core::Context(), cfg.ShutdownTimeout);
      core::Error err = server->Shutdown(shutdownCtx);
      cancel();
      // Requests still ran at the deadline. The server's destructor would
      // join their threads, and one hanging on a peer would hold the process
      // past the grace period; it is left alive on purpose (the process ends
      // right after).
      if (err) new std::shared_ptr<httpserver::Server>(server);
      return err;
    }
    first = queue->results.front();
  }
  if (first.ok() || first.Is(httpserver::Server::ErrServerClosed())) return {};
  return core::Error::Wrap("logical runtime", first);
}

}  // namespace app
