// The HTTP front: request and response records seen by handlers, a router of
// "METHOD /path" patterns and a plain HTTP/1.1 server with per-connection time
// limits, a connection cap and graceful shutdown.
//
// This header deliberately pulls in no networking library, so handler code
// stays cheap to compile; the server converts to and from the wire in its
// own files beside it (request_parser.h, answers.h, connection.h), which are
// not part of this contract.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace httpserver {

class Router;

// Request::RouteIndex() of a request that matched no route.
inline constexpr size_t kNoRoute = SIZE_MAX;

// The headers on every answer: the service's wrapper sets them before each
// route runs (a route may still replace one), and the server puts them on the
// answers it writes itself (400, 413, 417, 431, 500, 501, "OPTIONS *").
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSecurityHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'"},
}};

// One parsed request, read-only for handlers. The server reuses one Request
// per connection, so handlers must not keep views into it past their return.
class Request {
 public:
  Request() = default;
  // For tests and tools: a request with the given method and target.
  Request(std::string_view method, std::string_view target);

  std::string_view Method() const { return view(method_); }
  // The raw request target as received ("/a%20b?x=1").
  std::string_view Target() const { return view(target_); }
  // The raw (still escaped) path, without the query.
  std::string_view Path() const { return view(path_); }
  // Everything after the first '?', "" when there is none.
  std::string_view RawQuery() const { return view(query_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  // First value of a header (name compared without regard to ASCII case), "" if absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  size_t HeaderCount() const { return fields_.size(); }
  // The i-th header in arrival order (name, value).
  std::pair<std::string_view, std::string_view> HeaderAt(size_t i) const;

  const std::string& Body() const { return body_; }
  // True when the body was longer than the route's limit: Body() then holds
  // only its first RouteOptions::maxBodyBytes bytes, the rest is never read,
  // and the connection closes after the answer.
  bool BodyTruncated() const { return bodyTruncated_; }

  // Ends when the client goes away or the connection is closed (time limit,
  // shutdown) while a handler of the blocking lane runs; handlers pass it to
  // every outbound call. Handlers that run inline see the background context.
  const core::Context& Context() const { return ctx_; }

  // Percent-decoded value of the {name} wildcard of the matched pattern, "" if none.
  std::string_view PathValue(std::string_view name) const;
  // The pattern that matched ("GET /api/v1/devices/{device_id}/online"), "" before routing.
  std::string_view Pattern() const { return pattern_; }
  // The place of that pattern among the router's (the order of
  // Router::Patterns()), kNoRoute before routing or without a match.
  size_t RouteIndex() const { return routeIndex_; }

  // Always false: the server listens in plain HTTP only.
  bool TLS() const { return tls_; }
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  std::string_view RemoteAddr() const { return remoteAddr_; }

  // Builders, used by the server and by tests.
  void Reset();
  void SetMethod(std::string_view m) {
    method_ = put(m);
    routedBy_ = nullptr;
  }
  void SetTarget(std::string_view t);
  void SetVersion(int v) { version_ = v; }
  void AddHeader(std::string_view name, std::string_view value);
  std::string& MutableBody() { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }
  void SetRemoteAddr(std::string_view a) { remoteAddr_.assign(a); }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetBodyTruncated(bool t) { bodyTruncated_ = t; }
  void SetContext(core::Context ctx) { ctx_ = std::move(ctx); }
  // Sets a wildcard value, as the router does after a match.
  void SetPathValue(std::string_view name, std::string_view value) const;

 private:
  friend class Router;

  // Offsets into store_, so that the whole head lives in one reusable buffer.
  struct Span {
    uint32_t off = 0, len = 0;
  };
  struct Field {
    Span name, value;
  };

  Span put(std::string_view s);
  std::string_view view(Span s) const { return std::string_view(store_).substr(s.off, s.len); }

  std::string store_;
  Span method_, target_, path_, query_;
  int version_ = 11;
  std::vector<Field> fields_;
  std::string body_;
  std::string remoteAddr_;
  bool tls_ = false;
  bool bodyTruncated_ = false;
  core::Context ctx_;
  // Routing results; the router fills them in while dispatching a request it
  // receives as const, hence mutable.
  mutable std::vector<std::pair<std::string, std::string>> pathValues_;
  mutable size_t pathValueCount_ = 0;
  mutable std::string_view pattern_;  // into the router's own pattern text
  mutable size_t routeIndex_ = kNoRoute;
  // The route Router::Route matched for this method and path, so that Serve
  // does not look it up again; routedBy_ is the router's, nullptr for none.
  mutable const void* routedBy_ = nullptr;
  mutable const void* route_ = nullptr;
};

// The answer a handler builds. The server adds Date, Content-Length and
// Connection, and leaves the body out for HEAD requests.
class Response {
 public:
  void SetStatus(int code) { status_ = code; }
  int Status() const { return status_; }

  // Replaces every value of that header (name compared without regard to ASCII case).
  void SetHeader(std::string_view name, std::string_view value);
  // Adds one more value (Set-Cookie and the like).
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // First value, "" if absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  std::span<const std::pair<std::string, std::string>> Headers() const { return {headers_.data(), headerCount_}; }

  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }

  // Back to a fresh 200 with no headers and no body.
  void Reset();

 private:
  std::pair<std::string, std::string>& addSlot();
  void eraseSlot(size_t i);

  int status_ = 200;
  // The first headerCount_ are the answer's; the slots after them keep their
  // storage from earlier answers on the connection, so that the usual headers
  // cost no allocation.
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t headerCount_ = 0;
  std::string body_;
};

using Handler = std::function<void(const Request&, Response&)>;

// How the server treats the requests of one route, decided from the head
// alone before any of the body is read.
struct RouteOptions {
  // The most of a body that is read; a longer one reaches the handler cut to
  // this size with Request::BodyTruncated() set, and its rest is never read.
  size_t maxBodyBytes = 64 * 1024;
  // Handlers that may wait on a peer (broker API, MQTT, password hashing)
  // run on the server's bounded blocking lane, so they never hold up the
  // network threads that serve the broker hooks and the probes.
  bool blocking = false;
  // Asked with the head only; false runs the handler at once without reading
  // the body (a request that will be refused anyway, such as a wrong token).
  std::function<bool(const Request&)> readBody = nullptr;
};

// What the server needs to know about a request before reading its body.
struct RouteInfo {
  bool matched = false;                   // false: the router answers 404 or 405, no body is read
  const RouteOptions* options = nullptr;  // set when matched; lives as long as the router
};

// Routes "METHOD /path" patterns, following the rules of Go's ServeMux:
//   - "{name}" matches one non-empty segment, "{name...}" (last only) the rest
//     of the path, "{$}" (last only) the end of a path ending in "/";
//   - literal segments compare against the percent-decoded request segments;
//   - a path ending in "/" matches itself and every path below it;
//   - a GET pattern also answers HEAD;
//   - the most specific matching pattern wins; two patterns that can match the
//     same request without one being more specific are refused at Handle;
//   - a path matched only under other methods gets 405 with "Allow", no match 404.
// Handle is called during setup only; Serve may then run on any number of threads.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  core::Error Handle(std::string_view pattern, Handler h, RouteOptions options = {});
  void Serve(const Request& req, Response& res) const;
  // The route a request will take, from its method and path only. A match
  // is kept with the request (its pattern and path values are set), so that
  // Serve runs its handler without matching again.
  RouteInfo Route(const Request& req) const;
  // Every pattern registered so far, in registration order.
  std::vector<std::string> Patterns() const;
  void operator()(const Request& req, Response& res) const { Serve(req, res); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // Go-style listen address: ":8080" (every interface, IPv4 and IPv6),
  // "127.0.0.1:0", "[::1]:8080", "localhost:8080".
  std::string address;
  // As in Go's net/http: a zero readHeaderTimeout or idleTimeout falls back to
  // readTimeout; otherwise zero or negative means no limit.
  core::Duration readHeaderTimeout = std::chrono::seconds(5);  // from the start of a request to the end of its head
  core::Duration readTimeout = std::chrono::seconds(15);       // from the start of a request to the end of its body
  core::Duration writeTimeout = std::chrono::seconds(30);      // from the end of the head to the end of the response
  core::Duration idleTimeout = std::chrono::seconds(60);  // waiting for the next request on a kept-alive connection
  // At the cap a newcomer takes the place of an open connection: the longest
  // idle kept-alive one, else the one furthest below the minimum receive rate
  // in its head or body (8 KiB/s from 50 ms after the request began, at
  // most 1 s of credit banked). A caller at work (two requests or more
  // served, idle under 1 s) keeps its place; accepting pauses while every
  // connection is such a caller, in a handler, writing or fast enough. Each connection may hold a head (or chunk lines
  // and trailers) of up to maxHeaderBytes plus its route's body limit, so 1024 of them stay near 1 GiB for every route
  // a stranger can reach.
  size_t maxConnections = 1024;
  // Without `route`, larger bodies get 413; with it, each route sets its own limit.
  size_t maxBodyBytes = size_t{32} << 20;
  size_t maxHeaderBytes = size_t{1} << 20;  // larger heads get 431
  // Threads that run the network loop; 0: one per CPU, 2 to 4. More are added
  // while every thread is blocked in a handler, so slow handlers never stall
  // other connections for more than a few milliseconds.
  int threads = 0;
  // Tells, once a head is in, how the request's body is read and where its
  // handler runs (the router's Route). Without it every request is read
  // whole up to maxBodyBytes and handled inline.
  std::function<RouteInfo(const Request&)> route;
  // Threads of the blocking lane; requests beyond them wait their turn.
  int blockingThreads = 32;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  // Stops everything still running: closes every connection and joins the
  // threads. The thread of ListenAndServe must have returned (call Shutdown first).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until Shutdown. A listen failure returns an error such
  // as "listen tcp :8080: bind: address already in use"; after Shutdown (even
  // one called before) it returns ErrServerClosed().
  core::Error ListenAndServe();

  // Stops accepting, closes idle connections and lets active requests finish
  // (their connections close after the response). Returns no error once every
  // connection is closed, or ctx's error when requests were still active when
  // ctx ended; those keep running until they finish or the Server is destroyed.
  core::Error Shutdown(const core::Context& ctx);

  // The bound address ("127.0.0.1:54321"). Blocks until the server listens;
  // returns "" when listening failed or the server was shut down first.
  std::string BoundAddress() const;

  // Connections currently open (for tests and status).
  size_t ConnectionCount() const;

  static const core::Error& ErrServerClosed();  // "http: Server closed"

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpserver
