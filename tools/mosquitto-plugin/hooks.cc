/*
 * Lets an HTTP server decide which MQTT clients may connect, publish and subscribe. ParseOptions
 * turns the broker's option pairs into the settings; Authenticate then posts the credentials and,
 * on Allow, keeps the ACL rules that came with the answer under the client's pointer. Authorize
 * tries those rules first, then a remembered answer, and only then posts to the server. Forget
 * drops a client's rules, and a new Authenticate starts with it. A failed request or an unusable
 * answer ends in Deny, while Defer is passed on as a decision of its own. mu_ guards both maps and
 * is not held during a request.
 */
#include "mosquitto-plugin/hooks.h"

#include <fstream>
#include <sstream>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"

namespace mosqauth {

namespace {

// Serves twice: as the HTTP client's body limit and as the limit given to the JSON decoder.
constexpr size_t kMaxAnswerBytes = 64 * 1024;
// The answer cache sheds expired entries once it holds this many, and starts
// afresh should it still hold too many after that.
constexpr size_t kCacheSweepAt = 4096;
constexpr size_t kCacheMax = 65536;

std::string_view actionName(Action a) { return a == Action::Publish ? "publish" : "subscribe"; }

// Zero passes here because it is a valid cache time, meaning no caching; ParseOptions itself
// refuses a zero timeout.
core::Result<core::Duration> durationOption(std::string_view name, const std::string& value) {
  auto d = core::ParseDuration(value);
  if (!d) return core::Fail(core::Error::Wrap("plugin_opt_" + std::string(name), d.error()));
  if (*d < core::Duration::zero()) {
    return core::Fail(core::Error::New("plugin_opt_" + std::string(name) + " must not be negative"));
  }
  return *d;
}

// The first step of both answer parsers: only status 200 with a JSON object gets through. A 204 or
// a top-level array becomes an error, which the hooks turn into Deny.
core::Result<core::json::Value> answerBody(int status, std::string_view body) {
  if (status != 200) return core::Fail(core::Error::New("status " + std::to_string(status)));
  auto v = core::json::DecodeFirst(body, kMaxAnswerBytes);
  if (!v) return core::Fail(v.error());
  if (!v->is_object()) return core::Fail(core::Error::New("answer is not a JSON object"));
  return v;
}

// "ignore" is the only way to Defer. A missing, non-string or unknown result is an error instead,
// so it ends in Deny.
core::Result<Decision> resultOf(const core::json::Value& v) {
  auto it = v.find("result");
  if (it == v.end() || !it->is_string()) return core::Fail(core::Error::New("answer has no \"result\""));
  const auto& r = it->get_ref<const std::string&>();
  if (r == "allow") return Decision::Allow;
  if (r == "deny") return Decision::Deny;
  if (r == "ignore") return Decision::Defer;
  return core::Fail(core::Error::New("unknown result " + core::Quote(r)));
}

// One bad field fails the rule, and with it the whole authentication answer. Skipping a bad rule
// instead could lose a "deny" and leave a later, wider "allow" to decide.
core::Result<ACLRule> ruleOf(const core::json::Value& v) {
  if (!v.is_object()) return core::Fail(core::Error::New("ACL rule is not an object"));
  ACLRule rule;
  // Null stands for a missing key and for a value that is not a string. The pointer leads into
  // `v`, so it must not outlive it.
  auto text = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* permission = text("permission");
  const std::string* action = text("action");
  const std::string* topic = text("topic");
  if (!permission || (*permission != "allow" && *permission != "deny")) {
    return core::Fail(core::Error::New("ACL rule has no valid \"permission\""));
  }
  if (!action || (*action != "publish" && *action != "subscribe" && *action != "all")) {
    return core::Fail(core::Error::New("ACL rule has no valid \"action\""));
  }
  if (!topic || topic->empty()) return core::Fail(core::Error::New("ACL rule has no \"topic\""));
  rule.allow = *permission == "allow";
  rule.action = *action;
  rule.topic = *topic;
  // Absent or null leaves `qos` unset, and the rule then fits every QoS. An empty list is
  // different: it is set but lists nothing, so the rule never matches.
  if (auto it = v.find("qos"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(core::Error::New("ACL rule's \"qos\" is not a list"));
    rule.qos.emplace();
    for (const auto& q : *it) {
      if (!q.is_number_integer()) return core::Fail(core::Error::New("ACL rule's \"qos\" holds a non-integer"));
      rule.qos->push_back(q.get<int64_t>());
    }
  }
  if (auto it = v.find("retain"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::Fail(core::Error::New("ACL rule's \"retain\" is not a boolean"));
    rule.retain = it->get<bool>();
  }
  return rule;
}

// The next level of a topic or filter, advancing `pos` past it and its "/";
// `pos` becomes npos after the last level.
std::string_view nextLevel(std::string_view s, size_t& pos) {
  // For "a/b" the first call returns "a" and sets `pos` to 2, the second returns "b" and sets
  // npos. "a/" yields "a" and then an empty level, since `pos` may equal the length but not pass
  // it.
  size_t slash = s.find('/', pos);
  std::string_view level = s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
  pos = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  return level;
}

}  // namespace

std::string_view DecisionName(Decision d) {
  switch (d) {
    case Decision::Allow: return "allow";
    case Decision::Deny: return "deny";
    case Decision::Defer: return "defer";
  }
  return "deny";
}

// An unknown name is an error, so a misspelt option cannot go unnoticed. When a name is given
// twice, the last value counts.
core::Result<Options> ParseOptions(const std::vector<std::pair<std::string, std::string>>& opts) {
  Options o;
  std::string tokenFile, secretFile;
  for (const auto& [name, value] : opts) {
    if (name == "url") {
      o.url = value;
    } else if (name == "token") {
      o.token = std::string(core::TrimSpace(value));
    } else if (name == "token_file") {
      tokenFile = value;
    } else if (name == "timeout") {
      auto d = durationOption(name, value);
      if (!d) return core::Fail(d.error());
      o.timeout = *d;
    } else if (name == "cache") {
      auto d = durationOption(name, value);
      if (!d) return core::Fail(d.error());
      o.cache = *d;
    } else if (name == "api_listen") {
      o.apiListen = std::string(core::TrimSpace(value));
    } else if (name == "api_key") {
      o.apiKey = std::string(core::TrimSpace(value));
    } else if (name == "api_secret") {
      o.apiSecret = std::string(core::TrimSpace(value));
    } else if (name == "api_secret_file") {
      secretFile = value;
    } else {
      return core::Fail(core::Error::New("unknown option plugin_opt_" + name));
    }
  }
  // A file that cannot be opened is an error. An empty one gives "", which the checks below catch:
  // for the token in every case, for the secret only when api_listen is set.
  auto readTrimmed = [](std::string_view option, const std::string& file) -> core::Result<std::string> {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in)
      return core::Fail(core::Error::New("plugin_opt_" + std::string(option) + ": cannot read " + core::Quote(file)));
    return std::string(core::TrimSpace(ss.str()));
  };
  // Files are read after the loop, so a token or secret from a file replaces the inline one
  // whatever the order of the options.
  if (!tokenFile.empty()) {
    auto t = readTrimmed("token_file", tokenFile);
    if (!t) return core::Fail(t.error());
    o.token = std::move(*t);
  }
  if (!secretFile.empty()) {
    auto t = readTrimmed("api_secret_file", secretFile);
    if (!t) return core::Fail(t.error());
    o.apiSecret = std::move(*t);
  }
  if (!o.apiListen.empty() && (o.apiKey.empty() || o.apiSecret.empty())) {
    return core::Fail(core::Error::New("plugin_opt_api_listen needs plugin_opt_api_key and plugin_opt_api_secret"));
  }
  while (!o.url.empty() && o.url.back() == '/') o.url.pop_back();
  if (!o.url.starts_with("http://") && !o.url.starts_with("https://")) {
    return core::Fail(core::Error::New("plugin_opt_url must be an http:// or https:// URL of the server"));
  }
  if (o.token.empty()) return core::Fail(core::Error::New("plugin_opt_token or plugin_opt_token_file is required"));
  if (o.timeout <= core::Duration::zero()) return core::Fail(core::Error::New("plugin_opt_timeout must be positive"));
  return o;
}

// True when the rule matches every topic the filter can match; a plain topic is simply a filter
// without wildcards. "a/+" covers "a/b" and "a/+" but not "a/#", while "a/#" covers all three.
bool FilterCovers(std::string_view rule, std::string_view filter) {
  // Wildcards at the first level do not match topics that begin with "$".
  bool dollar = filter.starts_with('$');
  size_t rp = 0, fp = 0;
  bool first = true;
  while (rp != std::string_view::npos && fp != std::string_view::npos) {
    std::string_view r = nextLevel(rule, rp);
    std::string_view f = nextLevel(filter, fp);
    // The rule's "#" must be tested before the filter's, or "a/#" would not cover itself. A "#" in
    // the filter reaches any depth, so no other rule level can cover it.
    if (r == "#") return !(first && dollar);
    if (f == "#") return false;
    // "+" in the rule accepts any single level, including "+" in the filter. A literal level does
    // not cover "+", which would also match other names.
    if (r == "+") {
      if (first && dollar) return false;
    } else if (f == "+" || r != f) {
      return false;
    }
    first = false;
  }
  // At least one side has ended here. If only the filter has, `rp` is still a valid position for
  // the substr below: with rule "a/#" and filter "a" it is 2, and the rest is "#".
  if (rp == std::string_view::npos && fp == std::string_view::npos) return true;
  // "a/#" also matches "a" itself.
  return fp == std::string_view::npos && rule.substr(rp) == "#";
}

// The first rule that fits decides, so order matters: "allow a/#" before "deny a/b" allows "a/b".
// nullopt means that no rule fits, and Authorize goes on to ask elsewhere.
std::optional<bool> MatchRules(const std::vector<ACLRule>& rules, const Check& check) {
  for (const auto& rule : rules) {
    if (rule.action != "all" && rule.action != actionName(check.action)) continue;
    // After "eq " the text is compared literally: "eq a/+" fits a subscription to the filter "a/+"
    // itself, but not one to "a/b".
    if (rule.topic.starts_with("eq ")) {
      if (std::string_view(rule.topic).substr(3) != check.topic) continue;
    } else if (!FilterCovers(rule.topic, check.topic)) {
      continue;
    }
    if (rule.qos) {
      bool listed = false;
      for (int64_t q : *rule.qos) listed = listed || q == check.qos;
      if (!listed) continue;
    }
    // `retain` restricts publishing only; a rule for "all" with retain set still fits any
    // subscription to its topic.
    if (rule.retain && check.action == Action::Publish && *rule.retain != check.retain) continue;
    return rule.allow;
  }
  return std::nullopt;
}

core::Result<AuthnAnswer> ParseAuthnAnswer(int status, std::string_view body) {
  auto v = answerBody(status, body);
  if (!v) return core::Fail(v.error());
  auto d = resultOf(*v);
  if (!d) return core::Fail(d.error());
  AuthnAnswer a;
  a.decision = *d;
  // The list is read only for an allowed client, so a malformed "acl" beside "deny" or "ignore" is
  // no error.
  if (a.decision != Decision::Allow) return a;
  // Without a list the rules stay empty. Authenticate stores them all the same, so Deliver still
  // knows the client and Authorize finds no match and goes on.
  if (auto it = v->find("acl"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail(core::Error::New("answer's \"acl\" is not a list"));
    for (const auto& r : *it) {
      auto rule = ruleOf(r);
      if (!rule) return core::Fail(rule.error());
      a.acl.push_back(std::move(*rule));
    }
  }
  return a;
}

core::Result<Decision> ParseAuthzAnswer(int status, std::string_view body) {
  auto v = answerBody(status, body);
  if (!v) return core::Fail(v.error());
  return resultOf(*v);
}

// `http_` takes the timeout from `options_` because the parameter has been moved from by then.
// This needs `options_` to be declared before `http_`, as members are initialised in declaration
// order.
Hooks::Hooks(Options options, std::function<void(const std::string&)> warn)
    : options_(std::move(options)),
      warn_(std::move(warn)),
      http_(httpclient::Options{.timeout = options_.timeout, .maxIdle = 2, .maxBodyBytes = kMaxAnswerBytes}) {}

// Returns nullopt, after a warning, when the request itself fails. The status and the truncation
// flag are left to the callers to judge.
std::optional<httpclient::Response> Hooks::call(std::string_view hook, const std::string& body,
                                                std::string_view clientID) {
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.url + "/api/emqx/" + std::string(hook);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + options_.token}};
  req.body = body;
  auto r = http_.Do(core::Context(), req);
  if (!r) {
    warn_("broker hook " + std::string(hook) + " failed, denying client " + core::Quote(clientID) + ": " +
          r.error().message());
    return std::nullopt;
  }
  return std::move(*r);
}

Decision Hooks::Authenticate(const void* client, std::string_view username, std::string_view password,
                             std::string_view clientID) {
  // Rules are keyed by pointer, so those of an earlier login must go first; otherwise they would
  // still apply after this one ends in Deny or Defer.
  Forget(client);
  core::json::Value body = core::json::Value::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  body["clientid"] = std::string(clientID);
  auto r = call("authn", core::json::EncodeCompact(body), clientID);
  if (!r) return Decision::Deny;
  // A cut-off body is refused before parsing, whatever its beginning says.
  core::Result<AuthnAnswer> a =
      r->truncated ? core::Fail(core::Error::New("answer too long")) : ParseAuthnAnswer(r->status, r->body);
  if (!a) {
    warn_("broker hook authn answered unexpectedly, denying client " + core::Quote(clientID) + ": " +
          a.error().message());
    return Decision::Deny;
  }
  // Only Allow creates an entry, and Deliver relies on that to recognise clients admitted here.
  if (a->decision == Decision::Allow) {
    core::MutexLock lock(mu_);
    acls_[client] = std::move(a->acl);
  }
  return a->decision;
}

Decision Hooks::Authorize(const void* client, std::string_view username, std::string_view clientID,
                          const Check& check) {
  {
    // The lock ends with this block: cached() and remember() take mu_ themselves, and a slow
    // server would otherwise hold up other threads that need it.
    core::MutexLock lock(mu_);
    if (auto it = acls_.find(client); it != acls_.end()) {
      if (auto allowed = MatchRules(it->second, check)) return *allowed ? Decision::Allow : Decision::Deny;
    }
  }
  std::string key;
  // The key holds everything sent to the server. The NUL separators keep client "ab" with user "c"
  // apart from "a" with "bc"; the retain flag is always one character and needs none, so QoS 1
  // without retain ends in "10".
  if (options_.cache > core::Duration::zero()) {
    key.append(clientID).push_back('\0');
    key.append(username).push_back('\0');
    key.append(actionName(check.action)).push_back('\0');
    key.append(check.topic).push_back('\0');
    key.append(std::to_string(check.qos)).push_back(check.retain ? '1' : '0');
    if (auto d = cached(key)) return *d;
  }
  core::json::Value body = core::json::Value::object();
  body["username"] = std::string(username);
  body["clientid"] = std::string(clientID);
  body["action"] = std::string(actionName(check.action));
  body["topic"] = check.topic;
  body["qos"] = check.qos;
  body["retain"] = check.retain;
  auto r = call("authz", core::json::EncodeCompact(body), clientID);
  if (!r) return Decision::Deny;
  core::Result<Decision> d =
      r->truncated ? core::Fail(core::Error::New("answer too long")) : ParseAuthzAnswer(r->status, r->body);
  if (!d) {
    warn_("broker hook authz answered unexpectedly, denying client " + core::Quote(clientID) + ": " +
          d.error().message());
    return Decision::Deny;
  }
  // An empty key means caching is off. Failures have returned above, so only real answers are
  // kept, Defer included, and the next check after a failure asks the server again.
  if (!key.empty()) remember(key, *d);
  return *d;
}

// The rules themselves are not consulted: an entry, even one with no rules, is enough for Allow.
Decision Hooks::Deliver(const void* client) const {
  core::MutexLock lock(mu_);
  return acls_.contains(client) ? Decision::Allow : Decision::Defer;
}

// Harmless for an unknown client. Cached answers stay until they expire, since their keys hold the
// client's ID and not its pointer.
void Hooks::Forget(const void* client) {
  core::MutexLock lock(mu_);
  acls_.erase(client);
}

// Counts expired answers too, as long as no lookup or sweep has removed them.
size_t Hooks::CachedAnswers() const {
  core::MutexLock lock(mu_);
  return answers_.size();
}

std::optional<Decision> Hooks::cached(const std::string& key) {
  core::MutexLock lock(mu_);
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  // An answer is already stale at the very moment `until` names. It is removed here, so a lookup
  // also tidies up after itself.
  if (std::chrono::steady_clock::now() >= it->second.until) {
    answers_.erase(it);
    return std::nullopt;
  }
  return it->second.decision;
}

void Hooks::remember(const std::string& key, Decision d) {
  auto now = std::chrono::steady_clock::now();
  core::MutexLock lock(mu_);
  // Below the threshold nothing is scanned. With 5000 unexpired answers the sweep removes none and
  // the map grows on; at 65536 it is emptied, which costs only new requests to the server.
  if (answers_.size() >= kCacheSweepAt) {
    std::erase_if(answers_, [&](const auto& e) { return now >= e.second.until; });
    if (answers_.size() >= kCacheMax) answers_.clear();
  }
  answers_[key] = Answer{d, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.cache)};
}

}  // namespace mosqauth
