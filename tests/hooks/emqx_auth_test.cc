/*
 * Pins, byte for byte, how the two broker hooks /api/emqx/authn and /api/emqx/authz answer. The
 * handler needs a valid caller token and a body it can decode as JSON or a form, then draws its
 * verdict from the device cache and the configured server account. A refused token gives 401 and
 * an undecodable body 400, both with deny; a decoded request gives 200 with the verdict in the
 * body. The Hooks fixture rebuilds handler and router through use(), so a case can change the
 * token or the account while the cache stays.
 */
#include "hooks/emqx_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "http/server/json_writer.h"
#include "support/web_fixture.h"
#include "wire/codec.h"

namespace {

using core::json::Value;
using webtest::Headers;
using webtest::kDeviceA;
using webtest::kDeviceB;
using webtest::kDisabled;

const std::string kToken = "broker-hook-token-0123456789abcdefXYZ";  // 37 characters

// The three verdicts without rules. They are compared as whole bodies, so the final newline
// counts.
const std::string kDeny = "{\"result\":\"deny\"}\n";
const std::string kIgnore = "{\"result\":\"ignore\"}\n";
const std::string kAllow = "{\"result\":\"allow\"}\n";

// Builds the full answer for a device that logs in. Member names are in byte order, but the order
// of the acl rules carries meaning: two narrow allows, then a deny for every topic. For id 0xABCD
// the first topic is iot/0001/0000ABCD/upstream. The subscribe rule has no retain member.
std::string deviceAllow(uint32_t id) {
  const std::string hex = core::Hex08(id);
  return "{\"acl\":[{\"action\":\"publish\",\"permission\":\"allow\",\"qos\":[0],\"retain\":false,\"topic\":\"iot/"
         "0001/" +
         hex + "/upstream\"},{\"action\":\"subscribe\",\"permission\":\"allow\",\"qos\":[0],\"topic\":\"iot/0001/" +
         hex +
         "/downstream\"},{\"action\":\"all\",\"permission\":\"deny\",\"topic\":\"#\"}],\"is_superuser\":false,"
         "\"result\":\"allow\"}\n";
}

// The server account mirrors a device: it may publish to the downstream topic of each device
// through the + wildcard and gets no subscribe rule.
const std::string kServerAllow =
    "{\"acl\":[{\"action\":\"publish\",\"permission\":\"allow\",\"qos\":[0],\"retain\":false,\"topic\":\"iot/0001/+/"
    "downstream\"},{\"action\":\"all\",\"permission\":\"deny\",\"topic\":\"#\"}],\"is_superuser\":false,\"result\":"
    "\"allow\"}\n";

// The defaults are the account that the fixture configures and that the authentication cases log
// in with. Changing one means changing those cases too.
config::MQTTConfig serverAccount(std::string user = "logical-server", std::string password = "server-password-1",
                                 std::string clientID = "logical-server-1") {
  config::MQTTConfig c;
  c.Enabled = false;  // the account is honoured whether or not the server publishes
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.ClientID = std::move(clientID);
  return c;
}

class Hooks : public ::testing::Test {
 protected:
  // The cache is filled once per test; use() may run again later and leaves it alone.
  void SetUp() override {
    webtest::fillCache(cache_);
    use(kToken, serverAccount());
  }

  // Replaces the handler and gives it a fresh router, so no route of the former handler stays
  // registered. A failed ASSERT here ends use() alone and not the calling test.
  void use(std::string token, const config::MQTTConfig& mqtt) {
    auth_ = hooks::NewEMQXAuth(cache_, std::move(token), mqtt);
    router_ = httpserver::Router();
    ASSERT_TRUE(auth_->Register(router_).ok());
  }

  httpserver::Response post(std::string_view hook, Headers headers, std::string body, bool truncated = false) {
    // The token goes to the front because the first Authorization header is the one that counts.
    // It is kToken whatever was configured, so a test that passes another token to use() must
    // build its own headers, as CallerToken does.
    headers.insert(headers.begin(), {"Authorization", "Bearer " + kToken});
    auto req = webtest::request("POST", hook, headers, std::move(body));
    // Marks the body as cut off at the size limit. The flag is set by hand, so a case can combine
    // it with a body of its choice.
    req.SetBodyTruncated(truncated);
    auto res = webtest::serve(router_, req);
    webtest::expectJSONAnswer(res);
    return res;
  }
  httpserver::Response json(std::string_view hook, const Value& body) {
    return post(hook, {{"Content-Type", "application/json"}}, core::json::EncodeCompact(body));
  }

  // Members are destroyed in reverse order: the router goes first, then the handler, and the cache
  // that was passed to the handler goes last. Keep this order.
  iotauth::Cache cache_;
  std::unique_ptr<hooks::EMQXAuth> auth_;
  httpserver::Router router_;
};

// A device publishing to its own upstream topic: allowed when decoded right.
Value ownPublish() {
  return {{"username", webtest::DeviceUsername(kDeviceA)},
          {"clientid", webtest::DeviceUsername(kDeviceA)},
          {"action", "publish"},
          {"topic", wire::UpstreamTopic(kDeviceA)},
          {"qos", 0},
          {"retain", false}};
}

TEST(JSONWriter, ReplacesHeadersAndEscapes) {
  httpserver::Response res;
  // Headers are set beforehand, one of them twice, so that WriteJSON has something to replace and
  // not just to add.
  res.SetHeader("Content-Type", "text/html");
  res.AddHeader("Cache-Control", "max-age=60");
  res.AddHeader("Cache-Control", "public");
  // The bytes e2 80 a8 are U+2028, which is escaped although valid; the lone ff is not UTF-8 and
  // becomes U+FFFD. The map also puts a before b.
  httpserver::WriteJSON(res, 418, core::json::Map({{"b", "<a&b>\xe2\x80\xa8\xff"}, {"a", 1}}));
  EXPECT_EQ(res.Status(), 418);
  webtest::expectJSONAnswer(res);
  EXPECT_EQ(res.Body(), "{\"a\":1,\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\\ufffd\"}\n");
}

TEST_F(Hooks, CallerToken) {
  struct Case {
    std::string name;
    std::string configured;
    std::vector<std::string> authorization;  // header values in order
    bool accepted;
  };
  // Swaps the byte at index 10 and keeps the length at 37, so the refusal must come from comparing
  // content and not length.
  const std::string wrongByte = kToken.substr(0, 10) + "#" + kToken.substr(11);
  // One character under the shortest accepted token. It is configured and sent alike, and still
  // refused, whereas 32 characters pass. An empty configured token likewise matches nothing, not
  // even an empty header.
  const std::string short31 = kToken.substr(0, 31);
  const Case cases[] = {
      {"bare token", kToken, {kToken}, true},
      {"bearer", kToken, {"Bearer " + kToken}, true},
      {"bearer and blanks", kToken, {"Bearer    " + kToken + " \t "}, true},
      {"lower-case scheme", kToken, {"bearer " + kToken}, false},
      {"blank before scheme", kToken, {" Bearer " + kToken}, false},
      {"other scheme", kToken, {"Basic " + kToken}, false},
      {"missing", kToken, {}, false},
      {"one wrong byte", kToken, {wrongByte}, false},
      {"one byte longer", kToken, {kToken + "x"}, false},
      {"one byte shorter", kToken, {kToken.substr(0, kToken.size() - 1)}, false},
      {"only the first header counts", kToken, {"wrong", kToken}, false},
      {"configured token of 31 characters", short31, {short31}, false},
      {"no configured token", "", {""}, false},
      {"no configured token, no header", "", {}, false},
      {"configured token of 32 characters", kToken.substr(0, 32), {kToken.substr(0, 32)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.configured, serverAccount());
    for (std::string_view hook : {"/api/emqx/authn", "/api/emqx/authz"}) {
      Headers headers{{"Content-Type", "application/json"}};
      // Headers are built here and not through post(), which would put a valid token in front of
      // the one under test.
      for (const auto& v : c.authorization) headers.emplace_back("Authorization", v);
      auto res =
          webtest::serve(router_, webtest::request("POST", hook, headers, core::json::EncodeCompact(ownPublish())));
      webtest::expectJSONAnswer(res);
      // For an accepted token just the status is checked, because the bodies differ by hook: authz
      // allows this publish, while authn finds no password in it.
      if (c.accepted) {
        EXPECT_EQ(res.Status(), 200) << hook;
      } else {
        EXPECT_EQ(res.Status(), 401) << hook;
        // A refused caller still gets a JSON verdict, and it is deny, not ignore.
        EXPECT_EQ(res.Body(), kDeny) << hook;
      }
    }
  }
}

// Request decoding, seen through authorization of the device's own publish.
TEST_F(Hooks, RequestDecoding) {
  const std::string user = webtest::DeviceUsername(kDeviceA);
  // The escaped form of iot/0001/0000ABCD/upstream, the upstream topic of kDeviceA.
  const std::string up = "iot%2F0001%2F0000ABCD%2Fupstream";
  // There is no qos here, yet the form is allowed: a form field is text, and empty text reads as
  // QoS 0. A JSON request without qos is denied, because a missing member reads as -1.
  const std::string form = "username=" + user + "&clientid=" + user + "&action=publish&topic=" + up;
  const std::string ownJSON = core::json::EncodeCompact(ownPublish());
  // A body that fills the whole limit and is cut off inside its value.
  std::string cutJSON = ownJSON.substr(0, ownJSON.size() - 1) + ",\"pad\":\"";
  // The closing brace was dropped and a string opened, so filling up to the limit leaves a value
  // that doesn't end. No complete first value exists, and the answer is 400.
  cutJSON.resize(hooks::kMaxHookBodyBytes, 'a');
  // One whose first value ends well within the limit, before the cut.
  std::string paddedJSON = ownJSON;
  // Blanks after the closing brace bring the body to the same size. It is marked as cut off too,
  // but the first value is complete, so it is still accepted.
  paddedJSON.resize(hooks::kMaxHookBodyBytes, ' ');
  std::string cutForm = form + "&pad=";
  // A form has no end mark, so a cut can't be told from a shorter last value. The cut body is
  // refused even though what remains would parse.
  cutForm.resize(hooks::kMaxHookBodyBytes, 'a');

  // One request to authz and its expected result. A 400 comes with deny, while a request that
  // decodes to an empty username gets 200 with ignore.
  struct Case {
    std::string name;
    std::string contentType;  // "" for none
    std::string query;        // appended to the path
    std::string body;
    bool truncated;
    int status;
    std::string answer;
  };
  // Repeated names resolve in opposite ways: in JSON the last member wins, in a form the first
  // value, with the body ahead of the query. The JSON case shows it by appending a second topic,
  // the downstream one, which turns allow into deny. The content type decides how the body is
  // read: application/json anywhere in it selects JSON, and under text/plain the body is not read
  // at all, which leaves the fields empty and gives ignore, not an error.
  const Case cases[] = {
      {"json", "application/json", "", ownJSON, false, 200, kAllow},
      {"json with charset", "application/json; charset=utf-8", "", ownJSON, false, 200, kAllow},
      {"json anywhere in the type", "text/x; application/json", "", ownJSON, false, 200, kAllow},
      {"json names in capitals, unknown keys ignored", "application/json", "",
       "{\"USERNAME\":\"" + user + "\",\"ClientId\":\"" + user +
           "\",\"Action\":\"publish\",\"TOPIC\":\"iot/0001/0000ABCD/upstream\",\"QoS\":0,\"Retain\":false,"
           "\"peerhost\":\"10.0.0.9\",\"extra\":{\"x\":[1]}}",
       false, 200, kAllow},
      {"json: only the first value is read", "application/json", "", ownJSON + "{garbage", false, 200, kAllow},
      {"json: a later member wins", "application/json", "",
       ownJSON.substr(0, ownJSON.size() - 1) + ",\"topic\":\"iot/0001/0000ABCD/downstream\"}", false, 200, kDeny},
      {"json: null leaves a member empty", "application/json", "", "{\"username\":null}", false, 200, kIgnore},
      {"json null", "application/json", "", "null", false, 200, kIgnore},
      {"json: number under username", "application/json", "", "{\"username\":42}", false, 400, kDeny},
      {"json: boolean under clientid", "application/json", "", "{\"clientid\":true}", false, 400, kDeny},
      {"json: list under topic", "application/json", "", "{\"topic\":[]}", false, 400, kDeny},
      {"json: not an object", "application/json", "", "[1,2]", false, 400, kDeny},
      {"json: empty body", "application/json", "", "", false, 400, kDeny},
      {"json: not json", "application/json", "", "username=x", false, 400, kDeny},
      {"json: cut off by the limit", "application/json", "", cutJSON, true, 400, kDeny},
      {"json: complete before the cut", "application/json", "", paddedJSON, true, 200, kAllow},
      {"json under text/plain yields empty fields", "text/plain", "", ownJSON, false, 200, kIgnore},
      {"json without a type yields empty fields", "", "", ownJSON, false, 200, kIgnore},
      {"form body", "application/x-www-form-urlencoded", "", form, false, 200, kAllow},
      {"form type in other case, with charset", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "", form, false,
       200, kAllow},
      {"form in the query", "", "?" + form, "", false, 200, kAllow},
      {"form qos and retain read as text", "application/x-www-form-urlencoded", "", form + "&qos=0&retain=false", false,
       200, kAllow},
      {"form qos 1", "application/x-www-form-urlencoded", "", form + "&qos=1", false, 200, kDeny},
      {"form retain", "application/x-www-form-urlencoded", "", form + "&retain=1", false, 200, kDeny},
      {"form: the first value counts", "application/x-www-form-urlencoded", "", form + "&topic=elsewhere", false, 200,
       kAllow},
      {"form: escaped names and plus signs", "application/x-www-form-urlencoded", "",
       "user%6Eame=" + user + "&clientid=" + user + "&action=publish&topic=" + up + "&x=a+b", false, 200, kAllow},
      {"form: body wins over query", "application/x-www-form-urlencoded", "?topic=iot%2F0001%2F0000ABCD%2Fdownstream",
       form, false, 200, kAllow},
      {"form: body wins over query (reversed)", "application/x-www-form-urlencoded", "?" + form,
       "topic=iot%2F0001%2F0000ABCD%2Fdownstream", false, 200, kDeny},
      {"form body not read under text/plain", "text/plain", "", form, false, 200, kIgnore},
      {"form: bad escape in the body", "application/x-www-form-urlencoded", "", form + "&x=%zz", false, 400, kDeny},
      {"form: bad escape in the query", "", "?" + form + "&x=%4", "", false, 400, kDeny},
      {"form: semicolon separator", "application/x-www-form-urlencoded", "", form + ";x=1", false, 400, kDeny},
      {"form: body cut off by the limit", "application/x-www-form-urlencoded", "", cutForm, true, 400, kDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    // An empty type sends no Content-Type header at all, which is not the same as sending an empty
    // one.
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    // The query text brings its own question mark, so it can be appended to the path as it is.
    auto res = post("/api/emqx/authz" + c.query, headers, c.body, c.truncated);
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.Body(), c.answer);
  }
}

TEST(HookValues, QoSReading) {
  struct Case {
    Value v;
    int64_t want;
  };
  const Case cases[] = {
      {Value(), -1},
      {Value(0), 0},
      {Value(1), 1},
      {Value(-2), -2},
      {Value(0.9), 0},
      {Value(-0.9), 0},
      {Value(2.7), 2},
      {Value(1e300), INT64_MAX},
      {Value(-1e300), INT64_MIN},
      {Value(UINT64_MAX), INT64_MAX},
      {Value("0"), 0},
      {Value("1"), 1},
      {Value("+1"), 1},
      {Value("-7"), -7},
      {Value(""), 0},
      {Value("abc"), 0},
      {Value(" 1"), 0},
      {Value("1.0"), 0},
      {Value("0x1"), 0},
      {Value("-"), 0},
      {Value("99999999999999999999"), INT64_MAX},
      {Value("-99999999999999999999"), INT64_MIN},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value(false), -1},
      {Value(true), -1},
      {Value::array({0}), -1},
      {Value::object(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hooks::qosValue(c.v), c.want) << c.v.dump();
}

// Text counts as true in exactly six spellings, so tRUE or a leading blank reads as false. Of the
// other JSON types just the boolean true counts: the number 1 is false, while the text 1, as a
// form sends it, is true.
TEST(HookValues, RetainReading) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(hooks::retainValue(Value(s))) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False", "", "yes", "tRUE", " true"}) {
    EXPECT_FALSE(hooks::retainValue(Value(s))) << s;
  }
  EXPECT_TRUE(hooks::retainValue(Value(true)));
  for (const Value& v : {Value(false), Value(), Value(1), Value::array({true}), Value::object()}) {
    EXPECT_FALSE(hooks::retainValue(v)) << v.dump();
  }
}

TEST_F(Hooks, Authentication) {
  struct Case {
    std::string name;
    config::MQTTConfig account;
    Value request;
    std::string answer;
  };
  const std::string a = webtest::DeviceUsername(kDeviceA);
  const std::string dis = webtest::DeviceUsername(kDisabled);
  // Builds a login request; the arguments are in the order user name, password, client identifier.
  auto creds = [](std::string user, std::string password, std::string clientID) {
    return Value{{"username", std::move(user)}, {"password", std::move(password)}, {"clientid", std::move(clientID)}};
  };
  // The server account needs user name, password and client identifier to match, and a configured
  // password that is not empty. Otherwise the name is judged like any other: with the prefix tmx3-
  // it must be an enabled device whose password and client identifier fit, or the answer is deny;
  // without the prefix it is ignore. That is why a wrong password gives ignore for logical-server
  // but deny for tmx3-server. The prefix includes the dash and its case matters.
  const Case cases[] = {
      {"server account", serverAccount(), creds("logical-server", "server-password-1", "logical-server-1"),
       kServerAllow},
      {"server account, wrong password", serverAccount(),
       creds("logical-server", "server-password-2", "logical-server-1"), kIgnore},
      {"server account, password one byte longer", serverAccount(),
       creds("logical-server", "server-password-1x", "logical-server-1"), kIgnore},
      {"server account, other client identifier", serverAccount(),
       creds("logical-server", "server-password-1", "logical-server-2"), kIgnore},
      {"server account with an empty client identifier", serverAccount("logical-server", "server-password-1", ""),
       creds("logical-server", "server-password-1", ""), kServerAllow},
      {"server account without a configured password", serverAccount("logical-server", "", "c"),
       creds("logical-server", "", "c"), kIgnore},
      {"tmx3- server account, wrong password", serverAccount("tmx3-server", "server-password-1", "c"),
       creds("tmx3-server", "nope", "c"), kDeny},
      {"device", serverAccount(), creds(a, webtest::DeviceSecret(kDeviceA), a), deviceAllow(kDeviceA)},
      {"other device", serverAccount(),
       creds(webtest::DeviceUsername(kDeviceB), webtest::DeviceSecret(kDeviceB), webtest::DeviceUsername(kDeviceB)),
       deviceAllow(kDeviceB)},
      {"device, wrong password", serverAccount(), creds(a, webtest::DeviceSecret(kDeviceB), a), kDeny},
      {"device, client identifier not its user name", serverAccount(),
       creds(a, webtest::DeviceSecret(kDeviceA), "other"), kDeny},
      {"disabled device", serverAccount(), creds(dis, webtest::DeviceSecret(kDisabled), dis), kDeny},
      {"unknown tmx3- name", serverAccount(), creds("tmx3-00009999", "x", "tmx3-00009999"), kDeny},
      {"unknown name", serverAccount(), creds("alice", "x", "alice"), kIgnore},
      {"four characters are not the prefix", serverAccount(), creds("tmx3", "x", "tmx3"), kIgnore},
      {"prefix in other case", serverAccount(), creds("TMX3-x", "x", "TMX3-x"), kIgnore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case brings its own account, so the handler is rebuilt before the request.
    use(kToken, c.account);
    auto res = json("/api/emqx/authn", c.request);
    // A denied login is still a 200; the verdict is in the body alone.
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.Body(), c.answer);
  }
}

TEST_F(Hooks, Authorization) {
  // Takes the request by value and returns the changed copy, so calls can be nested and subscribe
  // can serve several cases without one affecting another.
  auto with = [](Value v, const std::string& key, Value value) {
    v[key] = std::move(value);
    return v;
  };
  auto without = [](Value v, const std::string& key) {
    v.erase(key);
    return v;
  };
  // Action and topic must change together, since a device publishes upstream and subscribes
  // downstream. The qos of 0 and the retain of false carry over from the publish.
  const Value subscribe = with(with(ownPublish(), "action", "subscribe"), "topic", wire::DownstreamTopic(kDeviceA));
  struct Case {
    std::string name;
    Value request;
    std::string answer;
  };
  // Most cases change one field of an allowed request, so the verdict can be traced to that field.
  // A missing qos reads as -1 and is denied, 0.5 is cut to 0 and allowed, and a missing retain
  // counts as false. Topics are compared as exact text: iot/0001/+/downstream is denied although
  // it would cover the device's own topic. Names without the tmx3- prefix get ignore, the server
  // account included, even with its right password.
  const Case cases[] = {
      {"own publish", ownPublish(), kAllow},
      {"qos 1", with(ownPublish(), "qos", 1), kDeny},
      {"qos as text", with(ownPublish(), "qos", "0"), kAllow},
      {"qos fraction", with(ownPublish(), "qos", 0.5), kAllow},
      {"no qos", without(ownPublish(), "qos"), kDeny},
      {"qos null", with(ownPublish(), "qos", nullptr), kDeny},
      {"qos boolean", with(ownPublish(), "qos", false), kDeny},
      {"retain true", with(ownPublish(), "retain", true), kDeny},
      {"retain as text", with(ownPublish(), "retain", "true"), kDeny},
      {"retain false as text", with(ownPublish(), "retain", "false"), kAllow},
      {"no retain", without(ownPublish(), "retain"), kAllow},
      {"publish to its downstream topic", with(ownPublish(), "topic", wire::DownstreamTopic(kDeviceA)), kDeny},
      {"publish in capitals", with(ownPublish(), "action", "PUBLISH"), kDeny},
      {"subscribe to its downstream topic", subscribe, kAllow},
      {"subscribe_qos", with(subscribe, "action", "subscribe_qos"), kAllow},
      {"subscribe to its upstream topic", with(subscribe, "topic", wire::UpstreamTopic(kDeviceA)), kDeny},
      {"subscribe to another device", with(subscribe, "topic", wire::DownstreamTopic(kDeviceB)), kDeny},
      {"subscribe to a wildcard", with(subscribe, "topic", "iot/0001/+/downstream"), kDeny},
      {"subscribe to everything", with(subscribe, "topic", "#"), kDeny},
      {"subscribe with qos 1", with(subscribe, "qos", 1), kDeny},
      {"other action", with(subscribe, "action", "all"), kDeny},
      {"client identifier not its user name", with(ownPublish(), "clientid", "x"), kDeny},
      {"the password is not looked at", with(ownPublish(), "password", "wrong"), kAllow},
      {"disabled device",
       Value{{"username", webtest::DeviceUsername(kDisabled)},
             {"clientid", webtest::DeviceUsername(kDisabled)},
             {"action", "publish"},
             {"topic", wire::UpstreamTopic(kDisabled)},
             {"qos", 0}},
       kDeny},
      {"server account has no special case",
       Value{{"username", "logical-server"},
             {"password", "server-password-1"},
             {"clientid", "logical-server-1"},
             {"action", "publish"},
             {"topic", wire::DownstreamTopic(kDeviceA)},
             {"qos", 0}},
       kIgnore},
      {"unknown tmx3- name", with(ownPublish(), "username", "tmx3-00009999"), kDeny},
      {"unknown name", with(ownPublish(), "username", "bob"), kIgnore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = json("/api/emqx/authz", c.request);
    EXPECT_EQ(res.Status(), 200);
    EXPECT_EQ(res.Body(), c.answer);
  }
}

// A replaced cache is seen by the next call: no answer is kept between calls.
TEST_F(Hooks, FollowsTheCache) {
  const std::string a = webtest::DeviceUsername(kDeviceA);
  Value creds{{"username", a}, {"password", webtest::DeviceSecret(kDeviceA)}, {"clientid", a}};
  EXPECT_EQ(json("/api/emqx/authn", creds).Body(), deviceAllow(kDeviceA));
  iotauth::Snapshot snap;
  // Replace swaps the whole content, so this snapshot leaves kDeviceA as the one known device. The
  // false passed here makes both hooks deny it, although the password is still right.
  snap.Devices = {webtest::CacheDevice(kDeviceA, false)};
  ASSERT_TRUE(cache_.Replace(std::move(snap)).ok());
  EXPECT_EQ(json("/api/emqx/authn", creds).Body(), kDeny);
  EXPECT_EQ(json("/api/emqx/authz", ownPublish()).Body(), kDeny);
  // With an empty cache the name is unknown, but its prefix still makes the answer deny and not
  // ignore.
  ASSERT_TRUE(cache_.Replace(iotauth::Snapshot{}).ok());
  EXPECT_EQ(json("/api/emqx/authn", creds).Body(), kDeny);  // an unknown tmx3- name
}

TEST_F(Hooks, OnlyPOSTIsRouted) {
  // The path exists for POST, so another method gives 405 and not 404. The request carries no
  // token, and the answer is still not 401.
  auto res = webtest::serve(router_, webtest::request("GET", "/api/emqx/authn"));
  EXPECT_EQ(res.Status(), 405);
  // Route looks up the entry without running the handler, so the options given at registration can
  // be checked directly.
  auto info = router_.Route(webtest::request("POST", "/api/emqx/authz"));
  // Must stop the test on failure, because the lines below dereference the options of the matched
  // route.
  ASSERT_TRUE(info.matched);
  // The route's limit has to be the same constant that the cut bodies in RequestDecoding are
  // filled to, or those cases would no longer stand for what a real request can deliver.
  EXPECT_EQ(info.options->maxBodyBytes, hooks::kMaxHookBodyBytes);
  EXPECT_FALSE(info.options->blocking);
}

}  // namespace
