// Console login, logout and the session check, with the token and cookie
// coding they rest on.
#include "console/session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>

#include "core/scope.h"
#include "core/text.h"
#include "console/admin.h"
#include "http/server/json_writer.h"

namespace console {

namespace {

using core::json::Map;

constexpr std::string_view kSuperusers = "_superusers";
constexpr size_t kMinSessionSecret = 32;

constexpr std::string_view kNoSecret = "管理员会话密钥未配置";
constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kBadLogin = "账号或密码错误";
constexpr std::string_view kSessionFailed = "创建会话失败";
constexpr std::string_view kLoginFirst = "请登录";
constexpr std::string_view kBadSession = "会话无效或已过期";
constexpr std::string_view kSuperuserGone = "管理员已不存在";
constexpr std::string_view kTooManyLogins = "登录请求过多，请稍后再试";

// The value of each base64url character, -1 for any other byte.
constexpr std::array<int8_t, 256> kBase64URLValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

core::Error illegalBase64(size_t at) {
  return core::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// White space as the HTTP header grammar knows it.
std::string_view trimHTTP(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool cookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // An HTTP token: visible ASCII without separators.
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool cookieValueValid(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

// floor((now + ttl) / 1s) without overflowing for any TTL the configuration
// can hold.
int64_t expiry(core::Time now, core::Duration ttl) {
  constexpr int64_t kSecond = 1'000'000'000;
  auto floorDiv = [](int64_t a) { return a / kSecond - (a % kSecond < 0 ? 1 : 0); };
  auto floorMod = [](int64_t a) { return a % kSecond + (a % kSecond < 0 ? kSecond : 0); };
  const int64_t n = now.UnixNano(), t = ttl.count();
  return floorDiv(n) + floorDiv(t) + (floorMod(n) + floorMod(t)) / kSecond;
}

}  // namespace

core::json::Value sessionClaimsJSON(const sessionClaims& c) {
  core::json::Value v = core::json::Value::object();
  v["sub"] = c.Subject;
  v["email"] = c.Email;
  v["exp"] = c.Expires;
  return v;
}

std::string base64URLEncode(std::string_view bytes) {
  std::string out;
  out.resize_and_overwrite(4 * ((bytes.size() + 2) / 3) + 1, [&](char* buf, size_t) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    size_t len = static_cast<size_t>(n);
    while (len > 0 && buf[len - 1] == '=') --len;
    for (size_t i = 0; i < len; ++i) {
      if (buf[i] == '+') buf[i] = '-';
      if (buf[i] == '/') buf[i] = '_';
    }
    return len;
  });
  return out;
}

core::Result<std::string> base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return core::Fail(illegalBase64(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kBase64URLValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return core::Fail(illegalBase64(i));
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // The bits left over are the last character's padding: they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return core::Fail(illegalBase64(text.size() - 1));
  return out;
}

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string sessionCookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string out;
  out.append(kSessionCookie).append("=").append(value).append("; Path=/");
  if (maxAge > 0) {
    out.append("; Max-Age=").append(std::to_string(maxAge));
  } else if (maxAge < 0) {
    out.append("; Max-Age=0");
  }
  out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  out.append("; SameSite=Strict");
  return out;
}

std::optional<std::string_view> requestCookie(const httpserver::Request& req, std::string_view name) {
  for (std::string_view line : req.HeaderValues("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimHTTP(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = trimHTTP(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!cookieNameValid(key) || key != name) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!cookieValueValid(value)) continue;
      return value;
    }
  }
  return std::nullopt;
}

bool isHTTPS(const httpserver::Request& req) {
  if (req.TLS()) return true;
  std::string_view proto = req.Header("X-Forwarded-Proto");
  proto = core::TrimSpace(proto.substr(0, proto.find(',')));
  return core::EqualFoldASCII(proto, "https");
}

// ---- Admin: sessions ----

bool Admin::hasSecret() const { return cfg_.SessionSecret.size() >= kMinSessionSecret; }

core::Result<std::string> Admin::signSession(std::string_view recordID, std::string_view email) const {
  sessionClaims claims{std::string(recordID), std::string(email), expiry(now_(), cfg_.SessionTTL)};
  // The JSON writer cannot fail on these values; the error is kept for the
  // interface's sake.
  std::string payload = base64URLEncode(core::json::EncodeCompact(sessionClaimsJSON(claims)));
  std::string token = payload;
  token.append(".").append(base64URLEncode(hmacSHA256(cfg_.SessionSecret, payload)));
  return token;
}

core::Result<sessionClaims> Admin::verifySession(std::string_view token) const {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos || !hasSecret()) {
    return core::Fail(core::Error::New("invalid session"));
  }
  const std::string_view payload = token.substr(0, dot);
  auto signature = base64URLDecode(token.substr(dot + 1));
  if (!signature) return core::Fail(signature.error());
  if (!core::ConstantTimeEqual(*signature, hmacSHA256(cfg_.SessionSecret, payload))) {
    return core::Fail(core::Error::New("invalid signature"));
  }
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
  if (claims.Subject.empty() || now_().Unix() >= claims.Expires) return core::Fail(expired);
  return claims;
}

void Admin::login(const httpserver::Request& req, httpserver::Response& res) {
  if (!hasSecret()) return httpserver::writeError(res, 503, kNoSecret);
  // A body cut at the limit is over it, whether or not a JSON value ends within.
  if (req.BodyTruncated()) return httpserver::writeError(res, 400, kBadBody);
  auto body = core::json::DecodeFirst(req.Body(), kLoginBodyLimit);
  if (!body) return httpserver::writeError(res, 400, kBadBody);
  auto reader = core::json::ObjectReader::From(*body);
  if (!reader) return httpserver::writeError(res, 400, kBadBody);
  std::string email, password;
  if (reader->String("email", email) || reader->String("password", password)) return httpserver::writeError(res, 400, kBadBody);

  // The password check may wait for a hashing slot on a thread of the
  // blocking lane; beyond the bound a login is refused rather than queued.
  if (!loginGate_.Enter()) {
    res.SetHeader("Retry-After", kLoginRetryAfter);
    return httpserver::writeError(res, 429, kTooManyLogins);
  }
  core::ScopeExit leave([this] { loginGate_.Leave(); });
  auto record = app_.FindAuthRecordByEmail(kSuperusers, core::TrimSpace(email));
  // An unknown address costs one password check too, so that answer times
  // do not tell which addresses have accounts.
  const bool valid = record ? app_.ValidatePassword(*record, password, req.Context())
                            : app_.ValidateDummyPassword(password, req.Context());
  if (!valid) return httpserver::writeError(res, 401, kBadLogin);

  const std::string account = record->GetString("email");
  auto token = signSession(record->Id(), account);
  if (!token) return httpserver::writeError(res, 500, kSessionFailed);
  const int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(cfg_.SessionTTL).count();
  res.AddHeader("Set-Cookie", sessionCookie(*token, maxAge, isHTTPS(req)));
  httpserver::writeJSON(res, 200, Map({{"email", account}, {"ok", true}}));
}

void Admin::logout(const httpserver::Request& req, httpserver::Response& res) {
  res.AddHeader("Set-Cookie", sessionCookie("", -1, isHTTPS(req)));
  httpserver::writeJSON(res, 200, Map({{"ok", true}}));
}

bool Admin::sessionLooksValid(const httpserver::Request& req) const {
  auto cookie = requestCookie(req, kSessionCookie);
  return cookie && verifySession(*cookie).has_value();
}

httpserver::Handler Admin::require(Method handler) {
  return [this, handler](const httpserver::Request& req, httpserver::Response& res) {
    auto cookie = requestCookie(req, kSessionCookie);
    if (!cookie) return httpserver::writeError(res, 401, kLoginFirst);
    auto claims = verifySession(*cookie);
    if (!claims) return httpserver::writeError(res, 401, kBadSession);
    if (!app_.FindRecordById(kSuperusers, claims->Subject)) return httpserver::writeError(res, 401, kSuperuserGone);
    (this->*handler)(req, res);
  };
}

}  // namespace console
