// The broker management API's client lookup, answered by the broker plug-in
// for the clients it has admitted: "GET /api/v5/clients/{clientid}" behind
// HTTP Basic credentials, in the shape EMQX 5 answers it. The server's online
// route and console (EMQX_API_BASE_URL) then work on mosquitto too.
//
// The broker's thread reports each admitted connection and each disconnection
// to a Presence; the API's own threads read it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/timetext.h"

namespace httpserver {
class Server;
}

namespace mosqauth {

// What the plug-in knows of one client: its last connection.
struct ClientRecord {
  std::string clientID;
  std::string username;
  bool connected = false;
  std::string ip;
  core::Time connectedAt;
  core::Time disconnectedAt;  // zero while connected
  int protoVersion = 0;       // 3 (MQTT 3.1), 4 (3.1.1) or 5
};

// The record as EMQX writes it: "clientid", "username", "connected",
// "ip_address", "connected_at", "disconnected_at" ("" while connected),
// "node", "proto_name", "proto_ver".
core::json::Value ClientRecordJSON(const ClientRecord& r, std::string_view node);

class Presence {
 public:
  // A connection the plug-in admitted; `connection` identifies it until its
  // disconnection. A client identifier seen before takes the new connection.
  void Connected(const void* connection, std::string_view clientID, std::string_view username, std::string_view ip,
                 int protoVersion) EXCLUDES(mu_);
  // A connection ended; one taken over by a newer connection of the same
  // client identifier changes nothing.
  void Disconnected(const void* connection) EXCLUDES(mu_);
  std::optional<ClientRecord> Lookup(std::string_view clientID) const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::unordered_map<std::string, ClientRecord> clients_ GUARDED_BY(mu_);
  // The current connection of each client identifier that is connected.
  std::unordered_map<const void*, std::string> connections_ GUARDED_BY(mu_);
};

// The lookup served over HTTP on `listen` ("127.0.0.1:18083"): 200 with the
// record, 404 {"code": "CLIENTID_NOT_FOUND", ...} for a client never
// admitted, 401 without the key and secret.
class ClientAPI {
 public:
  ClientAPI(const Presence& presence, std::string listen, std::string key, std::string secret);
  ~ClientAPI();
  ClientAPI(const ClientAPI&) = delete;
  ClientAPI& operator=(const ClientAPI&) = delete;

  // Listens and serves on a thread of its own; an error when it cannot listen.
  core::Error Start();
  // The bound address, "" before Start or after a failure.
  std::string Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mosqauth
