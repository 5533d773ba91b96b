// The Debian package as an operator installs it: built by CPack from this
// tree (the binary already built, not a second Release build), unpacked into
// a throwaway root with dpkg-deb, its files, modes and control data checked,
// the unit checked by systemd-analyze and the packaged binary started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Command {
  int status = -1;
  std::string output;  // standard output and error together
};

Command run(const std::string& cmd) {
  Command r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("logical-package-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    Command r = run("cpack --config " LOGICAL_BUILD_DIR "/CPackConfig.cmake -B " + (dir_ / "out").string());
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    ASSERT_FALSE(deb_.empty()) << r.output;
    root_ = dir_ / "root";
    Command x = run("dpkg-deb -x " + deb_.string() + " " + root_.string());
    ASSERT_EQ(x.status, 0) << x.output;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static inline fs::path dir_, deb_, root_;
};

// Every file the package holds, with its mode and owner, and nothing else.
TEST_F(Package, FilesModesAndOwners) {
  Command c = run("dpkg-deb -c " + deb_.string());
  ASSERT_EQ(c.status, 0) << c.output;
  std::map<std::string, std::string> files;  // path -> "mode owner"
  std::istringstream in(c.output);
  std::string mode, owner, size, date, time, path;
  while (in >> mode >> owner >> size >> date >> time >> path) {
    if (mode[0] != 'd') files[path] = mode + " " + owner;
  }
  const std::map<std::string, std::string> want = {
      {"./usr/bin/tmx3-logical", "-rwxr-xr-x root/root"},
      {"./lib/systemd/system/tmx3-logical.service", "-rw-r--r-- root/root"},
      // It may hold secrets: the group (tmx3-logical, set by postinst) reads it.
      {"./etc/tmx3-logical/logical.env", "-rw-r----- root/root"},
      {"./usr/share/doc/tmx3-logical/README.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/tmx3-logical/configuration.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/tmx3-logical/operations.md", "-rw-r--r-- root/root"},
      {"./usr/share/doc/tmx3-logical/emqx.md", "-rw-r--r-- root/root"},
  };
  EXPECT_EQ(files, want) << c.output;
}

TEST_F(Package, ControlDataAndMaintainerScripts) {
  Command f = run("dpkg-deb -f " + deb_.string() + " Package Version Architecture Depends");
  ASSERT_EQ(f.status, 0) << f.output;
  EXPECT_NE(f.output.find("Package: tmx3-logical\n"), std::string::npos) << f.output;
  EXPECT_NE(f.output.find("Version: 1.0.0\n"), std::string::npos) << f.output;
  // The user is made by adduser; the libraries come from the shared objects.
  EXPECT_TRUE(std::regex_search(f.output, std::regex("Depends: adduser, .*librdkafka1.*libsqlite3-0"))) << f.output;

  const fs::path control = dir_ / "control";
  Command e = run("dpkg-deb -e " + deb_.string() + " " + control.string());
  ASSERT_EQ(e.status, 0) << e.output;
  EXPECT_EQ(readFile(control / "conffiles"), "/etc/tmx3-logical/logical.env\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    auto perms = fs::status(control / script).permissions();
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec) << script;
    Command sh = run("sh -n " + (control / script).string());
    EXPECT_EQ(sh.status, 0) << script << ": " << sh.output;
  }
  const std::string postinst = readFile(control / "postinst");
  EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos);
  EXPECT_NE(postinst.find("chgrp tmx3-logical /etc/tmx3-logical /etc/tmx3-logical/logical.env"), std::string::npos);
}

// systemd-analyze checks that ExecStart exists on this machine, so the unit
// is verified with ExecStart pointing into the unpacked root; nothing else
// changes. No running systemd is needed.
TEST_F(Package, UnitVerifiesAndKeepsItsSandbox) {
  const std::string unit = readFile(root_ / "lib/systemd/system/tmx3-logical.service");
  ASSERT_NE(unit.find("\nExecStart=/usr/bin/tmx3-logical\n"), std::string::npos) << unit;
  const fs::path check = dir_ / "verify";
  fs::create_directories(check);
  std::string local = std::regex_replace(unit, std::regex("\nExecStart=/usr/bin/tmx3-logical\n"),
                                         "\nExecStart=" + (root_ / "usr/bin/tmx3-logical").string() + "\n");
  std::ofstream(check / "tmx3-logical.service") << local;
  Command v = run("systemd-analyze verify " + (check / "tmx3-logical.service").string());
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "") << "findings of systemd-analyze verify";

  for (const char* line :
       {"User=tmx3-logical", "StateDirectory=tmx3-logical", "Environment=RB_DATA_DIR=/var/lib/tmx3-logical/rb_data",
        "EnvironmentFile=/etc/tmx3-logical/logical.env", "Restart=on-failure", "KillSignal=SIGTERM",
        "TimeoutStopSec=30s", "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes"}) {
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // Nothing but the state directory is writable: no ReadWritePaths.
  EXPECT_EQ(unit.find("ReadWritePaths"), std::string::npos);
}

// The settings file lists every variable of the configuration's reference,
// each commented out (the defaults apply until an operator sets one).
TEST_F(Package, SettingsFileCoversEveryVariableCommentedOut) {
  const std::string env = readFile(root_ / "etc/tmx3-logical/logical.env");
  std::istringstream lines(env);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.empty() || line[0] == '#') << line;
  }
  const std::string reference = readFile(LOGICAL_SOURCE_DIR "/docs/configuration.md");
  std::regex var("\n\\| `([A-Z0-9_]+)` \\|");
  std::set<std::string> missing;
  for (auto it = std::sregex_iterator(reference.begin(), reference.end(), var); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (name == "HEALTH_ADDR") continue;  // an old fallback of HTTP_ADDR
    bool plain = env.find("#" + name + "=") != std::string::npos;
    bool file = env.find("#" + name + "_FILE=") != std::string::npos;
    if (!plain && !file) missing.insert(name);
  }
  EXPECT_TRUE(missing.empty()) << "not in logical.env: " << ::testing::PrintToString(missing);
}

// The packaged binary is the server: it starts from the unpacked root and
// answers its probe.
TEST_F(Package, PackagedBinaryServes) {
  const int port = testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testsupport::ChildProcess server((root_ / "usr/bin/tmx3-logical").string(),
                                   {{"HTTP_ADDR", addr}, {"RB_DATA_DIR", (dir_ / "rb").string()}});
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = testsupport::Get(addr, "/healthz").status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(up) << server.Stderr();
  server.Signal(SIGTERM);
  auto status = server.Wait(30s);
  ASSERT_TRUE(status.has_value()) << server.Stderr();
  EXPECT_EQ(*status, 0) << server.Stderr();
}

}  // namespace
