// The broker's HTTP authentication and authorization hooks.
//
// The broker asks whether a client may connect ("POST /api/emqx/authn") and
// whether it may publish or subscribe ("POST /api/emqx/authz"). Devices are
// answered from the authentication cache and may use only their own two
// topics, at QoS 0 and without retain; the server's own MQTT account may
// publish to every device's downstream topic. Other user names get "ignore"
// so the broker consults its other sources, except "tmx3-" names, which are
// refused. The hooks read only the cache, precomputed answers and the
// broker's tokens, all without a lock: they never wait on anything and keep
// no mutable state of their own beyond their counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/json.h"
#include "http/server/bearer.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "ops/metrics/instruments.h"

namespace hooks {

// What the broker sends to either hook.
struct emqxRequest {
  std::string Username;  // "username"
  std::string Password;  // "password"
  std::string ClientID;  // "clientid"
  std::string Action;    // "action"
  std::string Topic;     // "topic"
  // Unconverted: any JSON value (null when absent), text from a form.
  core::json::Value QoS;     // "qos"
  core::json::Value Retain;  // "retain"
};

// The most of a hook's body that is read, JSON or form alike; a form body
// cut off by it fails to decode instead of being read in part.
inline constexpr size_t kMaxHookBodyBytes = 64 * 1024;

// JSON when "Content-Type" contains "application/json" (first value only,
// member names without regard to ASCII case, members in the order they come
// with a later one of the same name winning, unknown members ignored, a
// non-text value under a text member fails); otherwise the query's and an
// application/x-www-form-urlencoded body's fields, the body's first value of
// a name winning. Form text must be well-formed URL query text (RFC 3986,
// valid %XX escapes, "+" for a blank); a ";" is refused, since parsers
// disagree on whether it separates fields.
core::Result<emqxRequest> decodeEMQXRequest(const httpserver::Request& req);

// A JSON body read by the general reader alone, passing over the one scan
// that takes the usual plain body (text, integers, literals, no escapes);
// for the tests that hold the two against each other.
core::Result<emqxRequest> decodeJSONRequestInFull(const httpserver::Request& req);

// The QoS as an integer: -1 for absent or null, a number truncated toward
// zero, text read as a signed decimal (0 when it is not one, clamped to the
// 64-bit range), -1 for anything else.
int64_t qosValue(const core::json::Value& v);

// The retain flag: a boolean as it is, text true only for "1", "t", "T",
// "TRUE", "true" and "True", false for anything else.
bool retainValue(const core::json::Value& v);

// The two hooks and what each call answered: "allow", "deny" or "ignore",
// or refused before any decision (a wrong token: 401; a body that cannot be
// read: 400).
enum class Hook { Authn, Authz };
enum class HookResult { Allow, Deny, Ignore, Unauthorized, BadRequest };
inline constexpr size_t kHooks = 2, kHookResults = 5;

// What one hook call decided, apart from how it is written as an answer.
struct Verdict {
  HookResult result = HookResult::Deny;
  // An "allow" from authentication carries rules: the server account's, or
  // else those of this device. An "allow" from authorization carries none.
  uint32_t deviceID = 0;
  bool serverAccount = false;
};

// What the hooks have answered since start, for the operators' scrape.
struct HookFigures {
  std::array<std::array<uint64_t, kHookResults>, kHooks> counts{};  // [Hook][HookResult]
  std::array<metrics::HistogramSnapshot, kHooks> latency{};         // time in the handler
};

class EMQXAuth {
 public:
  EMQXAuth(const EMQXAuth&) = delete;
  EMQXAuth& operator=(const EMQXAuth&) = delete;

  // Adds "POST /api/emqx/authn" and "POST /api/emqx/authz", both run inline.
  core::Error Register(httpserver::Router& router) const;
  // Counts and latencies so far; takes no lock.
  HookFigures Figures() const;
  // The broker's tokens, replaced in place when the secrets are read again.
  httpserver::BearerTokens& Tokens() { return tokens_; }

 private:
  friend std::unique_ptr<EMQXAuth> NewEMQXAuth(const iotauth::Cache& cache, std::string token,
                                               const config::MQTTConfig& mqtt, std::string nextToken);
  EMQXAuth(const iotauth::Cache& cache, httpserver::TokenPair tokens, const config::MQTTConfig& mqtt);

  // The caller checked, the body decoded and the hook's own decision taken;
  // nothing is written.
  Verdict decide(Hook hook, const httpserver::Request& req) const;
  Verdict authenticate(const emqxRequest& in) const;
  Verdict authorize(const emqxRequest& in) const;
  // Writes a decision as the hook's HTTP answer.
  void encode(Hook hook, const Verdict& v, httpserver::Response& res) const;
  // Runs one hook call and counts it.
  void serve(Hook hook, const httpserver::Request& req, httpserver::Response& res) const;

  // The broker proves its calls with the bearer token, the current or the
  // next one; a token shorter than 32 characters (none configured included)
  // matches no call.
  bool authorizedCaller(const httpserver::Request& req) const;
  bool isServerAccount(const emqxRequest& in) const;
  // "deny" for an unknown "tmx3-" name, "ignore" for any other unknown name.
  static Verdict unknown(std::string_view username);

  const iotauth::Cache& cache_;
  httpserver::BearerTokens tokens_;
  const std::string serverUsername_;
  const std::string serverPassword_;
  const std::string serverClientID_;

  // The answers, encoded once. A device's "allow" differs between devices
  // only in the eight DeviceID digits of its two topics: the text is encoded
  // for a placeholder device and each answer writes the digits in at these
  // offsets.
  const std::string allowText_;
  const std::string denyText_;
  const std::string ignoreText_;
  const std::string serverAllowText_;
  std::string deviceAllowText_;
  size_t deviceUpDigits_ = 0;
  size_t deviceDownDigits_ = 0;

  // Written by the network threads with relaxed additions only, each thread
  // into a shard of its own. calls_ holds [Hook][HookResult], row by row.
  mutable metrics::CountBlock calls_{kHooks * kHookResults};
  mutable std::array<metrics::Histogram, kHooks> latency_;
};

// Built once at start; the three server-account values are taken from the
// MQTT configuration whether MQTT publishing is enabled or not. `nextToken`
// is accepted beside `token` while the broker's token is being rotated.
std::unique_ptr<EMQXAuth> NewEMQXAuth(const iotauth::Cache& cache, std::string token, const config::MQTTConfig& mqtt,
                                      std::string nextToken = {});

}  // namespace hooks
