// The secret a caller presents in "Authorization", for the broker hooks, the
// external API and the scrape, and the tokens it is checked against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "core/text.h"
#include "httpserver/http.h"

namespace web {

// The first "Authorization" value without one leading "Bearer " (exactly that
// spelling) and trimmed at both ends; "" when the header is absent. The token
// alone is thus accepted as well as "Bearer <token>".
inline std::string_view presentedToken(const httpserver::Request& req) {
  std::string_view v = req.Header("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return core::TrimSpace(v);
}

// The shortest token that is ever accepted: a shorter one (none configured
// included) matches nothing.
inline constexpr size_t kMinTokenBytes = 32;

// The token in force and, during a rotation, the one replacing it. Both are
// accepted; either may be empty.
struct TokenPair {
  std::string current;
  std::string next;
};

// The live tokens of one guard. Checked on every request, replaced when the
// secrets are read again; a check never sees half of a replacement.
class BearerTokens {
 public:
  explicit BearerTokens(TokenPair tokens = {}) : tokens_(std::move(tokens)) {}
  BearerTokens(const BearerTokens&) = delete;
  BearerTokens& operator=(const BearerTokens&) = delete;

  // True when `presented` equals the current or the next token and that one
  // is at least kMinTokenBytes long. Both are always compared, each in
  // constant time after a length check, so the time taken does not tell
  // which one matched.
  bool Accepts(std::string_view presented) const EXCLUDES(mu_) {
    core::ReaderLock lock(mu_);
    const bool current = matches(presented, tokens_.current);
    const bool next = matches(presented, tokens_.next);
    return current | next;
  }

  // Whether any token is configured that could be accepted.
  bool Configured() const EXCLUDES(mu_) {
    core::ReaderLock lock(mu_);
    return tokens_.current.size() >= kMinTokenBytes || tokens_.next.size() >= kMinTokenBytes;
  }

  void Replace(TokenPair tokens) EXCLUDES(mu_) {
    core::WriterLock lock(mu_);
    tokens_.current.swap(tokens.current);
    tokens_.next.swap(tokens.next);
  }

 private:
  static bool matches(std::string_view presented, const std::string& token) {
    return token.size() >= kMinTokenBytes && core::ConstantTimeEqual(presented, token);
  }

  mutable core::SharedMutex mu_;
  TokenPair tokens_ GUARDED_BY(mu_);
};

}  // namespace web
