// Secrets that rotate, through the real binary: the broker's and the API
// callers' tokens kept in files, each with a successor, read again on SIGHUP
// while the server keeps serving; a file that cannot be read or a value that
// breaks a rule is refused with a line naming the variable, and the tokens in
// force stay.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "integration/e2e.h"
#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Tokens of 40 bytes, each a letter of its own repeated.
std::string token(char c) { return std::string(40, c); }

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logical-rotation-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // The content of a secret file, with the line break an editor leaves.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::trunc) << content << "\n";
  }

  void start(std::map<std::string, std::string> env) {
    port_ = testsupport::FreePort();
    env["HTTP_ADDR"] = addr();
    env["RB_DATA_DIR"] = (dir_ / "rb").string();
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr(), "/healthz").status == 200; }, 30s))
        << server_->Stderr();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends SIGHUP and waits for the `n`-th line holding `line`.
  void reload(const std::string& line, size_t n) {
    server_->Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return occurrences(server_->Stderr(), line) >= n; }, 20s)) << server_->Stderr();
  }

  // The broker's authentication hook: 200 for an admitted caller, 401 else.
  int hook(const std::string& presented) const {
    return testsupport::Do(
               addr(), "POST", "/api/emqx/authn",
               {{"Authorization", "Bearer " + presented}, {"Content-Type", "application/x-www-form-urlencoded"}},
               "username=someone&password=x&clientid=someone")
        .status;
  }
  int api(const std::string& presented) const {
    return testsupport::Get(addr(), "/api/v1/runtime", {{"Authorization", "Bearer " + presented}}).status;
  }

  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  int port_ = 0;
};

TEST_F(Rotation, SIGHUPSwapsTheTokensAndRefusesInvalidOnesKeepingThoseInForce) {
  write("hook", token('a'));
  write("hook-next", token('b'));
  write("api", token('p'));
  write("api-next", "");
  write("mqtt", token('m'));
  start({{"EMQX_HTTP_AUTH_TOKEN_FILE", file("hook")},
         {"EMQX_HTTP_AUTH_TOKEN_NEXT_FILE", file("hook-next")},
         {"LOGICAL_API_ENABLED", "true"},
         {"LOGICAL_API_TOKEN_FILE", file("api")},
         {"LOGICAL_API_TOKEN_NEXT_FILE", file("api-next")},
         {"MQTT_PASSWORD_FILE", file("mqtt")}});
  EXPECT_EQ(hook(token('a')), 200);
  EXPECT_EQ(hook(token('b')), 200);  // the successor, accepted from the start
  EXPECT_EQ(hook(token('c')), 401);
  EXPECT_EQ(api(token('p')), 200);
  EXPECT_EQ(api(token('q')), 401);

  // The broker moves on to b: b is in force, c the next one; the API gets q as
  // its successor. The server's own MQTT password waits for a restart.
  write("hook", token('b'));
  write("hook-next", token('c'));
  write("api-next", token('q'));
  write("mqtt", token('n'));
  reload("INFO secrets reloaded", 1);
  EXPECT_EQ(hook(token('a')), 401);
  EXPECT_EQ(hook(token('b')), 200);
  EXPECT_EQ(hook(token('c')), 200);
  EXPECT_EQ(api(token('p')), 200);
  EXPECT_EQ(api(token('q')), 200);
  const std::string log = server_->Stderr();
  EXPECT_NE(log.find("INFO secrets reloaded "
                     "changed=EMQX_HTTP_AUTH_TOKEN_FILE,EMQX_HTTP_AUTH_TOKEN_NEXT_FILE,LOGICAL_API_TOKEN_NEXT_FILE\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN secrets changed that take effect at the next start changed=MQTT_PASSWORD_FILE\n"),
            std::string::npos)
      << log;

  // Refused: a successor too short, then a file that is gone. Each time the
  // tokens in force stay, all of them.
  const std::string refused = "ERROR secrets not reloaded; the values in force stay";
  write("hook-next", "short-token");
  reload(refused, 1);
  EXPECT_NE(server_->Stderr().find(refused + " error=\"EMQX_HTTP_AUTH_TOKEN_NEXT must be at least 32 characters\""),
            std::string::npos)
      << server_->Stderr();
  write("hook-next", token('c'));
  fs::remove(file("api"));
  reload(refused, 2);
  EXPECT_NE(server_->Stderr().find(refused + " error=\"LOGICAL_API_TOKEN_FILE: "), std::string::npos)
      << server_->Stderr();
  EXPECT_EQ(hook(token('b')), 200);
  EXPECT_EQ(hook(token('c')), 200);
  EXPECT_EQ(api(token('p')), 200);
  EXPECT_EQ(api(token('q')), 200);

  // The server kept serving through every SIGHUP and stops cleanly; no token
  // reached its log.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(30s), 0) << server_->Stderr();
  for (char c : {'a', 'b', 'c', 'm', 'n', 'p', 'q'}) {
    EXPECT_EQ(server_->Stderr().find(std::string(12, c)), std::string::npos) << c;
  }
  EXPECT_EQ(server_->Stderr().find("short-token"), std::string::npos);
}

}  // namespace
