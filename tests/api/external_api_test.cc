/*
 * Drives the external API in process: requests pass through a router to the handlers that
 * NewExternalAPI registered, while the publisher, the broker and the worker status are fakes.
 * SetUp fills the device cache and calls build, which makes the API and its routes. The API reads
 * its time from nowNs_, so advance moves it past a TTL without waiting. The helpers call and
 * publish add the token and check the general form of the answer; the tests then compare status
 * and exact body, and look at what the fakes recorded and at the publication counter.
 */
#include "api/external_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "mqtt/publisher.h"
#include "support/fake_publisher.h"
#include "support/fake_status.h"
#include "support/frames.h"
#include "support/web_fixture.h"
#include "wire/codec.h"

namespace {

using namespace std::chrono_literals;
using core::json::Value;
using webtest::Headers;
using webtest::kDeviceA;
using webtest::kDeviceB;
using webtest::kDisabled;
using webtest::kUnknown;

// Longer than web::kMinTokenBytes (32), so the copy that the Token test shortens by one byte still
// exceeds that minimum and is refused for not matching.
const std::string kToken = "external-api-token-0123456789abcdefghij";  // 39 characters
// Counts decoded bytes, not Base64 characters. BodyAndPayload builds envelopes of exactly this
// size and of one byte more.
constexpr int64_t kMaxPayload = 200;
constexpr auto kTTL = 10min;

// These are whole bodies compared byte for byte, with the final newline, so a change of wording,
// member order or spacing in the API fails the tests.
const std::string kBadDeviceID = "{\"error\":\"DeviceID无效\"}\n";
const std::string kNotInCache = "{\"error\":\"设备未分配、已注销或尚未进入认证缓存\"}\n";
const std::string kBadKey = "{\"error\":\"Idempotency-Key长度必须为8至128字符\"}\n";
const std::string kBadBody = "{\"error\":\"请求格式错误\"}\n";
const std::string kBadPayload = "{\"error\":\"payload_base64无效或超出长度限制\"}\n";
const std::string kNotEnvelope = "{\"error\":\"MQTT Payload不是有效Envelope\"}\n";
const std::string kMismatch =
    "{\"error\":\"Envelope必须为protocol=1、目标DeviceID一致、frame/seq非零且包含encrypted_request\"}\n";

// Scripted answers of the broker's management API.
class FakeBroker final : public emqx::Client {
 public:
  bool Configured() const override { return true; }
  core::Result<emqx::Presence> Online(const core::Context& ctx, std::string_view clientID) const override {
    // Requests may come from several threads, so the lock covers the recorded calls.
    std::lock_guard l(mu);
    asked.emplace_back(clientID);
    // Samples the context during the call, which lets the Online test see that a cancelled request
    // context arrives here.
    sawCancelled = ctx.Done();
    return answer;
  }
  // The records are mutable because Online is const in the interface.
  mutable std::mutex mu;
  mutable std::vector<std::string> asked;
  mutable bool sawCancelled = false;
  // A success by default, so tests that don't care about presence need no setup.
  core::Result<emqx::Presence> answer = emqx::Presence{};
};

// An envelope that passes all of the API's checks: frame and seq are non-zero and the content is
// not empty. The content is no real ciphertext; the API accepts it as it stands.
wire::tmx3v1::Envelope envelope(uint32_t deviceID) {
  return testsupport::RequestFrame{.deviceID = deviceID, .frame = 7, .seq = 3, .timestamp = 1700000000000, .ttl = 30}
      .Envelope("ciphertext-bytes");
}

// Wraps raw bytes in the JSON that the downstream route expects. Taking any bytes, it also serves
// for payloads that are no envelope.
std::string body(const std::string& payload) {
  return core::json::EncodeCompact(Value{{"payload_base64", testsupport::Base64(payload)}});
}
std::string body(const wire::tmx3v1::Envelope& e) { return body(e.SerializeAsString()); }

// The identifier goes in unescaped, so a test that wants a blank in the path writes "%20" itself.
std::string downstreamPath(std::string_view id) { return "/api/v1/devices/" + std::string(id) + "/downstream"; }

// Takes the path text and the number separately because the answer repeats the path value as
// received, while the topic comes from the parsed number: " 0000ABCD" still leads to
// iot/0001/0000ABCD/downstream.
std::string accepted(std::string_view pathID, uint32_t deviceID) {
  return "{\"accepted\":true,\"device_id\":\"" + std::string(pathID) +
         "\",\"duplicate\":false,\"qos\":0,\"retain\":false,\"topic\":\"" + wire::DownstreamTopic(deviceID) + "\"}\n";
}
// Unlike the first answer, this one has no qos and retain members, and it comes with status 200
// instead of 202.
std::string duplicate(std::string_view pathID, uint32_t deviceID) {
  return "{\"accepted\":true,\"device_id\":\"" + std::string(pathID) + "\",\"duplicate\":true,\"topic\":\"" +
         wire::DownstreamTopic(deviceID) + "\"}\n";
}

// Each test gets a fresh fixture. Members are destroyed in reverse order, so the router and the
// API go before the cache, fakes, metrics and clock they were built with; keep api_ and router_
// last.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    webtest::fillCache(cache_);
    build();
  }

  config::ExternalAPIConfig config() const {
    config::ExternalAPIConfig c;
    c.Enabled = true;
    c.Token = kToken;
    c.MaxPayloadBytes = kMaxPayload;
    c.IdempotencyTTL = kTTL;
    // Read when build runs: a test that changes maxKeys_ must call build again for it to take
    // effect.
    c.IdempotencyMaxKeys = maxKeys_;
    return c;
  }

  // Replaces the API and starts from an empty router, so no route of the former API remains.
  // Cache, metrics and fakes carry over. Without an argument the fixture's own fake publisher is
  // used.
  void build(upstream::Publisher* publisher = nullptr) {
    api_ = api::NewExternalAPI(config(), cache_, publisher != nullptr ? *publisher : publisher_, *metrics_, broker_,
                               workers_, [this] { return core::Time::FromUnixNano(nowNs_.load()); });
    router_ = httpserver::Router();
    ASSERT_TRUE(api_->Register(router_).ok());
  }

  httpserver::Response call(std::string_view method, std::string_view target, Headers headers = {},
                            std::string reqBody = "", bool truncated = false, core::Context ctx = {}) {
    // Put in front, so this is the "Authorization" value that counts even if a test passes another
    // one. Tests about the token itself therefore build their requests without this helper.
    headers.insert(headers.begin(), {"Authorization", "Bearer " + kToken});
    auto req = webtest::request(method, target, headers, std::move(reqBody));
    // The request is built by hand and passes no server that would enforce the body limit, so the
    // flag says what the server would have said.
    req.SetBodyTruncated(truncated);
    req.SetContext(std::move(ctx));
    auto res = webtest::serve(router_, req);
    webtest::expectJSONAnswer(res);
    return res;
  }
  httpserver::Response publish(std::string_view pathID, std::string_view key, std::string reqBody,
                               bool truncated = false) {
    return call("POST", downstreamPath(pathID), {{"Idempotency-Key", std::string(key)}}, std::move(reqBody), truncated);
  }
  uint64_t apiPublished() const { return metrics_->Snapshot().APIPublished; }
  void advance(core::Duration d) { nowNs_ += d.count(); }

  iotauth::Cache cache_;
  testsupport::FakePublisher publisher_;
  testsupport::FakeStatus workers_;
  std::unique_ptr<upstream::Metrics> metrics_ = upstream::NewMetrics();
  FakeBroker broker_;
  // Atomic because ConcurrentSameKey has several threads reading the clock at once.
  std::atomic<int64_t> nowNs_{1'700'000'000'000'000'000};
  int64_t maxKeys_ = config::kDefaultIdempotencyMaxKeys;
  std::unique_ptr<api::ExternalAPI> api_;
  httpserver::Router router_;
};

// Parsing fails in two ways. A wrong length or a lower-case letter gives wrongForm, which is why
// "0x00ABCD", eight characters long, fails on its x. Eight characters that are no hexadecimal
// number give `reserved`, as do 0 and 0xFFFFFFFF. Blanks are trimmed at the ends only; the one
// inside "0000 BCD" counts as a character.
TEST(DeviceHex, Parsing) {
  const std::string wrongForm = "DeviceID must be 8-character uppercase hexadecimal";
  const std::string reserved = "DeviceID is reserved or invalid";
  struct Case {
    std::string text;
    uint32_t want;        // when accepted
    std::string failure;  // otherwise
  };
  const Case cases[] = {
      {"0000ABCD", 0x0000ABCD, ""}, {" 0000ABCD\t", 0x0000ABCD, ""}, {"00000001", 1, ""},
      {"FFFFFFFE", 0xFFFFFFFE, ""}, {"0000abcd", 0, wrongForm},      {"0000aBCD", 0, wrongForm},
      {"000ABCD", 0, wrongForm},    {"0000ABCDE", 0, wrongForm},     {"", 0, wrongForm},
      {"0x00ABCD", 0, wrongForm},   {"GGGGGGGG", 0, reserved},       {"+000ABCD", 0, reserved},
      {"0000 BCD", 0, reserved},    {"00000000", 0, reserved},       {"FFFFFFFF", 0, reserved},
  };
  for (const auto& c : cases) {
    auto got = api::ParseDeviceHex(c.text);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.failure) << c.text;
    }
  }
}

TEST_F(API, Token) {
  // Keeps the length of kToken, so the refusal has to come from comparing the bytes and not from a
  // length check.
  const std::string wrongByte = kToken.substr(0, 5) + "?" + kToken.substr(6);
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    bool accepted;
  };
  const Case cases[] = {
      {"bearer", "Bearer " + kToken, true},
      {"bearer and blanks", "Bearer   " + kToken + "  ", true},
      {"bare token", kToken, true},
      {"lower-case scheme", "bearer " + kToken, false},
      {"one wrong byte", wrongByte, false},
      {"one byte longer", kToken + "0", false},
      {"one byte shorter", kToken.substr(1), false},
      {"missing", std::nullopt, false},
      {"empty", "", false},
  };
  const std::string validBody = body(envelope(kDeviceA));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    for (auto [method, target] : {std::pair{"GET", std::string("/api/v1/runtime")},
                                  std::pair{"GET", std::string("/api/v1/devices/0000ABCD/online")},
                                  std::pair{"POST", downstreamPath("0000ABCD")}}) {
      // A key of its own for each request keeps an accepted POST from being answered as a
      // duplicate, which would lower the delivery count checked at the end.
      Headers headers{{"Idempotency-Key", c.name + "-key-" + std::to_string(n++)}};
      if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
      auto req = webtest::request(method, target, headers, validBody);
      auto res = webtest::serve(router_, req);
      webtest::expectJSONAnswer(res);
      if (c.accepted) {
        EXPECT_LT(res.Status(), 300) << target;
      } else {
        EXPECT_EQ(res.Status(), 401) << target;
        EXPECT_EQ(res.Body(), "{\"error\":\"invalid API token\"}\n") << target;
      }
      // Only the downstream route has a body worth reading, and only for the right token.
      auto info = router_.Route(req);
      ASSERT_TRUE(info.matched);
      if (method == std::string_view("POST")) {
        ASSERT_TRUE(info.options->readBody);
        EXPECT_EQ(info.options->readBody(req), c.accepted);
        // The limit is the Base64 length of the largest payload plus 4096 bytes for the JSON
        // around it: (200 + 2) / 3 * 4 + 4096 = 268 + 4096 = 4364.
        EXPECT_EQ(info.options->maxBodyBytes, size_t((kMaxPayload + 2) / 3 * 4 + 4096));
        EXPECT_TRUE(info.options->blocking);
      } else {
        // The online route asks the broker and is marked as blocking, like the downstream route
        // that publishes; the runtime route is not.
        EXPECT_EQ(info.options->blocking, target.ends_with("/online"));
      }
    }
  }
  // Three of the credentials are accepted, each with one online request and one publication. Any
  // higher count means that a refused request got through to the broker or the publisher.
  EXPECT_EQ(broker_.asked.size(), 3u);
  EXPECT_EQ(publisher_.Delivered().size(), 3u);
}

TEST_F(API, DisabledRegistersNothing) {
  auto cfg = config();
  cfg.Enabled = false;
  api_ = api::NewExternalAPI(cfg, cache_, publisher_, *metrics_, broker_, workers_);
  router_ = httpserver::Router();
  // Registering succeeds even when disabled; the paths simply do not exist afterwards.
  ASSERT_TRUE(api_->Register(router_).ok());
  for (auto target : {"/api/v1/runtime", "/api/v1/devices/0000ABCD/online"}) {
    EXPECT_FALSE(router_.Route(webtest::request("GET", target)).matched) << target;
  }
  EXPECT_FALSE(router_.Route(webtest::request("POST", downstreamPath("0000ABCD"))).matched);
}

// A bad path DeviceID or a device the cache does not offer is refused before
// anything else: no idempotency key and no body needed, the broker not asked.
TEST_F(API, DeviceChecksComeFirst) {
  struct Case {
    std::string pathID;
    std::string answer;
  };
  const Case cases[] = {
      {"0000abcd", kBadDeviceID},
      {"000ABCD", kBadDeviceID},
      {"0000ABCDE", kBadDeviceID},
      {"GGGGGGGG", kBadDeviceID},
      {"00000000", kBadDeviceID},
      {"FFFFFFFF", kBadDeviceID},
      {core::Hex08(kDisabled), kNotInCache},
      {core::Hex08(kUnknown), kNotInCache},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathID);
    // A malformed or reserved identifier gives 400, a well-formed one that the cache does not
    // offer gives 404.
    int status = c.answer == kBadDeviceID ? 400 : 404;
    // The missing key and the broken JSON would each give a 400 of their own, so the exact body
    // below proves which check ran first.
    auto res = call("POST", downstreamPath(c.pathID), {}, "{not json");
    EXPECT_EQ(res.Status(), status);
    EXPECT_EQ(res.Body(), c.answer);
    res = call("GET", "/api/v1/devices/" + c.pathID + "/online");
    EXPECT_EQ(res.Status(), status);
    EXPECT_EQ(res.Body(), c.answer);
  }
  EXPECT_TRUE(broker_.asked.empty());
  EXPECT_TRUE(publisher_.Messages().empty());
}

TEST_F(API, IdempotencyKeyLength) {
  struct Case {
    std::optional<std::string> key;
    bool accepted;
  };
  // The length limits of 8 and 128 apply after trimming: "  defghijk  " has 12 characters but
  // counts as 8, while "  abcdefg  " has 11 and counts as 7. The accepted keys all differ, so none
  // is answered as a duplicate.
  const Case cases[] = {
      {std::string(7, 'k'), false},  {std::string(8, 'a'), true},
      {std::string(128, 'b'), true}, {std::string(129, 'c'), false},
      {"  defghijk  ", true},        {"  abcdefg  ", false},
      {std::string(12, ' '), false}, {"", false},
      {std::nullopt, false},
  };
  const std::string validBody = body(envelope(kDeviceA));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("(missing)"));
    Headers headers;
    // Spelled in lower case here and capitalized elsewhere: header names match in any case.
    if (c.key) headers.emplace_back("idempotency-key", *c.key);
    auto res = call("POST", downstreamPath("0000ABCD"), headers, validBody);
    if (c.accepted) {
      EXPECT_EQ(res.Status(), 202);
      EXPECT_EQ(res.Body(), accepted("0000ABCD", kDeviceA));
    } else {
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(res.Body(), kBadKey);
    }
  }
}

TEST_F(API, BodyAndPayload) {
  const std::string env = envelope(kDeviceA).SerializeAsString();
  const std::string b64 = testsupport::Base64(env);
  // An envelope of exactly the largest allowed size, and one byte more.
  auto sized = [](size_t total) {
    auto e = envelope(kDeviceA);
    std::string filler;
    // The length prefix of a protobuf field grows to two bytes at 128, so one more filler byte can
    // add two to the total. The check after the loop catches a target size that this jump would
    // skip.
    while (e.ByteSizeLong() < total) {
      filler.push_back('x');
      e.set_encrypted_request(filler);
    }
    EXPECT_EQ(e.ByteSizeLong(), total);
    return e.SerializeAsString();
  };
  std::string cut = "{\"payload_base64\":\"" + b64;
  // Fills the body to exactly the route's limit of 4364 bytes with the JSON string still open, as
  // a body cut off by the server would look.
  cut.resize(size_t((kMaxPayload + 2) / 3 * 4 + 4096), 'A');

  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    std::string answer;  // "" for accepted
  };
  // Two refusals are kept apart. kBadBody means that the JSON has the wrong form: a further
  // member, a wrong type or no complete value. kBadPayload means that the form is right but the
  // payload is absent, empty, not strict Base64 or over 200 bytes. A bare null counts as an object
  // without members. "-_-_" has a valid length, so only its alphabet can be the reason.
  const Case cases[] = {
      {"valid", body(env), false, ""},
      {"member name in capitals", "{\"PAYLOAD_BASE64\":\"" + b64 + "\"}", false, ""},
      {"line breaks inside the Base64", "{\"payload_base64\":\"" + b64.substr(0, 8) + "\\r\\n" + b64.substr(8) + "\"}",
       false, ""},
      {"what follows the first value is not read", body(env) + "]]garbage", false, ""},
      {"exactly the largest payload", body(sized(kMaxPayload)), false, ""},
      {"one further member", "{\"payload_base64\":\"" + b64 + "\",\"qos\":1}", false, kBadBody},
      {"not an object", "[\"" + b64 + "\"]", false, kBadBody},
      {"number as payload", "{\"payload_base64\":12}", false, kBadBody},
      {"empty body", "", false, kBadBody},
      {"not JSON", "payload_base64=" + b64, false, kBadBody},
      {"cut off by the body limit", cut, true, kBadBody},
      {"null", "null", false, kBadPayload},
      {"no member", "{}", false, kBadPayload},
      {"null member", "{\"payload_base64\":null}", false, kBadPayload},
      {"empty payload", "{\"payload_base64\":\"\"}", false, kBadPayload},
      {"not Base64", "{\"payload_base64\":\"!!!!\"}", false, kBadPayload},
      {"URL-safe alphabet", "{\"payload_base64\":\"-_-_\"}", false, kBadPayload},
      {"padding missing", "{\"payload_base64\":\"" + testsupport::Base64("ab").substr(0, 3) + "\"}", false,
       kBadPayload},
      {"one byte over the largest payload", body(sized(kMaxPayload + 1)), false, kBadPayload},
      {"not an envelope", body(std::string("\xff\xff\xff\xff", 4)), false, kNotEnvelope},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = apiPublished();
    // The number makes each key unique, so an accepted case cannot turn a later one into a
    // duplicate.
    auto res = publish("0000ABCD", "body-case-" + std::to_string(n++), c.body, c.truncated);
    if (c.answer.empty()) {
      EXPECT_EQ(res.Status(), 202);
      EXPECT_EQ(res.Body(), accepted("0000ABCD", kDeviceA));
      EXPECT_EQ(apiPublished(), before + 1);
    } else {
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(res.Body(), c.answer);
      EXPECT_EQ(apiPublished(), before);
    }
  }
  // What goes out is the decoded payload, unchanged, on the device's downstream topic.
  auto sent = publisher_.Delivered();
  // One publication for each case with an empty answer, in table order, so index 4 is the largest
  // allowed payload.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].Topic, "iot/0001/0000ABCD/downstream");
  EXPECT_EQ(sent[0].Payload, env);
  EXPECT_EQ(sent[4].Payload, sized(kMaxPayload));
}

TEST_F(API, EnvelopeChecks) {
  using Envelope = wire::tmx3v1::Envelope;
  struct Case {
    std::string name;
    std::function<void(Envelope&)> change;
    bool accepted;
  };
  // Each change breaks or drops one thing in an envelope that is otherwise accepted, so a refusal
  // points to that one check. The checks share a single answer, and only the case name tells which
  // of them failed.
  const Case cases[] = {
      {"as built", [](Envelope&) {}, true},
      {"no timestamp or ttl needed", [](Envelope& e) { e.clear_timestamp(), e.clear_ttl(); }, true},
      {"encrypted_response", [](Envelope& e) { e.set_encrypted_response("reply"); }, false},
      {"empty encrypted_request", [](Envelope& e) { e.set_encrypted_request(""); }, false},
      {"no content", [](Envelope& e) { e.clear_content(); }, false},
      {"frame 0", [](Envelope& e) { e.set_frame(0); }, false},
      {"seq 0", [](Envelope& e) { e.set_seq(0); }, false},
      {"protocol 2", [](Envelope& e) { e.set_protocol(2); }, false},
      {"protocol 0", [](Envelope& e) { e.clear_protocol(); }, false},
      {"another device", [](Envelope& e) { e.set_device_id(kDeviceB); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = envelope(kDeviceA);
    c.change(e);
    auto res = publish("0000ABCD", "envelope-" + std::to_string(n++), body(e));
    EXPECT_EQ(res.Status(), c.accepted ? 202 : 400);
    EXPECT_EQ(res.Body(), c.accepted ? accepted("0000ABCD", kDeviceA) : kMismatch);
  }
}

TEST_F(API, DuplicatesWithinTheTTL) {
  const std::string valid = body(envelope(kDeviceA));
  EXPECT_EQ(publish("0000ABCD", "order-000042", valid).Body(), accepted("0000ABCD", kDeviceA));
  // The key is trimmed before it is compared, so the blanks do not make it a new one.
  auto second = publish("0000ABCD", "  order-000042 ", valid);
  EXPECT_EQ(second.Status(), 200);
  EXPECT_EQ(second.Body(), duplicate("0000ABCD", kDeviceA));
  // Validation runs before the reservation is looked at.
  EXPECT_EQ(publish("0000ABCD", "order-000042", "{}").Body(), kBadPayload);
  // The same key for another device is a key of its own.
  EXPECT_EQ(publish("00005678", "order-000042", body(envelope(kDeviceB))).Status(), 202);
  // The path value is part of the key exactly as received.
  EXPECT_EQ(publish("%200000ABCD", "order-000042", valid).Body(), accepted(" 0000ABCD", kDeviceA));
  EXPECT_EQ(publish("%200000ABCD", "order-000042", valid).Body(), duplicate(" 0000ABCD", kDeviceA));

  // One nanosecond before expiry the key is still a duplicate; at exactly the TTL it is free
  // again. The repeated requests in between did not extend the reservation, which runs from the
  // accepted request.
  advance(kTTL - 1ns);
  EXPECT_EQ(publish("0000ABCD", "order-000042", valid).Status(), 200);
  advance(1ns);
  EXPECT_EQ(publish("0000ABCD", "order-000042", valid).Status(), 202);
  // The request accepted after expiry made a reservation of its own, so its repetition is a
  // duplicate again.
  EXPECT_EQ(publish("0000ABCD", "order-000042", valid).Status(), 200);

  // The four are the first request, the other device, the path with the blank and the one after
  // expiry. Duplicates and the refused body add nothing.
  EXPECT_EQ(publisher_.Delivered().size(), 4u);
  EXPECT_EQ(apiPublished(), 4u);
}

// A full table refuses a new key with 503 and publishes nothing; keys it
// holds are still duplicates, and room comes back as keys expire.
TEST_F(API, IdempotencyTableBound) {
  // SetUp has already built an API with the default limit, so the smaller table needs a second
  // build.
  maxKeys_ = 2;
  build();
  const std::string valid = body(envelope(kDeviceA));
  EXPECT_EQ(publish("0000ABCD", "order-000001", valid).Status(), 202);
  EXPECT_EQ(publish("0000ABCD", "order-000002", valid).Status(), 202);
  auto full = publish("0000ABCD", "order-000003", valid);
  EXPECT_EQ(full.Status(), 503);
  EXPECT_EQ(full.Body(), "{\"error\":\"幂等键过多，请稍后再试\"}\n");
  EXPECT_EQ(publish("0000ABCD", "order-000001", valid).Body(), duplicate("0000ABCD", kDeviceA));
  EXPECT_EQ(publisher_.Delivered().size(), 2u);
  // Only the request for the third key counts as refused; the duplicate that the full table
  // answered does not.
  EXPECT_EQ(api_->IdempotencyRefused(), 1u);

  // Both reservations were made at the same clock reading, so moving on by the TTL frees both
  // places.
  advance(kTTL);
  EXPECT_EQ(publish("0000ABCD", "order-000003", valid).Status(), 202);
  EXPECT_EQ(apiPublished(), 3u);
}

TEST_F(API, FailedPublicationFreesTheKey) {
  const std::string valid = body(envelope(kDeviceA));
  // Scripts a failure for the next publication only; the one after it succeeds.
  publisher_.Queue(core::Error::New("MQTT downstream client is not connected"));
  auto res = publish("0000ABCD", "retry-me-1", valid);
  EXPECT_EQ(res.Status(), 502);
  EXPECT_EQ(res.Body(), "{\"error\":\"MQTT downstream client is not connected\"}\n");
  EXPECT_EQ(apiPublished(), 0u);
  // A 202 shows that the failure released the key. Had the reservation stayed, the retry would get
  // 200 as a duplicate and the message would be lost.
  EXPECT_EQ(publish("0000ABCD", "retry-me-1", valid).Status(), 202);
  EXPECT_EQ(apiPublished(), 1u);

  // The request's own context reaches the publisher: a caller that went away
  // cancels the publication.
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // Cancelled before the request starts, so the outcome does not depend on timing.
  cancel();
  res = call("POST", downstreamPath("0000ABCD"), {{"Idempotency-Key", "retry-me-2"}}, valid, false, ctx);
  EXPECT_EQ(res.Status(), 502);
  EXPECT_EQ(res.Body(), "{\"error\":\"context canceled\"}\n");
  EXPECT_EQ(publish("0000ABCD", "retry-me-2", valid).Status(), 202);
  EXPECT_EQ(apiPublished(), 2u);
}

TEST_F(API, DisabledPublisher) {
  mqttpub::DisabledPublisher disabled;
  build(&disabled);
  const std::string valid = body(envelope(kDeviceA));
  // The second round uses the same key and must fail like the first; a key kept after the failure
  // would give 200 here.
  for (int i = 0; i < 2; ++i) {
    auto res = publish("0000ABCD", "same-key-each-time", valid);
    EXPECT_EQ(res.Status(), 502);
    EXPECT_EQ(res.Body(), "{\"error\":\"MQTT downstream is disabled\"}\n");
  }
  EXPECT_EQ(apiPublished(), 0u);
}

TEST_F(API, RuntimeStatus) {
  EXPECT_EQ(publish("0000ABCD", "counted-once", body(envelope(kDeviceA))).Status(), 202);
  auto res = call("GET", "/api/v1/runtime");
  ASSERT_EQ(res.Status(), 200);
  auto v = core::json::DecodeFirst(res.Body(), res.Body().size());
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  // Compares names and order, so a section added to the answer fails here until the test is
  // changed.
  EXPECT_EQ(keys, (std::vector<std::string>{"cache", "metrics", "services"}));
  // The count and the version come from what webtest::fillCache put into the cache in SetUp.
  EXPECT_EQ((*v)["cache"]["count"], 3);
  EXPECT_EQ((*v)["cache"]["versions"], (Value{{"devices", 7}}));
  EXPECT_EQ((*v)["metrics"]["api_published"], 1);
  // Disabled or running, each worker shows the record its source gives,
  // read anew for every answer.
  EXPECT_EQ(core::json::EncodeCompact((*v)["services"]), R"({"kafka":{"zero":"kafka"},"mqtt":{"zero":"mqtt"}})");
  workers_.mqtt = {true, {{"enabled", true}, {"connected", true}}};
  res = call("GET", "/api/v1/runtime");
  v = core::json::DecodeFirst(res.Body(), res.Body().size());
  ASSERT_TRUE(v);
  EXPECT_EQ(core::json::EncodeCompact((*v)["services"]),
            R"({"kafka":{"zero":"kafka"},"mqtt":{"enabled":true,"connected":true}})");
}

TEST_F(API, Online) {
  emqx::Presence up;
  up.Info.ClientID = webtest::DeviceUsername(kDeviceA);
  up.Info.Username = webtest::DeviceUsername(kDeviceA);
  up.Info.Connected = true;
  up.Info.IP = "10.1.2.3";
  up.Info.ProtoName = "MQTT";
  up.Info.ProtoVersion = 4;
  up.Online = true;
  broker_.answer = up;
  auto res = call("GET", "/api/v1/devices/0000ABCD/online");
  EXPECT_EQ(res.Status(), 200);
  // Fields that the broker's answer left unset appear as empty strings and are not dropped.
  EXPECT_EQ(res.Body(),
            "{\"data\":{\"clientid\":\"tmx3-0000ABCD\",\"username\":\"tmx3-0000ABCD\",\"connected\":true,"
            "\"ip_address\":\"10.1.2.3\",\"connected_at\":\"\",\"disconnected_at\":\"\",\"node\":\"\","
            "\"proto_name\":\"MQTT\",\"proto_ver\":4},\"online\":true}\n");
  // The broker is asked for the device's client identifier, not for the bare DeviceID from the
  // path.
  EXPECT_EQ(broker_.asked, std::vector<std::string>{"tmx3-0000ABCD"});

  // Unknown to the broker: offline, only the client identifier filled.
  emqx::Presence offline;
  offline.Info.ClientID = webtest::DeviceUsername(kDeviceB);
  broker_.answer = offline;
  res = call("GET", "/api/v1/devices/00005678/online");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Body(),
            "{\"data\":{\"clientid\":\"tmx3-00005678\",\"username\":\"\",\"connected\":false,\"ip_address\":\"\","
            "\"connected_at\":\"\",\"disconnected_at\":\"\",\"node\":\"\",\"proto_name\":\"\",\"proto_ver\":0},"
            "\"online\":false}\n");

  // A broker failure becomes a 502 that carries the broker's own error text, and is not reported
  // as an offline device.
  broker_.answer = core::Fail(core::Error::New("EMQX HTTP 500"));
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  res = call("GET", "/api/v1/devices/0000ABCD/online", {}, "", false, ctx);
  EXPECT_EQ(res.Status(), 502);
  EXPECT_EQ(res.Body(), "{\"error\":\"EMQX HTTP 500\"}\n");
  EXPECT_TRUE(broker_.sawCancelled);  // the request's own context
}

// Many callers with one key at once: exactly one publishes, every other is a duplicate.
TEST_F(API, ConcurrentSameKey) {
  const std::string valid = body(envelope(kDeviceA));
  constexpr int kThreads = 16;
  // `other` catches any status besides 202 and 200, so a refusal or a failed publication cannot
  // pass for a duplicate.
  std::atomic<int> published{0}, duplicates{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto req = webtest::request("POST", downstreamPath("0000ABCD"),
                                  {{"Authorization", kToken}, {"Idempotency-Key", "raced-key"}}, valid);
      auto res = webtest::serve(router_, req);
      (res.Status() == 202 ? published : res.Status() == 200 ? duplicates : other)++;
    });
  }
  // The threads use these counters and the request body by reference, so they must all have ended
  // before the counts are read.
  for (auto& t : threads) t.join();
  // Holds only if finding a key free and reserving it are one step, taken before publishing. If
  // two callers could both find it free, there would be two publications.
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(duplicates.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(publisher_.Delivered().size(), 1u);
}

}  // namespace
