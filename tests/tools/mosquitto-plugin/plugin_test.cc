// The broker plug-in loaded by a real mosquitto, deciding through the real
// server binary's hooks: devices from the fake slot service, the server's own
// MQTT account publishing downstream through the same broker, and an account
// of the broker's own password file behind the hooks' "ignore".
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "integration/e2e.h"
#include "support/fake_http_server.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;
using Endpoint = testsupport::FakeSlotService::Endpoint;

namespace {

constexpr uint32_t kDevice = 0x0000ABCD;
constexpr char kDeviceUser[] = "tmx3-0000ABCD";
constexpr char kDeviceSecret[] = "00112233445566778899AABBCCDDEEFF";  // DeviceOf's password
constexpr char kHookToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";
constexpr char kAPIToken[] = "api-token-0123456789abcdefghijklmnopqrstuvw";

// One MQTT 3.1.1 client (libmosquitto, its network loop on a thread of its
// own); connect() tells whether the broker let it in.
class Client {
 public:
  Client(const std::string& url, const std::string& clientID) {
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    mosq_ = mosquitto_new(clientID.c_str(), true, this);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->done(connack_, rc); });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int n, const int* granted) {
      static_cast<Client*>(self)->done(suback_, n > 0 ? granted[0] : 0x80);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      c->messages_.emplace_back(m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen));
      c->cv_.notify_all();
    });
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  bool connect(const std::string& user, const std::string& password) {
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    if (mosquitto_connect(mosq_, "127.0.0.1", port_, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_loop_start(mosq_);
    return wait(connack_) == 0;
  }
  // Whether the broker granted the subscription.
  bool subscribe(const std::string& filter) {
    if (mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
    return wait(suback_) < 0x80;
  }
  void publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  }
  std::optional<std::pair<std::string, std::string>> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
    auto m = messages_.front();
    messages_.pop_front();
    return m;
  }

 private:
  static constexpr int connack_ = 0, suback_ = 1;
  void done(int which, int value) {
    std::lock_guard lock(mu_);
    results_[which] = value;
    cv_.notify_all();
  }
  // The next CONNACK or SUBACK code; -1 when none came in time.
  int wait(int which) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 15s, [&] { return results_[which].has_value(); })) return -1;
    int v = *results_[which];
    results_[which].reset();
    return v;
  }

  mosquitto* mosq_ = nullptr;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> results_[2];
  std::deque<std::pair<std::string, std::string>> messages_;
};

class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mosqauth-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The broker may run as its own user: everything it reads is world-readable.
    fs::permissions(dir_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    write("token", std::string(kHookToken) + "\n");
    write("acl", "user observer\ntopic read #\n");
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(30s);
    }
    server_.reset();
    broker_.reset();
    slot_.Stop();
    fs::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    fs::permissions(dir_ / name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  // A broker whose plug-in asks `url` within `timeout`; the observer account
  // is in its password file and may read everything through its acl_file.
  void startBroker(const std::string& url, const std::string& timeout, const std::vector<std::string>& extra = {}) {
    testsupport::MosquittoOptions opts;
    opts.Config = {"plugin " + std::string(PLUGIN_MODULE), "plugin_opt_url " + url,
                   "plugin_opt_token_file " + (dir_ / "token").string(), "plugin_opt_timeout " + timeout,
                   "acl_file " + (dir_ / "acl").string()};
    opts.Config.insert(opts.Config.end(), extra.begin(), extra.end());
    auto b = testsupport::Mosquitto::Start({{kObserverUser, kObserverPassword}}, opts);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    broker_ = std::move(*b);
  }

  // The server on `addr`, publishing through the broker, with the device
  // cache loaded and its MQTT connection (admitted by the plug-in) up.
  void startServer(const std::string& addr, const std::map<std::string, std::string>& extra = {}) {
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 1}};
    snap.Devices = {DeviceOf(kDevice)};
    slot_.SetDefault(Endpoint::Snapshot, {200, testsupport::FakeSlotService::SnapshotBody(snap)});
    slot_.SetDefault(Endpoint::Versions, {200, testsupport::FakeSlotService::VersionsBody(snap.Versions)});
    std::map<std::string, std::string> env = {
        {"HTTP_ADDR", addr},
        {"RB_DATA_DIR", (dir_ / "rb").string()},
        {"SLOT_BASE_URL", slot_.BaseURL()},
        {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
        {"MQTT_ENABLED", "true"},
        {"MQTT_BROKER_URL", broker_->URL()},
        {"MQTT_USERNAME", kServerUser},
        {"MQTT_PASSWORD", kServerPassword},
        {"TMX3_FIXED_IV", kIVHex},
        {"EMQX_HTTP_AUTH_TOKEN", kHookToken},
        {"LOGICAL_API_ENABLED", "true"},
        {"LOGICAL_API_TOKEN", kAPIToken},
        {"SHUTDOWN_TIMEOUT", "5s"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = testsupport::Do(addr, "GET", "/api/v1/runtime",
                                   {{"Authorization", std::string("Bearer ") + kAPIToken}}, "");
          if (r.body.find(R"("mqtt":{"enabled":true,"connected":true)") == std::string::npos) return false;
          // Ready also means the device cache has been loaded.
          return testsupport::Do(addr, "GET", "/readyz", {}, "").status == 200;
        },
        30s))
        << server_->Stderr() << broker_->Log();
  }

  fs::path dir_;
  testsupport::FakeSlotService slot_;
  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<testsupport::ChildProcess> server_;
};

TEST_F(PluginTest, DecidesThroughTheServersHooks) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  startBroker("http://" + addr, "2s");
  startServer(addr);

  // The observer is unknown to the server ("ignore"): the plug-in defers and
  // the broker's password file and acl_file let it in and subscribe.
  Client observer(broker_->URL(), "observer-1");
  ASSERT_TRUE(observer.connect(kObserverUser, kObserverPassword)) << broker_->Log();
  ASSERT_TRUE(observer.subscribe("iot/0001/+/upstream"));

  struct Login {
    const char* name;
    std::string user, password, clientID;
    bool admitted;
  };
  const std::vector<Login> logins = {
      {"device", kDeviceUser, kDeviceSecret, kDeviceUser, true},
      {"wrong password", kDeviceUser, "00000000000000000000000000000000", kDeviceUser, false},
      {"client identifier not the user name", kDeviceUser, kDeviceSecret, "someone-else", false},
      {"unknown tmx3- name", "tmx3-nobody", "x", "tmx3-nobody", false},
      // "ignore" with no other source that knows the name is a refusal.
      {"unknown everywhere", "stranger", "x", "stranger", false},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.name);
    Client c(broker_->URL(), l.clientID);
    EXPECT_EQ(c.connect(l.user, l.password), l.admitted) << broker_->Log();
  }

  Client device(broker_->URL(), kDeviceUser);
  ASSERT_TRUE(device.connect(kDeviceUser, kDeviceSecret)) << broker_->Log();
  EXPECT_TRUE(device.subscribe("iot/0001/0000ABCD/downstream"));
  EXPECT_FALSE(device.subscribe("iot/0001/+/downstream"));
  EXPECT_FALSE(device.subscribe("iot/0001/0000ABCD/upstream"));

  // A publication outside its own upstream topic is dropped by the broker;
  // the one after it, on its own topic, is the first the observer sees.
  device.publish("iot/0001/0000ABCE/upstream", "not mine");
  device.publish("iot/0001/0000ABCD/downstream", "wrong way");
  device.publish("iot/0001/0000ABCD/upstream", "mine");
  auto got = observer.next(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "iot/0001/0000ABCD/upstream");
  EXPECT_EQ(got->second, "mine");

  // The server's own account publishes downstream through the broker and the
  // device receives it.
  std::string frame = callerFrame(kDevice);
  auto r = testsupport::Do(addr, "POST", "/api/v1/devices/0000ABCD/downstream",
                           {{"Authorization", std::string("Bearer ") + kAPIToken},
                            {"Content-Type", "application/json"},
                            {"Idempotency-Key", "plugin-test-1"}},
                           R"({"payload_base64":")" + Base64(frame) + R"("})");
  EXPECT_EQ(r.status, 202) << r.body;
  auto down = device.next(10s);
  ASSERT_TRUE(down.has_value()) << broker_->Log();
  EXPECT_EQ(down->first, "iot/0001/0000ABCD/downstream");
  EXPECT_EQ(down->second, frame);

  // The server stops: no new login gets in.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(30s), 0);
  server_.reset();
  Client late(broker_->URL(), kDeviceUser + std::string("-late"));
  EXPECT_FALSE(late.connect(kDeviceUser, kDeviceSecret));
  Client again(broker_->URL(), kDeviceUser);
  EXPECT_FALSE(again.connect(kDeviceUser, kDeviceSecret));

  std::string log = broker_->Log();
  EXPECT_NE(log.find("tmx3 auth: broker hook authn failed, denying client \"tmx3-0000ABCD\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find(kHookToken), std::string::npos);
  EXPECT_EQ(log.find(kDeviceSecret), std::string::npos);
}

// The plug-in answers the broker management API's client lookup for the
// clients it admitted: the server's online route works on mosquitto.
TEST_F(PluginTest, AnswersTheClientLookupForTheClientsItAdmitted) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string api = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string secret = "lookup-secret-0123456789";
  write("api_secret", secret + "\n");
  startBroker("http://" + addr, "2s",
              {"plugin_opt_api_listen " + api, "plugin_opt_api_key tmx3",
               "plugin_opt_api_secret_file " + (dir_ / "api_secret").string()});
  startServer(addr, {{"EMQX_API_BASE_URL", "http://" + api}, {"EMQX_API_KEY", "tmx3"}, {"EMQX_API_SECRET", secret}});
  auto online = [&] {
    auto r = testsupport::Do(addr, "GET", "/api/v1/devices/0000ABCD/online",
                             {{"Authorization", std::string("Bearer ") + kAPIToken}}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  };

  // Never seen: unknown to the broker, so offline with the client identifier only.
  auto never = online();
  EXPECT_EQ(never["online"], false) << never;
  EXPECT_EQ(never["data"]["clientid"], kDeviceUser);
  EXPECT_EQ(never["data"]["username"], "");
  {
    Client device(broker_->URL(), kDeviceUser);
    ASSERT_TRUE(device.connect(kDeviceUser, kDeviceSecret)) << broker_->Log();
    auto up = online();
    EXPECT_EQ(up["online"], true) << up;
    EXPECT_EQ(up["data"]["username"], kDeviceUser);
    EXPECT_EQ(up["data"]["ip_address"], "127.0.0.1");
    EXPECT_EQ(up["data"]["proto_name"], "MQTT");
    EXPECT_EQ(up["data"]["proto_ver"], 4);
    EXPECT_EQ(up["data"]["disconnected_at"], "");
    EXPECT_NE(up["data"]["connected_at"], "");
  }
  nlohmann::json gone;
  EXPECT_TRUE(Eventually(
      [&] {
        gone = online();
        return gone["online"] == false;
      },
      10s))
      << gone;
  EXPECT_EQ(gone["data"]["username"], kDeviceUser);
  EXPECT_NE(gone["data"]["disconnected_at"], "");

  // Without the key and secret the lookup is refused, and the server says so.
  EXPECT_EQ(testsupport::Do(api, "GET", "/api/v5/clients/tmx3-0000ABCD", {}, "").status, 401);
  EXPECT_EQ(broker_->Log().find(secret), std::string::npos);
}

TEST_F(PluginTest, DeniesWhenTheServerStallsPastTheTimeLimit) {
  // Would allow every login, but only long after the plug-in's time limit.
  testsupport::FakeHTTPServer stalled([](const testsupport::RecordedRequest&) {
    return testsupport::FakeAnswer{200, R"({"result":"allow"})", 60s};
  });
  startBroker(stalled.BaseURL(), "500ms");
  Client device(broker_->URL(), kDeviceUser);
  EXPECT_FALSE(device.connect(kDeviceUser, kDeviceSecret));
  // A hook that does not answer in time is a denial, not an "ignore": the
  // password file is not asked either.
  Client observer(broker_->URL(), "observer-1");
  EXPECT_FALSE(observer.connect(kObserverUser, kObserverPassword));
  EXPECT_NE(broker_->Log().find("timed out"), std::string::npos) << broker_->Log();
  stalled.Stop();
}

}  // namespace
