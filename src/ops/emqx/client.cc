/*
 * Asks the EMQX HTTP API whether one client is connected and turns the answer into a Presence.
 * Online checks the settings, sends one request with basic authentication and the client ID
 * escaped into the path, then sorts the answer by status before DecodeClientInfo reads the body.
 * ClientInfoJSON writes a record under the same keys that the decoder reads, so the two must
 * change together.
 */
#include "ops/emqx/client.h"

#include "http/client/client.h"

namespace emqx {

namespace {

using core::Error;

// The most of an answer that is read; one client's record is far smaller.
constexpr size_t kMaxBodyBytes = 1 << 20;

class HTTPClient final : public Client {
 public:
  explicit HTTPClient(const config::EMQXConfig& cfg)
      : baseURL_(cfg.APIBaseURL),
        key_(cfg.APIKey),
        secret_(cfg.APISecret),
        http_({.timeout = cfg.Timeout, .maxIdle = 8, .maxBodyBytes = kMaxBodyBytes}) {}

  bool Configured() const override { return !baseURL_.empty() && !key_.empty() && !secret_.empty(); }

  core::Result<Presence> Online(const core::Context& ctx, std::string_view clientID) const override {
    if (!Configured()) return core::Fail(ErrNotConfigured());
    httpclient::Request req;
    req.url = baseURL_ + "/api/v5/clients/" + EscapePathSegment(clientID);
    req.basic = httpclient::BasicAuth{key_, secret_};
    auto res = http_.Do(ctx, req);
    if (!res) return core::Fail(res.error());

    // An unknown client is an answer, not a failure: the result names the requested ID and keeps
    // its defaults otherwise. This must come before the range check below, which would turn 404
    // into an error.
    if (res->status == 404) {
      Presence p;
      p.Info.ClientID = std::string(clientID);
      return p;
    }
    if (res->status < 200 || res->status > 299) {
      return core::Fail(Error::New("EMQX HTTP " + std::to_string(res->status)));
    }
    // A record cut at the cap ends early, as the decoder would find it.
    if (res->truncated) return core::Fail(Error::New("unexpected EOF"));
    auto info = DecodeClientInfo(res->body);
    if (!info) return core::Fail(info.error());
    Presence p{.Info = std::move(*info), .Online = false};
    // A record may exist for a disconnected client, so a 2xx status alone does not mean online.
    // The flag is read from p.Info because info has already been moved from.
    p.Online = p.Info.Connected;
    return p;
  }

 private:
  const std::string baseURL_;
  const std::string key_;
  const std::string secret_;  // secret
  const httpclient::Client http_;
};

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

core::Result<ClientInfo> DecodeClientInfo(std::string_view body) {
  auto v = core::json::DecodeFirst(body, kMaxBodyBytes);
  if (!v) return core::Fail(v.error());
  auto r = core::json::ObjectReader::From(*v);
  if (!r) return core::Fail(r.error());
  ClientInfo c;
  // The braced list performs all the reads before the loop tests any result; the first error in
  // list order is returned and the partly filled record is dropped.
  for (auto err :
       {r->String("clientid", c.ClientID), r->String("username", c.Username), r->Bool("connected", c.Connected),
        r->String("ip_address", c.IP), r->String("connected_at", c.ConnectedAt),
        r->String("disconnected_at", c.Disconnected), r->String("node", c.Node), r->String("proto_name", c.ProtoName),
        r->Int64("proto_ver", c.ProtoVersion)}) {
    if (err) return core::Fail(err);
  }
  return c;
}

core::json::Value ClientInfoJSON(const ClientInfo& c) {
  core::json::Value v = core::json::Value::object();
  v["clientid"] = c.ClientID;
  v["username"] = c.Username;
  v["connected"] = c.Connected;
  v["ip_address"] = c.IP;
  v["connected_at"] = c.ConnectedAt;
  v["disconnected_at"] = c.Disconnected;
  v["node"] = c.Node;
  v["proto_name"] = c.ProtoName;
  v["proto_ver"] = c.ProtoVersion;
  return v;
}

const Error& ErrNotConfigured() {
  static const Error e = Error::New("EMQX API is not configured");
  return e;
}

std::shared_ptr<Client> New(const config::EMQXConfig& cfg) { return std::make_shared<HTTPClient>(cfg); }

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep c >> 4 within 0 to 15 for values above 0x7F.
  for (unsigned char c : s) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      // Each byte is escaped separately, high four bits first: '/' is 0x2F and becomes %2F, so it
      // cannot split the segment.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace emqx
