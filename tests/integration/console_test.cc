// The console API through the real binary, over real HTTP: the bootstrap
// superuser in a record store on disk, sessions signed with the configured
// secret, devices from the fake slot service, online queries answered by a
// fake of the broker's management API and test replies delivered by a real
// mosquitto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/recordstore/store.h"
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
using core::json::Value;
using testsupport::FakeEMQXAPI;
using testsupport::HttpHeaders;
using testsupport::HttpResponse;

namespace {

constexpr char kEmail[] = "admin@example.com";
constexpr char kPassword[] = "console-password-1";
// Given to the server in its environment and used again here to recompute a token's signature, so
// both sides must work from this one constant.
constexpr char kSecret[] = "console-session-secret-0123456789abcdefghij";
// In the cache: one of them with its highest bit set, to show the order.
const std::vector<uint32_t> kDevices = {0x80000001, 0x0000ABCD, 0x7FFFFFFF, 0x00000002};

// The text goes in unescaped, so it must hold no quote, backslash or control character. The
// newline at the end is part of the body the server sends.
std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// Base64url without padding, written here from the standard alphabet.
std::string base64URL(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a
  // terminating NUL, hence the + 1. For 32 bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL. Without this cut the last character would be the NUL,
  // and the loop below would find no padding to remove.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The two alphabets differ in just these two characters.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Returns the raw MAC bytes, 32 of them for SHA-256, not hex.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The length is passed explicitly because the MAC is binary and may hold zero bytes, which would
  // end a C string early.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// SetUp prepares the broker and the fakes but starts no server. Each test calls startServer
// itself, so it can connect an observer first, or stop and start the server again over the same
// data directory.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = startBroker();
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    dir_ = caseDir("logical-console");
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 3}};
    for (uint32_t id : kDevices) snap.Devices.push_back(DeviceOf(id));
    slot_.ServeSnapshot(snap);
  }
  // The server goes first, so that it shuts down while the services it talks to are still up, and
  // its data directory is removed only once the process has ended. GoogleTest also runs this after
  // a failed SetUp, when server_ is still null.
  void TearDown() override {
    stopServer();
    emqx_.Stop();
    slot_.Stop();
    fs::remove_all(dir_);
  }

  // Asks for a free port at each start, so addr_ may change over a restart and must be read afresh
  // for each request. The data directory stays the same, which is what lets accounts outlive a
  // restart.
  void startServer() {
    addr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    std::map<std::string, std::string> env = serverEnv(addr_, rbDir(), slot_.BaseURL(), broker_->URL());
    // insert leaves a key that is already in the map as it is, so a value set by serverEnv would
    // win over one listed here.
    env.insert({
        {"EMQX_API_BASE_URL", emqx_.BaseURL()},
        {"EMQX_API_KEY", std::string(FakeEMQXAPI::kKey)},
        {"EMQX_API_SECRET", std::string(FakeEMQXAPI::kSecret)},
        {"LOGICAL_ADMIN_EMAIL", kEmail},
        {"LOGICAL_ADMIN_PASSWORD", kPassword},
        {"LOGICAL_ADMIN_SESSION_SECRET", kSecret},
    });
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    // This shows only that HTTP answers. A test that needs the device cache or the MQTT connection
    // has to wait for them itself, as DataRoutesAndTestReplies does.
    ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr_, "/healthz").status == 200; }, 20s))
        << server_->Stderr();
  }
  // Does nothing without a running server, so TearDown may call it after a test has already
  // stopped its own. Exit status 0 within 30 s is itself an expectation, so each restart in a test
  // checks the orderly shutdown too.
  void stopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    auto status = server_->Wait(30s);
    EXPECT_TRUE(status.has_value() && *status == 0) << server_->Stderr();
    server_.reset();
  }
  std::string rbDir() const { return (dir_ / "rb").string(); }

  // The headers are taken by value because the content type is appended to them. The encoder
  // escapes the credentials, so they may hold any valid text.
  HttpResponse login(std::string_view email, std::string_view password, HttpHeaders h = {}) {
    h.emplace_back("Content-Type", "application/json");
    return testsupport::Do(addr_, "POST", "/api/admin/login", h,
                           core::json::EncodeCompact(Value{{"email", email}, {"password", password}}));
  }
  // A guarded route with the given session cookie ("" sends none).
  HttpResponse guarded(std::string_view method, std::string_view path, const std::string& token,
                       std::string_view body = {}) {
    HttpHeaders h;
    // The other cookie in front makes the server pick its own out of a list instead of taking the
    // whole header.
    if (!token.empty()) h.emplace_back("Cookie", "theme=dark; logical_admin=" + token);
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return testsupport::Do(addr_, method, path, h, body);
  }
  HttpResponse testReply(const std::string& token, const std::string& body) {
    return guarded("POST", "/api/admin/downlink/register-response", token, body);
  }

  std::unique_ptr<testsupport::Mosquitto> broker_;
  testsupport::FakeSlotService slot_;
  FakeEMQXAPI emqx_;
  // Null while no server runs; stopServer relies on this.
  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  std::string addr_;
};

// Follows one token through login, a restart, the deletion of its account and the account's
// re-creation. The steps build on each other, so their order matters.
TEST_F(Console, SessionsOfTheBootstrapSuperuser) {
  startServer();
  // The blanks before the address are trimmed: login succeeds and the body shows the address
  // without them.
  auto res = login(std::string("  ") + kEmail, kPassword);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"email\":\"admin@example.com\",\"ok\":true}\n");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  ASSERT_EQ(res.headerValues("Set-Cookie").size(), 1u);
  const std::string token = cookieValue(res);
  EXPECT_EQ(res.header("Set-Cookie"), "logical_admin=" + token + "; Path=/; Max-Age=28800; HttpOnly; SameSite=Strict");

  // Two base64url parts; the second is the HMAC-SHA256 of the first under the secret.
  const size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  ASSERT_EQ(token.find('.', dot + 1), std::string::npos);
  const std::string payload = token.substr(0, dot), signature = token.substr(dot + 1);
  EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The 32 bytes of the MAC give 44 base64 characters, of which the last is padding: 43 remain.
  EXPECT_EQ(signature.size(), 43u);
  // The MAC covers the encoded text of the first part, not the JSON inside it.
  EXPECT_EQ(signature, base64URL(hmacSHA256(kSecret, payload)));
  auto claims = Value::parse(fromBase64URL(payload));
  std::vector<std::string> keys;
  for (const auto& [k, _] : claims.items()) keys.push_back(k);
  // This order is not alphabetical, so the comparison also fixes the order in which the claims are
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "email", "exp"}));
  EXPECT_EQ(claims["email"], kEmail);
  EXPECT_EQ(claims["sub"].get<std::string>().size(), 15u);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read after the login, so the expiry can't lie beyond now + 28800, and 60 s are
  // allowed for a slow machine. With a login at 1000 and now at 1002, the expiry is 29800 and must
  // lie between 29742 and 29802.
  EXPECT_GE(claims["exp"].get<int64_t>(), now + 28800 - 60);
  EXPECT_LE(claims["exp"].get<int64_t>(), now + 28800);

  // Behind a TLS-terminating proxy the cookie is Secure.
  auto viaProxy = login(kEmail, kPassword, {{"X-Forwarded-Proto", "HTTPS"}});
  // The header value was sent in capitals, so it is matched regardless of case.
  EXPECT_EQ(viaProxy.header("Set-Cookie"),
            "logical_admin=" + cookieValue(viaProxy) + "; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict");
  // Unlike the address, the password is not trimmed. A wrong password and an unknown account get
  // the same text, so the answer does not tell which of them was wrong.
  EXPECT_EQ(login(kEmail, std::string(kPassword) + " ").body, errorBody("账号或密码错误"));
  EXPECT_EQ(login("nobody@example.com", kPassword).body, errorBody("账号或密码错误"));
  // The credentials are right and the JSON is well formed; what sets this apart from a good login
  // is the extra member with 20000 characters of filler.
  auto huge = testsupport::Do(
      addr_, "POST", "/api/admin/login", {{"Content-Type", "application/json"}},
      R"({"email":"admin@example.com","password":"console-password-1","x":")" + std::string(20000, 'x') + "\"}");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.body, errorBody("请求格式错误"));

  EXPECT_EQ(guarded("GET", "/api/admin/overview", token).status, 200);
  EXPECT_EQ(guarded("GET", "/api/admin/overview", "").body, errorBody("请登录"));
  // The payload is genuine and the signature has the right form and length; only the key differs.
  // sizeof counts the terminating NUL, so - 1 makes that key as long as the real one.
  std::string forged = payload + "." + base64URL(hmacSHA256(std::string(sizeof kSecret - 1, 'x'), payload));
  EXPECT_EQ(guarded("GET", "/api/admin/overview", forged).body, errorBody("会话无效或已过期"));

  // Sent without a session cookie: logout needs none, and Max-Age=0 tells the browser to drop the
  // one it has.
  auto logout = testsupport::Do(addr_, "POST", "/api/admin/logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "{\"ok\":true}\n");
  EXPECT_EQ(logout.header("Set-Cookie"), "logical_admin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  // A restart with the same secret keeps the session.
  stopServer();
  startServer();
  EXPECT_EQ(guarded("GET", "/api/admin/overview", token).status, 200);

  // The account deleted from the store while its session lives, through a
  // connection of this process to the same database.
  {
    // The block closes this second connection before the server is asked again.
    recordstore::Store store({.dataDir = rbDir()});
    ASSERT_TRUE(store.Bootstrap().ok());
    auto record = store.FindAuthRecordByEmail("_superusers", kEmail);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(store.Delete(*record).ok());
  }
  // The server has kept running and the token is still correctly signed and unexpired, so the 401
  // shows that the account is looked up again after login.
  auto gone = guarded("GET", "/api/admin/devices", token);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, errorBody("管理员已不存在"));

  // The next start creates the account anew; the old token names the old record.
  stopServer();
  startServer();
  EXPECT_EQ(guarded("GET", "/api/admin/devices", token).body, errorBody("管理员已不存在"));
  // A fresh login works, so the refusal above concerns the old token and not the new account,
  // though both carry the same address.
  EXPECT_EQ(guarded("GET", "/api/admin/devices", cookieValue(login(kEmail, kPassword))).status, 200);
}

TEST_F(Console, DataRoutesAndTestReplies) {
  // Connected before the server starts, so that it is already there for the first reply.
  Observer observer(broker_->URL());
  startServer();
  const std::string token = cookieValue(login(kEmail, kPassword));
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(Eventually(
      [&] {
        // With exceptions turned off, a body that is not JSON yields a discarded value, and the
        // poll simply tries again.
        auto v = Value::parse(guarded("GET", "/api/admin/overview", token).body, nullptr, false);
        return !v.is_discarded() && v["cache"]["count"] == kDevices.size() &&
               v["services"]["mqtt"]["connected"] == true;
      },
      20s));

  auto page = testsupport::Get(addr_, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // An unknown path, even one under the API prefix, is answered with the console page.
  EXPECT_EQ(testsupport::Get(addr_, "/api/admin/nowhere").body, page.body);

  auto overview = Value::parse(guarded("GET", "/api/admin/overview", token).body);
  EXPECT_EQ(overview["emqx_api_configured"], true);
  EXPECT_EQ(overview["services"]["kafka"].dump(), R"({"connected":false,"enabled":false})");

  // Frame and status are pasted in as raw JSON text, which lets the cases below send values such
  // as 1.5 or -1 that a typed parameter would not carry.
  auto body = [](std::string_view device, std::string_view frame, std::string_view status) {
    return "{\"device_id\":\"" + std::string(device) + "\",\"reply_frame\":" + std::string(frame) +
           ",\"status\":" + std::string(status) + ",\"message\":\"控制台测试\"}";
  };
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  // Each case spoils one thing in an otherwise good request. A status of -1 decodes and then fails
  // the range check, while a reply_frame of -1 already fails decoding, hence the different texts.
  // A reply_frame of 0 passes both and is refused on sending, with 502. The trailing blanks leave
  // the JSON valid, so only the size is at fault.
  const std::vector<Case> cases = {
      {"status 256", body("0000ABCD", "1", "256"), 400, errorBody("参数无效")},
      {"status -1", body("0000ABCD", "1", "-1"), 400, errorBody("参数无效")},
      {"reply_frame -1", body("0000ABCD", "-1", "0"), 400, errorBody("请求格式错误")},
      {"reply_frame fraction", body("0000ABCD", "1.5", "0"), 400, errorBody("请求格式错误")},
      {"reply_frame 0", body("0000ABCD", "0", "0"), 502, errorBody("reply_frame must start at 1")},
      {"device not in the cache", body("00009999", "1", "0"), 502, errorBody("device is not authorized")},
      {"over the body limit", body("0000ABCD", "1", "0") + std::string(40000, ' '), 400, errorBody("请求格式错误")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = testReply(token, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.error;
    EXPECT_EQ(r.body, tc.want);
  }
  EXPECT_FALSE(observer.NextRaw(500ms).has_value());  // none of them published anything

  // One test reply to each device: each goes out encrypted with its key.
  for (uint32_t id : kDevices) {
    SCOPED_TRACE(core::Hex08(id));
    auto r = testReply(token, body(core::Hex08(id), "7", "3"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    auto reply = observer.Next(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->device, id);
    EXPECT_EQ(reply->env.device_id(), id);
    // The downstream frame is counted per device: a shared counter would give 2 for the second
    // one. The 7 below is merely the number from the request handed back.
    EXPECT_EQ(reply->env.frame(), 1u);
    EXPECT_EQ(reply->resp.reply_frame(), 7u);
    EXPECT_EQ(static_cast<int>(reply->resp.status()), 3);
    EXPECT_EQ(reply->resp.message(), "控制台测试");
  }

  // Device states in unsigned order of their DeviceIDs.
  auto devices = Value::parse(guarded("GET", "/api/admin/devices", token).body)["data"];
  std::vector<std::string> order;
  for (const auto& d : devices) order.push_back(d["device_id_hex"]);
  // Compared as signed numbers, 80000001 would be negative and come first; in the order of the
  // snapshot it would be first as well.
  EXPECT_EQ(order, (std::vector<std::string>{"00000002", "0000ABCD", "7FFFFFFF", "80000001"}));
  // Index 3 is 80000001, which was sent one reply; the refused requests above did not count for
  // it.
  EXPECT_EQ(devices[3]["last_downstream_frame"], 1);
  EXPECT_EQ(guarded("GET", "/api/admin/bad-packets", token).body, "{\"data\":[]}\n");

  emqx_.SetAnswer("tmx3-0000ABCD", FakeEMQXAPI::Record("tmx3-0000ABCD", true));
  auto online = Value::parse(guarded("GET", "/api/admin/online/0000ABCD", token).body);
  EXPECT_EQ(online["online"], true);
  EXPECT_EQ(online["data"]["clientid"], "tmx3-0000ABCD");
  // The same device in lower case is refused as malformed, before the cache matters: the path must
  // use capital hex digits.
  EXPECT_EQ(guarded("GET", "/api/admin/online/0000abcd", token).body, errorBody("DeviceID无效"));
  EXPECT_EQ(guarded("GET", "/api/admin/online/00009999", token).body, errorBody("设备不在认证缓存"));
  EXPECT_EQ(guarded("GET", "/api/admin/online/0000ABCD", "").body, errorBody("请登录"));
}

}  // namespace
