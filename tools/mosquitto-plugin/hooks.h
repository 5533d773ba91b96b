// The broker plug-in's decisions: mosquitto asks, the server's broker hooks
// ("POST /api/emqx/authn", "POST /api/emqx/authz") answer, in the JSON shape
// EMQX sends them.
//
// Like EMQX, an "allow" from authentication carries the client's ACL, which
// is kept for that connection and checked before the authorization hook: the
// server's devices and its own account are decided from it locally. Checks
// that no kept rule matches go to the authorization hook, whose answers may
// be cached per client and topic for a short time. Every failure to get an
// answer (no connection, the time limit, a status other than 200, a body that
// is no known answer) is a denial: the plug-in fails closed.
//
// Nothing here logs a password or the hooks' token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/mutex.h"
#include "http/client/client.h"

namespace mosqauth {

// What the plug-in tells the broker: allow, deny, or defer to its next source
// (the hooks' "ignore").
enum class Decision { Allow, Deny, Defer };
std::string_view DecisionName(Decision d);  // "allow", "deny", "defer"

// The plug-in's options (mosquitto.conf "plugin_opt_<name> <value>").
struct Options {
  std::string url;                                   // "url": base URL of the server, trailing "/" removed
  std::string token;                                 // "token" or the content of "token_file"; secret
  core::Duration timeout = std::chrono::seconds(2);  // "timeout": one hook call
  core::Duration cache{};                            // "cache": 0 keeps no answer
  // The broker management API's client lookup (presence.h): "api_listen",
  // an address such as 127.0.0.1:18083 (empty: not served), with the
  // credentials "api_key" and "api_secret" or "api_secret_file" (secret).
  std::string apiListen;
  std::string apiKey;
  std::string apiSecret;
};

// Reads the options by name ("url", "token", "token_file", "timeout",
// "cache", "api_listen", "api_key", "api_secret", "api_secret_file"); unknown
// names are refused, so that a misspelt option is noticed. A file's content
// is trimmed and wins over the option it stands for.
core::Result<Options> ParseOptions(const std::vector<std::pair<std::string, std::string>>& opts);

// What a client asks to do: publish a message or subscribe to a filter.
enum class Action { Publish, Subscribe };

struct Check {
  Action action = Action::Publish;
  std::string topic;  // the topic, or the subscription's filter
  int qos = 0;
  bool retain = false;  // publish only
};

// One rule of the ACL that comes with an "allow" from authentication.
struct ACLRule {
  bool allow = false;                       // "permission": "allow" or "deny"
  std::string action;                       // "publish", "subscribe" or "all"
  std::string topic;                        // a topic filter; "eq <topic>" matches that text only
  std::optional<std::vector<int64_t>> qos;  // allowed QoS levels; absent: any
  std::optional<bool> retain;               // a publish's retain flag must equal it; absent: any
};

// The first rule that matches the check decides (true: allow); nullopt when
// none does. A publish matches a rule whose filter matches its topic; a
// subscription matches a rule whose filter covers every topic the
// subscription's filter could match.
std::optional<bool> MatchRules(const std::vector<ACLRule>& rules, const Check& check);

// True when every topic that `filter` matches is also matched by `rule`.
bool FilterCovers(std::string_view rule, std::string_view filter);

// An authentication answer: the decision and, with "allow", the ACL.
struct AuthnAnswer {
  Decision decision = Decision::Deny;
  std::vector<ACLRule> acl;
};

// Reads a hook's answer: status 200 and {"result": "allow" | "deny" |
// "ignore", ...}; anything else fails.
core::Result<AuthnAnswer> ParseAuthnAnswer(int status, std::string_view body);
core::Result<Decision> ParseAuthzAnswer(int status, std::string_view body);

// The plug-in's state: the hooks' client, the kept ACL of each connection
// and the cache of authorization answers. Safe to call from any thread
// (mosquitto calls from its one thread).
class Hooks {
 public:
  // `warn` receives one line per failure to get an answer.
  Hooks(Options options, std::function<void(const std::string&)> warn);

  // A connecting client (CONNECT); `client` identifies the connection until
  // Forget. Empty user names and passwords are sent as empty text.
  Decision Authenticate(const void* client, std::string_view username, std::string_view password,
                        std::string_view clientID);
  // A publish or subscribe of a connected client.
  Decision Authorize(const void* client, std::string_view username, std::string_view clientID, const Check& check);
  // A message about to be delivered to a subscriber: allowed for a client this
  // plug-in admitted (its subscription was checked when it was made), deferred
  // for any other.
  Decision Deliver(const void* client) const;
  // The connection has ended: its kept ACL goes.
  void Forget(const void* client);

  size_t CachedAnswers() const;

 private:
  // One hook call; nullopt after a failure, which has been reported.
  std::optional<httpclient::Response> call(std::string_view hook, const std::string& body, std::string_view clientID);
  std::optional<Decision> cached(const std::string& key) EXCLUDES(mu_);
  void remember(const std::string& key, Decision d) EXCLUDES(mu_);

  const Options options_;
  const std::function<void(const std::string&)> warn_;
  httpclient::Client http_;

  mutable core::Mutex mu_;
  std::unordered_map<const void*, std::vector<ACLRule>> acls_ GUARDED_BY(mu_);
  struct Answer {
    Decision decision;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<std::string, Answer> answers_ GUARDED_BY(mu_);
};

}  // namespace mosqauth
