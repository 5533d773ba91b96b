/*
 * Serves a token-protected HTTP API that reports runtime state, tells whether a device is online,
 * and publishes a ready-made envelope to a device's downstream topic. Register binds the routes
 * and passes each handler through require, so the token is checked before a handler runs. A
 * publication is validated from the cheap checks to the costly ones, then reserves its idempotency
 * key, and only then reaches the publisher; a failed publish gives the key back. The object keeps
 * references to the cache, publisher, metrics, broker client and workers, and its routes capture
 * the object itself, so those must outlive it and it must outlive the router's use of them.
 */
#include "api/external_api.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "http/server/bearer.h"
#include "http/server/json_writer.h"
#include "wire/codec.h"

namespace api {

namespace {

using core::json::Map;
using core::json::Value;

constexpr std::string_view kInvalidToken = "invalid API token";
constexpr std::string_view kBadDeviceID = "DeviceID无效";
constexpr std::string_view kNotInCache = "设备未分配、已注销或尚未进入认证缓存";
constexpr std::string_view kBadIdempotencyKey = "Idempotency-Key长度必须为8至128字符";
constexpr std::string_view kBadPayload = "payload_base64无效或超出长度限制";
constexpr std::string_view kNotEnvelope = "MQTT Payload不是有效Envelope";
constexpr std::string_view kEnvelopeMismatch =
    "Envelope必须为protocol=1、目标DeviceID一致、frame/seq非零且包含encrypted_request";
constexpr std::string_view kTooManyKeys = "幂等键过多，请稍后再试";

// Both ends are allowed; the size is taken in bytes after trimming.
constexpr size_t kMinIdempotencyKey = 8;
constexpr size_t kMaxIdempotencyKey = 128;

// The text under "payload_base64" of the downstream body: an object with no
// other member (names without regard to ASCII case; a later one wins), or
// null. A missing member or null gives "".
core::Result<std::string> payloadText(Value& body) {
  // Empty text is no error at this point: publishDownstream decodes it and answers kBadPayload.
  std::string text;
  if (body.is_null()) return text;
  if (!body.is_object()) return core::Fail(core::json::TypeError(body, "request", "object"));
  for (auto& [key, value] : body.items()) {
    if (!core::EqualFoldASCII(key, "payload_base64")) {
      return core::Fail(core::Error::New("json: unknown field " + core::Quote(key)));
    }
    // A null leaves an earlier value in place: "payload_base64":"QQ==" followed by
    // "PAYLOAD_BASE64":null still gives "QQ==". An unknown name has already failed above, even
    // with a null value.
    if (value.is_null()) continue;
    if (!value.is_string()) return core::Fail(core::json::TypeError(value, "field \"payload_base64\"", "string"));
    text = std::move(value.get_ref<std::string&>());
  }
  return text;
}

// Only the outer fields are checked: the content stays encrypted, and
// neither timestamp nor ttl is looked at.
bool envelopeFits(const wire::tmx3v1::Envelope& env, uint32_t deviceID) {
  // Protobuf reads a missing number as 0, so the frame and seq tests refuse absent fields too. The
  // content needs both tests, since a oneof member can be set and still be empty.
  return env.protocol() == 1 && env.device_id() == deviceID && env.frame() != 0 && env.seq() != 0 &&
         env.content_case() == wire::tmx3v1::Envelope::kEncryptedRequest && !env.encrypted_request().empty();
}

}  // namespace

// Reads a device number such as "0000ABCD" as 0xABCD, ignoring surrounding white space. Eight
// digits of 4 bits fill a uint32_t exactly, so the length check also keeps the shift below from
// losing digits. All zeros and all F are refused as reserved.
core::Result<uint32_t> ParseDeviceHex(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.size() != 8 || core::HasLowerASCII(text)) {
    return core::Fail(core::Error::New("DeviceID must be 8-character uppercase hexadecimal"));
  }
  uint32_t v = 0;
  for (char c : text) {
    int d = core::HexDigitValue(c);
    if (d < 0) return core::Fail(core::Error::New("DeviceID is reserved or invalid"));
    v = v << 4 | static_cast<uint32_t>(d);
  }
  if (v == 0 || v == 0xFFFFFFFFu) return core::Fail(core::Error::New("DeviceID is reserved or invalid"));
  return v;
}

// bodyLimit_ is the base64 size of the largest payload, 4 characters for every 3 bytes begun, plus
// 4096 for the JSON around it: a limit of 4096 gives 1366 * 4 + 4096 = 9560. The initializers
// after cfg_ read the member because the parameter has been moved from, so cfg_ must stay declared
// before them. A key capacity of zero or less becomes 1.
ExternalAPI::ExternalAPI(config::ExternalAPIConfig cfg, const iotauth::Cache& cache, upstream::Publisher& publisher,
                         upstream::Metrics& metrics, const emqx::Client& emqx, const worker::StatusSource& workers,
                         Reservations::Clock now)
    : cfg_(std::move(cfg)),
      cache_(cache),
      publisher_(publisher),
      metrics_(metrics),
      emqx_(emqx),
      workers_(workers),
      bodyLimit_(static_cast<size_t>((cfg_.MaxPayloadBytes + 2) / 3) * 4 + 4096),
      tokens_({cfg_.Token, cfg_.TokenNext}),
      accepted_(cfg_.IdempotencyTTL, static_cast<size_t>(std::max<int64_t>(cfg_.IdempotencyMaxKeys, 1)),
                std::move(now)) {}

std::unique_ptr<ExternalAPI> NewExternalAPI(config::ExternalAPIConfig cfg, const iotauth::Cache& cache,
                                            upstream::Publisher& publisher, upstream::Metrics& metrics,
                                            const emqx::Client& emqx, const worker::StatusSource& workers,
                                            Reservations::Clock now) {
  return std::unique_ptr<ExternalAPI>(
      new ExternalAPI(std::move(cfg), cache, publisher, metrics, emqx, workers, std::move(now)));
}

// With the API disabled this succeeds and adds no route. The first failure is returned at once,
// and routes added before it stay in the router.
core::Error ExternalAPI::Register(httpserver::Router& router) {
  if (!cfg_.Enabled) return {};
  if (auto err = router.Handle("GET /api/v1/runtime", require(&ExternalAPI::runtimeStatus)); !err.ok()) return err;
  // These two wait on the broker's API or on MQTT.
  httpserver::RouteOptions onlineOpts;
  onlineOpts.blocking = true;
  if (auto err = router.Handle("GET /api/v1/devices/{device_id}/online", require(&ExternalAPI::online), onlineOpts);
      !err.ok()) {
    return err;
  }
  httpserver::RouteOptions downstreamOpts;
  downstreamOpts.blocking = true;
  downstreamOpts.maxBodyBytes = bodyLimit_;
  // A wrong token is answered without reading the body.
  downstreamOpts.readBody = [this](const httpserver::Request& req) { return validToken(req); };
  // require checks the token again: readBody merely decides whether the body is read, while the
  // 401 is written by require.
  return router.Handle("POST /api/v1/devices/{device_id}/downstream", require(&ExternalAPI::publishDownstream),
                       downstreamOpts);
}

// Shared by require and the readBody hook, so both judge a request by the same rule. tokens_ is
// built from Token and TokenNext.
bool ExternalAPI::validToken(const httpserver::Request& req) const {
  return tokens_.Accepts(httpserver::PresentedToken(req));
}

// Wraps a member function as a router handler behind the token check. The closure holds `this`,
// not a copy.
httpserver::Handler ExternalAPI::require(void (ExternalAPI::*handler)(const httpserver::Request&,
                                                                      httpserver::Response&)) {
  return [this, handler](const httpserver::Request& req, httpserver::Response& res) {
    if (!validToken(req)) return httpserver::WriteError(res, 401, kInvalidToken);
    (this->*handler)(req, res);
  };
}

void ExternalAPI::runtimeStatus(const httpserver::Request&, httpserver::Response& res) {
  // A disabled worker shows as the zero record of its kind.
  Value services = Map({{"kafka", workers_.Kafka().Record}, {"mqtt", workers_.MQTT().Record}});
  // The parts are read one after another, not under a common lock, so counters and cache state can
  // be from slightly different moments.
  httpserver::WriteJSON(res, 200,
                        Map({
                            {"cache", iotauth::StatusJSON(cache_.Status())},
                            {"metrics", upstream::MetricsSnapshotJSON(metrics_.Snapshot())},
                            {"services", std::move(services)},
                        }));
}

// Makes no token check of its own; the caller must have done that, and it also supplies the text
// for an unknown device. The broker is asked by the username found in the cache. An offline device
// is still a 200, with "online" false; 502 means that the broker could not be asked.
void AnswerOnline(const iotauth::Cache& cache, const emqx::Client& emqx, const httpserver::Request& req,
                  httpserver::Response& res, std::string_view notInCache) {
  auto deviceID = ParseDeviceHex(req.PathValue("device_id"));
  if (!deviceID) return httpserver::WriteError(res, 400, kBadDeviceID);
  auto device = cache.Device(*deviceID);
  if (!device) return httpserver::WriteError(res, 404, notInCache);
  auto presence = emqx.Online(req.Context(), (*device)->Username());
  if (!presence) return httpserver::WriteError(res, 502, presence.error().message());
  httpserver::WriteJSON(res, 200, Map({{"data", emqx::ClientInfoJSON(presence->Info)}, {"online", presence->Online}}));
}

void ExternalAPI::online(const httpserver::Request& req, httpserver::Response& res) {
  AnswerOnline(cache_, emqx_, req, res, kNotInCache);
}

// Answers 202 when published, 200 for a repeated key, 400 for bad input, 404 for an unknown
// device, 502 when publishing fails and 503 when no key can be reserved.
void ExternalAPI::publishDownstream(const httpserver::Request& req, httpserver::Response& res) {
  const std::string_view pathID = req.PathValue("device_id");
  auto deviceID = ParseDeviceHex(pathID);
  if (!deviceID) return httpserver::WriteError(res, 400, kBadDeviceID);
  if (!cache_.Device(*deviceID)) return httpserver::WriteError(res, 404, kNotInCache);
  const std::string_view idempotencyKey = core::TrimSpace(req.Header("Idempotency-Key"));
  if (idempotencyKey.size() < kMinIdempotencyKey || idempotencyKey.size() > kMaxIdempotencyKey) {
    return httpserver::WriteError(res, 400, kBadIdempotencyKey);
  }

  // A body cut off at the limit fails here unless its first value ends within it.
  auto body = core::json::DecodeFirst(req.Body(), bodyLimit_);
  if (!body) return httpserver::WriteError(res, 400, kBadBody);
  auto text = payloadText(*body);
  if (!text) return httpserver::WriteError(res, 400, kBadBody);
  auto payload = wire::DecodeBase64(*text);
  // This enforces the payload limit; the body limit is looser. With a limit of 4096, a 9560-byte
  // body has room for about 7000 decoded bytes.
  if (!payload || payload->empty() || payload->size() > static_cast<uint64_t>(cfg_.MaxPayloadBytes)) {
    return httpserver::WriteError(res, 400, kBadPayload);
  }
  // Parsed for checking only. What gets published is the decoded payload itself, so the device
  // receives the caller's bytes and not a re-encoding.
  wire::tmx3v1::Envelope env;
  if (!env.ParseFromArray(payload->data(), static_cast<int>(payload->size()))) {
    return httpserver::WriteError(res, 400, kNotEnvelope);
  }
  if (!envelopeFits(env, *deviceID)) return httpserver::WriteError(res, 400, kEnvelopeMismatch);

  // Validation comes first, so only acceptable publications are ever remembered.
  std::string key;
  // The device is part of the key, so one client key may serve several devices:
  // "0000ABCD|key-0001". The path has passed as hexadecimal and cannot contain "|", so two
  // different pairs never give the same string.
  key.reserve(pathID.size() + 1 + idempotencyKey.size());
  key.append(pathID).append("|").append(idempotencyKey);
  const std::string topic = wire::DownstreamTopic(*deviceID);
  // The payload is not part of the key: a different body under a remembered key is answered as a
  // duplicate and not sent.
  switch (reserve(key)) {
    case Reservation::Made: break;
    case Reservation::Duplicate:
      return httpserver::WriteJSON(
          res, 200,
          Map({{"accepted", true}, {"device_id", std::string(pathID)}, {"duplicate", true}, {"topic", topic}}));
    // Every remembered key is live: the caller may try again once some expire.
    case Reservation::Refused: return httpserver::WriteError(res, 503, kTooManyKeys);
  }
  // The reservation stays while the publication runs, so a second request
  // with the same key meanwhile is a duplicate; a failure frees the key for
  // an immediate retry.
  if (auto err = publisher_.Publish(req.Context(), topic, *payload); !err.ok()) {
    release(key);
    return httpserver::WriteError(res, 502, err.message());
  }
  // Counts successful publications; duplicates and failures have returned by now.
  metrics_.RecordAPIPublished();
  httpserver::WriteJSON(res, 202,
                        Map({{"accepted", true},
                             {"device_id", std::string(pathID)},
                             {"duplicate", false},
                             {"qos", 0},
                             {"retain", false},
                             {"topic", topic}}));
}

}  // namespace api
