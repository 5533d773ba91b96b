/*
 * Token checks read the published pair through a scoped Reader, while Replace publishes a new pair
 * and leaves the old one's erasure to wipeTokens.
 */
#include "http/server/bearer.h"

#include <openssl/crypto.h>

#include <utility>

namespace httpserver {

namespace {

bool matches(std::string_view presented, const std::string& token) {
  // The length test keeps an empty configured token from matching an empty presented one.
  return token.size() >= kMinTokenBytes && core::ConstantTimeEqual(presented, token);
}

}  // namespace

void BearerTokens::wipeTokens::operator()(const TokenPair* p) const {
  auto* pair = const_cast<TokenPair*>(p);
  // A plain memset before the delete could be optimised away as a dead store.
  OPENSSL_cleanse(pair->current.data(), pair->current.size());
  OPENSSL_cleanse(pair->next.data(), pair->next.size());
  delete pair;
}

BearerTokens::BearerTokens(TokenPair tokens) : tokens_(std::move(tokens)) {}

// No check may still run on these tokens.
BearerTokens::~BearerTokens() = default;

bool BearerTokens::Accepts(std::string_view presented) const {
  decltype(tokens_)::Reader pair(tokens_);
  const bool current = matches(presented, pair->current);
  const bool next = matches(presented, pair->next);
  // Both results are already computed; joining the calls with || would skip the second after a
  // match.
  return current | next;
}

bool BearerTokens::Configured() const {
  decltype(tokens_)::Reader pair(tokens_);
  return pair->current.size() >= kMinTokenBytes || pair->next.size() >= kMinTokenBytes;
}

void BearerTokens::Replace(TokenPair tokens) { tokens_.Replace(std::move(tokens)); }

}  // namespace httpserver
