#include "upstream/gbk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace upstream {
namespace {

struct GBKCase {
  std::string name;
  std::string in;
  std::string want;  // UTF-8
};

TEST(DecodeGBK, Table) {
  const std::vector<GBKCase> cases = {
      {"ascii", "TMX3-A", "TMX3-A"},
      {"chinese", "\xD6\xD0\xCE\xC4", "中文"},
      {"mixed and trimmed", "  \xD6\xD0\xCE\xC4 TMX3\t\r\n", "中文 TMX3"},
      {"ideographic space trimmed", "\xA1\xA1\xD6\xD0\xA1\xA1", "中"},
      {"single byte euro", "\x80", "€"},
      // GB18030's two-byte euro, which CP936 leaves unmapped.
      {"two-byte euro", "\xA2\xE3", "€"},
      {"middle dot and em dash", "\xA1\xA4\xA1\xAA", "·—"},
      {"user-defined area", "\xAA\xA1", "\xEE\x80\x80"},  // U+E000
      {"lead 0xFF",
       "A\xFF"
       "B",
       "A\xEF\xBF\xBD"
       "B"},
      {"lone lead at end", "A\xD6", "A\xEF\xBF\xBD"},
      // A four-byte GB18030 form is not GBK: the lead becomes U+FFFD, the
      // digits stay characters of their own.
      {"four-byte form refused", "\x81\x30\x81\x30",
       "\xEF\xBF\xBD"
       "0\xEF\xBF\xBD"
       "0"},
      {"ascii trail keeps its byte", "\xD6!x", "\xEF\xBF\xBD!x"},
      {"DEL trail keeps its byte",
       "\xD6\x7F"
       "A",
       "\xEF\xBF\xBD\x7F"
       "A"},
      {"high invalid trail eats the pair",
       "\xD6\xFF"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"decoding goes on", "\xFF\xD6\xD0", "\xEF\xBF\xBD中"},
      {"only spaces", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeGBK(c.in, 32);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The table is built at start; a system without a usable converter stops the
// service instead of refusing every registration later.
TEST(DecodeGBK, ConverterCheckedAtStart) {
  EXPECT_FALSE(InitGBK()) << InitGBK().message();
  struct Case {
    const char* charset;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"NO-SUCH-CHARSET", "GBK decoder unavailable: open converter from \"NO-SUCH-CHARSET\": "},
      // It opens, but its two-byte plane is not GBK's.
      {"ISO-8859-1", "GBK decoder unavailable: converter \"ISO-8859-1\" does not map D6D0 to U+4E2D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    auto err = CheckGBKConverter(c.charset);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
  }
  EXPECT_FALSE(CheckGBKConverter("GB18030"));
  // The process-wide table is untouched by the checks.
  EXPECT_EQ(decodeGBK("\xD6\xD0", 32).value(), "中");
}

TEST(DecodeGBK, LengthLimits) {
  EXPECT_EQ(decodeGBK("", 32).error().message(), "must be 1..32 bytes");
  EXPECT_EQ(decodeGBK(std::string(33, 'a'), 32).error().message(), "must be 1..32 bytes");
  EXPECT_EQ(decodeGBK(std::string(32, 'a'), 32).value(), std::string(32, 'a'));
  EXPECT_EQ(decodeGBK("abc", 2).error().message(), "must be 1..2 bytes");
}

}  // namespace
}  // namespace upstream
