/*
 * Answers the liveness and readiness probes and serves the migration items as JSON. Register
 * builds the three answers up front and gives the handlers shared ownership of them, so they
 * outlive the call; a request picks one and WriteJSON encodes it afresh. Only readiness can change
 * between requests, because its rule is called each time.
 */
#include "ops/health/health.h"

#include "ops/catalog/catalog.h"

namespace health {

namespace {

core::json::Value serviceStatus(const char* status) {
  return core::json::Map({{"service", "tmx3-logical"}, {"status", status}});
}

}  // namespace

void WriteJSON(httpserver::Response& res, int status, const core::json::Value& value) {
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SetStatus(status);
  res.Body() = core::json::Encode(value);
}

core::Error Register(httpserver::Router& router, ReadyFunc ready) {
  // Built once: the answers never change.
  auto ok = std::make_shared<const core::json::Value>(serviceStatus("ok"));
  auto notReady = std::make_shared<const core::json::Value>(serviceStatus("not_ready"));
  auto items = std::make_shared<const core::json::Value>(catalog::ItemsJSON());

  if (auto err = router.Handle(
          "GET /healthz", [ok](const httpserver::Request&, httpserver::Response& res) { WriteJSON(res, 200, *ok); })) {
    return err;
  }
  if (auto err =
          router.Handle("GET /readyz", [ok, notReady, ready](const httpserver::Request&, httpserver::Response& res) {
            // Calling an empty std::function would throw std::bad_function_call, so its presence
            // is tested first; without a rule the answer is 503.
            if (ready && ready()) {
              WriteJSON(res, 200, *ok);
            } else {
              WriteJSON(res, 503, *notReady);
            }
          })) {
    return err;
  }
  return router.Handle("GET /internal/migration/items",
                       [items](const httpserver::Request&, httpserver::Response& res) { WriteJSON(res, 200, *items); });
}

}  // namespace health
