// The secret a caller presents in "Authorization", for the broker hooks, the
// external API and the scrape, and the tokens it is checked against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/published.h"
#include "core/text.h"
#include "http/server/http.h"

namespace httpserver {

// The first "Authorization" value without one leading "Bearer " (exactly that
// spelling) and trimmed at both ends; "" when the header is absent. The token
// alone is thus accepted as well as "Bearer <token>".
inline std::string_view PresentedToken(const httpserver::Request& req) {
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

// The live tokens of one guard, checked on every request and replaced when
// the secrets are read again. A check takes no lock and writes no shared
// memory: the pair in force is published (core/published.h), so a
// replacement never frees a pair still being compared. A check sees the old
// pair or the new one, never half of a replacement.
class BearerTokens {
 public:
  explicit BearerTokens(TokenPair tokens = {});
  ~BearerTokens();
  BearerTokens(const BearerTokens&) = delete;
  BearerTokens& operator=(const BearerTokens&) = delete;

  // True when `presented` equals the current or the next token and that one
  // is at least kMinTokenBytes long. Both are always compared, each in
  // constant time after a length check, so the time taken does not tell
  // which one matched.
  bool Accepts(std::string_view presented) const;

  // Whether a token is configured that could be accepted.
  bool Configured() const;

  // Puts `tokens` in force; a replaced pair is wiped and freed once no check
  // reads it.
  void Replace(TokenPair tokens);

 private:
  // Wipes both tokens of a pair nobody reads any more, then frees it.
  struct wipeTokens {
    void operator()(const TokenPair* pair) const;
  };

  core::Published<TokenPair, wipeTokens> tokens_;
};

}  // namespace httpserver
