// The operators' scrape, "GET /metrics": every figure of the service in the
// Prometheus text format, the per-route request counts behind it, and the
// guard in front of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/external_api.h"
#include "core/timetext.h"
#include "hooks/emqx_auth.h"
#include "http/server/bearer.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "kafka/consumer.h"
#include "mqtt/publisher.h"
#include "ops/emqx/client.h"
#include "ops/metrics/instruments.h"
#include "slot/client.h"
#include "upstream/metrics.h"

namespace app {

// HTTP requests by route pattern and status code; the scrape writes a
// pattern's method and path as two labels. The routes are fixed when
// this is built (after every route is registered); counting is one relaxed
// addition into the counting thread's own shard, without a lock.
class RouteCounts {
 public:
  // The router's patterns, in their order (Router::Patterns()).
  explicit RouteCounts(const std::vector<std::string>& patterns);
  // A request of the route at `route` among them (Request::RouteIndex());
  // httpserver::kNoRoute, or any place beyond them, for a request the router
  // matched to no route.
  void Count(size_t route, int status) const;

  struct Entry {
    std::string route;
    int status = 0;
    uint64_t count = 0;
  };
  // Every route and status seen so far, in route then status order.
  std::vector<Entry> Entries() const;

 private:
  static constexpr int kFirstStatus = 100, kStatuses = 500;  // 100..599
  std::vector<std::string> names_;                           // the patterns in their order, "unmatched" last
  mutable metrics::CountBlock byStatus_;                     // [route][status], route by route
};

// What one scrape reads. Absent pointers are the parts that are disabled.
struct ScrapeSources {
  const upstream::Metrics* metrics = nullptr;
  const iotauth::Cache* cache = nullptr;
  const kafka::KafkaConsumer* kafka = nullptr;
  const mqttpub::MQTTPublisher* mqtt = nullptr;
  const slot::Client* slot = nullptr;
  const hooks::EMQXAuth* hooks = nullptr;
  const api::ExternalAPI* api = nullptr;
  const RouteCounts* routes = nullptr;
  core::Time startedAt;
};

// The whole scrape body (see kContentType of ops/metrics/exposition.h).
std::string WriteScrape(const ScrapeSources& s);

// Who may scrape. A caller presenting a token that `api` or `metrics`
// accepts is admitted; with `open`, so is every caller while `metrics` has
// no token configured (the scrape's own listener without METRICS_TOKEN).
struct ScrapeGuard {
  const httpserver::BearerTokens* api = nullptr;      // the external API's, when it is on
  const httpserver::BearerTokens* metrics = nullptr;  // METRICS_TOKEN
  bool open = false;
};

// Adds "GET /metrics" answering with `scrape` behind the guard. A caller
// refused gets 401 {"error":"invalid API token"} where the API's token is
// accepted, else {"error":"invalid metrics token"}; no body is read first.
core::Error RegisterScrape(httpserver::Router& router, std::function<std::string()> scrape, ScrapeGuard guard);

}  // namespace app
