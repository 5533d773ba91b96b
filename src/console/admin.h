// The administration console: the embedded page, superuser login with
// signed, self-contained session cookies, and the JSON API behind the page
// (runtime overview, device states, bad packets, online queries, hand-made
// test replies). Nothing of it is stored here: sessions live in their tokens,
// accounts in the record store, everything shown in the live components.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "console/recordstore/store.h"
#include "console/session.h"
#include "core/error.h"
#include "core/timetext.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "ops/emqx/client.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "worker/status_source.h"

namespace console {

class Admin;

using AdminClock = std::function<core::Time()>;

// Built once at start. `workers` gives the status of the workers the
// overview shows. `now` is the clock of session expiry unless a test passes
// its own.
std::unique_ptr<Admin> NewAdmin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache,
                                upstream::Metrics& metrics, const emqx::Client& emqx, upstream::Processor& processor,
                                const worker::StatusSource& workers, AdminClock now = core::Time::Now);

class Admin {
 public:
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // "GET /" (the page, and every GET path no other route claims), login,
  // logout, then the five data routes behind the session check.
  core::Error Register(httpserver::Router& router);

  // "<payload>.<signature>": the claims as compact JSON in base64url, and
  // the HMAC-SHA256 of that text under the session secret in base64url.
  core::Result<std::string> signSession(std::string_view recordID, std::string_view email) const;
  // The claims of a token signed with this secret and not yet expired (a
  // token expires at the start of its "exp" second). Errors: "invalid
  // session", a decoding error, "invalid signature", "expired session".
  core::Result<sessionClaims> verifySession(std::string_view token) const;

 private:
  using Method = void (Admin::*)(const httpserver::Request&, httpserver::Response&);

  friend std::unique_ptr<Admin> NewAdmin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache,
                                         upstream::Metrics& metrics, const emqx::Client& emqx,
                                         upstream::Processor& processor, const worker::StatusSource& workers,
                                         AdminClock now);
  Admin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache, upstream::Metrics& metrics,
        const emqx::Client& emqx, upstream::Processor& processor, const worker::StatusSource& workers, AdminClock now);

  bool hasSecret() const;

  // Sessions.
  void login(const httpserver::Request& req, httpserver::Response& res);
  void logout(const httpserver::Request& req, httpserver::Response& res);
  // The session check in front of a data route: 401 without a cookie, with
  // a bad or expired token, or for a superuser no longer in the store.
  httpserver::Handler require(Method handler);
  // Whether a guarded route's body is worth reading: a valid token is there.
  bool sessionLooksValid(const httpserver::Request& req) const;

  // The page and the data routes.
  void index(const httpserver::Request& req, httpserver::Response& res);
  void overview(const httpserver::Request& req, httpserver::Response& res);
  void devices(const httpserver::Request& req, httpserver::Response& res);
  void badPackets(const httpserver::Request& req, httpserver::Response& res);
  void online(const httpserver::Request& req, httpserver::Response& res);
  void testACK(const httpserver::Request& req, httpserver::Response& res);

  recordstore::Store& app_;
  const config::AdminConfig cfg_;
  const iotauth::Cache& cache_;
  upstream::Metrics& metrics_;
  const emqx::Client& emqx_;
  upstream::Processor& processor_;
  const worker::StatusSource& workers_;
  const AdminClock now_;
  AdmissionGate loginGate_{kLoginsAtOnce};
};

}  // namespace console
