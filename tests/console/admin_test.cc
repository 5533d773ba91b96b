/*
 * Drives the admin console's HTTP routes, from login and the signed session cookie to the guarded
 * pages and the test reply to a device, against a real record store in a temporary directory and
 * fakes for broker, registrar, publisher and workers. Most tests send a request through the
 * fixture's router, log in to get a cookie, and pass that cookie to a guarded route. The fixture
 * owns the clock and a hook on password hashing, so expiry can be checked to the nanosecond and
 * hashes can be counted or stalled. Building the console anew swaps its settings while store,
 * cache and clock stay. The last test needs no console: it checks that configuration and store
 * accept the same passwords.
 */
#include "console/admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/external_api.h"
#include "config/config.h"
#include "console/assets.h"
#include "console/superuser.h"
#include "core/scope.h"
#include "http/server/test_server.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "support/fake_status.h"
#include "support/http_test_client.h"
#include "support/web_fixture.h"
#include "wire/codec.h"

namespace {

using namespace std::chrono_literals;
using core::json::Value;
using webtest::Headers;
using webtest::kDeviceA;
using webtest::kDisabled;

namespace fs = std::filesystem;

const std::string kSecret = "console-session-secret-0123456789abcdef";  // 39 bytes
const std::string kEmail = "admin@example.com";
const std::string kPassword = "admin-password-1";
constexpr int64_t kNow = 1'700'000'000;  // whole seconds; the clock adds a fraction
// The processor encrypts with this fixed vector and TestReply decrypts with it, so both must use
// the same constant.
const wire::IV kIV = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// Scripted answers of the broker's management API.
class FakeBroker final : public emqx::Client {
 public:
  bool Configured() const override { return configured; }
  // The method is const, so the lock and the list of asked names are mutable. The lock matters in
  // the flood test, where the call comes from a server thread.
  core::Result<emqx::Presence> Online(const core::Context&, std::string_view clientID) const override {
    std::lock_guard l(mu);
    asked.emplace_back(clientID);
    return answer;
  }
  bool configured = true;
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;
  core::Result<emqx::Presence> answer = emqx::Presence{};
};

// The value of the session cookie a response sets.
std::string cookieValue(const httpserver::Response& res) {
  // Yields an empty string when the header is absent or sets another cookie. Without a semicolon
  // find returns npos, and substr then takes the whole rest.
  std::string_view h = res.Header("Set-Cookie");
  const std::string_view prefix = "logical_admin=";
  if (!h.starts_with(prefix)) return {};
  h.remove_prefix(prefix.size());
  return std::string(h.substr(0, h.find(';')));
}

// The console under test together with all it depends on. Tests change the fakes directly between
// requests; the console holds on to the same objects, so the next request sees the change.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string of its
    // own and not a temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "admin-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store_ =
        std::make_unique<recordstore::Store>(recordstore::Options{.dataDir = (dir_ / "rb").string(), .onHash = [this] {
                                                                    // Counted before the wait, so a stalled hash is
                                                                    // already in hashes_. While held_ is false the wait
                                                                    // returns at once and the hook merely counts.
                                                                    ++hashes_;
                                                                    std::unique_lock l(holdMu_);
                                                                    holdCv_.wait(l, [this] { return !held_; });
                                                                  }});
    ASSERT_TRUE(store_->Bootstrap().ok());
    ASSERT_TRUE(console::EnsureBootstrapSuperuser(*store_, config()).ok());
    webtest::fillCache(cache_);
    build(config());
  }
  void TearDown() override {
    // The store goes first, so that it no longer uses its files when the directory is removed. The
    // error code overload keeps a failed removal from throwing out of the teardown.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static config::AdminConfig config() {
    config::AdminConfig c;
    c.Email = kEmail;
    c.Password = kPassword;
    c.SessionSecret = kSecret;
    c.SessionTTL = 8h;
    return c;
  }

  // Makes a console with other settings over the same store, cache and clock, so a token signed
  // earlier can be tried against the new settings. The router is replaced too, because the old one
  // still holds the routes of the former console.
  void build(config::AdminConfig cfg) {
    admin_ = console::NewAdmin(*store_, std::move(cfg), cache_, *metrics_, broker_, *processor_, workers_,
                               [this] { return core::Time::FromUnixNano(nowNs_.load()); });
    router_ = httpserver::Router();
    ASSERT_TRUE(admin_->Register(router_).ok());
  }

  httpserver::Response serve(std::string_view method, std::string_view target, Headers headers = {},
                             std::string body = "", bool truncated = false) {
    auto req = webtest::request(method, target, headers, std::move(body));
    req.SetBodyTruncated(truncated);
    return webtest::serve(router_, req);
  }
  httpserver::Response login(std::string body, Headers headers = {}, bool truncated = false) {
    return serve("POST", "/api/admin/login", std::move(headers), std::move(body), truncated);
  }
  // Encoded by the JSON library, so quotes or control characters in an address or password, such
  // as the tab in LoginBodies, cannot break the body.
  static std::string loginBody(std::string_view email, std::string_view password) {
    return core::json::EncodeCompact(Value{{"email", email}, {"password", password}});
  }
  // A fresh session of the bootstrap account.
  std::string session() {
    // This is a real login: it costs one password hash, and the token's expiry counts from the
    // test clock at this moment.
    auto res = login(loginBody(kEmail, kPassword));
    EXPECT_EQ(res.Status(), 200) << res.Body();
    return cookieValue(res);
  }
  // A guarded route, with the session cookie unless it is nullopt.
  httpserver::Response guarded(std::string_view method, std::string_view target, std::optional<std::string> cookie,
                               std::string body = "") {
    Headers h;
    if (cookie) h.emplace_back("Cookie", "logical_admin=" + *cookie);
    auto res = serve(method, target, h, std::move(body));
    webtest::expectJSONAnswer(res);
    return res;
  }
  // Uses token_, so a test has to log in and set it first; without it the request carries no
  // cookie and is refused with 401.
  httpserver::Response testACK(const std::string& body) {
    return guarded("POST", "/api/admin/downlink/register-response", token_, body);
  }
  // Moves just the console's clock; nothing sleeps, and timeouts of real connections are not
  // affected.
  void advance(core::Duration d) { nowNs_ += d.count(); }
  // While held, every password hash waits at its start, inside the store's
  // hashing slot.
  void holdHashes(bool on) {
    {
      // The flag changes under the mutex that the waiting hook holds while it tests the flag.
      // Without that, a release could fall between a hash's test and its sleep, and the
      // notification would be lost.
      std::lock_guard l(holdMu_);
      held_ = on;
    }
    holdCv_.notify_all();
  }

  fs::path dir_;
  std::atomic<int> hashes_{0};
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool held_ = false;  // guarded by holdMu_
  std::unique_ptr<recordstore::Store> store_;
  iotauth::Cache cache_;
  std::unique_ptr<upstream::Metrics> metrics_ = upstream::NewMetrics();
  FakeBroker broker_;
  testsupport::FakeRegistrar registrar_;
  testsupport::FakePublisher publisher_;
  testsupport::FakeStatus workers_;
  std::unique_ptr<upstream::Processor> processor_ =
      upstream::NewProcessor(cache_, registrar_, publisher_, *metrics_, kIV);
  // Starts at 0.9 seconds past kNow, so that dropping the fraction and rounding it give different
  // results: a session of 8 hours must end at kNow + 28800, where rounding up would give 28801.
  std::atomic<int64_t> nowNs_{kNow * 1'000'000'000 + 900'000'000};
  std::unique_ptr<console::Admin> admin_;
  httpserver::Router router_;
  std::optional<std::string> token_;
};

// A token is the base64url text of the claims, a dot, and the base64url text of the signature. The
// claims' JSON escapes the angle brackets and the ampersand, and reading it back restores them.
TEST_F(Console, TokenIsSignedClaims) {
  auto token = admin_->signSession("abcdefghij12345", "a<b>&c@example.com");
  ASSERT_TRUE(token.has_value());
  const size_t dot = token->find('.');
  ASSERT_NE(dot, std::string::npos);
  const std::string payload = token->substr(0, dot), signature = token->substr(dot + 1);
  EXPECT_EQ(console::base64URLDecode(payload).value(),
            R"({"sub":"abcdefghij12345","email":"a\u003cb\u003e\u0026c@example.com","exp":1700028800})");
  // An HMAC-SHA256 has 32 bytes, which is 256 bits; at 6 bits a character that takes 43
  // characters, with no padding added.
  EXPECT_EQ(signature.size(), 43u);
  // The signature covers the encoded payload as it stands in the token, not the JSON inside it.
  EXPECT_EQ(signature, console::base64URLEncode(console::hmacSHA256(kSecret, payload)));

  auto claims = admin_->verifySession(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Subject, "abcdefghij12345");
  EXPECT_EQ(claims->Email, "a<b>&c@example.com");
  EXPECT_EQ(claims->Expires, kNow + 28800);
}

TEST_F(Console, TokensThatDoNotVerify) {
  const std::string good = admin_->signSession("abcdefghij12345", kEmail).value();
  const std::string payload = good.substr(0, good.find('.'));
  // Builds a token whose signature is right for the given secret, whatever the claims say. With
  // kSecret the signature passes, so a refusal must come from the claims.
  auto signedWith = [](const std::string& secret, const std::string& claimsJSON) {
    std::string p = console::base64URLEncode(claimsJSON);
    return p + "." + console::base64URLEncode(console::hmacSHA256(secret, p));
  };
  std::string forged = good;
  // Changes the last character but one, because the last of 43 carries just 4 bits of the
  // signature and 2 spare ones, so an edit there could touch spare bits alone. This one carries 6
  // real bits.
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  const std::string later = std::to_string(kNow + 1);
  struct Case {
    std::string name, token, error;
  };
  // The error shows how far a token got: its shape first, then the decoding and comparison of the
  // signature, and the claims last. Unreadable claims, a missing or empty sub and an exp of the
  // wrong type all end as an expired session. With exp at 1700000000 and the clock at 1700000000.9
  // the token is over.
  const std::vector<Case> cases = {
      {"three parts", good + ".x", "invalid session"},
      {"one part", payload, "invalid session"},
      {"empty", "", "invalid session"},
      {"forged signature", forged, "invalid signature"},
      {"other secret", signedWith(std::string(32, 'o'), R"({"sub":"x","email":"","exp":1800000000})"),
       "invalid signature"},
      {"payload edited after signing",
       console::base64URLEncode(R"({"sub":"someone-else","email":"","exp":1800000000})") + good.substr(good.find('.')),
       "invalid signature"},
      {"signature not base64url", payload + ".!!!!", "illegal base64 data at input byte 0"},
      {"exp is the current second", signedWith(kSecret, R"({"sub":"x","email":"","exp":1700000000})"),
       "expired session"},
      {"empty sub", signedWith(kSecret, R"({"sub":"","email":"","exp":1800000000})"), "expired session"},
      {"no sub", signedWith(kSecret, R"({"email":"","exp":1800000000})"), "expired session"},
      {"exp as text", signedWith(kSecret, R"({"sub":"x","exp":"1800000000"})"), "expired session"},
      {"payload not JSON", signedWith(kSecret, "not json"), "expired session"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = admin_->verifySession(tc.token);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.error);
  }
  // One second later than the current one still verifies; names match in any case.
  EXPECT_TRUE(admin_->verifySession(signedWith(kSecret, R"({"sub":"x","email":"","exp":)" + later + "}")));
  EXPECT_TRUE(admin_->verifySession(signedWith(kSecret, R"({"SUB":"x","EXP":)" + later + "}")));

  // Without a usable secret nothing verifies.
  build({});
  // The token verified under the former settings; the clock has not moved, so just the lost secret
  // makes it fail.
  EXPECT_EQ(admin_->verifySession(good).error().message(), "invalid session");
}

// Two expiries are checked side by side: Max-Age, which tells the browser, and the exp claim,
// which the console itself enforces.
TEST_F(Console, LoginCookie) {
  struct Case {
    std::string name;
    core::Duration ttl;
    Headers headers;
    std::string attributes;  // after the value
    int64_t exp;
  };
  // Max-Age drops the fraction of the lifetime, while exp drops the fraction of the sum. For
  // 1500ms that gives Max-Age 1, but 0.9 + 1.5 = 2.4 and so exp is kNow + 2. A zero lifetime
  // leaves Max-Age out, and a negative one writes 0, which deletes the cookie.
  const std::vector<Case> cases = {
      {"default TTL", 8h, {}, "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict", kNow + 28800},
      {"HTTPS behind a proxy",
       8h,
       {{"X-Forwarded-Proto", "HTTPS"}},
       "; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict",
       kNow + 28800},
      {"fraction dropped", 1500ms, {}, "; Path=/; Max-Age=1; HttpOnly; SameSite=Strict", kNow + 2},
      {"zero TTL", 0s, {}, "; Path=/; HttpOnly; SameSite=Strict", kNow},
      {"negative TTL", -1h, {}, "; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kNow - 3600},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = config();
    cfg.SessionTTL = tc.ttl;
    build(cfg);
    auto res = login(loginBody(kEmail, kPassword), tc.headers);
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.Body(), "{\"email\":\"admin@example.com\",\"ok\":true}\n");
    webtest::expectJSONAnswer(res);
    ASSERT_EQ(res.HeaderValues("Set-Cookie").size(), 1u);
    const std::string token = cookieValue(res);
    EXPECT_EQ(res.Header("Set-Cookie"), "logical_admin=" + token + tc.attributes);
    auto payload = console::base64URLDecode(token.substr(0, token.find('.')));
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(Value::parse(*payload)["exp"], tc.exp);

    // A session that ends at once is refused on its first use.
    auto overview = guarded("GET", "/api/admin/overview", token);
    // The row of 1500ms belongs here: its exp of kNow + 2 is still ahead of the clock at kNow +
    // 0.9. The zero and negative rows are already over when the cookie is issued, although their
    // login succeeds.
    if (tc.ttl > 1s) {
      EXPECT_EQ(overview.Status(), 200);
    } else {
      EXPECT_EQ(overview.Status(), 401);
      EXPECT_EQ(overview.Body(), errorBody("会话无效或已过期"));
    }
  }
}

TEST_F(Console, LoginBodies) {
  struct Case {
    std::string name, body;
    int status;
    bool truncated = false;
  };
  // An unknown address and a wrong password share one message, so the answer does not tell which
  // of the two was wrong.
  const std::string bad = errorBody("请求格式错误"), wrong = errorBody("账号或密码错误");
  // Just the first JSON value counts, so spaces and garbage after it do no harm within the limit.
  // The address is trimmed and compared in any letter case, the password byte for byte. A null
  // body is valid JSON without credentials, hence 401 and not 400.
  const std::vector<Case> cases = {
      {"as the page sends it", loginBody(kEmail, kPassword), 200},
      {"capital member names", R"({"EMAIL":"admin@example.com","PASSWORD":"admin-password-1"})", 200},
      {"extra member ignored", R"({"email":"admin@example.com","password":"admin-password-1","remember":true})", 200},
      {"address trimmed", loginBody("  admin@example.com\t", kPassword), 200},
      {"address in other letter case", loginBody("Admin@EXAMPLE.com", kPassword), 200},
      {"padding after the value", loginBody(kEmail, kPassword) + std::string(12000, ' ') + "garbage", 200},
      {"password with a trailing space", loginBody(kEmail, kPassword + " "), 401},
      {"password in other letter case", loginBody(kEmail, "Admin-password-1"), 401},
      {"unknown address", loginBody("nobody@example.com", kPassword), 401},
      {"null", "null", 401},
      {"empty", "", 400},
      {"malformed", "{\"email\":", 400},
      {"array", "[]", 400},
      {"email not a text", R"({"email":1,"password":"admin-password-1"})", 400},
      {"over the limit", loginBody(kEmail, kPassword) + std::string(16384, ' '), 400, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string body = tc.body;
    // The cut body still begins with the complete, correct credentials, so the truncation flag
    // alone is what turns this login into a 400.
    if (tc.truncated) body.resize(console::kLoginBodyLimit);  // what the server hands over
    auto res = login(body, {}, tc.truncated);
    EXPECT_EQ(res.Status(), tc.status);
    webtest::expectJSONAnswer(res);
    if (tc.status == 400) {
      EXPECT_EQ(res.Body(), bad);
    } else if (tc.status == 401) {
      EXPECT_EQ(res.Body(), wrong);
    }
    EXPECT_EQ(res.HasHeader("Set-Cookie"), tc.status == 200);
  }

  // The route reads at most 16384 bytes and runs on the blocking lane.
  auto info = router_.Route(webtest::request("POST", "/api/admin/login"));
  ASSERT_TRUE(info.matched);
  EXPECT_EQ(info.options->maxBodyBytes, 16384u);
  EXPECT_TRUE(info.options->blocking);
}

// An unknown address costs a password check as a known one does.
TEST_F(Console, EveryLoginChecksOnePassword) {
  for (const auto& email : {kEmail, std::string("nobody@example.com"), std::string("")}) {
    SCOPED_TRACE(email);
    // Earlier rounds have already added to the counter, so each round starts it from zero.
    hashes_ = 0;
    EXPECT_EQ(login(loginBody(email, "wrong-password-1")).Status(), 401);
    EXPECT_EQ(hashes_.load(), 1);
  }
}

// A flood of logins through the real server while every password hash
// stalls: the bound's worth of logins wait, the rest are refused at once,
// and an external API call on the same blocking lane is answered while the
// admitted logins are still pending.
TEST_F(Console, LoginFloodLeavesTheLaneToTheAPI) {
  const std::string apiToken(32, 't');
  config::ExternalAPIConfig apiCfg;
  apiCfg.Enabled = true;
  apiCfg.Token = apiToken;
  apiCfg.MaxPayloadBytes = 1024;
  apiCfg.IdempotencyTTL = 10min;
  // Registered on the same router as the console, so one server answers both and the two compete
  // for the same blocking threads.
  auto api = api::NewExternalAPI(apiCfg, cache_, publisher_, *metrics_, broker_, workers_);
  ASSERT_TRUE(api->Register(router_).ok());
  httptests::TestServer server(
      [this](const httpserver::Request& req, httpserver::Response& res) { router_.Serve(req, res); },
      [this](httpserver::ServerOptions& o) {
        // The server needs the routing result besides the handler, since that result carries the
        // route's options, such as the blocking lane and the body limit.
        o.route = [this](const httpserver::Request& req) { return router_.Route(req); };
      });

  // With fewer logins than threads the lane would have a free thread even if no bound existed, and
  // the test would prove nothing.
  constexpr int kLogins = 40;  // more than the blocking lane's 32 threads
  const int refusals = kLogins - static_cast<int>(console::kLoginsAtOnce);
  // Sized in advance, so each client thread writes its own element without a lock and no element
  // ever moves. The main thread reads them after the join.
  std::vector<testsupport::HttpResponse> answers(kLogins);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  hashes_ = 0;
  holdHashes(true);
  // Covers an early exit from the test. The hashes must be released before the join, or the join
  // would wait for logins that cannot finish; and a thread destroyed while still joinable would
  // end the process.
  core::ScopeExit cleanup([&] {
    holdHashes(false);
    for (auto& t : clients) t.join();
  });
  for (int i = 0; i < kLogins; ++i) {
    clients.emplace_back([&, i] {
      // The client's limit of 60 seconds is longer than the 20 seconds waited below, so a login
      // that merely timed out is not counted as a refusal.
      testsupport::HttpConnection c(server.addr, 60s);
      answers[i] = c.RoundTrip("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                               loginBody(kEmail, "wrong-password-1"));
      ++answered;
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 20s;
       answered.load() < refusals && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  // Exact equality checks both sides: fewer means that some surplus logins were left waiting, more
  // means that an admitted login got past its held hash or that too many were refused.
  EXPECT_EQ(answered.load(), refusals) << "logins beyond the bound were not refused at once";
  // This call needs a thread of the blocking lane while the admitted logins are holding theirs, so
  // it succeeds just because the bound leaves threads over.
  auto online = testsupport::Get(server.addr, "/api/v1/devices/" + core::Hex08(kDeviceA) + "/online",
                                 {{"Authorization", "Bearer " + apiToken}});
  EXPECT_EQ(online.status, 200) << online.error << online.body;
  EXPECT_EQ(answered.load(), refusals);  // every admitted login still waits on its hash

  holdHashes(false);
  for (auto& t : clients) t.join();
  // The threads are joined already; emptying the list keeps the cleanup from joining them again,
  // which would throw.
  clients.clear();
  int tooMany = 0, wrong = 0;
  for (const auto& a : answers) {
    if (a.status == 429) {
      ++tooMany;
      EXPECT_EQ(a.body, errorBody("登录请求过多，请稍后再试"));
      EXPECT_EQ(a.header("Retry-After"), "1");
    } else {
      EXPECT_EQ(a.status, 401) << a.error << a.body;
      EXPECT_EQ(a.body, errorBody("账号或密码错误"));
      ++wrong;
    }
  }
  EXPECT_EQ(tooMany, refusals);
  EXPECT_EQ(wrong, static_cast<int>(console::kLoginsAtOnce));
  EXPECT_EQ(hashes_.load(), static_cast<int>(console::kLoginsAtOnce));  // refused logins hash nothing
  // Every admitted login gave its place back.
  EXPECT_EQ(login(loginBody(kEmail, kPassword)).Status(), 200);
}

// The token is taken while the secret is still set. Afterwards even correct credentials get a 503,
// which sets this case apart from a wrong password, and the old cookie is refused like an invalid
// one.
TEST_F(Console, WithoutSessionSecret) {
  auto token = session();
  build({});
  auto res = login(loginBody(kEmail, kPassword));
  EXPECT_EQ(res.Status(), 503);
  EXPECT_EQ(res.Body(), errorBody("管理员会话密钥未配置"));
  auto overview = guarded("GET", "/api/admin/overview", token);
  EXPECT_EQ(overview.Status(), 401);
  EXPECT_EQ(overview.Body(), errorBody("会话无效或已过期"));
}

TEST_F(Console, GuardedRoutesNeedALivingSuperuser) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/admin/overview"},
      {"GET", "/api/admin/devices"},
      {"GET", "/api/admin/bad-packets"},
      {"GET", "/api/admin/online/0000ABCD"},
      {"POST", "/api/admin/downlink/register-response"},
  };
  // A body that would be accepted with a valid session, so a refusal of the POST route is due to
  // the session alone.
  const std::string body = R"({"device_id":"0000ABCD","reply_frame":1,"status":0,"message":"x"})";
  const std::string token = session();
  std::string forged = token;
  // Here the last character is edited, with values that surely change the signature's bytes. It
  // has 4 real bits and 2 spare ones, which are zero: A is 000000 and Q is 010000, so swapping
  // between them alters a real bit, and any other valid ending has a real bit set that A clears.
  forged.back() = forged.back() == 'A' ? 'Q' : 'A';
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto none = guarded(method, path, std::nullopt, body);
    EXPECT_EQ(none.Status(), 401);
    EXPECT_EQ(none.Body(), errorBody("请登录"));
    EXPECT_EQ(guarded(method, path, "", body).Body(), errorBody("会话无效或已过期"));
    EXPECT_EQ(guarded(method, path, forged, body).Body(), errorBody("会话无效或已过期"));
  }
  // Nothing was asked of the broker, nothing published.
  EXPECT_TRUE(broker_.asked.empty());
  // The refused requests include a valid online query and a valid test reply, so empty lists here
  // mean that the session was checked before any outside call.
  EXPECT_TRUE(publisher_.Messages().empty());

  // A test reply without a valid session is refused before its body is read.
  auto head = webtest::request("POST", "/api/admin/downlink/register-response");
  // readBody is asked with the request's head alone, so the decision can rest on nothing but the
  // headers, here the cookie.
  auto info = router_.Route(head);
  ASSERT_TRUE(info.matched && info.options->readBody);
  EXPECT_FALSE(info.options->readBody(head));
  head.AddHeader("Cookie", "logical_admin=" + token);
  EXPECT_TRUE(info.options->readBody(head));

  // The cookie is never renewed; the token ends with its account.
  auto ok = guarded("GET", "/api/admin/overview", token);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_FALSE(ok.HasHeader("Set-Cookie"));
  auto record = store_->FindAuthRecordByEmail("_superusers", kEmail);
  ASSERT_TRUE(record.has_value());
  // The token is still correctly signed and not expired. That it now fails, with a message of its
  // own, shows that the account is looked up on every guarded request and not just at login.
  ASSERT_TRUE(store_->Delete(*record).ok());
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    EXPECT_EQ(guarded(method, path, token, body).Body(), errorBody("管理员已不存在"));
  }

  // A token expires at the start of its "exp" second.
  ASSERT_TRUE(console::EnsureBootstrapSuperuser(*store_, config()).ok());
  const std::string fresh = session();
  // The clock stands at 0.9 seconds past kNow and exp is kNow + 28800, so 8h - 900ms are left.
  // Stopping one nanosecond short is the last moment the token holds; the next step lands exactly
  // on exp and ends it.
  advance(8h - 900ms - 1ns);
  EXPECT_EQ(guarded("GET", "/api/admin/overview", fresh).Status(), 200);
  advance(1ns);
  EXPECT_EQ(guarded("GET", "/api/admin/overview", fresh).Body(), errorBody("会话无效或已过期"));
}

// Logging out needs no session, as the request carries no cookie. The answer overwrites the cookie
// with an empty value and a Max-Age of 0, under the same path as at login, since a browser would
// treat another path as another cookie.
TEST_F(Console, Logout) {
  for (const auto& proto : {std::string(), std::string("https")}) {
    SCOPED_TRACE(proto);
    Headers h;
    if (!proto.empty()) h.emplace_back("X-Forwarded-Proto", proto);
    auto res = serve("POST", "/api/admin/logout", h);
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.Body(), "{\"ok\":true}\n");
    webtest::expectJSONAnswer(res);
    EXPECT_EQ(res.Header("Set-Cookie"), proto.empty()
                                            ? "logical_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"
                                            : "logical_admin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  }
}

// Unknown paths under /api/ get the page as well, with status 200 and not 404. The external API is
// not registered in this test, so its path falls through too. Just GET does so: a POST to such a
// path is answered 405.
TEST_F(Console, PageForEveryUnclaimedGet) {
  const std::string_view page = console::adminAsset("static/index.html");
  ASSERT_FALSE(page.empty());
  for (std::string_view path : {"/", "/index.html", "/api/admin/nope", "/api/v1/runtime"}) {
    SCOPED_TRACE(path);
    auto res = serve("GET", path);
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    EXPECT_EQ(res.Body(), page);
  }
  EXPECT_EQ(serve("POST", "/index.html").Status(), 405);
}

TEST_F(Console, Overview) {
  token_ = session();
  auto res = guarded("GET", "/api/admin/overview", token_);
  ASSERT_EQ(res.Status(), 200);
  auto v = Value::parse(res.Body());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The parsed value keeps the order of the members in the body, so this comparison and the dumps
  // below check the order as well as the content.
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "emqx_api_configured", "metrics", "services"}));
  EXPECT_EQ(v["services"].dump(),
            R"({"kafka":{"connected":false,"enabled":false},"mqtt":{"connected":false,"enabled":false}})");
  EXPECT_EQ(v["emqx_api_configured"], true);
  // The three entries come from the fixture's filled cache; the metrics start without devices,
  // because caching a device does not count as having seen it.
  EXPECT_EQ(v["cache"]["count"], 3);
  EXPECT_EQ(v["metrics"]["devices"], 0);

  broker_.configured = false;
  EXPECT_EQ(Value::parse(guarded("GET", "/api/admin/overview", token_).Body())["emqx_api_configured"], false);

  // A running worker shows its own record, read anew for every answer.
  workers_.kafka = {true, {{"enabled", true}, {"connected", true}}};
  EXPECT_EQ(Value::parse(guarded("GET", "/api/admin/overview", token_).Body())["services"].dump(),
            R"({"kafka":{"enabled":true,"connected":true},"mqtt":{"connected":false,"enabled":false}})");
  // The worker's record is passed through as it is, so the extra last_error member appears without
  // the console knowing of it.
  workers_.mqtt = {true, {{"enabled", true}, {"connected", false}, {"last_error", "EOF"}}};
  EXPECT_EQ(Value::parse(guarded("GET", "/api/admin/overview", token_).Body())["services"]["mqtt"].dump(),
            R"({"enabled":true,"connected":false,"last_error":"EOF"})");
}

TEST_F(Console, DevicesInUnsignedOrderAndBadPackets) {
  token_ = session();
  EXPECT_EQ(guarded("GET", "/api/admin/devices", token_).Body(), "{\"data\":[]}\n");
  EXPECT_EQ(guarded("GET", "/api/admin/bad-packets", token_).Body(), "{\"data\":[]}\n");

  // Chosen around the sign bit and added out of order. Compared as signed 32-bit numbers,
  // 80000000, 8000000A and FFFFFFFE would be negative and come before 00000002.
  for (uint32_t id : {0x80000000u, 0x00000002u, 0xFFFFFFFEu, 0x7FFFFFFFu, 0x8000000Au}) {
    (void)metrics_->device(id);
  }
  auto devices = Value::parse(guarded("GET", "/api/admin/devices", token_).Body())["data"];
  std::vector<std::string> order;
  for (const auto& d : devices) order.push_back(d["device_id_hex"]);
  EXPECT_EQ(order, (std::vector<std::string>{"00000002", "7FFFFFFF", "80000000", "8000000A", "FFFFFFFE"}));
  upstream::DeviceState fresh;
  fresh.DeviceID = 0x8000000A;
  fresh.DeviceIDHex = "8000000A";
  // Index 3 is 8000000A in the sorted list. A device just created must serialize exactly like a
  // default state that has its id filled in.
  EXPECT_EQ(devices[3].dump(), upstream::DeviceStateJSON(fresh).dump());

  // Recorded one after the other and expected back in that order, oldest first.
  for (auto [offset, reason] : {std::pair{7, "first"}, std::pair{8, "second"}}) {
    upstream::BadPacket p;
    p.Topic = "t";
    p.Offset = offset;
    p.Reason = reason;
    metrics_->RecordBadPacket(p);
  }
  auto packets = Value::parse(guarded("GET", "/api/admin/bad-packets", token_).Body())["data"];
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]["reason"], "first");
  EXPECT_EQ(packets[1]["offset"], 8);
}

TEST_F(Console, Online) {
  token_ = session();
  emqx::Presence presence;
  presence.Info.ClientID = "tmx3-0000ABCD";
  presence.Info.Connected = true;
  presence.Online = true;
  // The fake gives this answer to every question until it is replaced, so the cases below differ
  // just by the id in the path.
  broker_.answer = presence;
  auto res = guarded("GET", "/api/admin/online/0000ABCD", token_);
  EXPECT_EQ(res.Status(), 200);
  auto v = Value::parse(res.Body());
  EXPECT_EQ(v["online"], true);
  EXPECT_EQ(v["data"]["clientid"], "tmx3-0000ABCD");
  // The broker is asked once, under the name derived from the device id, and not under the client
  // id that stands in the answer.
  EXPECT_EQ(broker_.asked, std::vector<std::string>{webtest::DeviceUsername(kDeviceA)});

  // The id must be eight upper-case hex digits and not zero. A well-formed id of a disabled device
  // gets further and ends as 404, like one missing from the cache.
  EXPECT_EQ(guarded("GET", "/api/admin/online/0000abcd", token_).Body(), errorBody("DeviceID无效"));
  EXPECT_EQ(guarded("GET", "/api/admin/online/00000000", token_).Body(), errorBody("DeviceID无效"));
  auto disabled = guarded("GET", "/api/admin/online/" + core::Hex08(kDisabled), token_);
  EXPECT_EQ(disabled.Status(), 404);
  EXPECT_EQ(disabled.Body(), errorBody("设备不在认证缓存"));
  // A failure of the broker's API becomes a 502 that carries the error's own text.
  broker_.answer = core::Fail(emqx::ErrNotConfigured());
  auto failed = guarded("GET", "/api/admin/online/0000ABCD", token_);
  EXPECT_EQ(failed.Status(), 502);
  EXPECT_EQ(failed.Body(), errorBody("EMQX API is not configured"));
}

TEST_F(Console, TestReply) {
  token_ = session();
  // Frame and status are inserted as raw JSON text, so a row can send a fraction, a quoted number
  // or a value too large for the field.
  auto body = [](std::string_view device, std::string_view frame, std::string_view status) {
    return "{\"device_id\":\"" + std::string(device) + "\",\"reply_frame\":" + std::string(frame) +
           ",\"status\":" + std::string(status) + ",\"message\":\"手工测试\"}";
  };
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // "" for success
  };
  const std::string bad = "请求格式错误", invalid = "参数无效";
  // Three stages refuse in turn. A value that does not fit its type is a format error: 4294967296
  // is one past an unsigned 32-bit frame, 2147483648 one past a signed 32-bit status. A status
  // that fits but lies outside 0 to 255, or a malformed id, is an invalid parameter. What the
  // processor itself refuses, such as frame 0, comes back as 502 with its message.
  const std::vector<Case> cases = {
      {"status 3", body("0000ABCD", "5", "3"), 200, ""},
      {"capital member names", R"({"DEVICE_ID":"0000ABCD","Reply_Frame":6,"STATUS":255,"Message":"x"})", 200, ""},
      {"status 256", body("0000ABCD", "5", "256"), 400, invalid},
      {"status -1", body("0000ABCD", "5", "-1"), 400, invalid},
      {"lower-case device", body("0000abcd", "5", "0"), 400, invalid},
      {"no device", R"({"reply_frame":5,"status":0})", 400, invalid},
      {"reply_frame 0", body("0000ABCD", "0", "0"), 502, "reply_frame must start at 1"},
      {"unknown device", body("00009999", "5", "0"), 502, "device is not authorized"},
      {"disabled device", body(core::Hex08(kDisabled), "5", "0"), 502, "device is not authorized"},
      {"reply_frame -1", body("0000ABCD", "-1", "0"), 400, bad},
      {"reply_frame over 32 bits", body("0000ABCD", "4294967296", "0"), 400, bad},
      {"reply_frame fraction", body("0000ABCD", "1.5", "0"), 400, bad},
      {"reply_frame as text", body("0000ABCD", "\"1\"", "0"), 400, bad},
      {"status over 32 bits", body("0000ABCD", "5", "2147483648"), 400, bad},
      {"status fraction", body("0000ABCD", "5", "1.0"), 400, bad},
      {"malformed", "{", 400, bad},
      {"empty", "", 400, bad},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Emptied for each row, so the count below belongs to this row alone: one message on success
    // and none on a refusal.
    publisher_.Clear();
    auto res = testACK(tc.body);
    EXPECT_EQ(res.Status(), tc.status);
    EXPECT_EQ(res.Body(), tc.error.empty() ? "{\"ok\":true}\n" : errorBody(tc.error));
    EXPECT_EQ(publisher_.Messages().size(), tc.status == 200 ? 1u : 0u);
  }

  // What went out: the values as given, encrypted with the device's key, in
  // the device's next downstream frame.
  publisher_.Clear();
  ASSERT_EQ(testACK(body("0000ABCD", "9", "3")).Status(), 200);
  auto sent = publisher_.Delivered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Topic, "iot/0001/0000ABCD/downstream");
  wire::tmx3v1::Envelope env;
  ASSERT_TRUE(env.ParseFromString(sent[0].Payload));
  EXPECT_EQ(env.device_id(), kDeviceA);
  // Clearing the publisher does not reset the device's counter. Just two rows of the table
  // succeeded, so this reply is the third; the refused ones used up no frame number.
  EXPECT_EQ(env.frame(), 3u);  // two test replies before this one
  // The key comes from the cached device and not from the message, so decrypting proves that the
  // reply was encrypted for this very device.
  auto key = wire::DecodeKey(webtest::CacheDevice(kDeviceA, true).KeyHex).value();
  auto plain = wire::DecryptContent(key, env.encrypted_response(), kIV);
  ASSERT_TRUE(plain.has_value());
  wire::tmx3v1::Response reply;
  ASSERT_TRUE(reply.ParseFromString(*plain));
  EXPECT_EQ(reply.register_resp().reply_frame(), 9u);
  EXPECT_EQ(static_cast<int>(reply.register_resp().status()), 3);
  EXPECT_EQ(reply.register_resp().message(), "手工测试");
  EXPECT_EQ(metrics_->Snapshot().ACKPublished, 3u);

  // A publication failure is passed on; a body over the limit is refused.
  publisher_.Queue(core::Error::New("MQTT downstream client is not connected"));
  EXPECT_EQ(testACK(body("0000ABCD", "9", "3")).Body(), errorBody("MQTT downstream client is not connected"));
  // Built by hand because the request needs both the cookie and the truncation flag, and guarded
  // cannot set the flag.
  auto req = webtest::request("POST", "/api/admin/downlink/register-response", {{"Cookie", "logical_admin=" + *token_}},
                              std::string(32768, ' '));
  req.SetBodyTruncated(true);
  EXPECT_EQ(webtest::serve(router_, req).Body(), errorBody(bad));
  auto info = router_.Route(req);
  EXPECT_EQ(info.options->maxBodyBytes, 32768u);
  EXPECT_TRUE(info.options->blocking);
}

// The configuration refuses what the record store would refuse at start.
TEST(AdminPassword, ConfigurationAndStoreAgree) {
  // The lookup captures its own copy of the map, so it does not refer to a local variable of this
  // function.
  auto load = [](const std::string& password) {
    std::map<std::string, std::string, std::less<>> env = {{"LOGICAL_ADMIN_EMAIL", "admin@example.com"},
                                                           {"LOGICAL_ADMIN_PASSWORD", password},
                                                           {"LOGICAL_ADMIN_SESSION_SECRET", kSecret}};
    return config::LoadFrom([env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  // One character over the limit; the loop below takes exactly 1024 and must succeed, which fixes
  // the bound from both sides.
  auto tooLong = load(std::string(1025, 'p'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message(), "LOGICAL_ADMIN_PASSWORD must be at most 1024 characters");

  std::string tmpl = (fs::temp_directory_path() / "admin-password-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  // The two passwords differ in their last character alone. A hash that reads just the first 72
  // bytes, as bcrypt does, would accept both at 200 and 1024, so this checks that the whole length
  // counts.
  for (size_t n : {12, 200, 1024}) {
    SCOPED_TRACE(n);
    const std::string password(n - 1, 'p');
    auto cfg = load(password + "!");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // Each length gets a data directory of its own; in a shared one the account of the previous
    // round would already exist. The store closes at the end of its round, before the whole
    // directory is removed.
    recordstore::Store store({.dataDir = (dir / std::to_string(n)).string()});
    ASSERT_TRUE(store.Bootstrap().ok());
    ASSERT_TRUE(console::EnsureBootstrapSuperuser(store, cfg->Admin).ok());
    auto record = store.FindAuthRecordByEmail("_superusers", "admin@example.com");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(store.ValidatePassword(*record, password + "!"));
    EXPECT_FALSE(store.ValidatePassword(*record, password + "?"));
  }
  fs::remove_all(dir);
}

}  // namespace
