// The console's routes: login, logout and the session check, the page and its
// data routes.
#include "console/admin.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "api/external_api.h"
#include "console/assets.h"
#include "core/scope.h"
#include "core/text.h"
#include "http/server/json_writer.h"

namespace console {

namespace {

using api::kBadBody;
using core::json::Map;
using core::json::Value;

// Login looks accounts up in this collection and the session check looks them up in it again, so
// the subject of a session is always a record id from here.
constexpr std::string_view kSuperusers = "_superusers";
// Counted in bytes. With a shorter secret hasSecret is false: login answers 503 and verifySession
// refuses every token, even one signed correctly.
constexpr size_t kMinSessionSecret = 32;
// Serves both as the route's body limit and as the decoder's limit in decodeTestReply; the two
// have to stay equal.
constexpr size_t kTestACKBodyLimit = 32768;

constexpr std::string_view kNoSecret = "管理员会话密钥未配置";
constexpr std::string_view kBadLogin = "账号或密码错误";
constexpr std::string_view kSessionFailed = "创建会话失败";
constexpr std::string_view kLoginFirst = "请登录";
constexpr std::string_view kBadSession = "会话无效或已过期";
constexpr std::string_view kSuperuserGone = "管理员已不存在";
constexpr std::string_view kTooManyLogins = "登录请求过多，请稍后再试";
constexpr std::string_view kNotInCache = "设备不在认证缓存";
constexpr std::string_view kBadParams = "参数无效";

// floor((now + ttl) / 1s) without overflowing for any TTL the configuration
// can hold.
int64_t expiry(core::Time now, core::Duration ttl) {
  // Whole seconds and remainders are added apart, so the nanosecond sum is never formed. With now
  // = 1.7 s and ttl = 2.6 s the floors give 1 + 2, the remainders 0.7 + 0.6 = 1.3 carry one more,
  // and the result is 4, the floor of 4.3.
  constexpr int64_t kSecond = 1'000'000'000;
  // Division in C++ rounds toward zero, so a negative remainder needs one taken off: -1.5 s gives
  // -1 - 1 = -2, and floorMod gives the matching 0.5 s. That keeps each remainder within [0, 1 s),
  // so two of them carry at most one second.
  auto floorDiv = [](int64_t a) { return a / kSecond - (a % kSecond < 0 ? 1 : 0); };
  auto floorMod = [](int64_t a) { return a % kSecond + (a % kSecond < 0 ? kSecond : 0); };
  const int64_t n = now.UnixNano(), t = ttl.count();
  return floorDiv(n) + floorDiv(t) + (floorMod(n) + floorMod(t)) / kSecond;
}

// A worker that is not running.
Value absentWorker() { return Map({{"connected", false}, {"enabled", false}}); }

// The test-reply request; each member keeps its zero value when absent or null.
struct testReply {
  std::string DeviceID;
  uint32_t ReplyFrame = 0;
  int32_t Status = 0;
  std::string Message;
};

// Reads only the form of the request; the ranges and the device id are checked by testACK.
// Truncation is tested first because a cut body may still begin with a complete JSON value that
// would decode without complaint.
core::Result<testReply> decodeTestReply(const httpserver::Request& req) {
  if (req.BodyTruncated()) return core::Fail(core::Error::New("http: request body too large"));
  auto body = core::json::DecodeFirst(req.Body(), kTestACKBodyLimit);
  if (!body) return core::Fail(body.error());
  auto reader = core::json::ObjectReader::From(*body);
  if (!reader) return core::Fail(reader.error());
  testReply r;
  // The list is built before the loop starts, so all four members are read even when the first is
  // wrong. The first error in list order is returned and the partly filled r is dropped.
  for (auto err : {reader->String("device_id", r.DeviceID), reader->Uint32("reply_frame", r.ReplyFrame),
                   reader->Int32("status", r.Status), reader->String("message", r.Message)}) {
    if (err) return core::Fail(err);
  }
  return r;
}

}  // namespace

// Only the configuration and the clock are kept by value. The store, cache, metrics, clients and
// workers are held by reference and must outlive this object.
Admin::Admin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache, upstream::Metrics& metrics,
             const emqx::Client& emqx, upstream::Processor& processor, const worker::StatusSource& workers,
             AdminClock now)
    : app_(app),
      cfg_(std::move(cfg)),
      cache_(cache),
      metrics_(metrics),
      emqx_(emqx),
      processor_(processor),
      workers_(workers),
      now_(std::move(now)) {}

std::unique_ptr<Admin> NewAdmin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache,
                                upstream::Metrics& metrics, const emqx::Client& emqx, upstream::Processor& processor,
                                const worker::StatusSource& workers, AdminClock now) {
  // The constructor is private and open to this friend function only, which std::make_unique could
  // not use.
  return std::unique_ptr<Admin>(
      new Admin(app, std::move(cfg), cache, metrics, emqx, processor, workers, std::move(now)));
}

// The handlers and the readBody hook capture `this`, so the Admin must live as long as the router
// may call them. Registration stops at the first pattern the router refuses and returns its error.
core::Error Admin::Register(httpserver::Router& router) {
  // Binds a member function to this object without any session check; require is the counterpart
  // that adds one.
  auto handle = [this](Method m) {
    return [this, m](const httpserver::Request& req, httpserver::Response& res) { (this->*m)(req, res); };
  };
  // Login hashes a password: it waits on the blocking lane, not on a network thread.
  httpserver::RouteOptions loginOpts;
  loginOpts.maxBodyBytes = kLoginBodyLimit;
  loginOpts.blocking = true;
  // These two wait on the broker's API or on MQTT; a test reply without a
  // valid session is refused without reading its body.
  httpserver::RouteOptions onlineOpts;
  onlineOpts.blocking = true;
  httpserver::RouteOptions testACKOpts;
  testACKOpts.maxBodyBytes = kTestACKBodyLimit;
  testACKOpts.blocking = true;
  // This hook decides only whether the body is read. The handler built by require checks the token
  // again and also looks the account up in the store.
  testACKOpts.readBody = [this](const httpserver::Request& req) { return sessionLooksValid(req); };

  struct Route {
    std::string_view pattern;
    httpserver::Handler handler;
    httpserver::RouteOptions options;
  };
  // The choice between handle and require is what guards a route: a new data route wrapped in
  // handle would answer without a session.
  const Route routes[] = {
      {"GET /", handle(&Admin::index), {}},
      {"POST /api/admin/login", handle(&Admin::login), loginOpts},
      {"POST /api/admin/logout", handle(&Admin::logout), {}},
      {"GET /api/admin/overview", require(&Admin::overview), {}},
      {"GET /api/admin/devices", require(&Admin::devices), {}},
      {"GET /api/admin/bad-packets", require(&Admin::badPackets), {}},
      {"GET /api/admin/online/{device_id}", require(&Admin::online), onlineOpts},
      {"POST /api/admin/downlink/register-response", require(&Admin::testACK), testACKOpts},
  };
  for (const auto& r : routes) {
    if (auto err = router.Handle(r.pattern, r.handler, r.options)) return err;
  }
  return {};
}

// ---- Sessions ----

bool Admin::hasSecret() const { return cfg_.SessionSecret.size() >= kMinSessionSecret; }

// The HMAC covers the encoded text and not the JSON behind it, so verifySession can check a token
// without having to reproduce the same JSON bytes. It does not test the secret's length; login
// does so before calling it.
core::Result<std::string> Admin::signSession(std::string_view recordID, std::string_view email) const {
  sessionClaims claims{std::string(recordID), std::string(email), expiry(now_(), cfg_.SessionTTL)};
  // The JSON writer cannot fail on these values; the error is kept for the
  // interface's sake.
  std::string payload = base64URLEncode(core::json::EncodeCompact(sessionClaimsJSON(claims)));
  std::string token = payload;
  token.append(".").append(base64URLEncode(hmacSHA256(cfg_.SessionSecret, payload)));
  return token;
}

// The signature is checked before the payload is decoded, so the JSON parser only sees text that
// was signed with this secret.
core::Result<sessionClaims> Admin::verifySession(std::string_view token) const {
  const size_t dot = token.find('.');
  // Exactly one dot is accepted: "a.b" goes on, while "a" and "a.b.c" are refused here.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos || !hasSecret()) {
    return core::Fail(core::Error::New("invalid session"));
  }
  const std::string_view payload = token.substr(0, dot);
  auto signature = base64URLDecode(token.substr(dot + 1));
  if (!signature) return core::Fail(signature.error());
  // The comparison takes the same time wherever the first difference lies, so answer times do not
  // help to find a signature byte by byte.
  if (!core::ConstantTimeEqual(*signature, hmacSHA256(cfg_.SessionSecret, payload))) {
    return core::Fail(core::Error::New("invalid signature"));
  }
  // Past the signature every failure, malformed claims included, is reported with this one error.
  const core::Error expired = core::Error::New("expired session");
  auto json = base64URLDecode(payload);
  if (!json) return core::Fail(expired);
  core::json::Value value = core::json::Value::parse(*json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return core::Fail(expired);
  auto reader = core::json::ObjectReader::From(value);
  if (!reader) return core::Fail(expired);
  sessionClaims claims;
  if (reader->String("sub", claims.Subject) || reader->String("email", claims.Email) ||
      reader->Int64("exp", claims.Expires)) {
    return core::Fail(expired);
  }
  // With exp = 1000 a token still holds at 999.9 s and is refused from 1000.0 s on, because Unix()
  // is compared in whole seconds.
  if (claims.Subject.empty() || now_().Unix() >= claims.Expires) return core::Fail(expired);
  return claims;
}

// The cheap refusals come first: the secret, then the body, then the gate. Only a well-formed
// request takes a place at the gate and reaches the password check.
void Admin::login(const httpserver::Request& req, httpserver::Response& res) {
  if (!hasSecret()) return httpserver::WriteError(res, 503, kNoSecret);
  // A body cut at the limit is over it, whether or not a JSON value ends within.
  if (req.BodyTruncated()) return httpserver::WriteError(res, 400, kBadBody);
  auto body = core::json::DecodeFirst(req.Body(), kLoginBodyLimit);
  if (!body) return httpserver::WriteError(res, 400, kBadBody);
  auto reader = core::json::ObjectReader::From(*body);
  if (!reader) return httpserver::WriteError(res, 400, kBadBody);
  std::string email, password;
  if (reader->String("email", email) || reader->String("password", password))
    return httpserver::WriteError(res, 400, kBadBody);

  // The password check may wait for a hashing slot on a thread of the
  // blocking lane; beyond the bound a login is refused rather than queued.
  if (!loginGate_.Enter()) {
    res.SetHeader("Retry-After", kLoginRetryAfter);
    return httpserver::WriteError(res, 429, kTooManyLogins);
  }
  // Created only after Enter succeeded, so a refused login gives back no place it never had. It
  // covers every return below.
  core::ScopeExit leave([this] { loginGate_.Leave(); });
  // The address is trimmed but the password is used exactly as sent, since spaces in it count.
  auto record = app_.FindAuthRecordByEmail(kSuperusers, core::TrimSpace(email));
  // An unknown address costs one password check too, so that answer times
  // do not tell which addresses have accounts.
  const bool valid = record ? app_.ValidatePassword(*record, password, req.Context())
                            : app_.ValidateDummyPassword(password, req.Context());
  // The dummy check never returns true, so past this line record is known to hold a value.
  if (!valid) return httpserver::WriteError(res, 401, kBadLogin);

  // The address as stored goes into the token and the answer, since the lookup ignores ASCII case
  // and the typed form may differ.
  const std::string account = record->GetString("email");
  auto token = signSession(record->Id(), account);
  if (!token) return httpserver::WriteError(res, 500, kSessionFailed);
  // A fraction of a second is cut off: a lifetime of 90.5 s gives 90.
  const int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(cfg_.SessionTTL).count();
  res.AddHeader("Set-Cookie", sessionCookie(*token, maxAge, isHTTPS(req)));
  httpserver::WriteJSON(res, 200, Map({{"email", account}, {"ok", true}}));
}

// There is no session on the server to remove, so this works without a valid one and answers ok
// either way.
void Admin::logout(const httpserver::Request& req, httpserver::Response& res) {
  res.AddHeader("Set-Cookie", sessionCookie("", -1, isHTTPS(req)));
  httpserver::WriteJSON(res, 200, Map({{"ok", true}}));
}

// The store is not asked here, so the body of a deleted superuser's request is still read; require
// then refuses the request.
bool Admin::sessionLooksValid(const httpserver::Request& req) const {
  auto cookie = requestCookie(req, kSessionCookie);
  return cookie && verifySession(*cookie).has_value();
}

// The account is looked up on each request, so a token stops working as soon as its superuser is
// deleted, even before it expires. The wrapped method runs only after all three checks and need
// not repeat them.
httpserver::Handler Admin::require(Method handler) {
  return [this, handler](const httpserver::Request& req, httpserver::Response& res) {
    auto cookie = requestCookie(req, kSessionCookie);
    if (!cookie) return httpserver::WriteError(res, 401, kLoginFirst);
    auto claims = verifySession(*cookie);
    if (!claims) return httpserver::WriteError(res, 401, kBadSession);
    if (!app_.FindRecordById(kSuperusers, claims->Subject)) return httpserver::WriteError(res, 401, kSuperuserGone);
    (this->*handler)(req, res);
  };
}

// ---- The page and the data routes ----

void Admin::index(const httpserver::Request&, httpserver::Response& res) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.SetStatus(200);
  // adminAsset gives an empty view for an unknown name, so a wrong name here would show as an
  // empty page with status 200.
  res.Body().assign(adminAsset("static/index.html"));
}

void Admin::overview(const httpserver::Request&, httpserver::Response& res) {
  // A disabled worker shows as absent, not as its zero record.
  auto shown = [](worker::Status s) { return s.Enabled ? std::move(s.Record) : absentWorker(); };
  // The two statuses are read one after the other, each passing through shown, so they are not one
  // common snapshot.
  Value services = Map({{"kafka", shown(workers_.Kafka())}, {"mqtt", shown(workers_.MQTT())}});
  httpserver::WriteJSON(res, 200,
                        Map({
                            {"cache", iotauth::StatusJSON(cache_.Status())},
                            {"emqx_api_configured", emqx_.Configured()},
                            {"metrics", upstream::MetricsSnapshotJSON(metrics_.Snapshot())},
                            {"services", std::move(services)},
                        }));
}

void Admin::devices(const httpserver::Request&, httpserver::Response& res) {
  std::vector<upstream::DeviceState> list = metrics_.Devices();
  // Sorting by id keeps the rows in the same places from one refresh to the next. It works on this
  // function's own list.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });
  Value data = Value::array();
  for (const auto& d : list) data.push_back(upstream::DeviceStateJSON(d));
  httpserver::WriteJSON(res, 200, Map({{"data", std::move(data)}}));
}

void Admin::badPackets(const httpserver::Request&, httpserver::Response& res) {
  Value data = Value::array();
  for (const auto& p : metrics_.BadPackets()) data.push_back(upstream::BadPacketJSON(p));
  httpserver::WriteJSON(res, 200, Map({{"data", std::move(data)}}));
}

// The lookup and the answer are shared code in api; the console adds only its own text. The
// session was already checked by require.
void Admin::online(const httpserver::Request& req, httpserver::Response& res) {
  api::AnswerOnline(cache_, emqx_, req, res, kNotInCache);
}

void Admin::testACK(const httpserver::Request& req, httpserver::Response& res) {
  auto in = decodeTestReply(req);
  if (!in) return httpserver::WriteError(res, 400, kBadBody);
  auto deviceID = api::ParseDeviceHex(in->DeviceID);
  // Status is read as a 32-bit number, so 256 or -1 decodes and is refused here as a bad
  // parameter, while 0 and 255 both pass.
  if (!deviceID || in->Status < 0 || in->Status > 255) return httpserver::WriteError(res, 400, kBadParams);
  if (auto err = processor_.PublishTestACK(req.Context(), *deviceID, in->ReplyFrame, in->Status, in->Message)) {
    // A failed publish answers 502 with the processor's own error text, so that text reaches the
    // console's user.
    return httpserver::WriteError(res, 502, err.message());
  }
  httpserver::WriteJSON(res, 200, Map({{"ok", true}}));
}

}  // namespace console
