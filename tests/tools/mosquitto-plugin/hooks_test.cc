// The plug-in's decisions: the kept ACL, the hooks' answers, the cache and
// failing closed, against a loopback fake of the server's hooks.
#include "mosquitto-plugin/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "mosquitto-plugin/presence.h"
#include "support/fake_http_server.h"

using namespace std::chrono_literals;
using mosqauth::Action;
using mosqauth::Check;
using mosqauth::Decision;

namespace {

constexpr char kToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";

// The ACL the server gives device 0000ABCD.
const char kDeviceAllow[] =
    R"({"acl":[{"action":"publish","permission":"allow","qos":[0],"retain":false,"topic":"iot/0001/0000ABCD/upstream"},)"
    R"({"action":"subscribe","permission":"allow","qos":[0],"topic":"iot/0001/0000ABCD/downstream"},)"
    R"({"action":"all","permission":"deny","topic":"#"}],"is_superuser":false,"result":"allow"})";

// A helper that returns a value cannot use ASSERT, so a failed parse is recorded and yields no
// rules instead of reading an empty result.
std::vector<mosqauth::ACLRule> rulesOf(const char* answer) {
  auto a = mosqauth::ParseAuthnAnswer(200, answer);
  EXPECT_TRUE(a.has_value()) << a.error().message();
  return a ? a->acl : std::vector<mosqauth::ACLRule>{};
}

TEST(Rules, DecideLikeTheServersACL) {
  // Both rule lists are named variables because the cases below only refer to them.
  auto device = rulesOf(kDeviceAllow);
  auto server = rulesOf(
      R"({"acl":[{"action":"publish","permission":"allow","qos":[0],"retain":false,"topic":"iot/0001/+/downstream"},)"
      R"({"action":"all","permission":"deny","topic":"#"}],"is_superuser":false,"result":"allow"})");
  struct Case {
    const char* name;
    const std::vector<mosqauth::ACLRule>& rules;
    Check check;
    // True is an allow, false a deny, and nullopt means that no rule matched, which is not the
    // same as a refusal.
    std::optional<bool> want;
  };
  // An allow counts only if action, topic, QoS and retain flag all fit. A publish at QoS 1 misses
  // the rule's [0] and falls through to the deny on "#". The subscription to
  // "iot/0001/+/downstream" does too: it asks for more than the one topic the device is allowed.
  const std::vector<Case> cases = {
      {"device publishes upstream", device, {Action::Publish, "iot/0001/0000ABCD/upstream", 0, false}, true},
      {"device publishes at QoS 1", device, {Action::Publish, "iot/0001/0000ABCD/upstream", 1, false}, false},
      {"device publishes retained", device, {Action::Publish, "iot/0001/0000ABCD/upstream", 0, true}, false},
      {"device publishes downstream", device, {Action::Publish, "iot/0001/0000ABCD/downstream", 0, false}, false},
      {"device publishes as another", device, {Action::Publish, "iot/0001/0000ABCE/upstream", 0, false}, false},
      {"device subscribes downstream", device, {Action::Subscribe, "iot/0001/0000ABCD/downstream", 0, false}, true},
      {"device subscribes at QoS 1", device, {Action::Subscribe, "iot/0001/0000ABCD/downstream", 1, false}, false},
      {"device subscribes with a wildcard", device, {Action::Subscribe, "iot/0001/+/downstream", 0, false}, false},
      {"device subscribes to all", device, {Action::Subscribe, "#", 0, false}, false},
      {"device subscribes to its upstream", device, {Action::Subscribe, "iot/0001/0000ABCD/upstream", 0, false}, false},
      {"server publishes downstream", server, {Action::Publish, "iot/0001/0000ABCD/downstream", 0, false}, true},
      {"server publishes upstream", server, {Action::Publish, "iot/0001/0000ABCD/upstream", 0, false}, false},
      {"server subscribes downstream", server, {Action::Subscribe, "iot/0001/0000ABCD/downstream", 0, false}, false},
      // "#" matches no topic that begins with "$": such a check is left to the hook.
      {"system topic", device, {Action::Subscribe, "$SYS/broker/uptime", 0, false}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(mosqauth::MatchRules(tc.rules, tc.check), tc.want);
  }
}

TEST(Rules, FilterCoversOnlyWhatTheRuleMatches) {
  struct Case {
    const char* rule;
    const char* filter;
    bool want;
  };
  // A rule covers a filter only if it matches every topic the filter could. So "a/+" does not
  // cover "a/#", which reaches deeper, while "a/#" covers "a" itself because "#" includes the
  // parent level. An empty level counts as a level: "+" matches the one in "a//b". A leading
  // wildcard does not reach topics that begin with "$"; a rule has to spell that level out.
  const std::vector<Case> cases = {
      {"a/b", "a/b", true},       {"a/b", "a/b/c", false},   {"a/b/c", "a/b", false}, {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/+/c", true},   {"a/x/c", "a/+/c", false}, {"a/+", "a/#", false},   {"a/#", "a", true},
      {"a/#", "a/b/#", true},     {"#", "a/+/#", true},      {"#", "$SYS/x", false},  {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true}, {"a//b", "a//b", true},    {"a/+/b", "a//b", true}, {"", "a", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.rule) + " covers " + tc.filter);
    EXPECT_EQ(mosqauth::FilterCovers(tc.rule, tc.filter), tc.want);
  }
}

TEST(Answers, AnythingButAKnownDecisionFails) {
  struct Case {
    int status;
    const char* body;
  };
  // The first two bodies are well-formed decisions, so there the status alone must cause the
  // failure. In the others the status is fine and the body is empty, not JSON, not an object, or
  // has no known word as its result.
  const std::vector<Case> cases = {
      {401, R"({"result":"deny"})"},  {500, R"({"result":"allow"})"}, {200, ""},   {200, "not json"}, {200, "[]"},
      {200, R"({"result":"maybe"})"}, {200, R"({"result":true})"},    {200, "{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
    EXPECT_FALSE(mosqauth::ParseAuthzAnswer(tc.status, tc.body).has_value());
    EXPECT_FALSE(mosqauth::ParseAuthnAnswer(tc.status, tc.body).has_value());
  }
  // A rule the plug-in cannot read fails the whole login rather than losing a deny.
  for (const char* acl : {R"([{"permission":"deny","action":"everything","topic":"#"}])",
                          R"([{"permission":"allow","action":"publish","topic":"a","qos":"0"}])",
                          R"([{"permission":"deny","action":"all"}])", R"({"a":1})"}) {
    SCOPED_TRACE(acl);
    // The list is wrapped in an "allow", so a parser that skipped the bad rule would let the login
    // through. The lists hold an unknown action, a QoS that is not an array, a rule without a
    // topic, and an object in place of the array.
    EXPECT_FALSE(mosqauth::ParseAuthnAnswer(200, std::string(R"({"result":"allow","acl":)") + acl + "}").has_value());
  }
  // "ignore" is a valid answer without any ACL, and the newline after the JSON does no harm.
  auto ignore = mosqauth::ParseAuthnAnswer(200, "{\"result\":\"ignore\"}\n");
  ASSERT_TRUE(ignore.has_value());
  EXPECT_EQ(ignore->decision, Decision::Defer);
}

TEST(Options, ReadTheBrokersPluginOptions) {
  // The trailing slash has to go because the hook paths start with one; the blanks around the
  // token are cut as well.
  auto o = mosqauth::ParseOptions(
      {{"url", "http://127.0.0.1:8080/"}, {"token", " t0k "}, {"timeout", "300ms"}, {"cache", "5s"}});
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->url, "http://127.0.0.1:8080");
  EXPECT_EQ(o->token, "t0k");
  EXPECT_EQ(o->timeout, 300ms);
  EXPECT_EQ(o->cache, 5s);
  // With only the two required options the time limit is 2 s and the cache is off.
  auto defaults = mosqauth::ParseOptions({{"url", "http://x"}, {"token", "t"}});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->timeout, 2s);
  EXPECT_EQ(defaults->cache, 0s);

  struct Case {
    std::vector<std::pair<std::string, std::string>> opts;
    const char* want;
  };
  // Each row breaks one rule. "2" lacks a unit, while "0s" parses but leaves no time for a call. A
  // misspelt name is an error, since ignoring it would silently leave the default in force. The
  // API listener needs both key and secret, and a file that cannot be read stops the start.
  const std::vector<Case> cases = {
      {{{"token", "t"}}, "plugin_opt_url must be"},
      {{{"url", "127.0.0.1:8080"}, {"token", "t"}}, "plugin_opt_url must be"},
      {{{"url", "http://x"}}, "plugin_opt_token or plugin_opt_token_file is required"},
      {{{"url", "http://x"}, {"token", "t"}, {"timeout", "2"}}, "plugin_opt_timeout: time: missing unit"},
      {{{"url", "http://x"}, {"token", "t"}, {"timeout", "0s"}}, "plugin_opt_timeout must be positive"},
      {{{"url", "http://x"}, {"token", "t"}, {"cache", "-1s"}}, "plugin_opt_cache must not be negative"},
      {{{"url", "http://x"}, {"token_file", "/nonexistent/token"}}, "plugin_opt_token_file: cannot read"},
      {{{"url", "http://x"}, {"token", "t"}, {"tiemout", "1s"}}, "unknown option plugin_opt_tiemout"},
      {{{"url", "http://x"}, {"token", "t"}, {"api_listen", "127.0.0.1:0"}, {"api_key", "k"}},
       "plugin_opt_api_listen needs plugin_opt_api_key and plugin_opt_api_secret"},
      {{{"url", "http://x"}, {"token", "t"}, {"api_listen", "127.0.0.1:0"}, {"api_secret_file", "/nonexistent/s"}},
       "plugin_opt_api_secret_file: cannot read"},
  };
  for (const auto& tc : cases) {
    auto r = mosqauth::ParseOptions(tc.opts);
    ASSERT_FALSE(r.has_value()) << tc.want;
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
  }
}

// The client lookup's record of a connection: up while connected, down with
// its time once gone, and a takeover by a newer connection of the same client
// identifier is not undone by the older connection's end.
TEST(Presence, FollowsEachClientsLatestConnection) {
  mosqauth::Presence p;
  // The addresses of these two variables identify the two connections.
  int first = 0, second = 0;
  // A client never seen has no record at all, unlike one that has disconnected.
  EXPECT_FALSE(p.Lookup("tmx3-00D00001").has_value());
  p.Connected(&first, "tmx3-00D00001", "tmx3-00D00001", "10.0.0.7", 4);
  auto up = p.Lookup("tmx3-00D00001");
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->connected);
  EXPECT_EQ(up->ip, "10.0.0.7");
  auto json = mosqauth::ClientRecordJSON(*up, "mosquitto@h");
  // The field is present but empty while the client is connected.
  EXPECT_EQ(json["disconnected_at"], "");
  EXPECT_EQ(json["proto_name"], "MQTT");
  EXPECT_EQ(json["node"], "mosquitto@h");

  // The order matters: the new connection is recorded before the old one ends. If Disconnected
  // went by the client identifier alone, the late end of the first would mark the second as down.
  p.Connected(&second, "tmx3-00D00001", "tmx3-00D00001", "10.0.0.8", 5);
  p.Disconnected(&first);
  EXPECT_TRUE(p.Lookup("tmx3-00D00001")->connected) << "the older connection's end";
  EXPECT_EQ(p.Lookup("tmx3-00D00001")->ip, "10.0.0.8");
  p.Disconnected(&second);
  // The record outlives the connection, so a lookup still finds the client and can tell when it
  // left.
  auto down = p.Lookup("tmx3-00D00001");
  EXPECT_FALSE(down->connected);
  EXPECT_NE(mosqauth::ClientRecordJSON(*down, "n")["disconnected_at"], "");
}

// The server's hooks as a fake: answers by hook, records every request.
class HooksAgainstFake : public ::testing::Test {
 protected:
  HooksAgainstFake()
      : fake_([this](const testsupport::RecordedRequest& r) {
          // The handler shares the lock with the test body, which changes the answers and reads
          // the requests between calls. The request is stored before the answer is returned, so a
          // test that has its decision can count on finding it.
          std::lock_guard lock(mu_);
          requests_.push_back(r);
          // Any path other than the login hook's gets the authorization answer.
          return r.target == "/api/emqx/authn" ? authn_ : authz_;
        }) {}

  // Without arguments nothing is cached and each call has 2 s. The warning callback writes into
  // the fixture, so the returned object must not outlive the test.
  std::unique_ptr<mosqauth::Hooks> hooks(core::Duration cache = {}, core::Duration timeout = 2s) {
    mosqauth::Options o;
    o.url = fake_.BaseURL();
    o.token = kToken;
    o.timeout = timeout;
    o.cache = cache;
    return std::make_unique<mosqauth::Hooks>(o, [this](const std::string& line) {
      std::lock_guard lock(mu_);
      warnings_.push_back(line);
    });
  }
  size_t requests() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Returns a copy, so the caller can look at it without the lock; an index past the end throws.
  testsupport::RecordedRequest request(size_t i) {
    std::lock_guard lock(mu_);
    return requests_.at(i);
  }
  // Applies to requests that arrive from now on, so a test can change the server's mind between
  // two calls.
  void setAuthn(testsupport::FakeAnswer a) {
    std::lock_guard lock(mu_);
    authn_ = std::move(a);
  }
  void setAuthz(testsupport::FakeAnswer a) {
    std::lock_guard lock(mu_);
    authz_ = std::move(a);
  }

  std::mutex mu_;
  // Unless a test changes them, a login is allowed with the device's ACL and an authorization
  // check is left undecided.
  testsupport::FakeAnswer authn_{200, kDeviceAllow};
  testsupport::FakeAnswer authz_{200, R"({"result":"ignore"})"};
  std::vector<testsupport::RecordedRequest> requests_;
  std::vector<std::string> warnings_;
  // Declared last, so it is built after the lock, answers and lists its handler uses, and
  // destroyed before them.
  testsupport::FakeHTTPServer fake_;
};

TEST_F(HooksAgainstFake, AsksInEMQXsShapeAndKeepsTheLoginsACL) {
  auto h = hooks();
  // Its address is the key under which the login's ACL is kept.
  int client = 0;
  EXPECT_EQ(h->Authenticate(&client, "tmx3-0000ABCD", "s3cret", "tmx3-0000ABCD"), Decision::Allow);
  EXPECT_EQ(h->Authorize(&client, "tmx3-0000ABCD", "tmx3-0000ABCD",
                         {Action::Publish, "iot/0001/0000ABCD/upstream", 0, false}),
            Decision::Allow);
  // Another device's topic misses the allow rules and meets the closing deny on "#", so this
  // refusal needs no request either.
  EXPECT_EQ(h->Authorize(&client, "tmx3-0000ABCD", "tmx3-0000ABCD",
                         {Action::Subscribe, "iot/0001/0000ABCE/downstream", 0, false}),
            Decision::Deny);
  // Delivery is allowed here on the strength of the kept login; no topic is passed.
  EXPECT_EQ(h->Deliver(&client), Decision::Allow);
  ASSERT_EQ(requests(), 1u);  // the ACL decided both checks
  {
    const auto r = request(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(
        core::json::Value::parse(r.body),
        core::json::Value::parse(R"({"username":"tmx3-0000ABCD","password":"s3cret","clientid":"tmx3-0000ABCD"})"));
  }

  // A system topic no rule matches goes to the authorization hook, whose
  // "ignore" defers to the broker's next source.
  EXPECT_EQ(h->Authorize(&client, "tmx3-0000ABCD", "tmx3-0000ABCD", {Action::Subscribe, "$SYS/#", 1, false}),
            Decision::Defer);
  ASSERT_EQ(requests(), 2u);
  EXPECT_EQ(request(1).target, "/api/emqx/authz");
  EXPECT_EQ(core::json::Value::parse(request(1).body),
            core::json::Value::parse(R"({"username":"tmx3-0000ABCD","clientid":"tmx3-0000ABCD",)"
                                     R"("action":"subscribe","topic":"$SYS/#","qos":1,"retain":false})"));

  // After the disconnect the connection holds no ACL: delivery is deferred
  // and checks go to the hook.
  h->Forget(&client);
  EXPECT_EQ(h->Deliver(&client), Decision::Defer);
  // The kept ACL allowed this same publish above, so a denial now can only have come from the
  // hook.
  setAuthz({200, R"({"result":"deny"})"});
  EXPECT_EQ(h->Authorize(&client, "tmx3-0000ABCD", "tmx3-0000ABCD",
                         {Action::Publish, "iot/0001/0000ABCD/upstream", 0, false}),
            Decision::Deny);

  // A refused login keeps nothing from an earlier one on the same connection.
  EXPECT_EQ(h->Authenticate(&client, "tmx3-0000ABCD", "s3cret", "tmx3-0000ABCD"), Decision::Allow);
  // The login just before this has put an ACL back; the refused one must remove it, which the
  // deferred delivery below shows.
  setAuthn({200, R"({"result":"deny"})"});
  EXPECT_EQ(h->Authenticate(&client, "tmx3-0000ABCD", "wrong", "tmx3-0000ABCD"), Decision::Deny);
  EXPECT_EQ(h->Deliver(&client), Decision::Defer);
  // A clear "deny" or "ignore" is an ordinary answer and is not logged.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(HooksAgainstFake, CachesAnswersPerClientAndTopicButNeverFailures) {
  // No one logs in during this test, so there is no ACL and each check needs the hook or the
  // cache.
  const Check publish{Action::Publish, "sensors/1", 0, false};
  int a = 0, b = 0;
  auto uncached = hooks();
  EXPECT_EQ(uncached->Authorize(&a, "plain", "c1", publish), Decision::Defer);
  EXPECT_EQ(uncached->Authorize(&a, "plain", "c1", publish), Decision::Defer);
  EXPECT_EQ(requests(), 2u);

  // An hour, so that no entry expires while the test runs.
  auto cached = hooks(1h);
  setAuthz({200, R"({"result":"allow"})"});
  EXPECT_EQ(cached->Authorize(&a, "plain", "c1", publish), Decision::Allow);
  setAuthz({200, R"({"result":"deny"})"});
  // The hook would deny by now; the allow and the unchanged count below show that it was not
  // asked.
  EXPECT_EQ(cached->Authorize(&a, "plain", "c1", publish), Decision::Allow);  // kept
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(cached->Authorize(&b, "plain", "c2", publish), Decision::Deny);  // another client
  // The same client and topic, but retained: the flag is part of what an answer is kept under.
  // With the other client's check that makes two more requests, 3 + 2 = 5.
  EXPECT_EQ(cached->Authorize(&a, "plain", "c1", {Action::Publish, "sensors/1", 0, true}), Decision::Deny);
  EXPECT_EQ(requests(), 5u);

  // A failed call denies, but that denial must not be kept. The same check right after gets the
  // hook's new "allow", which a cached failure would have hidden for an hour.
  setAuthz({503, "{}"});
  EXPECT_EQ(cached->Authorize(&a, "plain", "c1", {Action::Publish, "sensors/2", 0, false}), Decision::Deny);
  setAuthz({200, R"({"result":"allow"})"});
  EXPECT_EQ(cached->Authorize(&a, "plain", "c1", {Action::Publish, "sensors/2", 0, false}), Decision::Allow);
  // The four are c1 and c2 on "sensors/1", c1 retained on it, and c1 on "sensors/2" from the
  // second try; the 503 left no entry.
  EXPECT_EQ(cached->CachedAnswers(), 4u);
  // Only the 503 is logged, not the hook's own denials.
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("status 503"), std::string::npos) << warnings_[0];
}

TEST_F(HooksAgainstFake, FailsClosedWhenTheServerStallsOrRefusesTheToken) {
  int client = 0;
  // An "allow" far past the time limit: only a call that gives up in time
  // sees a denial.
  setAuthn({200, kDeviceAllow, 60s});
  auto h = hooks({}, 300ms);
  EXPECT_EQ(h->Authenticate(&client, "tmx3-0000ABCD", "s3cret", "tmx3-0000ABCD"), Decision::Deny);
  // A login that timed out leaves no ACL behind, although the answer on its way carried one.
  EXPECT_EQ(h->Deliver(&client), Decision::Defer);

  // The body says "deny" as well, so the decision alone would not show that the status was treated
  // as a failure; the count of warnings below does.
  setAuthz({401, R"({"result":"deny"})"});
  EXPECT_EQ(h->Authorize(&client, "x", "x", {Action::Publish, "t", 0, false}), Decision::Deny);
  // From here no server answers at all, and the check must still end in a denial.
  fake_.Stop();
  EXPECT_EQ(h->Authorize(&client, "x", "x", {Action::Publish, "t", 0, false}), Decision::Deny);

  // One each for the stalled login, the 401 and the stopped server.
  ASSERT_EQ(warnings_.size(), 3u);
  // Warnings go to a log, so neither the hook token nor the client's password may appear in them,
  // even when the failed request carried both.
  for (const auto& w : warnings_) {
    EXPECT_EQ(w.find(kToken), std::string::npos) << w;
    EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
  }
}

}  // namespace
