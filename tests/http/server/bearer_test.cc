// The token checks of the broker hooks, the external API and the scrape: the
// current token and its successor, each only at full length and at least 32
// bytes long, replaced as a whole.
#include "http/server/bearer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kCurrent(40, 'c');
const std::string kNext(32, 'n');

TEST(BearerTokens, AcceptsTheCurrentAndTheNextTokenOnly) {
  struct Case {
    const char* what;
    httpserver::TokenPair tokens;
    std::string presented;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"current", {kCurrent, kNext}, kCurrent, true},
      {"next", {kCurrent, kNext}, kNext, true},
      {"next alone", {"", kNext}, kNext, true},
      {"neither", {kCurrent, kNext}, std::string(40, 'x'), false},
      {"current one byte short", {kCurrent, kNext}, kCurrent.substr(1), false},
      {"current one byte longer", {kCurrent, kNext}, kCurrent + "c", false},
      {"next with one byte changed", {kCurrent, kNext}, std::string(31, 'n') + "m", false},
      {"empty presented, nothing configured", {}, "", false},
      {"empty presented, empty next", {kCurrent, ""}, "", false},
      {"a short token matches nothing", {std::string(31, 's'), ""}, std::string(31, 's'), false},
      {"a short next matches nothing", {kCurrent, "short"}, "short", false},
  };
  for (const auto& c : cases) {
    httpserver::BearerTokens tokens(c.tokens);
    EXPECT_EQ(tokens.Accepts(c.presented), c.accepted) << c.what;
  }
  EXPECT_FALSE(httpserver::BearerTokens().Configured());
  EXPECT_FALSE(httpserver::BearerTokens({std::string(31, 's'), "short"}).Configured());
  EXPECT_TRUE(httpserver::BearerTokens({"", kNext}).Configured());
}

TEST(BearerTokens, ReplaceTakesBothAtOnce) {
  httpserver::BearerTokens tokens({kCurrent, ""});
  tokens.Replace({kNext, std::string(36, 'z')});
  EXPECT_FALSE(tokens.Accepts(kCurrent));
  EXPECT_TRUE(tokens.Accepts(kNext));
  EXPECT_TRUE(tokens.Accepts(std::string(36, 'z')));
}

// Checks running while the tokens are replaced see the old pair or the new
// one, never a mix (the new current beside no successor).
TEST(BearerTokens, ChecksDuringReplacementSeeOnePairOrTheOther) {
  const std::string a(40, 'a'), b(40, 'b');
  httpserver::BearerTokens tokens({a, b});
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread checker([&] {
    while (!stop) {
      // Pair {a, b} and pair {b, a} both accept a and b.
      if (!tokens.Accepts(a) || !tokens.Accepts(b)) ++mixed;
    }
  });
  for (int i = 0; i < 20000; ++i)
    tokens.Replace(i % 2 == 0 ? httpserver::TokenPair{b, a} : httpserver::TokenPair{a, b});
  stop = true;
  checker.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
