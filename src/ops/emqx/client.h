// Client of the broker's management API: asks the broker whether one MQTT
// client is connected right now.
//
// One Client is built at start and shared by the external API and the
// console; it keeps no state between calls beyond the HTTP connection pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace emqx {

// The broker's record of one MQTT client, passed on unchanged.
struct ClientInfo {
  std::string ClientID;      // "clientid"
  std::string Username;      // "username"
  bool Connected = false;    // "connected"
  std::string IP;            // "ip_address"
  std::string ConnectedAt;   // "connected_at", as the broker writes it
  std::string Disconnected;  // "disconnected_at", as the broker writes it
  std::string Node;          // "node"
  std::string ProtoName;     // "proto_name"
  int64_t ProtoVersion = 0;  // "proto_ver"
};

// Every key present, in the order above.
core::json::Value ClientInfoJSON(const ClientInfo& c);

// The broker's answer for one client: the first JSON value of `body` (read
// within 1 MiB), an object whose listed keys match in any ASCII letter case;
// other keys are ignored, and a value of the wrong JSON type fails the decode.
core::Result<ClientInfo> DecodeClientInfo(std::string_view body);

// The answer of Online: the record and whether the client is connected.
struct Presence {
  ClientInfo Info;
  bool Online = false;
};

// "EMQX API is not configured": base URL, key or secret missing.
const core::Error& ErrNotConfigured();

class Client {
 public:
  virtual ~Client() = default;
  // True when the base URL, the key and the secret are all set.
  virtual bool Configured() const = 0;
  // GET /api/v5/clients/{clientID}. 404 means offline (only ClientID filled);
  // another non-2xx status fails with "EMQX HTTP %d".
  virtual core::Result<Presence> Online(const core::Context& ctx, std::string_view clientID) const = 0;
};

// Built even when parts of the configuration are empty. The whole-request
// time limit is cfg.Timeout; zero or below means none.
std::shared_ptr<Client> New(const config::EMQXConfig& cfg);

// The client identifier as one URL path segment: letters, digits and
// - _ . ~ $ & + : = @ stay, every other byte becomes %XX (upper case).
std::string EscapePathSegment(std::string_view s);

}  // namespace emqx
