// The token-protected HTTP API for other back-end systems: the runtime
// status, whether a device is connected to the broker, and publication of a
// ready-made encrypted frame to a device, guarded by a caller-chosen
// idempotency key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/reservations.h"
#include "config/config.h"
#include "core/error.h"
#include "http/server/bearer.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "ops/emqx/client.h"
#include "upstream/metrics.h"
#include "upstream/publisher.h"
#include "worker/status_source.h"

namespace api {

// The answer to a request body that is not the JSON a route takes, here and
// in the console.
inline constexpr std::string_view kBadBody = "请求格式错误";

// A DeviceID given as text: trimmed, exactly eight upper-case hexadecimal
// digits, neither 0 nor FFFFFFFF. Fails with "DeviceID must be 8-character
// uppercase hexadecimal" or "DeviceID is reserved or invalid".
core::Result<uint32_t> ParseDeviceHex(std::string_view text);

// The online query of the external API and the console for the path value
// "device_id": 400 "DeviceID无效", 404 with `notInCache` for a device not
// enabled in the cache, 502 with the broker client's error, else 200
// {"data": the client record, "online": ...}. Devices connect with their user
// name as the MQTT client identifier.
void AnswerOnline(const iotauth::Cache& cache, const emqx::Client& emqx, const httpserver::Request& req,
                  httpserver::Response& res, std::string_view notInCache);

class ExternalAPI;

// Built once at start. `workers` gives the status of the workers the
// runtime route reports. `now` is the wall clock of the idempotency table
// unless a test passes its own.
std::unique_ptr<ExternalAPI> NewExternalAPI(config::ExternalAPIConfig cfg, const iotauth::Cache& cache,
                                            upstream::Publisher& publisher, upstream::Metrics& metrics,
                                            const emqx::Client& emqx, const worker::StatusSource& workers,
                                            Reservations::Clock now = core::Time::Now);

class ExternalAPI {
 public:
  ExternalAPI(const ExternalAPI&) = delete;
  ExternalAPI& operator=(const ExternalAPI&) = delete;

  // Nothing when the API is disabled; otherwise "GET /api/v1/runtime",
  // "GET /api/v1/devices/{device_id}/online" and
  // "POST /api/v1/devices/{device_id}/downstream", each behind the token.
  core::Error Register(httpserver::Router& router);

  // The callers' tokens (LOGICAL_API_TOKEN and its successor), replaced in
  // place when the secrets are read again.
  httpserver::BearerTokens& Tokens() { return tokens_; }

  // Reserves the key for the configured TTL, or finds it reserved already
  // (a duplicate), or refuses a new key while the table is full.
  Reservation reserve(const std::string& key) { return accepted_.reserve(key); }
  void release(const std::string& key) { accepted_.release(key); }

  // Publications refused because the idempotency table was full, since start.
  uint64_t IdempotencyRefused() const { return accepted_.refused(); }

 private:
  friend std::unique_ptr<ExternalAPI> NewExternalAPI(config::ExternalAPIConfig cfg, const iotauth::Cache& cache,
                                                     upstream::Publisher& publisher, upstream::Metrics& metrics,
                                                     const emqx::Client& emqx, const worker::StatusSource& workers,
                                                     Reservations::Clock now);
  ExternalAPI(config::ExternalAPIConfig cfg, const iotauth::Cache& cache, upstream::Publisher& publisher,
              upstream::Metrics& metrics, const emqx::Client& emqx, const worker::StatusSource& workers,
              Reservations::Clock now);

  // The token check in front of every route: 401 {"error":"invalid API
  // token"} without looking at anything else of the request.
  httpserver::Handler require(void (ExternalAPI::*handler)(const httpserver::Request&, httpserver::Response&));
  bool validToken(const httpserver::Request& req) const;

  void runtimeStatus(const httpserver::Request& req, httpserver::Response& res);
  void online(const httpserver::Request& req, httpserver::Response& res);
  void publishDownstream(const httpserver::Request& req, httpserver::Response& res);

  const config::ExternalAPIConfig cfg_;
  const iotauth::Cache& cache_;
  upstream::Publisher& publisher_;
  upstream::Metrics& metrics_;
  const emqx::Client& emqx_;
  const worker::StatusSource& workers_;
  // The body limit of the downstream route: the Base64 length of the
  // largest allowed payload plus room for the JSON around it.
  const size_t bodyLimit_;
  httpserver::BearerTokens tokens_;
  Reservations accepted_;
};

}  // namespace api
