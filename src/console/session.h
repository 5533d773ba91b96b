// The pieces of console sessions that need no Admin: the token's text
// coding, the session cookie as sent and as received, and whether a request
// came over HTTPS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/server/http.h"

namespace console {

// Console logins at once: two hashing a password (the record store's
// bound) and eight waiting for a hashing slot. Each holds a thread of the
// blocking lane while it waits, so logins never take more than a third of
// the lane that the external API's calls share; a login beyond them is
// answered 429 at once.
inline constexpr size_t kLoginsAtOnce = 10;
// What a refused login is told to wait, in seconds ("Retry-After").
inline constexpr std::string_view kLoginRetryAfter = "1";

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "logical_admin";
// The most of a login body that is read; a longer one is refused.
inline constexpr size_t kLoginBodyLimit = 16384;

// A bound on work in progress that refuses rather than queues: Enter
// admits up to `limit` holders at once and fails at once beyond them.
class AdmissionGate {
 public:
  explicit AdmissionGate(size_t limit) : limit_(limit) {}
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // True when admitted; the holder then calls Leave exactly once.
  bool Enter() {
    size_t n = inside_.load(std::memory_order_relaxed);
    do {
      if (n >= limit_) return false;
    } while (!inside_.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void Leave() { inside_.fetch_sub(1, std::memory_order_release); }

 private:
  const size_t limit_;
  std::atomic<size_t> inside_{0};
};

// The content of a session token.
struct sessionClaims {
  std::string Subject;  // "sub": the superuser record's identifier
  std::string Email;    // "email": its address at login, carried but never checked
  int64_t Expires = 0;  // "exp": whole seconds since the Unix epoch
};

// {"sub":...,"email":...,"exp":...} in that order.
core::json::Value sessionClaimsJSON(const sessionClaims& c);

// Base64 with the URL-safe alphabet and no "=" padding. Decoding accepts
// exactly the texts encoding produces: no padding, no other characters, no
// stray bits in the last character.
std::string base64URLEncode(std::string_view bytes);
core::Result<std::string> base64URLDecode(std::string_view text);

// HMAC-SHA256 of `data` keyed with `key`: 32 bytes.
std::string hmacSHA256(std::string_view key, std::string_view data);

// The "Set-Cookie" value of the session cookie: "logical_admin=<value>;
// Path=/", then "Max-Age=<maxAge>" when maxAge is positive or "Max-Age=0"
// (delete now) when it is negative (zero leaves the attribute out), then
// "HttpOnly", "Secure" when asked, and "SameSite=Strict".
std::string sessionCookie(std::string_view value, int64_t maxAge, bool secure);

// The value of the first well-formed request cookie with this name, across
// every "Cookie" header; surrounding double quotes are removed. A cookie
// written without "=" has the empty value. nullopt when there is none.
std::optional<std::string_view> requestCookie(const httpserver::Request& req, std::string_view name);

// True for a TLS connection, or when the first "X-Forwarded-Proto" value (up
// to a comma, trimmed) is "https" in any letter case.
bool isHTTPS(const httpserver::Request& req);

}  // namespace console
