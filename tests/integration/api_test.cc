// The broker hooks and the external API through the real binary, over real
// HTTP: devices from the fake slot service, online queries answered by a fake
// of the broker's management API, publications delivered by a real mosquitto.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/json.h"
#include "integration/e2e.h"
#include "support/fake_emqx_api.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;
using Endpoint = testsupport::FakeSlotService::Endpoint;
using testsupport::FakeEMQXAPI;
using testsupport::HttpHeaders;

namespace {

// Tests spell this ID as eight uppercase hex digits, 0000ABCD, in URL paths and topics, and as
// tmx3-0000ABCD for the username and client ID. The lowercase spelling is refused by the API.
constexpr uint32_t kDevice = 0x0000ABCD;
// Present in the snapshot but not enabled, so it exercises refusals that differ from those for a
// name the cache has never seen.
constexpr uint32_t kDisabled = 0x0000DEAD;
// The hooks and the external API each get their own token; hook() sends this one and api() the
// other.
constexpr char kHookToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";
constexpr char kAPIToken[] = "api-token-0123456789abcdefghijklmnopqrstuvw";
constexpr char kDeviceSecret[] = "00112233445566778899AABBCCDDEEFF";  // DeviceOf's password

// Fixture that surrounds one server process with its peers. SetUp starts the broker and fills the
// slot service, but leaves the server to startServer(), because each test picks its own
// environment. After that hook() and api() talk to it over HTTP, each with its own token, while
// tests steer emqx_ to change what the broker's management API answers. TearDown stops the server
// before the fakes it depends on.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = startBroker();
    // A fatal failure here skips the test body, but TearDown still runs, which is one reason it
    // checks server_ for null.
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    dir_ = caseDir("logical-api");
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 2}};
    // Both devices go into the cache, the disabled one included, so the runtime report counts 2.
    snap.Devices = {DeviceOf(kDevice), DeviceOf(kDisabled)};
    snap.Devices[1].Enabled = false;
    slot_.ServeSnapshot(snap);
  }
  void TearDown() override {
    // Null when the test never got as far as startServer(). Otherwise every test also checks that
    // SIGTERM leads to exit status 0 within 30 seconds, with the server's stderr shown if it does
    // not.
    if (server_) {
      server_->Signal(SIGTERM);
      auto status = server_->Wait(30s);
      EXPECT_TRUE(status.has_value() && *status == 0) << server_->Stderr();
    }
    server_.reset();
    // One test has already stopped this fake by the time TearDown runs, so Stop() has to bear a
    // second call.
    emqx_.Stop();
    slot_.Stop();
    fs::remove_all(dir_);
  }

  // Starts the server with everything on, then `changes` applied (an empty
  // value removes a variable), and waits until the device cache is loaded.
  void startServer(const std::map<std::string, std::string>& changes = {}) {
    port_ = testsupport::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    std::map<std::string, std::string> env = serverEnv(addr_, dir_ / "rb", slot_.BaseURL(), broker_->URL());
    // insert() keeps any value serverEnv() already set for the same name, whereas the loop over
    // changes below overwrites. The 60s API timeout is long so that a query held by the fake stays
    // pending for a whole test instead of failing early.
    env.insert({
        {"EMQX_HTTP_AUTH_TOKEN", kHookToken},
        {"EMQX_API_BASE_URL", emqx_.BaseURL()},
        {"EMQX_API_KEY", std::string(FakeEMQXAPI::kKey)},
        {"EMQX_API_SECRET", std::string(FakeEMQXAPI::kSecret)},
        {"EMQX_API_TIMEOUT", "60s"},
        {"LOGICAL_API_ENABLED", "true"},
        {"LOGICAL_API_TOKEN", kAPIToken},
    });
    for (const auto& [k, v] : changes) {
      if (v.empty()) {
        // The variable is left out of the child's environment altogether, not passed as an empty
        // string; {"EMQX_API_KEY", ""} therefore means no such variable.
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    // An allowed device login proves two things at once: the server is listening and the snapshot
    // has been loaded. A deny body does not contain "allow", so polling goes on until the device
    // is known. The MQTT connection is not covered, and tests that publish must wait for it
    // themselves.
    ASSERT_TRUE(Eventually([&] { return hook("authn", deviceLogin()).body.find("allow") != std::string::npos; }, 20s))
        << server_->Stderr();
  }

  static std::string deviceLogin() {
    return R"({"username":"tmx3-0000ABCD","password":")" + std::string(kDeviceSecret) +
           R"(","clientid":"tmx3-0000ABCD"})";
  }

  testsupport::HttpResponse hook(std::string_view which, std::string_view body,
                                 std::string_view auth = std::string_view("Bearer ")) {
    // The default "Bearer " is a marker that is swapped for the full valid header. An empty string
    // sends no Authorization header at all, and anything else goes out verbatim, such as the bare
    // token without its scheme.
    std::string value = auth == "Bearer " ? std::string("Bearer ") + kHookToken : std::string(auth);
    HttpHeaders h = {{"Content-Type", "application/json"}};
    if (!value.empty()) h.emplace_back("Authorization", value);
    return testsupport::Do(addr_, "POST", "/api/emqx/" + std::string(which), h, body);
  }

  testsupport::HttpResponse api(std::string_view method, std::string_view path, HttpHeaders h = {},
                                std::string_view body = {}) {
    // Added on every call, so a request without a token has to go through testsupport::Get
    // instead. The headers are taken by value, which leaves the caller's list free for reuse.
    h.emplace_back("Authorization", std::string("Bearer ") + kAPIToken);
    return testsupport::Do(addr_, method, path, h, body);
  }

  std::unique_ptr<testsupport::Mosquitto> broker_;
  testsupport::FakeSlotService slot_;
  FakeEMQXAPI emqx_;
  // Null until startServer() runs.
  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(API, HooksDecideFromTheDeviceCache) {
  startServer();
  // Compared byte for byte, including key order and the trailing newline. The two allow rules name
  // only this device's own topics at QoS 0, and the closing deny on "#" covers everything else.
  const std::string deviceAllow =
      R"({"acl":[{"action":"publish","permission":"allow","qos":[0],"retain":false,"topic":"iot/0001/0000ABCD/upstream"},)"
      R"({"action":"subscribe","permission":"allow","qos":[0],"topic":"iot/0001/0000ABCD/downstream"},)"
      R"({"action":"all","permission":"deny","topic":"#"}],"is_superuser":false,"result":"allow"})"
      "\n";
  // Rows are filled by position, and status follows auth, so each row must spell out auth even
  // where it equals the default.
  struct Case {
    std::string name, hook, body, auth = "Bearer ";
    int status;
    std::string want;
  };
  // A JSON fragment without braces; rows add the opening brace and their own fields around it.
  const std::string dev = R"("username":"tmx3-0000ABCD","clientid":"tmx3-0000ABCD")";
  // A refusal by policy is still HTTP 200 with "deny" in the body; 401 is for a missing token and
  // 400 for a body that does not parse. An unknown name with the tmx3- prefix is denied, while
  // other unknown names get "ignore". The two allowed authz rows send qos and retain once as
  // strings and once as a number and a boolean, so both forms must be accepted.
  const std::vector<Case> cases = {
      {"device login", "authn", deviceLogin(), "Bearer ", 200, deviceAllow},
      {"bare token", "authn", deviceLogin(), kHookToken, 200, deviceAllow},
      {"no token", "authn", deviceLogin(), "", 401, "{\"result\":\"deny\"}\n"},
      {"server account", "authn",
       R"({"username":"logical-server","password":")" + std::string(kServerPassword) +
           R"(","clientid":"tmx3-server-01"})",
       "Bearer ", 200,
       R"({"acl":[{"action":"publish","permission":"allow","qos":[0],"retain":false,"topic":"iot/0001/+/downstream"},)"
       R"({"action":"all","permission":"deny","topic":"#"}],"is_superuser":false,"result":"allow"})"
       "\n"},
      {"disabled device", "authn",
       R"({"username":"tmx3-0000DEAD","password":")" + std::string(kDeviceSecret) + R"(","clientid":"tmx3-0000DEAD"})",
       "Bearer ", 200, "{\"result\":\"deny\"}\n"},
      {"unknown tmx3- name", "authn", R"({"username":"tmx3-nobody","password":"x","clientid":"x"})", "Bearer ", 200,
       "{\"result\":\"deny\"}\n"},
      {"other unknown name", "authz", R"({"username":"nobody","action":"publish","topic":"x","qos":0})", "Bearer ", 200,
       "{\"result\":\"ignore\"}\n"},
      {"publish upstream", "authz",
       "{" + dev + R"(,"action":"publish","topic":"iot/0001/0000ABCD/upstream","qos":"0","retain":"false"})", "Bearer ",
       200, "{\"result\":\"allow\"}\n"},
      {"subscribe downstream", "authz",
       "{" + dev + R"(,"action":"subscribe","topic":"iot/0001/0000ABCD/downstream","qos":0,"retain":false})", "Bearer ",
       200, "{\"result\":\"allow\"}\n"},
      {"publish at QoS 1", "authz",
       "{" + dev + R"(,"action":"publish","topic":"iot/0001/0000ABCD/upstream","qos":1,"retain":false})", "Bearer ",
       200, "{\"result\":\"deny\"}\n"},
      {"not JSON", "authz", "{", "Bearer ", 400, "{\"result\":\"deny\"}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = hook(tc.hook, tc.body, tc.auth);
    EXPECT_EQ(r.status, tc.status) << r.error;
    EXPECT_EQ(r.body, tc.want);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }

  // A 10 MiB body is refused once its first 64 KiB are in; the rest is never read.
  testsupport::HttpConnection c(addr_);
  // The header promises 10 << 20 = 10485760 bytes, but only 13 + 71680 = 71693 follow. That is
  // past the 65536 limit yet far short of the whole, so a server that waited for the complete body
  // would not answer.
  ASSERT_TRUE(c.Send("POST /api/emqx/authz HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: " +
                     std::string(kHookToken) + "\r\nContent-Length: " + std::to_string(10 << 20) + "\r\n\r\n" +
                     "{\"username\":\"" + std::string(70 * 1024, 'a')));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, "{\"result\":\"deny\"}\n");
  // The unread rest of the body would otherwise be taken for the next request, so the connection
  // cannot be kept.
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST_F(API, PublicationReachesTheDeviceOnceAndReportsIt) {
  // Subscribed before anything is published: the message is sent with retain false, so a later
  // subscriber would miss it.
  Observer observer(broker_->URL());
  startServer();
  // startServer() waits only for the device cache. Publishing needs the MQTT link too, hence the
  // wait for readiness and then for a connected service.
  ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr_, "/readyz").status == 200; }, 20s));
  ASSERT_TRUE(Eventually(
      [&] { return api("GET", "/api/v1/runtime").body.find("\"connected\":true") != std::string::npos; }, 20s));

  std::string frame = callerFrame(kDevice);  // a Register of model "TMX3-R1"
  std::string body = R"({"payload_base64":")" + Base64(frame) + R"("})";
  HttpHeaders key = {{"Idempotency-Key", "order-000042"}, {"Content-Type", "application/json"}};
  const std::string path = "/api/v1/devices/0000ABCD/downstream";

  auto first = api("POST", path, key, body);
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(first.body, R"({"accepted":true,"device_id":"0000ABCD","duplicate":false,"qos":0,"retain":false,)"
                        R"("topic":"iot/0001/0000ABCD/downstream"})"
                        "\n");
  auto got = observer.NextRaw(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "iot/0001/0000ABCD/downstream");
  ASSERT_EQ(got->second, frame);  // published unchanged
  // Opening the envelope with the device's own key shows that what arrived is readable by that
  // device, beyond being the same bytes.
  v1::Envelope env;
  ASSERT_TRUE(env.ParseFromString(got->second));
  auto plain = wire::DecryptContent(testsupport::KeyOf(kDevice), env.encrypted_request(), kIV);
  ASSERT_TRUE(plain.has_value());
  v1::Request back;
  ASSERT_TRUE(back.ParseFromString(*plain));
  EXPECT_EQ(back.register_().model_no(), "TMX3-R1");

  // The same key again: answered as a duplicate, nothing published.
  auto again = api("POST", path, key, body);
  // 200 instead of the 202 of a fresh publication, and the body carries no qos or retain.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body,
            R"({"accepted":true,"device_id":"0000ABCD","duplicate":true,"topic":"iot/0001/0000ABCD/downstream"})"
            "\n");
  EXPECT_FALSE(observer.NextRaw(1s).has_value());

  // A disabled device is refused before its body is looked at.
  auto disabled = api("POST", "/api/v1/devices/0000DEAD/downstream", key, "not json");
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(disabled.body, "{\"error\":\"设备未分配、已注销或尚未进入认证缓存\"}\n");

  auto runtime = core::json::Value::parse(api("GET", "/api/v1/runtime").body);
  // Three posts were made, but only the first counts: the duplicate and the refused one add
  // nothing.
  EXPECT_EQ(runtime["metrics"]["api_published"], 1);
  EXPECT_EQ(runtime["cache"]["count"], 2);
  EXPECT_EQ(runtime["services"]["mqtt"]["connected"], true);
  EXPECT_EQ(runtime["services"]["kafka"]["enabled"], false);
}

TEST_F(API, OnlineAsksTheBrokerWithItsCredentials) {
  startServer();
  struct Case {
    std::string name;
    testsupport::EMQXAnswer answer;
    int status;
    std::string want;  // a part of the body
  };
  // A client the broker does not know is a normal offline answer with an empty record, not an
  // error. Only a failure of the broker's API itself becomes a 502.
  const std::vector<Case> cases = {
      {"connected", FakeEMQXAPI::Record("tmx3-0000ABCD", true), 200, "\"online\":true"},
      {"known, disconnected", FakeEMQXAPI::Record("tmx3-0000ABCD", false), 200, "\"online\":false"},
      {"unknown to the broker", FakeEMQXAPI::NotFound(), 200,
       R"({"data":{"clientid":"tmx3-0000ABCD","username":"","connected":false,"ip_address":"","connected_at":"",)"
       R"("disconnected_at":"","node":"","proto_name":"","proto_ver":0},"online":false})"},
      {"broker failure", {500, "{}"}, 502, "{\"error\":\"EMQX HTTP 500\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same path gets a different answer each round, so a result remembered from the previous
    // query would fail the next case.
    emqx_.SetAnswer("tmx3-0000ABCD", tc.answer);
    auto r = api("GET", "/api/v1/devices/0000ABCD/online");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_NE(r.body.find(tc.want), std::string::npos) << r.body;
  }
  auto reqs = emqx_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(std::all_of(reqs.begin(), reqs.end(), [](const auto& r) { return r.authorized; }));
  EXPECT_EQ(reqs.back().target, "/api/v5/clients/tmx3-0000ABCD");

  // The hex value is the same as before; only the letter case makes it invalid.
  EXPECT_EQ(api("GET", "/api/v1/devices/0000abcd/online").body, "{\"error\":\"DeviceID无效\"}\n");
  auto noToken = testsupport::Get(addr_, "/api/v1/devices/0000ABCD/online");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, "{\"error\":\"invalid API token\"}\n");
}

// 64 online queries hang on a broker API that does not answer; the hooks and
// the probes go on answering meanwhile.
TEST_F(API, SlowBrokerAPIDoesNotDelayHooksOrProbes) {
  startServer();
  // The 120s delay is longer than the server's 60s API timeout, so no real answer can arrive while
  // the test measures.
  emqx_.SetDefault({200, FakeEMQXAPI::RecordBody("x", true), 120s});
  std::vector<std::unique_ptr<testsupport::HttpConnection>> hanging;
  for (int i = 0; i < 64; ++i) {
    // Each query needs its own connection, since its response stays outstanding.
    hanging.push_back(std::make_unique<testsupport::HttpConnection>(addr_, 60s));
    ASSERT_TRUE(hanging.back()->Send(testsupport::BuildRequest(
        "GET", "/api/v1/devices/0000ABCD/online", addr_, {{"Authorization", std::string("Bearer ") + kAPIToken}})));
  }
  ASSERT_TRUE(emqx_.WaitForRequests(32, 20s));  // the blocking lane is full

  std::vector<double> ms;
  // One connection carries all the measured requests, so connection setup weighs on the first at
  // most.
  testsupport::HttpConnection keep(addr_);
  for (int i = 0; i < 200; ++i) {
    auto t = std::chrono::steady_clock::now();
    // Every tenth request is a probe: i = 0, 10, ... 190 gives 20 probes and 180 hook calls.
    auto r = i % 10 == 0 ? keep.RoundTrip("GET", "/healthz")
                         : keep.RoundTrip("POST", "/api/emqx/authz",
                                          {{"Content-Type", "application/json"}, {"Authorization", kHookToken}},
                                          R"({"username":"tmx3-0000ABCD","clientid":"tmx3-0000ABCD",)"
                                          R"("action":"publish","topic":"iot/0001/0000ABCD/upstream","qos":0})");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    ASSERT_EQ(r.status, 200) << r.error;
  }
  std::sort(ms.begin(), ms.end());
  // With 200 sorted samples, p50 is element 100 and the maximum is the last.
  std::printf("hooks and probes while 64 online queries hang: p50 %.2f ms, max %.2f ms\n", ms[ms.size() / 2],
              ms.back());
  EXPECT_LT(ms.back(), 1000.0);  // a generous bound: they must not wait seconds for the broker API
  // A zero wait only polls. A readable socket would mean a query had been answered or closed, and
  // the timings above would no longer describe a loaded server.
  for (auto& c : hanging) EXPECT_FALSE(c->Readable(0ms));  // still hanging all along

  emqx_.Stop();  // the waiting queries now fail
  // All 64 must get an answer, including those that had not reached the fake when it stopped.
  for (auto& c : hanging) EXPECT_EQ(c->ReadResponse().status, 502);
}

// The assembly with parts switched off.
TEST_F(API, DisabledPartsAreReportedAsSuch) {
  // The API's base URL and secret stay set; the missing key alone is enough for the online query
  // to report that it is not configured.
  startServer({{"MQTT_ENABLED", ""}, {"EMQX_API_KEY", ""}});
  std::string body = R"({"payload_base64":")" + Base64(callerFrame(kDevice)) + R"("})";
  HttpHeaders key = {{"Idempotency-Key", "order-000043"}};
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failed key is released, so the retry publishes again
    auto r = api("POST", "/api/v1/devices/0000ABCD/downstream", key, body);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"MQTT downstream is disabled\"}\n");
  }
  EXPECT_EQ(api("GET", "/api/v1/devices/0000ABCD/online").body, "{\"error\":\"EMQX API is not configured\"}\n");
  // The online query was refused inside the server, without a call to the broker's API.
  EXPECT_TRUE(emqx_.Requests().empty());
  auto services = core::json::Value::parse(api("GET", "/api/v1/runtime").body)["services"];
  // The whole object is compared, so an added field or a changed key order fails here. Times of
  // events that never happened appear as 0001-01-01T00:00:00Z.
  EXPECT_EQ(services.dump(), R"({"kafka":{"enabled":false,"connected":false,"checked_at":"0001-01-01T00:00:00Z",)"
                             R"("last_message_at":"0001-01-01T00:00:00Z"},"mqtt":{"enabled":false,"connected":false,)"
                             R"("connected_at":"0001-01-01T00:00:00Z"}})");
}

TEST_F(API, WithoutTheAPIItsPathsFallToTheConsole) {
  // With the API off, a GET on its path returns the console's HTML page with status 200, so a
  // client cannot tell from the status alone. A POST gets 405.
  startServer({{"LOGICAL_API_ENABLED", ""}});
  auto get = api("GET", "/api/v1/runtime");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(api("POST", "/api/v1/devices/0000ABCD/downstream", {}, "{}").status, 405);
}

}  // namespace
