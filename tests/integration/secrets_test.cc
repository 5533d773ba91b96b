// Secrets never leave the process: every secret is set to a marker of its
// own, some through *_FILE, every route and every failure path is driven
// through the real binary (wrong tokens, a broker API answering 401 and 500, a
// failing slot service, an MQTT broker refusing the password, Kafka with SASL
// over the mock cluster), and no marker may show in the server's standard
// error, in any answer's head or body, in the status JSON, in the session
// token or in the files of the record store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "integration/e2e.h"
#include "support/fake_emqx_api.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;
using Endpoint = testsupport::FakeSlotService::Endpoint;
using testsupport::FakeEMQXAPI;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;

namespace {

constexpr uint32_t kDevice = 0x0000ABCD;
constexpr char kEmail[] = "admin@example.com";
constexpr char kKafkaUser[] = "kafka-user";
constexpr char kEMQXKey[] = "emqx-key";

// A secret's marker: the variable's name in it only to read failures easily,
// and a core of its own that is searched for alone, so that a cut or quoted
// copy is caught as well.
struct Secret {
  std::string var;
  std::string core;
  bool viaFile;
  std::string value() const { return "mk-" + core + "-" + var + "-0123456789abcdef"; }
};

const std::vector<Secret> kSecrets = {
    {"SLOT_IOT_SERVICE_TOKEN", "q7Zt5slotK2m", false},
    {"KAFKA_PASSWORD", "w3Jx9kafkP8v", true},
    {"MQTT_PASSWORD", "e6Yh1mqttL4n", false},
    {"EMQX_API_SECRET", "r2Bc8emqxS5d", true},
    {"EMQX_HTTP_AUTH_TOKEN", "t9Fg3hookA7s", false},
    {"LOGICAL_ADMIN_PASSWORD", "y4Nk6admnP1x", true},
    {"LOGICAL_ADMIN_SESSION_SECRET", "u8Dv2sessS6q", true},
    {"LOGICAL_API_TOKEN", "i5Wr7apitT3z", false},
    {"EMQX_HTTP_AUTH_TOKEN_NEXT", "h3Kd8nextB2w", true},
    {"LOGICAL_API_TOKEN_NEXT", "a6Lm1nextR9c", false},
    {"METRICS_TOKEN", "s4Vb7scrpM5e", true},
};

std::string secret(std::string_view var) {
  for (const auto& s : kSecrets) {
    if (s.var == var) return s.value();
  }
  ADD_FAILURE() << "no secret " << var;
  return {};
}

// Every form in which a secret could leave: its core, and the Base64 of the
// whole value and of the broker API's Basic credentials.
std::vector<std::pair<std::string, std::string>> leakForms() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : kSecrets) {
    out.emplace_back(s.var, s.core);
    out.emplace_back(s.var + " in Base64", Base64(s.value()).substr(0, 16));
  }
  out.emplace_back("EMQX Basic credentials",
                   Base64(std::string(kEMQXKey) + ":" + secret("EMQX_API_SECRET")).substr(0, 24));
  return out;
}

// The names of the secrets found in `text`.
std::vector<std::string> leaksIn(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& [name, form] : leakForms()) {
    if (text.find(form) != std::string_view::npos) found.push_back(name);
  }
  return found;
}

std::string wireText(const HttpResponse& r) {
  std::string out = std::to_string(r.status) + " " + r.reason + "\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
  return out + "\n" + r.body;
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logical-secrets-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every secret, each as its variable or in a file named by its *_FILE
  // companion (with a trailing line break, and a decoy in the plain variable
  // that the file overrides).
  std::map<std::string, std::string> secretEnv() {
    std::map<std::string, std::string> env;
    for (const auto& s : kSecrets) {
      if (!s.viaFile) {
        env[s.var] = s.value();
        continue;
      }
      fs::path file = dir_ / (s.var + ".txt");
      std::ofstream(file) << s.value() << "\n";
      env[s.var + "_FILE"] = file.string();
      env[s.var] = "decoy-" + s.core + "-overridden";
    }
    return env;
  }

  // Asserts that no secret shows in an answer and keeps it for the summary.
  void check(const std::string& what, const HttpResponse& r) {
    if (r.status == 0) ADD_FAILURE() << what << ": no answer: " << r.error;
    auto found = leaksIn(wireText(r));
    EXPECT_TRUE(found.empty()) << what << " leaks " << ::testing::PrintToString(found) << ":\n" << wireText(r);
  }

  fs::path dir_;
};

TEST_F(Secrets, NoSecretLeavesThroughAnyRouteOrFailure) {
  // Peers that fail in every way they can: the broker refuses the server's
  // MQTT password, the slot service fails before it answers, Kafka speaks
  // SASL PLAIN over the mock cluster.
  auto broker = testsupport::Mosquitto::Start({{kServerUser, "not-the-configured-password-0123456789"}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  testsupport::KafkaMockCluster kafka("upstream", 1);
  testsupport::FakeSlotService slot;
  FakeEMQXAPI emqx(kEMQXKey, secret("EMQX_API_SECRET"));
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 1}};
  snap.Devices = {DeviceOf(kDevice)};
  slot.Enqueue(Endpoint::Snapshot, {500, testsupport::FakeSlotService::ErrorBody("internal failure")});
  slot.Enqueue(Endpoint::Snapshot, {401, testsupport::FakeSlotService::ErrorBody("invalid token")});
  slot.Enqueue(Endpoint::Snapshot, {200, "{\"data\":"});
  slot.ServeSnapshot(snap);
  slot.SetDefault(Endpoint::Register, {500, testsupport::FakeSlotService::ErrorBody("registration failed")});

  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto env = secretEnv();
  env.insert({
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", (dir_ / "rb").string()},
      {"SHUTDOWN_TIMEOUT", "5s"},
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_VERSION_POLL_INTERVAL", "200ms"},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", kafka.Bootstrap()},
      {"KAFKA_TOPIC", kafka.Topic()},
      {"KAFKA_CONSUMER_COUNT", "1"},
      {"KAFKA_SASL_MECHANISM", "PLAIN"},
      {"KAFKA_USERNAME", kKafkaUser},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", broker.value()->URL()},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_CONNECT_TIMEOUT", "2s"},
      {"TMX3_FIXED_IV", kIVHex},
      {"EMQX_API_BASE_URL", emqx.BaseURL()},
      {"EMQX_API_KEY", kEMQXKey},
      {"EMQX_API_TIMEOUT", "5s"},
      {"LOGICAL_API_ENABLED", "true"},
      {"LOGICAL_ADMIN_EMAIL", kEmail},
  });
  auto server = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);

  const std::string hookToken = secret("EMQX_HTTP_AUTH_TOKEN");
  const std::string apiToken = secret("LOGICAL_API_TOKEN");
  const std::string wrongToken = "wrong-token-0123456789abcdefghijklmnop";
  auto hook = [&](std::string_view which, const std::string& body, const std::string& auth) {
    HttpHeaders h = {{"Content-Type", "application/json"}};
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return testsupport::Do(addr, "POST", "/api/emqx/" + std::string(which), h, body);
  };
  const std::string deviceLogin =
      R"({"username":"tmx3-0000ABCD","password":"00112233445566778899AABBCCDDEEFF","clientid":"tmx3-0000ABCD"})";
  ASSERT_TRUE(Eventually(
      [&] { return hook("authn", deviceLogin, "Bearer " + hookToken).body.find("allow") != std::string::npos; }, 30s))
      << server->Stderr();
  // The secrets were really presented to the peers.
  auto slotReqs = slot.Requests();
  ASSERT_FALSE(slotReqs.empty());
  EXPECT_EQ(slotReqs.front().Header("Authorization"), "Bearer " + secret("SLOT_IOT_SERVICE_TOKEN"));
  EXPECT_TRUE(server->WaitForOutput("refresh IoT authentication cache", 5s)) << server->Stderr();
  EXPECT_TRUE(server->WaitForOutput("MQTT downstream connection failed", 10s)) << server->Stderr();

  // Probes and the broker hooks, with the right token, a wrong one and none.
  check("healthz", testsupport::Get(addr, "/healthz"));
  check("readyz", testsupport::Get(addr, "/readyz"));
  check("migration items", testsupport::Get(addr, "/internal/migration/items"));
  const std::string serverLogin =
      R"({"username":"logical-server","password":")" + secret("MQTT_PASSWORD") + R"(","clientid":"tmx3-server-01"})";
  const std::string serverLoginWrong =
      R"({"username":"logical-server","password":"guess-0123456789abcdefghijklmnopq","clientid":"tmx3-server-01"})";
  const std::string authz =
      R"({"username":"tmx3-0000ABCD","clientid":"tmx3-0000ABCD","action":"publish","topic":"iot/0001/0000ABCD/upstream","qos":0})";
  for (const std::string& auth : {"Bearer " + hookToken, hookToken, "Bearer " + wrongToken, hookToken + "x",
                                  std::string("Basic ") + Base64("emqx:" + hookToken), std::string()}) {
    SCOPED_TRACE(auth);
    check("authn device", hook("authn", deviceLogin, auth));
    check("authn server account", hook("authn", serverLogin, auth));
    check("authn server account, wrong password", hook("authn", serverLoginWrong, auth));
    check("authz", hook("authz", authz, auth));
    check("authz not JSON", hook("authz", "{\"username\":", auth));
  }

  // The external API: every route with the right token, a wrong one and none;
  // online queries while the broker API answers 200, 401 and 500.
  const std::string publication = R"({"payload_base64":")" + Base64(callerFrame(kDevice)) + R"("})";
  struct APICall {
    std::string method, path, body;
  };
  const std::vector<APICall> apiCalls = {
      {"GET", "/api/v1/runtime", ""},
      {"GET", "/api/v1/devices/0000ABCD/online", ""},
      {"GET", "/api/v1/devices/00009999/online", ""},
      {"POST", "/api/v1/devices/0000ABCD/downstream", publication},
      {"POST", "/api/v1/devices/0000ABCD/downstream", "{\"payload_base64\":\"%%%\"}"},
      {"POST", "/api/v1/devices/0000abcd/downstream", publication},
  };
  const std::vector<std::pair<std::string, testsupport::EMQXAnswer>> brokerAnswers = {
      {"200", FakeEMQXAPI::Record("tmx3-0000ABCD", true)},
      {"401", {401, R"({"code":"BAD_API_KEY_OR_SECRET","message":"Check api_key/api_secret"})"}},
      {"500", {500, "{}"}},
  };
  int key = 0;
  for (const auto& [name, answer] : brokerAnswers) {
    emqx.SetDefault(answer);
    for (const std::string& auth : {"Bearer " + apiToken, apiToken, "Bearer " + wrongToken, std::string()}) {
      for (const auto& c : apiCalls) {
        SCOPED_TRACE(c.method + " " + c.path + " broker " + name + " auth " + auth);
        HttpHeaders h = {{"Content-Type", "application/json"}, {"Idempotency-Key", "key-" + std::to_string(++key)}};
        if (!auth.empty()) h.emplace_back("Authorization", auth);
        check(c.method + " " + c.path, testsupport::Do(addr, c.method, c.path, h, c.body));
      }
    }
  }
  auto emqxReqs = emqx.Requests();
  ASSERT_FALSE(emqxReqs.empty());
  EXPECT_TRUE(emqxReqs.front().authorized);  // the broker API got the configured secret

  // The console: login right and wrong, then every route with the session,
  // without one and with a forged one.
  auto login = [&](const std::string& password) {
    return testsupport::Do(addr, "POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                           core::json::EncodeCompact(core::json::Value{{"email", kEmail}, {"password", password}}));
  };
  auto good = login(secret("LOGICAL_ADMIN_PASSWORD"));
  check("login", good);
  ASSERT_EQ(good.status, 200) << good.body;
  check("login with a wrong password", login(secret("LOGICAL_ADMIN_PASSWORD") + "x"));
  check("login with the session secret", login(secret("LOGICAL_ADMIN_SESSION_SECRET")));
  const std::string token = cookieValue(good);
  ASSERT_FALSE(token.empty());
  const size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_TRUE(leaksIn(token).empty()) << token;
  EXPECT_TRUE(leaksIn(fromBase64URL(token.substr(0, dot))).empty()) << fromBase64URL(token.substr(0, dot));
  EXPECT_TRUE(leaksIn(fromBase64URL(token.substr(dot + 1))).empty());

  const std::string testReply = R"({"device_id":"0000ABCD","reply_frame":1,"status":0,"message":"test"})";
  struct ConsoleCall {
    std::string method, path, body;
  };
  const std::vector<ConsoleCall> consoleCalls = {
      {"GET", "/", ""},
      {"GET", "/api/admin/overview", ""},
      {"GET", "/api/admin/devices", ""},
      {"GET", "/api/admin/bad-packets", ""},
      {"GET", "/api/admin/online/0000ABCD", ""},
      {"GET", "/api/admin/online/00009999", ""},
      {"POST", "/api/admin/downlink/register-response", testReply},
      {"POST", "/api/admin/downlink/register-response", "{"},
      {"GET", "/api/admin/nowhere", ""},
  };
  const std::string forged = token.substr(0, dot + 1) + Base64("forged").substr(0, 8);
  for (const std::string& cookie : {token, forged, std::string()}) {
    for (const auto& c : consoleCalls) {
      SCOPED_TRACE(c.method + " " + c.path + " cookie " + cookie);
      HttpHeaders h = {{"Content-Type", "application/json"}};
      if (!cookie.empty()) h.emplace_back("Cookie", "logical_admin=" + cookie);
      check(c.method + " " + c.path, testsupport::Do(addr, c.method, c.path, h, c.body));
    }
  }
  check("logout", testsupport::Do(addr, "POST", "/api/admin/logout", {{"Cookie", "logical_admin=" + token}}));

  // The status documents once both workers have recorded their failures
  // (Kafka's at its first reachability check).
  auto statusWithErrors = [&](const std::string& path, const HttpHeaders& h) {
    auto r = testsupport::Do(addr, "GET", path, h);
    check(path, r);
    auto v = core::json::Value::parse(r.body, nullptr, false);
    return !v.is_discarded() && v["services"]["kafka"].contains("last_error") &&
           v["services"]["mqtt"].contains("last_error");
  };
  EXPECT_TRUE(Eventually(
      [&] {
        return statusWithErrors("/api/v1/runtime", {{"Authorization", "Bearer " + apiToken}});
      },
      30s));
  EXPECT_TRUE(statusWithErrors("/api/admin/overview", {{"Cookie", "logical_admin=" + token}}));
  check("scrape with the metrics token",
        testsupport::Get(addr, "/metrics", {{"Authorization", "Bearer " + secret("METRICS_TOKEN")}}));

  // Every secret file changed and read again, the once valid, once refused.
  for (const auto& s : kSecrets) {
    if (s.viaFile) std::ofstream(dir_ / (s.var + ".txt"), std::ios::trunc) << s.value() << "-2\n";
  }
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForOutput("WARN secrets changed that take effect at the next start", 20s))
      << server->Stderr();
  std::ofstream(dir_ / "EMQX_HTTP_AUTH_TOKEN_NEXT.txt", std::ios::trunc) << "x-" << kSecrets[0].core << "\n";
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForOutput("ERROR secrets not reloaded", 20s)) << server->Stderr();

  server->Signal(SIGTERM);
  auto status = server->Wait(30s);
  EXPECT_TRUE(status.has_value() && *status == 0) << server->Stderr();
  const std::string log = server->Stderr();
  auto found = leaksIn(log);
  EXPECT_TRUE(found.empty()) << "standard error leaks " << ::testing::PrintToString(found) << ":\n" << log;

  // The record store keeps the console password only as a hash.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "rb")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto inFile = leaksIn(content);
    EXPECT_TRUE(inFile.empty()) << entry.path() << " holds " << ::testing::PrintToString(inFile);
  }
}

// A configuration refused at start names the variable, never a secret's value.
TEST_F(Secrets, RefusedConfigurationNamesOnlyTheVariable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    std::string names;  // in the error line
  };
  const std::string shortMark = "o1Pq4sh";  // a secret too short for any rule
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"bad duration beside every secret", {{"SHUTDOWN_TIMEOUT", "soon"}}, "SHUTDOWN_TIMEOUT"},
      {"bad integer beside every secret", {{"KAFKA_CONSUMER_COUNT", "sixteen"}}, "KAFKA_CONSUMER_COUNT"},
      {"unknown SASL mechanism", {{"KAFKA_SASL_MECHANISM", "gssapi"}}, "KAFKA_SASL_MECHANISM"},
      {"short hook token", {{"EMQX_HTTP_AUTH_TOKEN", shortMark}}, "EMQX_HTTP_AUTH_TOKEN"},
      {"short API token", {{"LOGICAL_API_TOKEN", shortMark}}, "LOGICAL_API_TOKEN"},
      {"short MQTT password", {{"MQTT_PASSWORD", shortMark}}, "password of at least 32 characters"},
      {"short session secret",
       {{"LOGICAL_ADMIN_SESSION_SECRET_FILE", ""}, {"LOGICAL_ADMIN_SESSION_SECRET", shortMark}},
       "Logical admin bootstrap requires"},
      {"short console password",
       {{"LOGICAL_ADMIN_PASSWORD_FILE", ""}, {"LOGICAL_ADMIN_PASSWORD", shortMark}},
       "Logical admin bootstrap requires"},
      {"missing secret file", {{"KAFKA_PASSWORD_FILE", (dir_ / "absent").string()}}, "KAFKA_PASSWORD_FILE"},
      // Neither waits for a writer nor reads without end.
      {"secret file is a FIFO", {{"MQTT_PASSWORD_FILE", fifo}}, "MQTT_PASSWORD_FILE: read " + fifo},
      {"secret file is a device", {{"LOGICAL_API_TOKEN_FILE", "/dev/zero"}}, "LOGICAL_API_TOKEN_FILE: read /dev/zero"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto env = secretEnv();
    env.insert({
        {"HTTP_ADDR", "127.0.0.1:" + std::to_string(testsupport::FreePort())},
        {"RB_DATA_DIR", (dir_ / "rb").string()},
        {"SLOT_BASE_URL", "http://127.0.0.1:9"},
        {"KAFKA_ENABLED", "true"},
        {"KAFKA_BROKERS", "127.0.0.1:9"},
        {"KAFKA_SASL_MECHANISM", "plain"},
        {"KAFKA_USERNAME", kKafkaUser},
        {"MQTT_ENABLED", "true"},
        {"MQTT_BROKER_URL", "tcp://127.0.0.1:9"},
        {"MQTT_USERNAME", kServerUser},
        {"TMX3_FIXED_IV", kIVHex},
        {"LOGICAL_API_ENABLED", "true"},
        {"LOGICAL_ADMIN_EMAIL", kEmail},
    });
    for (const auto& [k, v] : tc.changes) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    testsupport::ChildProcess server(LOGICAL_BINARY, env);
    auto status = server.Wait(30s);
    EXPECT_EQ(status, std::optional<int>(1)) << server.Stderr();
    const std::string log = server.Stderr();
    EXPECT_NE(log.find(tc.names), std::string::npos) << log;
    auto found = leaksIn(log);
    EXPECT_TRUE(found.empty()) << "leaks " << ::testing::PrintToString(found) << ":\n" << log;
    EXPECT_EQ(log.find(shortMark), std::string::npos) << log;
  }
}

}  // namespace
