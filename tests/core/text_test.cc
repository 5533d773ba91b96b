/*
 * Pins the small text helpers and the formats of durations, times and log lines. Most tests run a
 * table of inputs against exact results, error messages included, so a changed character in the
 * output fails here. The log tests build on the others: entries contain quoted values and
 * formatted durations. The line test swaps the process-wide log sink and must put it back.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <array>

#include "core/duration.h"
#include "core/log.h"
#include "core/timetext.h"

using namespace std::chrono_literals;

namespace {

TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"中文", "\"中文\""},
      {"\u00a0\u2028", "\"\\u00a0\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::Quote(c.in), c.want) << c.in;
}

TEST(Text, HexTrimCut) {
  EXPECT_EQ(core::Hex08(0x1A2B), "00001A2B");
  EXPECT_EQ(core::Hex08(0xFFFFFFFF), "FFFFFFFF");
  EXPECT_EQ(core::TrimSpace(" \t\u3000 x y \n"), "x y");
  EXPECT_EQ(core::TrimSpace("\u3000"), "");
  EXPECT_EQ(core::CutUTF8("ab中", 3), "ab");  // never splits the three-byte character
  // The limit counts bytes: ab takes 2 and 中 takes 3, so 5 holds the whole text and 3 would end
  // inside the character.
  EXPECT_EQ(core::CutUTF8("ab中", 5), "ab中");
  EXPECT_TRUE(core::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(core::ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(core::ConstantTimeEqual("secret", "secret2"));
}

// IsHex looks at the digits alone, so an odd count or an empty text passes. DecodeHex also needs
// exactly two digits for each byte of the target.
TEST(Text, HexDigitsAndSlashes) {
  // Two bytes wanted: the digits decode only at exactly four.
  struct Case {
    std::string hex;
    bool isHex;
    bool decodes;
    std::array<uint8_t, 2> want;
  } cases[] = {
      {"00ff", true, true, {0x00, 0xFF}},
      {"A1b2", true, true, {0xA1, 0xB2}},
      {"a1b", true, false, {}},
      {"a1b2c3", true, false, {}},
      {"0g00", false, false, {}},
      {std::string("0\0"
                   "00",
                   4),
       false,
       false,
       {}},
      {"\xff"
       "000",
       false,
       false,
       {}},
      {"", true, false, {}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 2> got{};
    EXPECT_EQ(core::IsHex(c.hex), c.isHex) << core::Quote(c.hex);
    EXPECT_EQ(core::DecodeHex(c.hex, got), c.decodes) << core::Quote(c.hex);
    if (c.decodes) {
      EXPECT_EQ(got, c.want) << c.hex;
    }
  }
  EXPECT_EQ(core::HexDigitValue('f'), 15);
  // The slash sits just before 0 in ASCII and G just after F, so these catch a range that is off
  // by one.
  EXPECT_EQ(core::HexDigitValue('/'), -1);
  EXPECT_EQ(core::HexDigitValue('G'), -1);

  EXPECT_EQ(core::TrimTrailingSlashes("http://h:1/api//"), "http://h:1/api");
  EXPECT_EQ(core::TrimTrailingSlashes("http://h:1"), "http://h:1");
  // Every trailing slash goes, even when nothing is left.
  EXPECT_EQ(core::TrimTrailingSlashes("///"), "");
  EXPECT_EQ(core::TrimTrailingSlashes("/a/b"), "/a/b");
}

TEST(Duration, ParseAndFormat) {
  struct Case {
    const char* in;
    long long ns;
  } good[] = {
      {"0", 0},       {"300ms", 300000000}, {"1.5h", 5400000000000}, {"2h45m", 9900000000000}, {"-2s", -2000000000},
      {"+5us", 5000}, {"1µs", 1000},        {".5s", 500000000}};
  // Units add up and may carry a fraction: 2h45m is 9900 s, or 9900000000000 ns.
  for (const auto& c : good) {
    auto d = core::ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* msg;
  } bad[] = {
      {" 20s", "time: invalid duration \" 20s\""},
      {"20", "time: missing unit in duration \"20\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"", "time: invalid duration \"\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  // The messages are compared whole and quote the input. 9999999999h is well formed but about
  // 3.6e22 ns, beyond a 64-bit count, and gets the same message as malformed text.
  for (const auto& c : bad) {
    auto d = core::ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().message(), c.msg);
  }
  EXPECT_EQ(core::FormatDuration(2s), "2s");
  EXPECT_EQ(core::FormatDuration(32s), "32s");
  EXPECT_EQ(core::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(core::FormatDuration(300ms), "300ms");
  EXPECT_EQ(core::FormatDuration(0s), "0s");
  // Once minutes or hours appear, the lower units are written even when zero, hence 10m0s.
  EXPECT_EQ(core::FormatDuration(10min), "10m0s");
  EXPECT_EQ(core::FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(core::FormatDuration(1500ns), "1.5µs");
  EXPECT_EQ(core::FormatDuration(-2s), "-2s");
}

TEST(TimeText, RFC3339) {
  EXPECT_EQ(core::FormatRFC3339(core::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(core::FormatRFC3339(core::Time::FromUnixNano(0)), "1970-01-01T00:00:00Z");
  // Trailing zeros of the fraction are dropped: 120000000 ns prints as .12, and a whole second has
  // no fraction.
  EXPECT_EQ(core::FormatRFC3339(core::Time::FromUnixNano(1766053444'120000000)), "2025-12-18T10:24:04.12Z");
  EXPECT_EQ(core::FormatRFC3339(core::Time::FromUnixNano(1766053444'000000001)), "2025-12-18T10:24:04.000000001Z");
  // A default Time is in year 1, so it sorts before a moment just ahead of 1970.
  EXPECT_LT(core::Time{}, core::Time::FromUnixNano(-5));
}

TEST(Log, LineFormat) {
  std::string got;
  core::SetLogSink([&](std::string_view line) { got = line; });
  core::LogInfo("TMX3 Logical HTTP listening", {{"address", ":8080"}});
  // Put the sink back before got goes out of scope, because the lambda refers to it.
  core::SetLogSink({});
  // "YYYY/MM/DD HH:MM:SS " then the entry.
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got[13], ':');
  EXPECT_EQ(got.substr(20), "INFO TMX3 Logical HTTP listening address=:8080\n");

  // A value is quoted when it is empty or holds a blank, an equals sign or a quote; 2s and 3 stay
  // bare.
  EXPECT_EQ(core::FormatLogEntry(core::LogLevel::Warn, "retry",
                                 {{"error", core::Error::New("slot: 503 Service Unavailable")},
                                  {"retry_in", 2s},
                                  {"partition", 3},
                                  {"consumer", ""}}),
            "WARN retry error=\"slot: 503 Service Unavailable\" retry_in=2s partition=3 consumer=\"\"");
  EXPECT_EQ(core::FormatLogEntry(core::LogLevel::Error, "x", {{"k", "a=b"}, {"q", "say \"hi\""}}),
            "ERROR x k=\"a=b\" q=\"say \\\"hi\\\"\"");
}

}  // namespace
