// The Debian packages as an operator installs them: built by CPack from this
// tree (the binaries already built, not a second Release build), their files,
// modes and control data checked, lintian run on them, and then installed
// with dpkg -i into a throwaway copy of the machine, where the units are
// verified, the server runs as its system user with the installed settings
// file, and the packages are purged again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr char kPackageScripts[] = LOGICAL_SOURCE_DIR "/tests/package";
const char* const kPackages[] = {"tmx3-logical", "tmx3-bridge", "tmx3-mosquitto-auth"};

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("logical-package-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    Command r = run("cpack --config " LOGICAL_BUILD_DIR "/CPackConfig.cmake -B " + (dir_ / "out").string());
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* name : kPackages) {
      fs::path deb = dir_ / "out" / (std::string(name) + "_1.0.0-1_amd64.deb");
      ASSERT_TRUE(fs::exists(deb)) << deb << "\n" << r.output;
      debs_[name] = deb;
      debList_ += " " + deb.string();
      Command x = run("dpkg-deb -x " + deb.string() + " " + (dir_ / "root").string());
      ASSERT_EQ(x.status, 0) << x.output;
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Runs `script` (sh) in a throwaway copy of the machine with the packages
  // installed by dpkg -i; nothing of it stays. Root only.
  static Command inInstalledRoot(const std::string& script) {
    const fs::path copy = dir_ / ("copy-" + std::to_string(++copies_));
    fs::create_directories(copy);
    std::ofstream(dir_ / "script.sh") << script;
    return run(std::string(kPackageScripts) + "/throwaway-root " + copy.string() + debList_ + " -- sh -eu " +
               (dir_ / "script.sh").string());
  }

  static inline fs::path dir_;
  static inline std::map<std::string, fs::path> debs_;
  static inline std::string debList_;
  static inline int copies_ = 0;
  fs::path root_ = dir_ / "root";  // the three packages unpacked
};

// Every file each package holds, with its mode and owner, and nothing else.
TEST_F(Package, FilesModesAndOwners) {
  const std::map<std::string, std::map<std::string, std::string>> want = {
      {"tmx3-logical",
       {
           {"./usr/bin/tmx3-logical", "-rwxr-xr-x root/root"},
           {"./usr/share/man/man8/tmx3-logical.8.gz", "-rw-r--r-- root/root"},
           {"./lib/systemd/system/tmx3-logical.service", "-rw-r--r-- root/root"},
           // It may hold secrets: the group (tmx3-logical, set by postinst) reads it.
           {"./etc/tmx3-logical/logical.env", "-rw-r----- root/root"},
           {"./usr/share/tmx3-logical/monitoring/alerts.yml", "-rw-r--r-- root/root"},
           {"./usr/share/tmx3-logical/monitoring/scrape.yml", "-rw-r--r-- root/root"},
           {"./usr/share/tmx3-logical/monitoring/dashboard.json", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/copyright", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/changelog.Debian.gz", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/README.md", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/configuration.md", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/operations.md", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-logical/emqx.md", "-rw-r--r-- root/root"},
           {"./usr/share/lintian/overrides/tmx3-logical", "-rw-r--r-- root/root"},
       }},
      {"tmx3-bridge",
       {
           {"./usr/bin/tmx3-bridge", "-rwxr-xr-x root/root"},
           {"./usr/share/man/man8/tmx3-bridge.8.gz", "-rw-r--r-- root/root"},
           {"./lib/systemd/system/tmx3-bridge.service", "-rw-r--r-- root/root"},
           {"./etc/tmx3-bridge/bridge.env", "-rw-r----- root/root"},
           {"./usr/share/doc/tmx3-bridge/copyright", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-bridge/changelog.Debian.gz", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-bridge/bridge.md", "-rw-r--r-- root/root"},
           {"./usr/share/lintian/overrides/tmx3-bridge", "-rw-r--r-- root/root"},
       }},
      {"tmx3-mosquitto-auth",
       {
           {"./usr/lib/x86_64-linux-gnu/mosquitto/tmx3_mosquitto_auth.so", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-mosquitto-auth/examples/tmx3-auth.conf", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-mosquitto-auth/copyright", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-mosquitto-auth/changelog.Debian.gz", "-rw-r--r-- root/root"},
           {"./usr/share/doc/tmx3-mosquitto-auth/mosquitto.md", "-rw-r--r-- root/root"},
       }},
  };
  for (const auto& [name, files] : want) {
    Command c = run("dpkg-deb -c " + debs_[name].string());
    ASSERT_EQ(c.status, 0) << c.output;
    std::map<std::string, std::string> got;  // path -> "mode owner"
    std::istringstream in(c.output);
    std::string mode, owner, size, date, time, path;
    while (in >> mode >> owner >> size >> date >> time >> path) {
      if (mode[0] != 'd') got[path] = mode + " " + owner;
    }
    EXPECT_EQ(got, files) << name << ":\n" << c.output;
  }
}

TEST_F(Package, ControlDataAndMaintainerScripts) {
  struct Want {
    std::string name, depends, conffiles;
    std::vector<std::string> scripts;
  };
  const Want want[] = {
      // The user is made by adduser; the libraries come from the shared objects.
      {"tmx3-logical",
       "Depends: adduser, .*librdkafka1.*libsqlite3-0.*libsystemd0",
       "/etc/tmx3-logical/logical.env\n",
       {"postinst", "prerm", "postrm"}},
      {"tmx3-bridge", "Depends: .*librdkafka1", "/etc/tmx3-bridge/bridge.env\n", {"postinst", "prerm", "postrm"}},
      {"tmx3-mosquitto-auth", "Depends: mosquitto \\(>= 2.0\\), .*libcurl4", "", {}},
  };
  for (const Want& w : want) {
    Command f = run("dpkg-deb -f " + debs_[w.name].string() + " Package Version Architecture Depends");
    ASSERT_EQ(f.status, 0) << f.output;
    EXPECT_TRUE(contains(f.output, "Package: " + w.name + "\n")) << f.output;
    EXPECT_TRUE(contains(f.output, "Version: 1.0.0-1\n")) << f.output;
    EXPECT_TRUE(std::regex_search(f.output, std::regex(w.depends))) << f.output;

    const fs::path control = dir_ / ("control-" + w.name);
    Command e = run("dpkg-deb -e " + debs_[w.name].string() + " " + control.string());
    ASSERT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(readFile(control / "conffiles"), w.conffiles) << w.name;
    for (const std::string& script : w.scripts) {
      auto perms = fs::status(control / script).permissions();
      EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec) << w.name << " " << script;
      Command sh = run("sh -n " + (control / script).string());
      EXPECT_EQ(sh.status, 0) << w.name << " " << script << ": " << sh.output;
    }
  }
}

// lintian, pedantic tags included, finds nothing the packages' documented
// overrides do not cover. (Hardening is checked by scripts/package on the
// Release build, the one that ships.)
TEST_F(Package, LintianFindsNothing) {
  Command l = run(LOGICAL_SOURCE_DIR "/packaging/lint" + debList_);
  EXPECT_EQ(l.status, 0) << l.output;
  for (const char* name : kPackages) {
    EXPECT_FALSE(contains(l.output, std::string("E: ") + name)) << l.output;
    EXPECT_FALSE(contains(l.output, std::string("W: ") + name)) << l.output;
  }
}

// Each program has its manual page, made from its own --help.
TEST_F(Package, ManualPagesComeFromTheProgramsHelp) {
  for (const std::string name : {"tmx3-logical", "tmx3-bridge"}) {
    Command page = run("zcat " + (root_ / "usr/share/man/man8" / (name + ".8.gz")).string());
    ASSERT_EQ(page.status, 0) << page.output;
    EXPECT_TRUE(contains(page.output, ".SH NAME\n" + name + " \\-")) << page.output;
    EXPECT_TRUE(contains(page.output, "\\-\\-version")) << page.output;
    EXPECT_TRUE(contains(page.output, ".SH FILES")) << page.output;
  }
}

// What the units promise: notify and watchdog for the server, the settings
// files, restarts, and the sandbox of both.
TEST_F(Package, UnitsNotifyAndKeepTheirSandbox) {
  const std::vector<std::string> sandbox = {"NoNewPrivileges=yes",    "ProtectSystem=strict", "PrivateTmp=yes",
                                            "CapabilityBoundingSet=", "Restart=on-failure",   "KillSignal=SIGTERM"};
  const std::map<std::string, std::vector<std::string>> want = {
      {"tmx3-logical.service",
       {"Type=notify", "NotifyAccess=main", "WatchdogSec=30s", "TimeoutStartSec=infinity", "User=tmx3-logical",
        "StateDirectory=tmx3-logical", "Environment=RB_DATA_DIR=/var/lib/tmx3-logical/rb_data",
        "EnvironmentFile=/etc/tmx3-logical/logical.env", "ExecStart=/usr/bin/tmx3-logical", "TimeoutStopSec=30s"}},
      {"tmx3-bridge.service",
       {"Type=exec", "DynamicUser=yes", "EnvironmentFile=/etc/tmx3-bridge/bridge.env",
        "ExecStart=/usr/bin/tmx3-bridge"}},
  };
  for (const auto& [unitName, lines] : want) {
    const std::string unit = readFile(root_ / "lib/systemd/system" / unitName);
    for (const auto& line : lines) EXPECT_TRUE(contains(unit, "\n" + line + "\n")) << unitName << ": " << line;
    for (const auto& line : sandbox) EXPECT_TRUE(contains(unit, "\n" + line + "\n")) << unitName << ": " << line;
    // Nothing but the state directory is writable: no ReadWritePaths.
    EXPECT_FALSE(contains(unit, "ReadWritePaths")) << unitName;
  }
}

// Each settings file lists every variable of its reference, each commented
// out (the defaults apply until an operator sets one).
TEST_F(Package, SettingsFilesCoverEveryVariableCommentedOut) {
  struct Case {
    std::string settings, reference;
    std::regex row;  // a variable of the reference's table
  };
  const Case cases[] = {
      {"etc/tmx3-logical/logical.env", "docs/configuration.md", std::regex("\n\\| `([A-Z0-9_]+)` \\|")},
      {"etc/tmx3-bridge/bridge.env", "docs/bridge.md", std::regex("`([A-Z][A-Z0-9_]+)`")},
  };
  for (const Case& c : cases) {
    const std::string env = readFile(root_ / c.settings);
    std::istringstream lines(env);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(line.empty() || line[0] == '#') << c.settings << ": " << line;
    std::string reference = readFile(fs::path(LOGICAL_SOURCE_DIR) / c.reference);
    if (c.reference == "docs/bridge.md") {  // the variables of its settings table only
      reference = reference.substr(reference.find("## Settings"));
      reference = reference.substr(0, reference.find("\n\n", reference.find("| Variable")));
    }
    std::set<std::string> missing;
    for (auto it = std::sregex_iterator(reference.begin(), reference.end(), c.row); it != std::sregex_iterator();
         ++it) {
      const std::string name = (*it)[1];
      if (name == "HEALTH_ADDR") continue;  // an old fallback of HTTP_ADDR
      if (!contains(env, "#" + name + "=") && !contains(env, "#" + name + "_FILE=")) missing.insert(name);
    }
    EXPECT_TRUE(missing.empty()) << "not in " << c.settings << ": " << ::testing::PrintToString(missing);
  }
}

// The packaged binary is the server: it starts from the unpacked root and
// answers its probe (no root needed, unlike the installed runs below).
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

// dpkg -i of all three: the user and the settings' group and modes, the
// units enabled and passing systemd-analyze verify where their programs
// really are, the sample broker configuration naming the installed plug-in;
// then dpkg --purge takes every file and link away again.
TEST_F(Package, InstallVerifyAndPurge) {
  if (geteuid() != 0) GTEST_SKIP() << "installing into a throwaway root needs root";
  Command c = inInstalledRoot(R"sh(
echo "user: $(id -un tmx3-logical):$(id -gn tmx3-logical) $(getent passwd tmx3-logical | cut -d: -f6,7)"
echo "settings: $(stat -c '%a %U:%G' /etc/tmx3-logical /etc/tmx3-logical/logical.env /etc/tmx3-bridge/bridge.env | tr '\n' ' ')"
for u in tmx3-logical tmx3-bridge; do
  echo "enabled: $u $(readlink /etc/systemd/system/multi-user.target.wants/$u.service)"
done
systemd-analyze verify /lib/systemd/system/tmx3-logical.service /lib/systemd/system/tmx3-bridge.service
echo "verify: $?"
plugin=$(sed -n 's/^plugin //p' /usr/share/doc/tmx3-mosquitto-auth/examples/tmx3-auth.conf)
echo "plugin: $plugin $(test -r "$plugin" && echo present)"
dpkg --purge tmx3-mosquitto-auth tmx3-bridge tmx3-logical >/dev/null
left=$(ls -d /usr/bin/tmx3-logical /usr/bin/tmx3-bridge /etc/tmx3-logical /etc/tmx3-bridge "$plugin" \
  /etc/systemd/system/multi-user.target.wants/tmx3-*.service 2>/dev/null || true)
echo "purged: ${left:-nothing left}"
)sh");
  ASSERT_EQ(c.status, 0) << c.output;
  for (const char* line : {
           "user: tmx3-logical:tmx3-logical /var/lib/tmx3-logical:/usr/sbin/nologin\n",
           "settings: 750 root:tmx3-logical 640 root:tmx3-logical 640 root:root \n",
           "enabled: tmx3-logical /lib/systemd/system/tmx3-logical.service\n",
           "enabled: tmx3-bridge /lib/systemd/system/tmx3-bridge.service\n",
           "verify: 0\n",
           "plugin: /usr/lib/x86_64-linux-gnu/mosquitto/tmx3_mosquitto_auth.so present\n",
           "purged: nothing left\n",
       }) {
    EXPECT_TRUE(contains(c.output, line)) << line << "in:\n" << c.output;
  }
  // systemd-analyze verify says nothing about units it finds good.
  EXPECT_FALSE(contains(c.output, ".service:")) << c.output;
}

// The installed plug-in in the installed broker sample: mosquitto with
// /usr/share/doc/tmx3-mosquitto-auth/examples/tmx3-auth.conf (only the
// listener, the server's address and the token file's content set) loads
// the plug-in and asks the installed server, started as its unit says: the
// bridge's account, unknown to the server, is deferred to the password file
// and admitted with its password, refused without it; with the server gone
// the plug-in fails closed and the same account is refused.
TEST_F(Package, InstalledBrokerAsksTheInstalledServer) {
  if (geteuid() != 0) GTEST_SKIP() << "installing into a throwaway root needs root";
  const std::string server = std::to_string(testsupport::FreePort());
  const std::string broker = std::to_string(testsupport::FreePort());
  const std::string token(40, 'h');
  Command c = inInstalledRoot("server=" + server + " broker=" + broker + " token=" + token +
                              " scripts=" + kPackageScripts + R"sh(
printf 'HTTP_ADDR=127.0.0.1:%s\nEMQX_HTTP_AUTH_TOKEN=%s\n' "$server" "$token" >>/etc/tmx3-logical/logical.env
# Nothing started here outlives the script, or holds its output open, even
# when a step fails.
trap 'rc=$?; kill ${logical:-} ${mosquitto:-} 2>/dev/null || true; exit $rc' EXIT
"$scripts/start-unit" /lib/systemd/system/tmx3-logical.service >/tmp/logical.log 2>&1 &
logical=$!
i=0
until curl -fsS "http://127.0.0.1:$server/healthz" >/dev/null 2>&1; do
  i=$((i + 1)); [ "$i" -lt 300 ] || { echo "server did not start"; cat /tmp/logical.log; exit 1; }; sleep 0.1
done

conf=/etc/mosquitto/conf.d/tmx3-auth.conf
cp /usr/share/doc/tmx3-mosquitto-auth/examples/tmx3-auth.conf "$conf"
sed -i -e "s/^listener 1883\$/listener $broker 127.0.0.1/" \
  -e "s|^plugin_opt_url http://127.0.0.1:8080\$|plugin_opt_url http://127.0.0.1:$server|" "$conf"
grep -c -e "^listener $broker 127.0.0.1\$" -e "^plugin_opt_url http://127.0.0.1:$server\$" "$conf"
printf %s "$token" | install -m 0640 -o root -g mosquitto /dev/stdin /etc/mosquitto/tmx3-hook-token
mosquitto_passwd -c -b /etc/mosquitto/passwd bridge bridge-password
chown mosquitto /etc/mosquitto/passwd
printf 'user bridge\ntopic read iot/0001/+/upstream\n' >/etc/mosquitto/acl
mosquitto -c "$conf" -v >/tmp/mosquitto.log 2>&1 &
mosquitto=$!
i=0
until grep -q "Opening ipv4 listen socket on port $broker" /tmp/mosquitto.log; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "broker did not start"; cat /tmp/mosquitto.log; exit 1; }; sleep 0.1
done
login() { mosquitto_pub -h 127.0.0.1 -p "$broker" -i "check-$1" -u bridge -P "$1" -t probe -n >/dev/null 2>&1 && echo 0 || echo $?; }
echo "right password: $(login bridge-password)"
echo "wrong password: $(login wrong-password)"
kill -TERM "$logical"; wait "$logical" || true
echo "server gone, right password: $(login bridge-password)"
grep -o -e 'Loading plugin: .*' -e 'tmx3 auth: asking [^ ]*' /tmp/mosquitto.log
)sh");
  ASSERT_EQ(c.status, 0) << c.output;
  for (const std::string& line : {
           std::string("2\n"),  // the two lines set in the sample
           std::string("right password: 0\n"),
           std::string("wrong password: 5\n"),               // CONNACK 5: not authorised
           std::string("server gone, right password: 5\n"),  // the plug-in fails closed
           std::string("Loading plugin: /usr/lib/x86_64-linux-gnu/mosquitto/tmx3_mosquitto_auth.so\n"),
           "tmx3 auth: asking http://127.0.0.1:" + server + "\n",
       }) {
    EXPECT_TRUE(contains(c.output, line)) << line << "in:\n" << c.output;
  }
}

// The installed server, started as its unit says (user, state directory,
// working directory, environment, settings file; tests/package/start-unit),
// after the operator set HTTP_ADDR in the installed logical.env: it answers
// its probes as tmx3-logical, keeps its record store in the state directory
// and stops cleanly on SIGTERM.
TEST_F(Package, InstalledServerRunsAsItsUserWithItsSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "installing into a throwaway root needs root";
  const int port = testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const fs::path copy = dir_ / "copy-run";
  fs::create_directories(copy);
  const fs::path start = dir_ / "start.sh";
  std::ofstream(start) << "#!/bin/sh\nexec " << kPackageScripts << "/throwaway-root " << copy.string() << debList_
                       << " -- sh -c 'echo HTTP_ADDR=" << addr << " >>/etc/tmx3-logical/logical.env && exec "
                       << kPackageScripts << "/start-unit /lib/systemd/system/tmx3-logical.service'\n";
  fs::permissions(start, fs::perms::owner_all);
  testsupport::ChildProcess server(start.string(), {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});

  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::Get(addr, "/healthz").status == 200; }, 60s))
      << server.Stderr();
  EXPECT_EQ(testsupport::Get(addr, "/readyz").status, 200);
  EXPECT_TRUE(contains(server.Stderr(), "INFO TMX3 Logical HTTP listening address=" + addr)) << server.Stderr();

  // The process is the server itself (every step exec'd), seen from its own root.
  const fs::path proc = "/proc/" + std::to_string(server.Pid());
  EXPECT_EQ(fs::read_symlink(proc / "exe").filename(), "tmx3-logical");
  const std::string passwd = readFile(proc / "root/etc/passwd");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(passwd, m, std::regex("\ntmx3-logical:x:([0-9]+):([0-9]+):"))) << passwd;
  const std::string status = readFile(proc / "status");
  EXPECT_TRUE(std::regex_search(status, std::regex("\nUid:\t" + m[1].str() + "\t" + m[1].str()))) << status;
  EXPECT_TRUE(std::regex_search(status, std::regex("\nGid:\t" + m[2].str() + "\t" + m[2].str()))) << status;
  // The unit's environment and the settings file, nothing else but PATH.
  std::string environ = readFile(proc / "environ");
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_EQ(environ,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nRB_DATA_DIR=/var/lib/tmx3-logical/rb_data\nHTTP_ADDR=" + addr + "\n");
  Command store = run("stat -c '%a %u' " + (proc / "root/var/lib/tmx3-logical").string() + " " +
                      (proc / "root/var/lib/tmx3-logical/rb_data/data.db").string());
  EXPECT_EQ(store.output, "700 " + m[1].str() + "\n600 " + m[1].str() + "\n");

  server.Signal(SIGTERM);
  auto exit = server.Wait(30s);
  ASSERT_TRUE(exit.has_value()) << server.Stderr();
  EXPECT_EQ(*exit, 0) << server.Stderr();
}

}  // namespace
