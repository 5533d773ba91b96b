// The real binary: configuration failures, listen failures, signals, and the
// record store on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/fake_emqx_api.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test starts the binary as a child process and judges it from outside, by its standard
// error, exit status, HTTP answers and the files it leaves. The fixture holds the one directory
// that all paths given to the child lie in.
class LogicalBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name keeps the
    // tests of one run apart.
    dir_ = fs::temp_directory_path() / ("logical-bin-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an aborted run could carry this name.
    // An old store in it would falsify the checks on what the child created.
    fs::remove_all(dir_);
    // Only the parent is made here. "rb" below it is left to the binary, so its presence shows
    // that the store was bootstrapped.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns a fresh map that each test may extend or spoil. With Kafka and MQTT left unset, this
  // is enough for a start without any peer.
  std::map<std::string, std::string> baseEnv(int port) {
    return {{"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)}, {"RB_DATA_DIR", (dir_ / "rb").string()}};
  }

  fs::path dir_;
};

TEST_F(LogicalBinary, BadVariableLogsAndExitsOne) {
  auto env = baseEnv(testsupport::FreePort());
  // One above the upper bound of 15, so loading the configuration is the step that fails.
  env["KAFKA_CONSUMER_COUNT"] = "16";
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // The leading blank leaves room for the timestamp before the level, and the newline at the end
  // proves that nothing follows the message on its line.
  EXPECT_NE(p.Stderr().find(" ERROR load configuration error=\"KAFKA_CONSUMER_COUNT must be between 1 and 15\"\n"),
            std::string::npos)
      << p.Stderr();
  EXPECT_FALSE(fs::exists(dir_ / "rb"));  // nothing bootstrapped
}

// LOG_FORMAT=json: every line one JSON object, from the first one on, also
// the line of a configuration that does not load; an unknown format stops the
// start, in the text form.
TEST_F(LogicalBinary, JSONLogLinesFromTheFirstOn) {
  auto env = baseEnv(testsupport::FreePort());
  env["LOG_FORMAT"] = "json";
  env["KAFKA_CONSUMER_COUNT"] = "16";
  testsupport::ChildProcess refused(LOGICAL_BINARY, env);
  // Comparing the optional itself with 1 also fails when it is empty, so no separate check is
  // needed before reading it.
  EXPECT_EQ(refused.Wait(20s), 1);
  // regex_match must cover the whole text, not a part of it: standard error has to be exactly this
  // one line, with no text-form line before or after it.
  EXPECT_TRUE(std::regex_match(refused.Stderr(),
                               std::regex(R"(\{"time":"[0-9-]+T[0-9:.]+Z","level":"ERROR","msg":"load configuration",)"
                                          R"("error":"KAFKA_CONSUMER_COUNT must be between 1 and 15"\}\n)")))
      << refused.Stderr();

  // With the bad count gone the same environment loads, which shows the JSON form on a normal
  // start too.
  env.erase("KAFKA_CONSUMER_COUNT");
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  ASSERT_TRUE(p.WaitForOutput(R"("msg":"TMX3 Logical HTTP listening","address":")", 20s)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_TRUE(p.Stderr().starts_with(R"({"time":")")) << p.Stderr();

  // The format itself is what fails here, so the error comes in the text form, where the quotes
  // around xml are escaped inside the quoted error value.
  env["LOG_FORMAT"] = "xml";
  testsupport::ChildProcess unknown(LOGICAL_BINARY, env);
  EXPECT_EQ(unknown.Wait(20s), 1);
  EXPECT_NE(unknown.Stderr().find(R"( ERROR load configuration error="unsupported LOG_FORMAT \"xml\"")"),
            std::string::npos)
      << unknown.Stderr();
}

TEST_F(LogicalBinary, ServesProbesAndStopsCleanlyOnSigterm) {
  int port = testsupport::FreePort();
  testsupport::ChildProcess p(LOGICAL_BINARY, baseEnv(port));
  ASSERT_TRUE(p.WaitForOutput("INFO TMX3 Logical HTTP listening address=127.0.0.1:" + std::to_string(port), 20s))
      << p.Stderr();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  testsupport::HttpResponse res;
  // The listening line can be logged before the bind has succeeded, as the address-in-use test
  // shows, so the first request may come too early. The pauses add up to 200 times 20ms, that is
  // 4s.
  for (int i = 0; i < 200; ++i) {
    res = testsupport::Get(addr, "/healthz");
    if (res.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"service\":\"tmx3-logical\",\"status\":\"ok\"}\n");
  EXPECT_EQ(testsupport::Get(addr, "/readyz").status, 200);  // Kafka disabled: ready once bootstrapped
  EXPECT_EQ(testsupport::Get(addr, "/internal/migration/items").status, 200);
  EXPECT_TRUE(fs::exists(dir_ / "rb"));
  EXPECT_FALSE(fs::is_empty(dir_ / "rb"));

  p.Signal(SIGTERM);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value()) << p.Stderr();
  EXPECT_EQ(*status, 0) << p.Stderr();
  // A start and stop without trouble must not log a single error, even if the exit status is 0.
  EXPECT_EQ(p.Stderr().find("ERROR"), std::string::npos) << p.Stderr();
}

// Port 0 lets the system choose: the listening line names the chosen port.
TEST_F(LogicalBinary, ListeningLineGivesThePortTheSystemChose) {
  auto env = baseEnv(0);
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  const std::string line = "INFO TMX3 Logical HTTP listening address=127.0.0.1:";
  ASSERT_TRUE(p.WaitForOutput(line, 20s)) << p.Stderr();
  std::string log = p.Stderr();
  // The number begins right behind the matched prefix, and atoi stops at the first character that
  // is no digit. Without a digit it returns 0, which the next assertion refuses.
  int port = std::atoi(log.c_str() + log.find(line) + line.size());
  ASSERT_GT(port, 0) << log;
  EXPECT_EQ(testsupport::Get("127.0.0.1:" + std::to_string(port), "/healthz").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), std::optional<int>(0)) << p.Stderr();
}

TEST_F(LogicalBinary, SecondSignalDoesNotCutShutdownShort) {
  int port = testsupport::FreePort();
  testsupport::ChildProcess p(LOGICAL_BINARY, baseEnv(port));
  ASSERT_TRUE(p.WaitForOutput("TMX3 Logical HTTP listening", 20s));
  std::this_thread::sleep_for(200ms);
  // Standard signals do not queue, so the second SIGINT may merge with a first one still pending.
  // SIGTERM is a different signal and cannot merge with them, so a repeated request to stop is
  // tested in either case.
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  p.Signal(SIGTERM);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.Stderr();
}

// A request hanging on a slow peer outlives the grace period: the process
// ends right after it, with the expiry error, instead of waiting for the
// request's thread.
TEST_F(LogicalBinary, ShutdownTimeOutEndsTheProcessAtOnce) {
  testsupport::FakeSlotService slot;
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 1}};
  iotauth::Device d;
  d.IdentityID = "identity-0000ABCD";
  d.DeviceID = 0x0000ABCD;
  d.DeviceIDHex = "0000ABCD";
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-0000ABCD";
  d.SecretHex = "00112233445566778899AABBCCDDEEFF";
  d.KeyHex = "00112233445566778899AABBCCDDEEFF";
  d.Enabled = true;
  snap.Devices = {d};
  slot.ServeSnapshot(snap);
  testsupport::FakeEMQXAPI emqx;
  // The broker's answer takes 120s, far beyond both the 1s grace period and the 30s the test waits
  // for the process.
  emqx.SetDefault({200, testsupport::FakeEMQXAPI::RecordBody("tmx3-0000ABCD", true), 120s});

  // Forty characters, above the 32 that LOGICAL_API_ENABLED demands of the token.
  const std::string token(40, 't');
  int port = testsupport::FreePort();
  auto env = baseEnv(port);
  // insert leaves existing keys alone, which is fine as baseEnv sets none of these. The API
  // timeout of 120s replaces the default of 8s, so the client's own limit does not end the hanging
  // request early.
  env.insert({{"SLOT_BASE_URL", slot.BaseURL()},
              {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
              {"EMQX_API_BASE_URL", emqx.BaseURL()},
              {"EMQX_API_KEY", std::string(testsupport::FakeEMQXAPI::kKey)},
              {"EMQX_API_SECRET", std::string(testsupport::FakeEMQXAPI::kSecret)},
              {"EMQX_API_TIMEOUT", "120s"},
              {"LOGICAL_API_ENABLED", "true"},
              {"LOGICAL_API_TOKEN", token},
              {"SHUTDOWN_TIMEOUT", "1s"}});
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  ASSERT_TRUE(p.WaitForOutput("TMX3 Logical HTTP listening", 20s)) << p.Stderr();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const testsupport::HttpHeaders auth = {{"Authorization", "Bearer " + token}};
  // Until the device cache is loaded the query answers 404 without asking the broker.
  bool loaded = false;
  for (int i = 0; i < 1000 && !loaded; ++i) {
    loaded = testsupport::Get(addr, "/api/v1/runtime", auth).body.find("\"count\":1") != std::string::npos;
    if (!loaded) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(loaded) << p.Stderr();
  // The request blocks, so it needs its own thread. Its answer does not matter, only that it is
  // under way.
  std::thread hanging([&] { testsupport::Get(addr, "/api/v1/devices/0000ABCD/online", auth); });
  // The signal must not be sent before the request has reached the broker. The result is only
  // stored here: a failing ASSERT would return while the thread is still joinable, and its
  // destructor would then call std::terminate.
  const bool asked = emqx.WaitForRequests(1, 20000ms);

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  emqx.Stop();
  hanging.join();
  ASSERT_TRUE(asked) << p.Stderr();
  ASSERT_TRUE(status.has_value()) << p.Stderr();
  EXPECT_EQ(*status, 1) << p.Stderr();
  // Generous against the 1s grace period for slow machines, yet far below the 120s that waiting
  // for the request would take.
  EXPECT_LT(took, 10s);
  EXPECT_NE(p.Stderr().find("ERROR logical server stopped error=\"context deadline exceeded\""), std::string::npos)
      << p.Stderr();
}

// The busy address as HTTP_ADDR, then as METRICS_ADDR: either listener
// failing stops the service.
TEST_F(LogicalBinary, AddressInUseExitsOneAfterListeningLine) {
  int port = testsupport::FreePort();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed over old connections in TIME_WAIT. The child still cannot share the port
  // once this socket listens.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening is what makes the address truly busy: Linux may let two sockets with SO_REUSEADDR
  // bind the same port as long as neither listens.
  ASSERT_EQ(listen(fd, 1), 0);

  const std::string busy = "127.0.0.1:" + std::to_string(port);
  for (const char* listener : {"HTTP", "metrics"}) {
    SCOPED_TRACE(listener);
    auto env = baseEnv(port);
    if (std::string(listener) == "metrics") {
      // HTTP gets a free port of its own here, so only the metrics listener can run into the busy
      // address.
      env = baseEnv(testsupport::FreePort());
      env["METRICS_ADDR"] = busy;
    }
    testsupport::ChildProcess p(LOGICAL_BINARY, env);
    auto status = p.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::string err = p.Stderr();
    auto listening = err.find(std::string("INFO TMX3 Logical ") + listener + " listening address=" + busy);
    auto stopped = err.find("ERROR logical server stopped error=\"logical runtime: listen tcp " + busy +
                            ": bind: address already in use\"");
    ASSERT_NE(listening, std::string::npos) << err;
    ASSERT_NE(stopped, std::string::npos) << err;
    // Both lines must be there, and in this order: the address is announced before the bind error
    // ends the service.
    EXPECT_LT(listening, stopped);
  }
  close(fd);
}

TEST_F(LogicalBinary, BootstrapFailureIsReported) {
  auto env = baseEnv(testsupport::FreePort());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child starts. A regular file at this path cannot serve as a data directory.
  std::ofstream(dir_ / "file") << "not a directory";
  env["RB_DATA_DIR"] = (dir_ / "file").string();
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stderr().find("ERROR logical server stopped error=\"bootstrap Recordbase: "), std::string::npos)
      << p.Stderr();
}

TEST_F(LogicalBinary, SuperuserFailureStopsAndClosesTheStore) {
  auto env = baseEnv(testsupport::FreePort());
  env["LOGICAL_ADMIN_EMAIL"] = "not an address";
  // Exactly 12 bytes, the shortest password accepted, and the session secret has its 32. The
  // configuration therefore loads, and the bad address is only found when the superuser is
  // created.
  env["LOGICAL_ADMIN_PASSWORD"] = "twelve-bytes";
  env["LOGICAL_ADMIN_SESSION_SECRET"] = std::string(32, 's');
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  auto status = p.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(p.Stderr().find("ERROR logical server stopped error=\"bootstrap Logical superuser: email: "),
            std::string::npos)
      << p.Stderr();
  // The superuser is set up before the listener starts, so a failure there means that no request
  // was ever served.
  EXPECT_EQ(p.Stderr().find("HTTP listening"), std::string::npos);
  // The store was bootstrapped, then closed again: its write-ahead log is gone.
  EXPECT_TRUE(fs::exists(dir_ / "rb" / "data.db"));
  // SQLite deletes this file when the last connection closes in order. A process that ended with
  // the store still open would leave it behind.
  EXPECT_FALSE(fs::exists(dir_ / "rb" / "data.db-wal"));
}

}  // namespace
