// The broker management client against a fake management API on loopback.
#include "ops/emqx/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_emqx_api.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EMQXAnswer;
using testsupport::FakeEMQXAPI;

config::EMQXConfig configFor(const FakeEMQXAPI& api, core::Duration timeout = 8s) {
  config::EMQXConfig c;
  c.APIBaseURL = api.BaseURL();
  c.APIKey = std::string(FakeEMQXAPI::kKey);
  c.APISecret = std::string(FakeEMQXAPI::kSecret);
  c.Timeout = timeout;
  return c;
}

// A record with only these fields set.
emqx::ClientInfo info(std::string id, bool connected = false, int64_t protoVersion = 0) {
  emqx::ClientInfo c;
  c.ClientID = std::move(id);
  c.Connected = connected;
  c.ProtoVersion = protoVersion;
  return c;
}

class EMQXClientTest : public ::testing::Test {
 protected:
  FakeEMQXAPI api;
  std::shared_ptr<emqx::Client> client = emqx::New(configFor(api));
  core::Context ctx;
};

TEST(EMQXClientNotConfigured, FailsWithoutTraffic) {
  FakeEMQXAPI api;
  const auto full = configFor(api);
  EXPECT_TRUE(emqx::New(full)->Configured());
  for (auto blank : {&config::EMQXConfig::APIBaseURL, &config::EMQXConfig::APIKey, &config::EMQXConfig::APISecret}) {
    auto cfg = full;
    cfg.*blank = "";
    auto c = emqx::New(cfg);
    EXPECT_FALSE(c->Configured());
    auto p = c->Online(core::Context(), "dev-1");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "EMQX API is not configured");
    EXPECT_TRUE(p.error().Is(emqx::ErrNotConfigured()));
  }
  EXPECT_EQ(api.ConnectionCount(), 0);
}

TEST_F(EMQXClientTest, IdentifierIsOneEscapedPathSegment) {
  const struct {
    std::string id;
    std::string segment;
  } cases[] = {
      {"dev-00ABCDEF", "dev-00ABCDEF"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {"q?x#y", "q%3Fx%23y"},
      {"s;c,p%", "s%3Bc%2Cp%25"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"..", ".."},  // sent as is, not squashed
      {"设备", "%E8%AE%BE%E5%A4%87"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emqx::EscapePathSegment(c.id), c.segment);
    api.SetAnswer(c.id, FakeEMQXAPI::Record(c.id, true));
    auto p = client->Online(ctx, c.id);
    ASSERT_TRUE(p) << c.segment << ": " << p.error().message();
    EXPECT_TRUE(p->Online) << c.segment;
    auto reqs = api.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/api/v5/clients/" + c.segment);
    EXPECT_EQ(reqs.back().clientID, c.id) << c.segment;
  }
}

TEST_F(EMQXClientTest, RequestCarriesBasicCredentialsOnly) {
  ASSERT_TRUE(client->Online(ctx, "dev-1"));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic ZW1xeC1hcGkta2V5OmVtcXgtYXBpLXNlY3JldA==");
  EXPECT_TRUE(reqs[0].authorized);
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::nullopt);

  // Wrong credentials get the broker's 401, reported like any other status;
  // a colon in the secret is part of the password.
  auto cfg = configFor(api);
  cfg.APISecret = "emqx-api-secret:x";
  auto p = emqx::New(cfg)->Online(ctx, "dev-1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "EMQX HTTP 401");
  EXPECT_EQ(api.Requests().back().Header("Authorization"),
            FakeEMQXAPI::BasicAuthorization(FakeEMQXAPI::kKey, "emqx-api-secret:x"));
  EXPECT_FALSE(api.Requests().back().authorized);
}

TEST_F(EMQXClientTest, Answers) {
  const std::string huge(2 << 20, ' ');
  const struct Case {
    std::string name;
    EMQXAnswer answer;
    std::string error;  // empty for success
    bool online = false;
    emqx::ClientInfo info{};
  } cases[] = {
      {"404 is offline with only the id", FakeEMQXAPI::NotFound(), "", false, info("dev-1")},
      {"404 without a body", {404, ""}, "", false, info("dev-1")},
      {"connected record",
       FakeEMQXAPI::Record("dev-1", true),
       "",
       true,
       {"dev-1", "dev-1", true, "10.1.2.3", "2024-05-06T07:08:09.123+08:00", "", "emqx@10.0.0.5", "MQTT", 4}},
      {"disconnected record keeps its fields",
       FakeEMQXAPI::Record("dev-1", false),
       "",
       false,
       {"dev-1", "dev-1", false, "10.1.2.3", "2024-05-06T07:08:09.123+08:00", "2024-05-06T08:00:00.456+08:00",
        "emqx@10.0.0.5", "MQTT", 4}},
      {"keys in any letter case, unknown keys and nulls",
       {201, R"({"ClientID":"X","CONNECTED":true,"Proto_Ver":5,"node":null,"extra":{"a":[1]}} trailing)"},
       "",
       true,
       info("X", true, 5)},
      {"401", {401, R"({"code":"BAD_API_KEY_OR_SECRET"})"}, "EMQX HTTP 401"},
      {"500", {500, "oops"}, "EMQX HTTP 500"},
      {"redirects are not followed", {302, ""}, "EMQX HTTP 302"},
      {"error body beyond the cap", {503, huge}, "EMQX HTTP 503"},
      {"not JSON", {200, "<html>busy</html>", 0ms, "text/html"}, "invalid character in JSON value"},
      {"empty success", {200, ""}, "EOF"},
      {"not an object", {200, "[]"}, "json: cannot unmarshal array into object of type object"},
      {"number as address",
       {200, R"({"clientid":"dev-1","ip_address":5})"},
       R"(json: cannot unmarshal number 5 into field "ip_address" of type string)"},
      {"text as connected",
       {200, R"({"connected":"true"})"},
       R"(json: cannot unmarshal string into field "connected" of type bool)"},
      {"fraction as version",
       {200, R"({"proto_ver":4.5})"},
       R"(json: cannot unmarshal number 4.5 into field "proto_ver" of type int64)"},
      {"record followed by more than 1 MiB", {200, R"({"clientid":"dev-1"})" + huge}, "unexpected EOF"},
      {"record cut at 1 MiB",
       {200, R"({"clientid":"dev-1","connected":true,"pad":")" + huge + R"("})"},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.SetDefault(c.answer);
    auto p = client->Online(ctx, "dev-1");
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Online, c.online);
    EXPECT_EQ(core::json::EncodeCompact(emqx::ClientInfoJSON(p->Info)),
              core::json::EncodeCompact(emqx::ClientInfoJSON(c.info)));
  }
}

TEST(EMQXClientInfo, JSONHasEveryKeyInOrder) {
  EXPECT_EQ(core::json::Encode(emqx::ClientInfoJSON({})),
            R"({"clientid":"","username":"","connected":false,"ip_address":"","connected_at":"",)"
            R"("disconnected_at":"","node":"","proto_name":"","proto_ver":0})"
            "\n");
  emqx::ClientInfo c{"c<1>", "u", true, "::1", "t1", "t2", "n", "MQTT", -3};
  EXPECT_EQ(core::json::EncodeCompact(emqx::ClientInfoJSON(c)),
            R"({"clientid":"c\u003c1\u003e","username":"u","connected":true,"ip_address":"::1","connected_at":"t1",)"
            R"("disconnected_at":"t2","node":"n","proto_name":"MQTT","proto_ver":-3})");
}

TEST(EMQXClientLimits, WholeRequestTimeLimit) {
  FakeEMQXAPI api;
  api.SetDefault({200, FakeEMQXAPI::RecordBody("dev-1", true), 30s});
  // A limit below a millisecond is still a limit.
  for (core::Duration limit : {core::Duration(300ms), core::Duration(1us)}) {
    auto start = std::chrono::steady_clock::now();
    auto p = emqx::New(configFor(api, limit))->Online(core::Context(), "dev-1");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(p);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(p.error().message().starts_with("GET " + api.BaseURL() + "/api/v5/clients/dev-1: "))
        << p.error().message();
    EXPECT_FALSE(core::IsContextError(p.error()));
  }
  // Zero and below mean no limit.
  api.SetDefault({200, FakeEMQXAPI::RecordBody("dev-1", true), 300ms});
  for (core::Duration none : {core::Duration(0), core::Duration(-1s)}) {
    auto p = emqx::New(configFor(api, none))->Online(core::Context(), "dev-1");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->Online);
  }
}

TEST(EMQXClientErrors, TransportFailureShowsNoSecret) {
  config::EMQXConfig cfg;
  {
    FakeEMQXAPI gone;
    cfg = configFor(gone);
  }
  auto p = emqx::New(cfg)->Online(core::Context(), "dev-1");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("GET " + cfg.APIBaseURL + "/api/v5/clients/dev-1: "))
      << p.error().message();
  EXPECT_EQ(p.error().message().find(cfg.APISecret), std::string::npos);

  cfg.APIBaseURL = "http://[bad";
  p = emqx::New(cfg)->Online(core::Context(), "dev-1");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("parse URL: ")) << p.error().message();
}

TEST_F(EMQXClientTest, CancellationAbortsARequestInFlight) {
  api.SetDefault({200, FakeEMQXAPI::RecordBody("dev-1", true), 30s});
  auto [cctx, cancel] = core::WithCancel(ctx);
  std::thread canceller([&] {
    api.WaitForRequests(1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto p = client->Online(cctx, "dev-1");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(core::Canceled())) << p.error().message();
  EXPECT_EQ(p.error().message(), "GET " + api.BaseURL() + "/api/v5/clients/dev-1: context canceled");
  EXPECT_LT(took, 10s);

  // A context that has already ended sends nothing.
  size_t before = api.Requests().size();
  EXPECT_TRUE(client->Online(cctx, "dev-1").error().Is(core::Canceled()));
  EXPECT_EQ(api.Requests().size(), before);
}

TEST_F(EMQXClientTest, ConcurrentCallsShareConnections) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Online(ctx, "dev-1"));
  api.SetDefault({500, ""});
  ASSERT_FALSE(client->Online(ctx, "dev-1"));
  EXPECT_EQ(api.ConnectionCount(), 1);  // error answers keep the connection too

  api.SetDefault(FakeEMQXAPI::Record("dev-1", true));
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto p = client->Online(ctx, "dev-1");
        if (!p || !p->Online) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(api.Requests().size(), 4u + kThreads * kCalls);
  EXPECT_LE(api.ConnectionCount(), 1 + kThreads);
}

TEST(EMQXFake, ManySlowAnswersHangAtOnceAndStopEndsThem) {
  FakeEMQXAPI api;
  api.SetDefault({200, FakeEMQXAPI::RecordBody("dev-1", true), 60s});
  auto client = emqx::New(configFor(api, 0s));
  constexpr int kCallers = 64;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (!client->Online(core::Context(), "dev-1")) ++failed;
    });
  }
  ASSERT_TRUE(api.WaitForRequests(kCallers, 20s));
  EXPECT_EQ(api.ConnectionCount(), kCallers);
  auto start = std::chrono::steady_clock::now();
  api.Stop();
  for (auto& c : callers) c.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(failed.load(), kCallers);  // each connection closed without an answer
}

}  // namespace
