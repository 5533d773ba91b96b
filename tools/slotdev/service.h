// The development slot service: serves the identity snapshot and its version
// counters exactly as the server's slot client reads them, accepts
// registrations and keeps them in a file, and can bump its versions so that a
// running server refreshes its device cache.
//
// Routes (every one needs "Authorization: Bearer <token>"):
//   GET  /api/slot/v1/iot/auth-snapshot?iot_type=1  {"data": {"versions", "devices"}}
//   GET  /api/slot/v1/iot/auth-versions             {"data": {"versions"}}
//   POST /api/slot/v1/iot/register                  {"data": {"device_id_hex", "registrations"}}
//   POST /api/slot/v1/dev/bump-version              {"data": {"versions"}}
// Failures answer {"message": text}: 401 for a wrong token, 400 for a body
// that is not a registration, 404 for a device that is not in the identity
// file or is disabled.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "http/server/http.h"
#include "iotauth/device.h"

namespace slotdev {

struct ServiceOptions {
  // The identity file, read again on every version bump (so edits show up);
  // empty: the snapshot given to New is kept as it is.
  std::string identitiesPath;
  // Where registrations are kept (JSON object by DeviceID, mode 0600); read
  // at start when it exists. Empty: kept in memory only.
  std::string registrationsPath;
  // The service token callers present; required.
  std::string token;
};

class Service {
 public:
  static core::Result<std::unique_ptr<Service>> New(ServiceOptions options, iotauth::Snapshot identities);

  // Adds the routes above.
  core::Error Register(httpserver::Router& router);

  // Reads the identity file again (when there is one) and raises the
  // "revision" version, so that the server's refresher reloads its cache.
  core::Result<iotauth::VersionMap> Bump();

  iotauth::VersionMap Versions() const;
  // Devices that registered at least once.
  size_t RegisteredDevices() const;

 private:
  explicit Service(ServiceOptions options) : options_(std::move(options)) {}

  bool authorized(const httpserver::Request& req) const;
  void snapshot(const httpserver::Request& req, httpserver::Response& res);
  void versions(const httpserver::Request& req, httpserver::Response& res);
  void registration(const httpserver::Request& req, httpserver::Response& res);
  void bump(const httpserver::Request& req, httpserver::Response& res);
  core::Error saveRegistrations() REQUIRES(mu_);

  const ServiceOptions options_;
  mutable core::Mutex mu_;
  iotauth::Snapshot identities_ GUARDED_BY(mu_);
  int64_t revision_ GUARDED_BY(mu_) = 1;
  // By DeviceID text: {"count", "last_registered_at", "registration"}.
  std::map<std::string, core::json::Value> registrations_ GUARDED_BY(mu_);
};

}  // namespace slotdev
