/*
 * Serves identities, version counters and registrations over HTTP from state held in memory under
 * one mutex. New fills that state from the given snapshot and the registrations file, then
 * Register binds the handlers to a router. Those handlers capture the Service by pointer, so it
 * must outlive the router. Each handler checks the token before anything else; a registration is
 * saved to disk before it is answered, and a bump swaps in the reread identity file.
 */
#include "slotdev/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/text.h"
#include "core/timetext.h"
#include "slotdev/identities.h"

namespace slotdev {

namespace {

constexpr size_t kMaxRegistrationBytes = 64 * 1024;

void answer(httpserver::Response& res, int status, const std::string& body) {
  res.SetStatus(status);
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.Body() = body + "\n";
}

void answerError(httpserver::Response& res, int status, std::string_view message) {
  answer(res, status, ErrorBody(message));
}

// True when the query holds the parameter iot_type=1.
bool askedForClassOne(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Compares one whole parameter as raw text. For "a=2&iot_type=1" the first turn sees "a=2" and
    // the second matches; "iot_type=10" does not match.
    if (query.substr(0, amp) == "iot_type=1") return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // same text would be searched forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

core::json::Value dataOf(core::json::Value data) {
  core::json::Value top = core::json::Value::object();
  top["data"] = std::move(data);
  return top;
}

}  // namespace

core::Result<std::unique_ptr<Service>> Service::New(ServiceOptions options, iotauth::Snapshot identities) {
  if (options.token.empty()) return std::unexpected(core::Error::New("slot service token is required"));
  // Plain new, since make_unique can't reach the private constructor. Declared before the lock, so
  // an early return releases the mutex before the Service holding it is destroyed.
  std::unique_ptr<Service> s(new Service(std::move(options)));
  // Not shared yet; held for the analysis' sake.
  core::MutexLock lock(s->mu_);
  s->identities_ = std::move(identities);
  // Continues from a "revision" in the snapshot, else keeps the initial 1. A snapshot with
  // {"identities": 1} is thus served as {"identities": 1, "revision": 1}, and the first bump makes
  // the revision 2.
  if (auto it = s->identities_.Versions.find("revision"); it != s->identities_.Versions.end()) {
    s->revision_ = it->second;
  }
  s->identities_.Versions["revision"] = s->revision_;
  const std::string& path = s->options_.registrationsPath;
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    auto text = ReadFile(path);
    if (!text) return std::unexpected(core::Error::Wrap("load registrations", text.error()));
    auto v = core::json::DecodeFirst(*text, text->size());
    if (!v || !v->is_object()) {
      return std::unexpected(core::Error::New("load registrations: " + path + " is not a JSON object"));
    }
    for (auto& [k, entry] : v->items()) s->registrations_[k] = entry;
  }
  lock.Unlock();
  return s;
}

core::Error Service::Register(httpserver::Router& router) {
  using httpserver::Request;
  using httpserver::Response;
  httpserver::RouteOptions refuseEarly;
  refuseEarly.readBody = [this](const Request& r) { return authorized(r); };
  if (auto err = router.Handle(
          "GET /api/slot/v1/iot/auth-snapshot", [this](const Request& q, Response& s) { snapshot(q, s); },
          refuseEarly)) {
    return err;
  }
  if (auto err = router.Handle(
          "GET /api/slot/v1/iot/auth-versions", [this](const Request& q, Response& s) { versions(q, s); },
          refuseEarly)) {
    return err;
  }
  // Both write files: off the network threads.
  httpserver::RouteOptions writes = refuseEarly;
  writes.maxBodyBytes = kMaxRegistrationBytes;
  writes.blocking = true;
  if (auto err = router.Handle(
          "POST /api/slot/v1/iot/register", [this](const Request& q, Response& s) { registration(q, s); }, writes)) {
    return err;
  }
  return router.Handle(
      "POST /api/slot/v1/dev/bump-version", [this](const Request& q, Response& s) { bump(q, s); }, writes);
}

bool Service::authorized(const httpserver::Request& req) const {
  std::string_view h = req.Header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // Also guards the next line: substr would throw for a header shorter than the prefix. The match
  // is case-sensitive, so "bearer " is refused.
  if (h.substr(0, prefix.size()) != prefix) return false;
  return core::ConstantTimeEqual(h.substr(prefix.size()), options_.token);
}

void Service::snapshot(const httpserver::Request& req, httpserver::Response& res) {
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  iotauth::Snapshot out;
  {
    // Versions and devices are copied under one lock, so they belong to the same state. Encoding
    // happens after its release and doesn't hold up other requests.
    core::MutexLock lock(mu_);
    out.Versions = identities_.Versions;
    // Every identity here is of class 1; another class has none.
    if (askedForClassOne(req.RawQuery())) out.Devices = identities_.Devices;
  }
  answer(res, 200, SnapshotBody(out));
}

void Service::versions(const httpserver::Request& req, httpserver::Response& res) {
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  answer(res, 200, VersionsBody(Versions()));
}

void Service::registration(const httpserver::Request& req, httpserver::Response& res) {
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  if (req.BodyTruncated()) return answerError(res, 400, "registration too large");
  auto body = core::json::DecodeFirst(req.Body(), kMaxRegistrationBytes);
  if (!body || !body->is_object()) return answerError(res, 400, "registration must be a JSON object");
  auto reader = core::json::ObjectReader::From(*body);
  uint32_t deviceID = 0;
  if (!reader) return answerError(res, 400, "registration must be a JSON object");
  if (auto err = reader->Uint32("device_id", deviceID)) return answerError(res, 400, err.message());
  std::string key = core::Hex08(deviceID);

  // Held to the end, file write included, so two registrations of one device can't start from the
  // same count, and saves don't overlap on the shared temporary file.
  core::MutexLock lock(mu_);
  bool known = false;
  for (const auto& d : identities_.Devices) {
    if (d.DeviceID == deviceID && d.Enabled) known = true;
  }
  if (!known) return answerError(res, 404, "device " + key + " not found");
  // operator[] inserts a null entry for a new key, so this must follow the check above; otherwise
  // unknown devices would be counted as registered. A null entry, or a loaded one without an
  // integer count, starts from 0.
  core::json::Value& entry = registrations_[key];
  int64_t count = entry.is_object() && entry.contains("count") && entry["count"].is_number_integer()
                      ? entry["count"].get<int64_t>()
                      : 0;
  core::json::Value next = core::json::Value::object();
  next["count"] = count + 1;
  next["last_registered_at"] = core::FormatRFC3339(core::Time::Now());
  next["registration"] = std::move(*body);
  entry = std::move(next);
  if (auto err = saveRegistrations()) return answerError(res, 500, err.message());
  core::json::Value data = core::json::Value::object();
  data["device_id_hex"] = key;
  data["registrations"] = count + 1;
  answer(res, 200, core::json::EncodeCompact(dataOf(std::move(data))));
}

void Service::bump(const httpserver::Request& req, httpserver::Response& res) {
  if (!authorized(req)) return answerError(res, 401, "unauthorized");
  auto v = Bump();
  if (!v) return answerError(res, 500, v.error().message());
  core::json::Value versions = core::json::Value::object();
  for (const auto& [k, n] : *v) versions[k] = n;
  core::json::Value data = core::json::Value::object();
  data["versions"] = std::move(versions);
  answer(res, 200, core::json::EncodeCompact(dataOf(std::move(data))));
}

core::Result<iotauth::VersionMap> Service::Bump() {
  std::optional<iotauth::Snapshot> reloaded;
  if (!options_.identitiesPath.empty()) {
    // Loaded before taking the lock, so requests aren't kept waiting for the disk, and a failed
    // load leaves both identities and revision unchanged.
    auto s = LoadIdentities(options_.identitiesPath);
    if (!s) return std::unexpected(core::Error::Wrap("bump version", s.error()));
    reloaded = std::move(*s);
  }
  core::MutexLock lock(mu_);
  if (reloaded) identities_ = std::move(*reloaded);
  // The counter lives outside the snapshot because a reload replaces all its versions. If memory
  // is at 3 and the file says 1, the result is 4, so the revision doesn't fall back.
  ++revision_;
  identities_.Versions["revision"] = revision_;
  return identities_.Versions;
}

iotauth::VersionMap Service::Versions() const {
  core::MutexLock lock(mu_);
  return identities_.Versions;
}

size_t Service::RegisteredDevices() const {
  core::MutexLock lock(mu_);
  // Counts entries, not requests: a device that registered five times adds one, and entries loaded
  // at start are included.
  return registrations_.size();
}

core::Error Service::saveRegistrations() {
  if (options_.registrationsPath.empty()) return {};
  core::json::Value all = core::json::Value::object();
  for (const auto& [k, v] : registrations_) all[k] = v;
  if (auto err = WritePrivateFile(options_.registrationsPath, all.dump(2) + "\n")) {
    return core::Error::Wrap("save registrations", err);
  }
  return {};
}

}  // namespace slotdev
