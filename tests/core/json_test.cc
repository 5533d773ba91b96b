/*
 * Pins the exact bytes the JSON writer emits and which input the reader takes. The writer tests
 * compare whole encoded strings, so a change in member order, escaping or number form fails them.
 * The reader tests go from DecodeFirst, which takes one value from the start of a body, to
 * ObjectReader, which puts typed members into the caller's variables.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace json = core::json;

namespace {

TEST(JSONWriter, EscapingAndOrder) {
  json::Value record = json::Value::object();
  record["zeta"] = "<a&b>";
  // The length 15 covers 3 bytes for bad, 1 for \xff, 6 for utf8 and its blanks, 3 for U+2028, a
  // blank and \x01.
  record["alpha"] = std::string("bad\xff utf8 \u2028 \x01", 15);
  json::Value v = json::Map({{"result", "allow"}, {"is_superuser", false}, {"acl", record}});
  // A plain object keeps insertion order, zeta before alpha, while json::Map sorts, so acl comes
  // ahead of result. Encode ends with a newline; EncodeCompact does not.
  EXPECT_EQ(json::Encode(v),
            "{\"acl\":{\"zeta\":\"\\u003ca\\u0026b\\u003e\",\"alpha\":\"bad\\ufffd utf8 \\u2028 \\u0001\"},"
            "\"is_superuser\":false,\"result\":\"allow\"}\n");
  EXPECT_EQ(json::Encode(json::Value::array({1, -2, 1.5, 1e21, 1e-7, 0.0})), "[1,-2,1.5,1e+21,1e-7,0]\n");
  EXPECT_EQ(json::EncodeCompact("中文\t\"q\""), "\"中文\\t\\\"q\\\"\"");
  // Byte order of member names: upper case before lower case.
  EXPECT_EQ(json::EncodeCompact(json::Map({{"b", 1}, {"B", 2}, {"a", 3}})), "{\"B\":2,\"a\":3,\"b\":1}");
}

TEST(JSONReader, FirstValueWithinLimit) {
  struct Case {
    std::string body;
    size_t limit;
    bool ok;
  } cases[] = {
      {R"({"a":1} trailing garbage)", 1024, true},
      {R"({"a":"}"} {"b":2})", 1024, true},
      {R"(   )", 1024, false},
      {"", 1024, false},
      {R"({"a":1)", 1024, false},
      {R"({"a":1})", 7, true},
      {R"({"a":1})", 6, false},
      {R"({"a":})", 1024, false},
      {R"(42)", 1024, true},
  };
  // {"a":1} is 7 bytes long, so limit 7 takes it whole and limit 6 loses the closing brace.
  for (const auto& c : cases) {
    auto v = json::DecodeFirst(c.body, c.limit);
    EXPECT_EQ(v.has_value(), c.ok) << c.body << " limit " << c.limit;
  }
}

TEST(JSONReader, StrictFieldsIgnoringCase) {
  auto v =
      json::DecodeFirst(R"({"EMAIL":"a@b","Password":"x","n":5,"big":4294967296,"f":1.5,"s":"7","nul":null})", 4096);
  ASSERT_TRUE(v.has_value());
  auto r = json::ObjectReader::From(*v);
  ASSERT_TRUE(r.has_value());
  std::string email, password, untouched = "keep";
  EXPECT_TRUE(r->String("email", email).ok());
  EXPECT_TRUE(r->String("password", password).ok());
  // A null member succeeds and leaves the target as it was.
  EXPECT_TRUE(r->String("nul", untouched).ok());
  EXPECT_EQ(email, "a@b");
  EXPECT_EQ(password, "x");
  EXPECT_EQ(untouched, "keep");
  int64_t n = 0;
  uint32_t u = 0;
  EXPECT_TRUE(r->Int64("N", n).ok());
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(r->Uint32("big", u).ok());  // out of range
  EXPECT_FALSE(r->Int64("f", n).ok());     // a fraction
  EXPECT_FALSE(r->Int64("s", n).ok());     // a text
  EXPECT_FALSE(r->String("n", email).ok());
  EXPECT_FALSE(json::ObjectReader::From(json::Value::array()).has_value());
  EXPECT_TRUE(json::ObjectReader::From(json::Value()).has_value());

  auto dup = json::DecodeFirst(R"({"email":"first","Email":"second"})", 100);
  std::string got;
  // Both names match without regard to case, and the later member wins.
  EXPECT_TRUE(json::ObjectReader::From(*dup)->String("email", got).ok());
  EXPECT_EQ(got, "second");
}

}  // namespace
