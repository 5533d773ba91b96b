// The hooks' JSON bodies are read in one pass without a parse tree. These
// tests hold that reader against the tree-based reader it replaced: every
// body of the table must give the same fields, the same "qos" and "retain"
// values and readings, or fail in both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emqx_tree_decode.h"
#include "hooks/emqx_auth.h"
#include "support/web_fixture.h"

namespace {

using core::json::Value;
using webtest::treeDecode;

core::Result<hooks::emqxRequest> decode(const std::string& body, bool truncated = false) {
  auto req = webtest::request("POST", "/api/emqx/authz", {{"Content-Type", "application/json"}}, body);
  req.SetBodyTruncated(truncated);
  return hooks::decodeEMQXRequest(req);
}

// Equal values of equal kinds: a tree compares 1 and 1.0 as equal numbers.
void expectSameValue(const Value& got, const Value& want, const char* what) {
  EXPECT_EQ(got.type(), want.type()) << what;
  EXPECT_EQ(got.dump(), want.dump()) << what;
}

void expectSameRequest(const hooks::emqxRequest& got, const hooks::emqxRequest& want) {
  EXPECT_EQ(got.Username, want.Username);
  EXPECT_EQ(got.Password, want.Password);
  EXPECT_EQ(got.ClientID, want.ClientID);
  EXPECT_EQ(got.Action, want.Action);
  EXPECT_EQ(got.Topic, want.Topic);
  expectSameValue(got.QoS, want.QoS, "qos");
  expectSameValue(got.Retain, want.Retain, "retain");
  EXPECT_EQ(hooks::qosValue(got.QoS), hooks::qosValue(want.QoS));
  EXPECT_EQ(hooks::retainValue(got.Retain), hooks::retainValue(want.Retain));
}

void expectLikeTheTree(const std::string& body, bool truncated = false) {
  auto got = decode(body, truncated);
  auto want = treeDecode(body);
  ASSERT_EQ(got.has_value(), want.has_value())
      << (got ? "decoded, the tree failed: " + want.error().message() : "failed: " + got.error().message());
  if (got) expectSameRequest(*got, *want);
}

// A body with every member, escapes and nested values.
const std::string kSample =
    "{\"username\":\"tmx3-0000ABCD\",\"Password\":\"s\\u00e9cr\\\"et\\\\\",\"CLIENTID\":\"tmx3-0000ABCD\","
    "\"peerhost\":{\"ip\":[10,0,0,9],\"v6\":null,\"x\":1.5e3},\"action\":\"publish\","
    "\"topic\":\"iot/0001/0000ABCD/upstream\",\"qos\":{\"a\":[0,-1,2.5,\"\\ud83d\\ude00\"],\"a\":true},"
    "\"retain\":[false,{}],\"username\":\"tmx3-0000ABCD\"}";

TEST(HookBodyDecoding, MatchesTheTreeReader) {
  std::string padded = kSample;  // the value ends exactly at the limit
  padded.insert(0, hooks::kMaxHookBodyBytes - kSample.size(), ' ');
  // Deep, but not so deep that the tree reader's recursive copy outgrows a
  // sanitizer build's stack.
  std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"username\":\"u\"}";

  const std::vector<std::string> bodies = {
      kSample,
      // names, duplicates, null
      R"({"USERNAME":"a","username":"b"})",
      R"({"Topic":"a","tOpIc":"b","TOPIC":null})",
      R"({"user name":"a","username ":"b","usernamé":"c"})",
      R"({"qos":1,"qos":null})",
      R"({"retain":true,"RETAIN":"true"})",
      R"({"":1,"username":""})",
      "{}",
      " \t\r\n{ \"username\" : \"a\" , \"qos\" : 0 } ",
      // a non-text value under a text member
      R"({"username":1})",
      R"({"password":-0.5})",
      R"({"clientid":true})",
      R"({"action":false})",
      R"({"topic":[]})",
      R"({"topic":{}})",
      R"({"username":{"a":"b"}})",
      R"({"username":"a","clientid":["a"]})",
      // unknown members: skipped, but still JSON
      R"({"x":{"a":[1,{"b":null,"c":[[],{}]}],"d":"e"},"username":"u"})",
      R"({"x":[1,2,{"username":"inner"}],"username":"outer"})",
      R"({"x":{"username":"inner"}})",
      R"({"x":{"a":[],"username":"inner","b":{"c":{}},"qos":1}})",
      R"({"x":[1,]})",
      R"({"x":tru})",
      R"({"x":nulL})",
      R"({"x":"\x"})",
      R"({"x":1e400})",
      deep,
      // numbers of every form, as qos and retain
      R"({"qos":0})",
      R"({"qos":-0})",
      R"({"qos":-0.0})",
      R"({"qos":0.0})",
      R"({"qos":1.5})",
      R"({"qos":-1.5})",
      R"({"qos":1e2})",
      R"({"qos":1E-2})",
      R"({"qos":2.5e+1})",
      R"({"qos":1e400})",
      R"({"qos":-1e400})",
      R"({"qos":1e-400})",
      R"({"qos":9223372036854775807})",
      R"({"qos":9223372036854775808})",
      R"({"qos":18446744073709551615})",
      R"({"qos":18446744073709551616})",
      R"({"qos":-9223372036854775808})",
      R"({"qos":-9223372036854775809})",
      R"({"qos":123456789012345678901234567890})",
      R"({"qos":01})",
      R"({"qos":+1})",
      R"({"qos":.5})",
      R"({"qos":1.})",
      R"({"qos":-})",
      R"({"qos":0x1})",
      R"({"qos":NaN})",
      R"({"qos":"0"})",
      R"({"qos":"-7"})",
      R"({"qos":true})",
      R"({"qos":null})",
      R"({"qos":[0]})",
      R"({"qos":{"a":1,"A":2,"a":3}})",
      R"({"qos":[[1,[2]],{"b":{"c":[]}}]})",
      R"({"retain":1})",
      R"({"retain":0.0})",
      R"({"retain":"1"})",
      R"({"retain":"True"})",
      R"({"retain":false})",
      R"({"retain":[true]})",
      R"({"retain":{"a":true}})",
      // strings: escapes and UTF-8
      R"({"username":"\u0041\u00e9\u4e2d\ud83d\ude00"})",
      R"({"username":"\"\\\/\b\f\n\r\t"})",
      R"({"username":"\u0000"})",
      R"({"username":"\ud800"})",
      R"({"username":"\udc00"})",
      R"({"username":"\ud800\u0041"})",
      R"({"username":"\ud83d\ude00\ude00"})",
      R"({"username":"\u12"})",
      R"({"username":"\U0041"})",
      R"({"username":"\'"})",
      "{\"username\":\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"}",
      "{\"username\":\"\xff\"}",
      "{\"username\":\"\xc0\xaf\"}",
      "{\"username\":\"\xe2\x82\"}",
      "{\"username\":\"\xed\xa0\x80\"}",
      "{\"username\":\"\xf4\x90\x80\x80\"}",
      "{\"username\":\"a\x01\"}",
      "{\"username\":\"a\tb\"}",
      "{\"x\":\"\xff\",\"username\":\"u\"}",
      "{\"\xff\":1}",
      "{\"qos\":\"\xc3\"}",
      // what follows the first value
      R"({"username":"u"}garbage)",
      "{\"username\":\"u\"}\xff\x01",
      R"({"username":"u"}})",
      R"({"username":"u"} {"username":"v"})",
      R"({"username":"u"}[)",
      // other top-level values
      "null",
      "null ",
      " null garbage",
      "null{",
      "nullx",
      "nul",
      "true",
      "1",
      "-0",
      "\"text\"",
      "[1,2]",
      "[{\"username\":\"u\"}]",
      "",
      "   ",
      "\xef\xbb\xbf{}",
      "\xef\xbb\xbfnull",
      // malformed objects
      "{",
      R"({"a")",
      R"({"a":})",
      R"({"a":1,})",
      R"({,})",
      R"({"a" 1})",
      R"({'a':1})",
      R"({a:1})",
      R"({"a":1])",
      R"({"a":[1}])",
      R"({"a":1 "b":2})",
      "/* c */ {}",
      R"({"a":1 /* c */})",
      R"({"a":1}// c)",
      padded,
      padded + "garbage",
      " " + padded,
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("body " + std::to_string(i) + ": " + bodies[i].substr(0, 80));
    expectLikeTheTree(bodies[i]);
  }
  // As the router hands them over: cut at the limit and marked truncated.
  std::string cutInside = kSample.substr(0, kSample.size() - 1) + ",\"pad\":\"";
  cutInside.resize(hooks::kMaxHookBodyBytes, 'a');
  for (const std::string& body : {cutInside, padded, std::string(hooks::kMaxHookBodyBytes - 4, ' ') + "null"}) {
    SCOPED_TRACE("truncated: " + body.substr(0, 40));
    expectLikeTheTree(body, /*truncated=*/true);
  }
}

TEST(HookBodyDecoding, CutOffAtEveryByte) {
  for (size_t n = 0; n <= kSample.size(); ++n) {
    SCOPED_TRACE("first " + std::to_string(n) + " bytes");
    expectLikeTheTree(kSample.substr(0, n));
  }
  for (size_t n = 0; n < kSample.size(); ++n) {
    EXPECT_FALSE(decode(kSample.substr(0, n))) << n << " bytes";
  }
}

// Where the tree reader was wrong. It kept one member per exact name, with
// that name's last value, in the place of its first occurrence: an earlier
// spelling in other case could win over a later one, a null erased the text
// before it, and a wrong type went unseen when the same name came again.
// Members are now taken in the order they come, each one checked.
TEST(HookBodyDecoding, RepeatedNamesInOrder) {
  auto got = decode(R"({"username":"a","Username":"b","username":"c"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "c");
  got = decode(R"({"username":"a","username":null})");  // null leaves "a"
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Username, "a");
  got = decode(R"({"qos":1,"QOS":2,"qos":3})");
  ASSERT_TRUE(got);
  EXPECT_EQ(hooks::qosValue(got->QoS), 3);
  got = decode(R"({"Retain":true,"retain":"0","Retain":null})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Retain.is_null());
  EXPECT_FALSE(decode(R"({"username":1,"username":"a"})"));
  EXPECT_FALSE(decode(R"({"topic":["x"],"TOPIC":"y","topic":null})"));
}

TEST(HookBodyDecoding, ErrorTexts) {
  std::string cut = kSample.substr(0, kSample.size() - 1) + ",\"pad\":\"";
  cut.resize(hooks::kMaxHookBodyBytes, 'a');
  struct Case {
    std::string body;
    bool truncated;
    std::string error;
  };
  const Case cases[] = {
      {"", false, "EOF"},
      {kSample.substr(0, 40), false, "unexpected EOF"},
      {cut, true, "http: request body too large"},
      {R"({"a":1]})", false, "invalid character in JSON value"},
      {"{\"a\":\"\xff\"}", false, "invalid character in JSON value"},
      {R"({"username":42})", false, "json: cannot unmarshal number 42 into field \"username\" of type string"},
      {R"({"topic":[]})", false, "json: cannot unmarshal array into field \"topic\" of type string"},
      {"[]", false, "json: cannot unmarshal array into emqxRequest of type object"},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body, c.truncated);
    ASSERT_FALSE(got) << c.body.substr(0, 40);
    EXPECT_EQ(got.error().message(), c.error) << c.body.substr(0, 40);
  }
}

// The usual plain body is read in one scan, anything else by the general
// reader. At every edge of that scan (number forms, escapes, bytes beyond
// ASCII, literals, separators, repeated and unknown members, a cut) both
// must give the same request or the same error text.
TEST(HookBodyDecoding, PlainScanAgreesWithTheGeneralReader) {
  const std::string plain = R"({"username":"tmx3-00100000","clientid":"tmx3-00100000","action":"publish",)"
                            R"("topic":"iot/0001/00100000/upstream","qos":0,"retain":false})";
  std::vector<std::string> bodies = {
      plain,
      "{}",
      " \t\r\n{ \t\r\n} trailing garbage",
      R"({"qos":123456789012345678,"retain":-123456789012345678})",  // 18 digits
      R"({"qos":1234567890123456789})",                              // 19 digits
      R"({"qos":18446744073709551616})",
      R"({"qos":-0,"retain":0})",
      R"({"qos":01})",
      R"({"qos":-})",
      R"({"qos":1.0})",
      R"({"qos":1e2})",
      R"({"qos":1E2})",
      R"({"qos":-1,"retain":"true"})",
      R"({"qos":"0","retain":"1"})",
      R"({"qos":null,"retain":null})",
      R"({"qos":tru})",
      R"({"qos":nul})",
      R"({"qos":falsey})",
      R"({"qos":0x1})",
      R"({"username":"a\"b"})",
      R"({"username":"a\u0041"})",
      "{\"username\":\"caf\xc3\xa9\"}",
      "{\"username\":\"\xff\"}",
      "{\"username\":\"a\tb\"}",
      "{\"username\":\"a\x7f\"}",
      R"({"us\u0065rname":"x"})",
      R"({"USERNAME":"x","Topic":"t","ACTION":"subscribe"})",
      R"({"username":null})",
      R"({"username":"a","username":null,"username":"b"})",
      R"({"username":true})",
      R"({"username":7})",
      R"({"password":-3})",
      R"({"peerhost":"10.0.0.9","port":1883,"ok":true,"n":null,"username":"u"})",
      R"({"peerhost":[1],"username":"u"})",
      R"({"qos":[0]})",
      R"({"a":1,})",
      R"({,"a":1})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a":})",
      R"({"a":1}})",
      R"({'a':1})",
  };
  for (size_t n = 0; n < plain.size(); ++n) bodies.push_back(plain.substr(0, n));
  for (const auto& body : bodies) {
    for (bool truncated : {false, true}) {
      SCOPED_TRACE(body + (truncated ? " (truncated)" : ""));
      auto req = webtest::request("POST", "/api/emqx/authz", {{"Content-Type", "application/json"}}, body);
      req.SetBodyTruncated(truncated);
      auto got = hooks::decodeEMQXRequest(req);
      auto want = hooks::decodeJSONRequestInFull(req);
      ASSERT_EQ(got.has_value(), want.has_value())
          << (got ? "scanned, the general reader failed: " + want.error().message()
                  : "failed: " + got.error().message());
      if (got) {
        expectSameRequest(*got, *want);
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
}

}  // namespace

// A hostile body nests as deep as 64 KiB allows, under a skipped member and
// under "qos", which is kept as a value: decoding must not recurse per level.
TEST(HookBodyDecoding, DeepNestingIsNoThreat) {
  const size_t depth = hooks::kMaxHookBodyBytes / 2 - 64;
  for (std::string key : {"x", "qos"}) {
    std::string body = "{\"" + key + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    httpserver::Request req("POST", "/api/emqx/authz");
    req.AddHeader("Content-Type", "application/json");
    req.SetBody(body.substr(0, hooks::kMaxHookBodyBytes));
    auto r = hooks::decodeEMQXRequest(req);
    if (r) {
      EXPECT_EQ(hooks::qosValue(r->QoS), -1);  // a list, or absent
    }
  }
}
