/*
 * Pins down the text formats behind the admin session: the unpadded base64url coding, the cookie
 * written to and read from HTTP headers, and the test for whether a request came over HTTPS. Most
 * tests walk a table of cases and use SCOPED_TRACE to name the failing row.
 */
#include "console/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/web_fixture.h"

namespace {

using webtest::Headers;

TEST(Base64URL, EncodesWithoutPaddingAndDecodesOnlyWhatItWrites) {
  struct Case {
    std::string bytes, text;
  };
  // The last row reaches both characters that differ from standard base64: fb ff bf splits into
  // the six-bit values 62, 63, 62, 63, which are written "-_-_".
  const std::vector<Case> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(console::base64URLEncode(tc.bytes), tc.text);
    auto back = console::base64URLDecode(tc.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, tc.bytes);
  }
  // Padding, the standard alphabet, a lone last character, stray bits, blanks.
  for (std::string_view bad : {"Zg==", "Zm9v+/", "Zm9vY", "Zh", "Zm9=", "Zm9v\n", " Zg"}) {
    SCOPED_TRACE(bad);
    // "Zh" is the stray-bits case: h is 33, binary 100001, and its low four bits lie beyond the
    // single decoded byte. Ignoring them would let "Zg" and "Zh" both decode to "f".
    EXPECT_FALSE(console::base64URLDecode(bad).has_value());
  }
  // The reported offset counts from zero: '*' is at index 2.
  EXPECT_EQ(console::base64URLDecode("Zm*v").error().message(), "illegal base64 data at input byte 2");
}

TEST(SessionCookie, AttributesInTheirOrder) {
  EXPECT_EQ(console::sessionCookie("tok.sig", 28800, false),
            "logical_admin=tok.sig; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(console::sessionCookie("tok.sig", 28800, true),
            "logical_admin=tok.sig; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict");
  // A zero age leaves Max-Age out, making a cookie that lasts for the browser session, while a
  // negative age is written as Max-Age=0, which makes the browser drop the cookie at once.
  EXPECT_EQ(console::sessionCookie("tok.sig", 0, false), "logical_admin=tok.sig; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(console::sessionCookie("", -1, false), "logical_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(SessionCookie, ReadFromTheRequest) {
  struct Case {
    std::string name;
    Headers headers;
    // nullopt means the cookie is absent; an empty string means it was sent without a value.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"among others", {{"Cookie", "theme=dark; logical_admin=abc.def; lang=zh"}}, "abc.def"},
      {"second header", {{"Cookie", "theme=dark"}, {"Cookie", "logical_admin=abc.def"}}, "abc.def"},
      {"quoted", {{"Cookie", "logical_admin=\"abc.def\""}}, "abc.def"},
      {"empty value", {{"Cookie", "logical_admin="}}, ""},
      {"without =", {{"Cookie", "logical_admin"}}, ""},
      {"first malformed one skipped", {{"Cookie", "logical_admin=a\\b; logical_admin=abc.def"}}, "abc.def"},
      {"name is case-sensitive", {{"Cookie", "Logical_Admin=abc.def"}}, std::nullopt},
      {"other name only", {{"Cookie", "logical_admin_x=abc.def"}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto req = webtest::request("GET", "/api/admin/overview", tc.headers);
    auto got = console::requestCookie(req, console::kSessionCookie);
    // Must be an ASSERT: going on after a mismatch could dereference an empty want.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *tc.want);
    }
  }
}

TEST(IsHTTPS, TLSOrTheForwardedProtocol) {
  struct Case {
    std::string proto;  // "" for no header
    bool want;
  };
  // In a comma-separated list the first entry decides, so "https, http" counts as HTTPS and "http,
  // https" does not. Case is ignored, but the whole word must match, which rules out "httpss".
  const std::vector<Case> cases = {
      {"", false},     {"https", true},       {"HTTPS", true},        {"HtTpS", true},
      {"http", false}, {"https, http", true}, {"http, https", false}, {"httpss", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.proto);
    Headers h;
    if (!tc.proto.empty()) h.emplace_back("X-Forwarded-Proto", tc.proto);
    EXPECT_EQ(console::isHTTPS(webtest::request("POST", "/api/admin/login", h)), tc.want);
  }
  auto tls = webtest::request("POST", "/api/admin/login");
  // No forwarded header here, so the TLS flag alone has to be enough.
  tls.SetTLS(true);
  EXPECT_TRUE(console::isHTTPS(tls));
}

}  // namespace
