// The operators' scrape, "GET /metrics": every figure of the service in the
// Prometheus text format, and the per-route request counts behind it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timetext.h"
#include "emqx/client.h"
#include "iotauth/cache.h"
#include "messaging/kafka_consumer.h"
#include "messaging/mqtt_publisher.h"
#include "metrics/instruments.h"
#include "runtime/metrics.h"
#include "slot/client.h"
#include "web/emqx_auth.h"
#include "web/external_api.h"

namespace app {

// HTTP requests by route pattern and status code. The routes are fixed when
// this is built (after every route is registered); counting is one relaxed
// addition, without a lock.
class RouteCounts {
 public:
  explicit RouteCounts(const std::vector<std::string>& patterns);
  // `pattern` as the router matched it, "" for a request it matched to no route.
  void Count(std::string_view pattern, int status) const;

  struct Entry {
    std::string route;
    int status = 0;
    uint64_t count = 0;
  };
  // Every route and status seen so far, in route then status order.
  std::vector<Entry> Entries() const;

 private:
  static constexpr int kFirstStatus = 100, kStatuses = 500;  // 100..599
  struct Route {
    std::string name;
    std::array<metrics::Count, kStatuses> byStatus;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::unique_ptr<Route>> routes_;  // in registration order; "unmatched" last
  std::unordered_map<std::string, Route*, Hash, std::equal_to<>> byPattern_;
  Route* unmatched_ = nullptr;
};

// What one scrape reads. Absent pointers are the parts that are disabled.
struct ScrapeSources {
  const runtime::Metrics* metrics = nullptr;
  const iotauth::Cache* cache = nullptr;
  const messaging::KafkaConsumer* kafka = nullptr;
  const messaging::MQTTPublisher* mqtt = nullptr;
  const slot::Client* slot = nullptr;
  const web::EMQXAuth* hooks = nullptr;
  const web::ExternalAPI* api = nullptr;
  const RouteCounts* routes = nullptr;
  core::Time startedAt;
};

// The whole scrape body (see kContentType of metrics/exposition.h).
std::string WriteScrape(const ScrapeSources& s);

}  // namespace app
