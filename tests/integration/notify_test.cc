// The real binary under a service manager's notification socket, as systemd
// runs it with Type=notify: "READY=1" only once "GET /readyz" answers 200,
// "STOPPING=1" after SIGTERM, "WATCHDOG=1" only when a watchdog is set.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/e2e.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

// A datagram socket standing in for systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    fs::remove(path_);
  }
  bool Bound() const { return bound_; }
  const fs::path& Path() const { return path_; }

  // The next notification, or "" when none arrives within `limit`.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Waits for `want`, keeping every notification seen on the way in `seen`.
  bool WaitFor(const std::string& want, std::chrono::milliseconds limit, std::vector<std::string>& seen) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::string m = Next(std::max(left, 1ms));
      if (m.empty()) continue;
      seen.push_back(m);
      if (m == want) return true;
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = caseDir("logical-notify");
    fs::create_directories(dir_);
    port_ = testsupport::FreePort();
  }
  void TearDown() override {
    server_.reset();
    slot_.Stop();
    fs::remove_all(dir_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void stop(NotifySocket& sock, std::vector<std::string>& seen) {
    server_->Signal(SIGTERM);
    EXPECT_TRUE(sock.WaitFor("STOPPING=1", 30s, seen)) << server_->Stderr();
    auto status = server_->Wait(30s);
    ASSERT_TRUE(status.has_value()) << server_->Stderr();
    EXPECT_EQ(*status, 0) << server_->Stderr();
  }

  testsupport::FakeSlotService slot_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  int port_ = 0;
};

// With Kafka on, readiness waits for the device cache: while the slot service
// is down "GET /readyz" answers 503 and nothing is announced; once the cache
// loads, READY=1 comes and "GET /readyz" already answers 200.
TEST_F(Notify, ReadyOnlyOnceReadyzAnswers200AndStoppingAfterSigterm) {
  auto broker = startBroker();
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  testsupport::KafkaMockCluster kafka("qen.mqtt.tmx3.upstream.v1", 1);
  slot_.SetOutage(testsupport::FakeAnswer{503, ""});
  NotifySocket sock(dir_ / "notify");
  ASSERT_TRUE(sock.Bound());

  auto env = serverEnv(addr(), dir_ / "rb", slot_.BaseURL(), (*broker)->URL());
  env.insert({{"KAFKA_ENABLED", "true"},
              {"KAFKA_BROKERS", kafka.Bootstrap()},
              {"KAFKA_CONSUMER_COUNT", "1"},
              {"SLOT_VERSION_POLL_INTERVAL", "200ms"},
              {"NOTIFY_SOCKET", sock.Path().string()}});
  server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);

  // Serving, not ready, and silent about it.
  ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr(), "/readyz").status == 503; }, 30s)) << server_->Stderr();
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    std::string m = sock.Next(100ms);
    if (!m.empty()) seen.push_back(m);
    EXPECT_EQ(testsupport::Get(addr(), "/readyz").status, 503);
  }
  EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);

  slot_.SetOutage(std::nullopt);
  ASSERT_TRUE(sock.WaitFor("READY=1", 60s, seen)) << ::testing::PrintToString(seen) << server_->Stderr();
  EXPECT_EQ(testsupport::Get(addr(), "/readyz").status, 200);

  stop(sock, seen);
  // No watchdog was asked for, so none was fed; READY=1 came once.
  EXPECT_EQ(seen, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// WATCHDOG_USEC asks for a ping at least that often: it comes every half of it.
TEST_F(Notify, WatchdogIsFedWhenAsked) {
  NotifySocket sock(dir_ / "notify");
  ASSERT_TRUE(sock.Bound());
  server_ = std::make_unique<testsupport::ChildProcess>(
      LOGICAL_BINARY, std::map<std::string, std::string>{{"HTTP_ADDR", addr()},
                                                         {"RB_DATA_DIR", (dir_ / "rb").string()},
                                                         {"NOTIFY_SOCKET", sock.Path().string()},
                                                         {"WATCHDOG_USEC", "400000"}});
  std::vector<std::string> seen;
  ASSERT_TRUE(sock.WaitFor("READY=1", 30s, seen)) << server_->Stderr();
  EXPECT_EQ(testsupport::Get(addr(), "/readyz").status, 200);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(sock.WaitFor("WATCHDOG=1", 10s, seen)) << ::testing::PrintToString(seen);
  }
  stop(sock, seen);
}

}  // namespace
