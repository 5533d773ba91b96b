/*
 * Keeps the last known connection of each admitted client and serves it as JSON over HTTP.
 * Presence holds two maps under one mutex: records by client identifier, and the current
 * connection pointers that lead to those identifiers. The broker's callbacks write them, while the
 * server started by ClientAPI reads them through Lookup. A request passes the router, then the
 * credential check, then the lookup. Start must succeed before Address has a value, and the
 * Presence must outlive the ClientAPI.
 */
#include "mosquitto-plugin/presence.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "core/text.h"
#include "http/server/http.h"

namespace mosqauth {

core::json::Value ClientRecordJSON(const ClientRecord& r, std::string_view node) {
  core::json::Value v = core::json::Value::object();
  v["clientid"] = r.clientID;
  v["username"] = r.username;
  v["connected"] = r.connected;
  v["ip_address"] = r.ip;
  v["connected_at"] = core::FormatRFC3339(r.connectedAt);
  v["disconnected_at"] = r.connected ? std::string() : core::FormatRFC3339(r.disconnectedAt);
  v["node"] = std::string(node);
  // MQTT 3.1 named its protocol "MQIsdp" in CONNECT; 3.1.1 and 5 use "MQTT".
  v["proto_name"] = r.protoVersion == 3 ? "MQIsdp" : "MQTT";
  v["proto_ver"] = r.protoVersion;
  return v;
}

void Presence::Connected(const void* connection, std::string_view clientID, std::string_view username,
                         std::string_view ip, int protoVersion) {
  // The record is filled before the lock is taken, so readers wait only for the map updates.
  ClientRecord r;
  r.clientID = std::string(clientID);
  r.username = std::string(username);
  r.connected = true;
  r.ip = std::string(ip);
  r.connectedAt = core::Time::Now();
  r.protoVersion = protoVersion;
  core::MutexLock lock(mu_);
  // A takeover: the older connection's end must not mark this one gone.
  std::erase_if(connections_, [&](const auto& c) { return c.second == r.clientID; });
  // Example: client "a" is on connection A and returns on B. A's entry has just been erased and
  // B's is added, so the later Disconnected(A) finds nothing and "a" stays connected.
  connections_[connection] = r.clientID;
  // std::move alone changes nothing, so the key is still read intact before the assignment empties
  // r. The whole record is replaced, which also clears an earlier disconnection time.
  clients_[r.clientID] = std::move(r);
}

void Presence::Disconnected(const void* connection) {
  core::Time now = core::Time::Now();
  core::MutexLock lock(mu_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  // The record is kept and only marked, so a client that has left is still found, with connected
  // false. The connection entry is erased last because `it` supplies the identifier.
  if (auto c = clients_.find(it->second); c != clients_.end()) {
    c->second.connected = false;
    c->second.disconnectedAt = now;
  }
  connections_.erase(it);
}

std::optional<ClientRecord> Presence::Lookup(std::string_view clientID) const {
  core::MutexLock lock(mu_);
  auto it = clients_.find(std::string(clientID));
  if (it == clients_.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the lock is released.
  return it->second;
}

namespace {

void answer(httpserver::Response& res, int status, const core::json::Value& body) {
  res.SetStatus(status);
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.Body() = core::json::Encode(body);
}

// The expected "Authorization" value of HTTP Basic authentication.
std::string basicAuthorization(std::string_view key, std::string_view secret) {
  std::string plain = std::string(key) + ":" + std::string(secret);
  // Base64 writes 4 characters for every 3 bytes begun: 10 bytes give 4 * ((10 + 2) / 3) = 16.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace

// Lives on the heap behind impl_, so the handlers and the serving thread can hold references and
// pointers into it.
struct ClientAPI::Impl {
  const Presence& presence;
  const std::string listen;
  const std::string authorization;  // secret
  std::string node;
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  std::string address;

  Impl(const Presence& p, std::string l, std::string key, std::string secret)
      : presence(p), listen(std::move(l)), authorization(basicAuthorization(key, secret)) {}
};

ClientAPI::ClientAPI(const Presence& presence, std::string listen, std::string key, std::string secret)
    : impl_(std::make_unique<Impl>(presence, std::move(listen), std::move(key), std::move(secret))) {}

// Shutdown comes before join, since the thread stays in ListenAndServe until the server stops.
// Destroying a joinable std::thread would end the process. After a failed Start both steps are
// skipped.
ClientAPI::~ClientAPI() {
  if (impl_->server) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(2));
    (void)impl_->server->Shutdown(ctx);
    cancel();
  }
  if (impl_->serving.joinable()) impl_->serving.join();
}

core::Error ClientAPI::Start() {
  Impl& m = *impl_;
  char host[256] = {};
  // One byte less than the array is offered, so a cut-off host name still ends in a zero.
  gethostname(host, sizeof host - 1);
  m.node = std::string("mosquitto@") + host;
  auto lookup = [&m](const httpserver::Request& req, httpserver::Response& res) {
    // Checked before the lookup, so a caller without credentials cannot learn which client
    // identifiers exist. The constant-time comparison keeps the answer's timing from showing how
    // much of the value matched.
    if (!core::ConstantTimeEqual(req.Header("Authorization"), m.authorization)) {
      res.SetHeader("WWW-Authenticate", "Basic realm=\"tmx3 mosquitto\"");
      return answer(res, 401,
                    core::json::Value{{"code", "BAD_API_KEY_OR_SECRET"}, {"message", "Check api_key/api_secret"}});
    }
    auto r = m.presence.Lookup(req.PathValue("clientid"));
    if (!r)
      return answer(res, 404, core::json::Value{{"code", "CLIENTID_NOT_FOUND"}, {"message", "Client ID not found"}});
    answer(res, 200, ClientRecordJSON(*r, m.node));
  };
  if (auto err = m.router.Handle("GET /api/v5/clients/{clientid}", lookup)) return err;
  httpserver::ServerOptions opts;
  opts.address = m.listen;
  opts.threads = 1;
  opts.blockingThreads = 1;
  opts.maxConnections = 64;
  opts.route = [&m](const httpserver::Request& req) { return m.router.Route(req); };
  m.server = std::make_unique<httpserver::Server>(
      opts, [&m](const httpserver::Request& req, httpserver::Response& res) { m.router.Serve(req, res); });
  // Shared with the serving thread, which stores there what ListenAndServe returns.
  auto served = std::make_shared<core::Error>();
  m.serving = std::thread([srv = m.server.get(), served] { *served = srv->ListenAndServe(); });
  m.address = m.server->BoundAddress();
  // An empty address means listening failed. The join must come first: it makes *served safe to
  // read and ends the thread's use of the raw server pointer before reset frees it.
  if (m.address.empty()) {
    m.serving.join();
    m.server.reset();
    return core::Error::Wrap("client API on " + m.listen, *served);
  }
  return {};
}

std::string ClientAPI::Address() const { return impl_->address; }

}  // namespace mosqauth
