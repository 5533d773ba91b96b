// The slot client against a fake slot service on loopback.
#include "slot/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "iotauth/cache.h"
#include "iotauth/refresher.h"
#include "slot/codec.h"
#include "support/fake_slot_service.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeSlotService;
using Endpoint = FakeSlotService::Endpoint;

constexpr const char* kToken = "svc-token-123";

class SlotClientTest : public ::testing::Test {
 protected:
  FakeSlotService fake;
  slot::Client client{fake.BaseURL(), kToken};
  core::Context ctx;
};

iotauth::Snapshot sampleSnapshot() {
  iotauth::Device d;
  d.IdentityID = "id-7";
  d.DeviceID = 0x00ABCDEF;
  d.DeviceIDHex = "00ABCDEF";
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "dev-00ABCDEF";
  d.SecretHex = std::string(32, 'a');
  d.KeyHex = std::string(32, 'b');
  d.Lifecycle = "active";
  d.Platform = 2;
  d.UUIDHex = "0102";
  d.CredentialVersion = 3;
  d.Enabled = true;
  return {{{"devices", 11}, {"keys", 4}}, {d}};
}

TEST(SlotClientNotConfigured, EveryCallFailsWithoutTraffic) {
  FakeSlotService fake;
  core::Context ctx;
  for (auto [url, token] : {std::pair{std::string(), std::string(kToken)}, std::pair{fake.BaseURL(), std::string()},
                            std::pair{std::string(), std::string()}}) {
    slot::Client c(url, token);
    auto snap = c.Snapshot(ctx);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "slot client is not configured");
    EXPECT_TRUE(snap.error().Is(slot::NotConfigured()));
    auto versions = c.Versions(ctx);
    ASSERT_FALSE(versions);
    EXPECT_TRUE(versions.error().Is(slot::NotConfigured()));
    EXPECT_TRUE(c.Register(ctx, {}).Is(slot::NotConfigured()));
    EXPECT_FALSE(slot::IsPermanent(c.Register(ctx, {})));
  }
  EXPECT_EQ(fake.ConnectionCount(), 0);
}

TEST_F(SlotClientTest, SnapshotRequestAndResult) {
  auto want = sampleSnapshot();
  fake.SetDefault(Endpoint::Snapshot, {200, FakeSlotService::SnapshotBody(want)});

  auto snap = client.Snapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Versions, want.Versions);
  ASSERT_EQ(snap->Devices.size(), 1u);
  EXPECT_EQ(snap->Devices[0].Username, "dev-00ABCDEF");
  EXPECT_EQ(snap->Devices[0].DeviceID, 0x00ABCDEFu);
  EXPECT_TRUE(snap->Devices[0].Enabled);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/slot/v1/iot/auth-snapshot?iot_type=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer svc-token-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("Accept"), std::nullopt);
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(SlotClientTest, VersionsRequestAndResult) {
  fake.SetDefault(Endpoint::Versions, {200, FakeSlotService::VersionsBody({{"devices", 2}, {"keys", -1}})});
  auto v = client.Versions(ctx);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (iotauth::VersionMap{{"devices", 2}, {"keys", -1}}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/slot/v1/iot/auth-versions");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer svc-token-123");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

TEST_F(SlotClientTest, RegisterSendsTheRecordAsJSON) {
  // A success body is not read as a result, so anything goes.
  fake.Enqueue(Endpoint::Register, {200, "not json"});
  fake.Enqueue(Endpoint::Register, {201, ""});
  slot::RegisterInput in;
  in.DeviceID = 0x01020304;
  in.IotType = 1;
  in.ModelNo = "M1";
  in.Frame = 5;
  EXPECT_FALSE(client.Register(ctx, in));
  EXPECT_FALSE(client.Register(ctx, {}));

  auto reqs = fake.Requests(Endpoint::Register);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/slot/v1/iot/register");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer svc-token-123");
  EXPECT_EQ(reqs[0].Header("Expect"), std::nullopt);
  EXPECT_EQ(reqs[0].body, slot::EncodeRegisterInput(in));
  EXPECT_EQ(reqs[1].body, slot::EncodeRegisterInput({}));
  for (const char* key : {"\"device_id\":0", "\"model_no\":\"\"", "\"uuid_hex\":\"\"", "\"frame\":0"}) {
    EXPECT_NE(reqs[1].body.find(key), std::string::npos) << key;
  }
}

TEST(SlotClientURL, TrailingSlashesOfTheBaseURLAreDropped) {
  FakeSlotService fake;
  slot::Client client(fake.BaseURL() + "///", kToken);
  ASSERT_TRUE(client.Versions(core::Context()));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].target, "/api/slot/v1/iot/auth-versions");
}

TEST_F(SlotClientTest, SuccessWithoutBodyIsATransientDecodeError) {
  fake.Enqueue(Endpoint::Snapshot, {200, ""});
  fake.Enqueue(Endpoint::Snapshot, {204, ""});
  fake.Enqueue(Endpoint::Versions, {200, ""});
  fake.Enqueue(Endpoint::Versions, {204, ""});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "200" : "204");
    auto snap = client.Snapshot(ctx);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().message(), "decode slot response: empty body");
    EXPECT_FALSE(slot::IsPermanent(snap.error()));
    auto v = client.Versions(ctx);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "decode slot response: empty body");
  }
  const auto f = client.Figures();
  EXPECT_EQ(f.counts[size_t(slot::Call::Snapshot)][size_t(slot::Outcome::Failed)], 2u);
  EXPECT_EQ(f.counts[size_t(slot::Call::Versions)][size_t(slot::Outcome::Failed)], 2u);
  EXPECT_EQ(f.counts[size_t(slot::Call::Snapshot)][size_t(slot::Outcome::OK)], 0u);
}

// The refresher over the client: an answer without a body is a failed load
// that keeps the devices in force; an empty fleet, sent as a document, is
// taken.
TEST(SlotRefresh, OnlyADocumentReplacesTheDevices) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    size_t wantCount;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"200 without body", {200, ""}, 1, "decode slot response: empty body"},
      {"204", {204, ""}, 1, "decode slot response: empty body"},
      {"empty fleet", {200, R"({"data":{"versions":{"devices":12},"devices":[]}})"}, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSlotService fake;
    fake.ServeSnapshot(sampleSnapshot());
    auto client = std::make_shared<slot::Client>(fake.BaseURL(), kToken);
    auto cache = std::make_shared<iotauth::Cache>();
    // Every tick is a full load: the full interval is shorter than a tick.
    auto refresher = iotauth::NewRefresher(cache, client, 5ms, 1ns);
    auto [ctx, cancel] = core::WithCancel(core::Context());
    core::Error runErr;
    std::thread runner([&, ctx = ctx] { runErr = refresher->Run(ctx); });
    ASSERT_TRUE(fake.WaitForRequests(1, 10s));
    fake.SetDefault(Endpoint::Snapshot, tc.answer);
    // Two more loads: the first has the new answer, and its outcome is
    // applied before the second is asked for.
    const bool answered = fake.WaitForRequests(fake.Requests().size() + 2, 10s);
    // Before the end, which fails the load under way.
    const auto failed = client->Figures().counts[size_t(slot::Call::Snapshot)][size_t(slot::Outcome::Failed)];
    cancel();
    runner.join();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(runErr) << runErr.message();

    const auto st = cache->Status();
    EXPECT_EQ(st.Count, tc.wantCount);
    EXPECT_EQ(st.LastError, tc.wantError);
    EXPECT_EQ(bool(cache->Device(0x00ABCDEF)), tc.wantCount == 1);
    EXPECT_EQ(failed != 0, !tc.wantError.empty());
  }
}

TEST_F(SlotClientTest, SuccessWithUndecodableBodyIsATransientDecodeError) {
  fake.SetDefault(Endpoint::Snapshot, {200, "<html>oops</html>", 0ms, "text/html"});
  fake.SetDefault(Endpoint::Versions, {200, R"({"data":{"versions":{"a":"1"}}})"});

  auto snap = client.Snapshot(ctx);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().message().starts_with("decode slot response: ")) << snap.error().message();
  EXPECT_FALSE(snap.error().cause().message().empty());
  EXPECT_FALSE(slot::IsPermanent(snap.error()));

  auto v = client.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "decode slot response: " + v.error().cause().message());
  EXPECT_FALSE(slot::IsPermanent(v.error()));
}

TEST_F(SlotClientTest, NonSuccessStatusBecomesHTTPError) {
  struct Case {
    int status;
    std::string body;
    std::string wantMessage;
    bool permanent;
  } cases[] = {
      {409, R"({"message":"exists"})", "exists", true},
      {422, R"({"Message":"bad model","code":7})", "bad model", true},
      {400, " plain \n", " plain \n", true},  // untrimmed
      {404, R"({"message":""})", R"({"message":""})", true},
      {429, R"({"message":"slow down"})", "slow down", false},
      {500, "internal failure", "internal failure", false},
      {503, "", "", false},
      {302, "", "", false},  // redirects are not followed
  };
  for (const auto& c : cases) {
    fake.Enqueue(Endpoint::Register, {c.status, c.body, 0ms, "text/plain"});
    auto err = client.Register(ctx, {});
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.message(), "slot HTTP " + std::to_string(c.status) + ": " + c.wantMessage);
    const auto* h = err.Find<slot::HTTPError>();
    ASSERT_NE(h, nullptr) << c.status;
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Message, c.wantMessage);
    EXPECT_EQ(slot::IsPermanent(err), c.permanent) << c.status;
  }
  // The reads report the same way, and a failed read yields no map.
  fake.Enqueue(Endpoint::Versions, {503, ""});
  auto v = client.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().ends_with(": ")) << v.error().message();
  fake.Enqueue(Endpoint::Snapshot, {401, R"({"message":"bad token"})"});
  auto snap = client.Snapshot(ctx);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "slot HTTP 401: bad token");
  EXPECT_TRUE(slot::IsPermanent(snap.error()));
}

TEST(SlotClientLimits, WholeRequestTimeLimit) {
  FakeSlotService fake;
  fake.SetDefault(Endpoint::Versions, {200, FakeSlotService::VersionsBody({}), 30s});
  slot::Client client(fake.BaseURL(), kToken, {.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto v = client.Versions(core::Context());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v);
  EXPECT_LT(took, 10s);  // far sooner than the server would answer
  EXPECT_TRUE(v.error().message().starts_with("GET " + fake.BaseURL() + "/api/slot/v1/iot/auth-versions: "))
      << v.error().message();
  EXPECT_FALSE(core::IsContextError(v.error()));
  EXPECT_FALSE(slot::IsPermanent(v.error()));
}

TEST_F(SlotClientTest, CancellationAbortsATransferInFlight) {
  fake.SetDefault(Endpoint::Register, {200, "{}", 30s});
  auto [cctx, cancel] = core::WithCancel(ctx);
  std::thread canceller([&] {
    fake.WaitForRequests(1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto err = client.Register(cctx, {});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::Canceled())) << err.message();
  EXPECT_TRUE(err.message().ends_with(": context canceled")) << err.message();
  EXPECT_FALSE(slot::IsPermanent(err));
  EXPECT_LT(took, 10s);
  ASSERT_EQ(fake.Requests().size(), 1u);  // the request had reached the service

  // The context's deadline ends a transfer the same way.
  fake.SetDefault(Endpoint::Snapshot, {200, "{}", 30s});
  auto [dctx, dcancel] = core::WithTimeout(ctx, 200ms);
  auto snap = client.Snapshot(dctx);
  dcancel();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().Is(core::DeadlineExceeded())) << snap.error().message();

  // A context that has already ended sends nothing.
  size_t before = fake.Requests().size();
  EXPECT_TRUE(client.Register(cctx, {}).Is(core::Canceled()));
  EXPECT_EQ(fake.Requests().size(), before);
}

// An error text from the peer becomes a log line on every retry and a status
// field served as JSON: it is cut to 512 bytes, at a character boundary.
TEST_F(SlotClientTest, PeerTextsInErrorsAreCut) {
  const std::string mark = "… (truncated)";
  const std::string e = "\xc3\xa9";  // é, two bytes
  std::string accents = "a";
  for (int i = 0; i < 300; ++i) accents += e;
  std::string cutAccents = "a";
  for (int i = 0; i < 255; ++i) cutAccents += e;  // 511 bytes: the 256th would split at 512
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {std::string(5 << 20, 'x'), std::string(512, 'x') + mark},  // read only up to the 4 MiB cap
      {std::string(512, 'y'), std::string(512, 'y')},
      {std::string(513, 'y'), std::string(512, 'y') + mark},
      {accents, cutAccents + mark},
      {R"({"message":")" + std::string(2000, 'm') + R"("})", std::string(512, 'm') + mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    fake.Enqueue(Endpoint::Register, {500, c.body, 0ms, "text/plain"});
    auto err = client.Register(ctx, {});
    const auto* h = err.Find<slot::HTTPError>();
    ASSERT_NE(h, nullptr) << err.message().substr(0, 200);
    EXPECT_EQ(h->Status, 500);
    EXPECT_EQ(h->Message, c.want);
    EXPECT_EQ(err.message(), "slot HTTP 500: " + c.want);
  }

  // A success answer that cannot be decoded may name the peer's text too.
  fake.Enqueue(Endpoint::Versions,
               {200, R"({"data":{"versions":{")" + std::string(4000, 'k') + R"(":"not a number"}}})"});
  auto v = client.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("decode slot response: ")) << v.error().message().substr(0, 200);
  EXPECT_TRUE(v.error().message().ends_with(mark)) << v.error().message().substr(0, 200);
  EXPECT_LE(v.error().message().size(), 600u);
}

TEST_F(SlotClientTest, BodyIsCutAtFourMiB) {
  // A snapshot beyond the cap says which setting to raise, and loads once it is raised.
  std::string big = R"({"data":{"versions":{},"devices":[)";
  while (big.size() < (5u << 20)) big += R"({"username":"padding-padding-padding"},)";
  big += R"({}]}})";
  ASSERT_TRUE(slot::DecodeSnapshotResponse(big));
  fake.SetDefault(Endpoint::Snapshot, {200, big});
  auto snap = client.Snapshot(ctx);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "slot response exceeds 4194304 bytes; raise SLOT_MAX_RESPONSE_BYTES");
  EXPECT_FALSE(slot::IsPermanent(snap.error()));
  auto raised = slot::New(fake.BaseURL(), kToken, 6 << 20)->Snapshot(ctx);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->Devices.size(), slot::DecodeSnapshotResponse(big)->Devices.size());
}

// A snapshot is decoded while it arrives: its devices reach the sink before
// the answer is over, and a failure of the transfer mid-body is the call's
// outcome whatever the decoder had found so far.
TEST(SlotClientStreaming, DevicesArriveBeforeTheAnswerEnds) {
  FakeSlotService fake;
  core::Context ctx;
  iotauth::Snapshot want;
  want.Versions = {{"devices", 3}};
  for (uint32_t i = 1; i <= 20000; ++i) {
    iotauth::Device d = sampleSnapshot().Devices[0];
    d.DeviceID = i;
    d.Username = "dev-" + std::to_string(i);
    want.Devices.push_back(d);
  }
  const std::string body = FakeSlotService::SnapshotBody(want);
  ASSERT_GT(body.size(), 4u << 20);
  slot::Client client(fake.BaseURL(), kToken, {.maxResponseBytes = 8 << 20});

  // Whole: every device in order.
  fake.Enqueue(Endpoint::Snapshot, {200, body});
  auto snap = client.Snapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Versions, want.Versions);
  ASSERT_EQ(snap->Devices.size(), want.Devices.size());
  EXPECT_EQ(snap->Devices.back().Username, "dev-20000");

  // The peer stalls after the first 200 kB: the devices in them were handed
  // on, then the time limit ends the call.
  FakeAnswer stalled{200, ""};
  stalled.sharedBody = std::make_shared<const std::string>(body);
  stalled.cutBodyAt = 200000;
  stalled.stallAfterCut = 60s;
  fake.Enqueue(Endpoint::Snapshot, stalled);
  iotauth::DeviceList seen;
  slot::Client limited(fake.BaseURL(), kToken, {.timeout = 3s, .maxResponseBytes = 8 << 20});
  auto start = std::chrono::steady_clock::now();
  auto v = limited.Snapshot(ctx, seen);
  ASSERT_FALSE(v);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(v.error().message().starts_with("GET " + fake.BaseURL() + "/api/slot/v1/iot/auth-snapshot?iot_type=1: "))
      << v.error().message();
  EXPECT_GT(seen.devices.size(), 100u);
  EXPECT_LT(seen.devices.size(), 1000u);

  // Cancelled by the sink itself mid-body.
  fake.Enqueue(Endpoint::Snapshot, stalled);
  auto [cctx, cancel] = core::WithCancel(ctx);
  struct CancelAfter final : iotauth::DeviceSink {
    core::CancelFunc cancel;
    size_t n = 0;
    void Add(const iotauth::Device&) override {
      if (++n == 100) cancel();
    }
  } sink;
  sink.cancel = cancel;
  v = client.Snapshot(cctx, sink);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(core::Canceled())) << v.error().message();
  EXPECT_EQ(v.error().message(),
            "GET " + fake.BaseURL() + "/api/slot/v1/iot/auth-snapshot?iot_type=1: context canceled");

  // A body that breaks off mid-answer fails as a transfer, not as a decode.
  FakeAnswer cut{200, body};
  cut.cutBodyAt = body.size() / 2;
  fake.Enqueue(Endpoint::Snapshot, cut);
  v = client.Snapshot(ctx, seen);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("GET ")) << v.error().message();

  // Beyond the cap the setting to raise is named, even when the decoder has
  // already found the body wrong.
  fake.Enqueue(Endpoint::Snapshot, {200, "x" + body});
  v = slot::New(fake.BaseURL(), kToken, 4 << 20)->Snapshot(ctx, seen);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "slot response exceeds 4194304 bytes; raise SLOT_MAX_RESPONSE_BYTES");
  // Within the cap a wrong body is a decode error, and its connection is kept.
  const int connections = fake.ConnectionCount();
  slot::Client same(fake.BaseURL(), kToken, {.maxResponseBytes = 8 << 20});
  fake.Enqueue(Endpoint::Snapshot, {200, "x" + body});
  v = same.Snapshot(ctx, seen);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "decode slot response: invalid character in JSON value");
  ASSERT_TRUE(same.Snapshot(ctx));
  EXPECT_EQ(fake.ConnectionCount(), connections + 1);
}

TEST(SlotClientLimits, ConfiguredCapAppliesToEveryAnswer) {
  FakeSlotService fake;
  core::Context ctx;
  slot::Client client(fake.BaseURL(), kToken, {.maxResponseBytes = 64});
  const std::string cut = "slot response exceeds 64 bytes; raise SLOT_MAX_RESPONSE_BYTES";

  fake.Enqueue(Endpoint::Versions, {200, FakeSlotService::VersionsBody({{std::string(64, 'k'), 1}})});
  auto v = client.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), cut);

  // Exactly at the cap the answer is whole.
  std::string exact = FakeSlotService::VersionsBody({{"devices", 1}});
  exact.insert(exact.size() - 1, 64 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 64u);
  fake.Enqueue(Endpoint::Versions, {200, exact});
  v = client.Versions(ctx);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (iotauth::VersionMap{{"devices", 1}}));

  // Error answers are cut there and keep their status; a success body of a
  // registration is not read, so its length does not matter.
  fake.Enqueue(Endpoint::Register, {422, std::string(100, 'e'), 0ms, "text/plain"});
  auto err = client.Register(ctx, {});
  const auto* h = err.Find<slot::HTTPError>();
  ASSERT_NE(h, nullptr) << err.message();
  EXPECT_EQ(h->Status, 422);
  EXPECT_EQ(h->Message, std::string(64, 'e'));
  fake.Enqueue(Endpoint::Register, {200, std::string(100, 'o')});
  EXPECT_FALSE(client.Register(ctx, {}));
}

TEST_F(SlotClientTest, ConnectionIsReusedAcrossCallsAndThreads) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Versions(ctx));
    ASSERT_TRUE(client.Snapshot(ctx));
    ASSERT_FALSE(client.Register(ctx, {}));
  }
  // Error answers keep the connection too.
  fake.Enqueue(Endpoint::Register, {409, R"({"message":"exists"})"});
  ASSERT_TRUE(client.Register(ctx, {}));
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { ASSERT_TRUE(client.Versions(ctx)); }).join();
  }
  EXPECT_EQ(fake.Requests().size(), 13u);
  EXPECT_EQ(fake.ConnectionCount(), 1);
}

TEST_F(SlotClientTest, ConcurrentCallsShareAPool) {
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        bool ok = (t + i) % 2 == 0 ? client.Versions(ctx).has_value() : !client.Register(ctx, {});
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.Requests().size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_LE(fake.ConnectionCount(), kThreads);
}

// Two long-lived callers each keep to the connection they use: a caller gets
// back the pooled transfer it used last, not the one released last.
TEST_F(SlotClientTest, EachCallerKeepsItsOwnConnection) {
  // Caller A's first call hangs until cancelled, so caller B's first call
  // needs a transfer of its own.
  fake.Enqueue(Endpoint::Versions, {200, "{}", 60s});
  auto [actx, cancelA] = core::WithCancel(ctx);
  std::atomic<int> turn{0};
  auto await = [&](int mine) {
    for (int t = turn.load(); t != mine; t = turn.load()) turn.wait(t);
  };
  auto pass = [&] {
    turn.fetch_add(1);
    turn.notify_all();
  };
  constexpr int kRounds = 3;
  std::atomic<int> failures{0};
  std::thread a([&] {
    if (client.Versions(actx)) ++failures;  // cancelled
    for (int i = 0; i < kRounds; ++i) {
      await(2 * i);
      if (!client.Versions(ctx)) ++failures;
      pass();
    }
  });
  std::thread b([&] {
    if (!fake.WaitForRequests(1, 10s) || !client.Snapshot(ctx)) ++failures;
    cancelA();
    for (int i = 0; i < kRounds; ++i) {
      await(2 * i + 1);
      if (!client.Snapshot(ctx)) ++failures;
      pass();
    }
  });
  a.join();
  b.join();
  ASSERT_EQ(failures.load(), 0);

  auto versions = fake.Requests(Endpoint::Versions);
  auto snapshots = fake.Requests(Endpoint::Snapshot);
  ASSERT_EQ(versions.size(), 1u + kRounds);
  ASSERT_EQ(snapshots.size(), 1u + kRounds);
  for (int i = 1; i <= kRounds; ++i) {
    EXPECT_EQ(versions[i].connection, versions[1].connection) << i;
    EXPECT_EQ(snapshots[i].connection, snapshots[0].connection) << i;
  }
  EXPECT_NE(versions[1].connection, snapshots[0].connection);
}

TEST_F(SlotClientTest, AnswerCutMidBodyIsTransientAndTheNextCallIsServed) {
  const std::string snapshot = FakeSlotService::SnapshotBody(sampleSnapshot());
  fake.SetDefault(Endpoint::Snapshot, {200, snapshot});
  FakeAnswer cut{200, snapshot};
  cut.cutBodyAt = snapshot.size() / 2;
  fake.Enqueue(Endpoint::Snapshot, cut);
  FakeAnswer cutError{503, FakeSlotService::ErrorBody("overloaded")};
  cutError.cutBodyAt = 5;
  fake.Enqueue(Endpoint::Versions, cutError);

  auto snap = client.Snapshot(ctx);
  ASSERT_FALSE(snap);
  EXPECT_FALSE(slot::IsPermanent(snap.error())) << snap.error().message();
  auto v = client.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_FALSE(slot::IsPermanent(v.error())) << v.error().message();

  // The broken connections are not reused.
  snap = client.Snapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Devices.size(), 1u);
  EXPECT_EQ(fake.ConnectionCount(), 3);
}

TEST(SlotClientErrors, TransportFailuresAndBadInputShowNoSecret) {
  core::Context ctx;
  std::string deadURL;
  {
    FakeSlotService gone;
    deadURL = "http://user:url-password@127.0.0.1:" + std::to_string(gone.Port());
  }
  slot::Client refused(deadURL, kToken);
  auto v = refused.Versions(ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("GET http://user@127.0.0.1:")) << v.error().message();
  EXPECT_EQ(v.error().message().find("url-password"), std::string::npos);
  EXPECT_EQ(v.error().message().find(kToken), std::string::npos);
  EXPECT_FALSE(slot::IsPermanent(v.error()));

  FakeSlotService fake;
  for (auto [url, token] :
       {std::pair{fake.BaseURL(), std::string("tok\r\nX-Injected: 1")},
        std::pair{std::string("http://[bad"), std::string(kToken)},
        std::pair{std::string("ftp://127.0.0.1:") + std::to_string(fake.Port()), std::string(kToken)}}) {
    slot::Client c(url, token);
    auto err = c.Register(ctx, {});
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.message().find(token), std::string::npos) << err.message();
    EXPECT_FALSE(slot::IsPermanent(err));
  }
  EXPECT_EQ(fake.ConnectionCount(), 0);
}

}  // namespace
