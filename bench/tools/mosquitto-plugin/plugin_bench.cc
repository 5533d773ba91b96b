// What the broker plug-in costs mosquitto, against the real server binary,
// beside the same broker deciding from its own password_file and acl_file in
// the same run:
//
//   logins/s:    sequential CONNECT, CONNACK, DISCONNECT of a device (the
//                plug-in asks "POST /api/emqx/authn" each time) and of the
//                same account in the password file (PBKDF2-SHA512 check);
//   publishes/s: QoS 0 publications of one client until a subscriber has
//                them all: of a device (decided from the ACL kept from its login), of
//                a password-file account whose checks go to the
//                authorization hook ("ignore", then the acl_file), the same
//                with plugin_opt_cache 1m, and the acl_file alone.
//
//   plugin_bench [logins=2000] [publishes=20000]
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/text.h"
#include "iotauth/device.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Given both to the server and to the plug-in's options; the two have to agree for the plug-in's
// requests to be accepted.
constexpr char kToken[] = "bench-hook-token-0123456789abcdefghijklmnop";
// This account is known twice, to the server through the snapshot and to the broker through its
// password file, so the same login can be timed either way. The number in it has to match the
// device built in main and the topic it publishes to.
constexpr char kDeviceUser[] = "tmx3-0000ABCD";
constexpr char kSecret[] = "00112233445566778899AABBCCDDEEFF";
// Exists only in the password file and the acl_file; the server's snapshot does not hold it.
constexpr char kPlainUser[] = "plain";
constexpr char kPlainPassword[] = "plain-password";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "plugin_bench: %s\n", why.c_str());
  std::exit(1);
}

// One client; connect() reports the CONNACK code.
class Client {
 public:
  Client(int port, const std::string& id) : port_(port) {
    // Only the handle and callbacks are set up here. No connection is opened until connect() is
    // called, so one Client can log in many times.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    // During connect() this runs inside mosquitto_loop on the caller's own thread; once the loop
    // thread is started it runs there.
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      c->connack_ = rc;
      c->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      ++c->received_;
      c->cv_.notify_all();
    });
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  // Connects, waits for CONNACK; the connection stays up.
  int connect(const std::string& user, const std::string& password) {
    mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    // A result of -1 covers both a failed TCP connection and no CONNACK within ten seconds. Values
    // from 0 up are the broker's own code, with 0 for accepted.
    if (mosquitto_connect(mosq_, "127.0.0.1", port_, 60) != MOSQ_ERR_SUCCESS) return -1;
    // Reads the CONNACK on this thread, without the loop thread.
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      mosquitto_loop(mosq_, 100, 1);
      // Locked only after mosquitto_loop has returned: the callback takes the same mutex on this
      // same thread, so holding it across the call would deadlock.
      std::lock_guard lock(mu_);
      if (connack_ >= 0) return connack_;
    }
    return -1;
  }
  void disconnect() {
    mosquitto_disconnect(mosq_);
    // One short pass of the loop lets the library finish the disconnect, since no loop thread is
    // running when logins() calls this.
    mosquitto_loop(mosq_, 10, 1);
    // Without this reset the next connect() would see the previous login's code and return before
    // its own CONNACK had come.
    connack_ = -1;
  }
  void subscribe(const std::string& filter) {
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0);
    // From here the network is driven by the library's thread, so connect(), which drives the loop
    // itself, has to have finished. The pause lets the subscription take effect before publishing
    // starts.
    mosquitto_loop_start(mosq_);
    std::this_thread::sleep_for(200ms);
  }
  // n QoS 0 publications, as devices publish.
  void publishAll(const std::string& topic, int n) {
    // The loop thread must run while messages are queued, so that the retry below finds the queue
    // draining. The call returns when the last message is queued, not when it is sent.
    mosquitto_loop_start(mosq_);
    for (int i = 0; i < n; ++i) {
      while (mosquitto_publish(mosq_, nullptr, topic.c_str(), 5, "frame", 0, false) == MOSQ_ERR_NOMEM) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // Waits until n more messages than before have arrived.
  void waitReceived(int n) {
    std::unique_lock lock(mu_);
    // Works on running totals, so messages that arrived before the call count too. With n at
    // 20000, the first call waits for a total of 20000 and a second one for 40000.
    int want = counted_ + n;
    if (!cv_.wait_for(lock, 300s, [&] { return received_ >= want; })) die("publications did not arrive");
    counted_ = want;
  }

 private:
  mosquitto* mosq_ = nullptr;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Set to -1 while no CONNACK has been seen; the codes themselves start at 0.
  int connack_ = -1;
  int received_ = 0;
  // The part of received_ that earlier waits have already accounted for.
  int counted_ = 0;
};

double perSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

double logins(int port, const std::string& user, const std::string& password, int n) {
  Client c(port, user);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // A refused login ends the program, so the rate covers accepted logins only. One client is
    // reused throughout, and each round includes the TCP connection and the disconnect.
    if (c.connect(user, password) != 0) die("login of " + user + " refused");
    c.disconnect();
  }
  return perSecond(n, Clock::now() - start);
}

// Publications until a subscriber (the plain account, decided by the
// acl_file) has received them all.
double publishes(int port, const std::string& user, const std::string& password, const std::string& topic, int n) {
  // The subscriber is in place before the publisher connects, because a QoS 0 message with no
  // subscriber is simply gone. It uses the topic as its filter, which works since the topics
  // passed in have no wildcards.
  Client sub(port, "bench-subscriber");
  if (sub.connect(kPlainUser, kPlainPassword) != 0) die("subscriber refused");
  sub.subscribe(topic);
  Client c(port, user);
  if (c.connect(user, password) != 0) die("login of " + user + " refused");
  // Started after the login, so publishing rates carry no login cost.
  auto start = Clock::now();
  c.publishAll(topic, n);
  // Stops the clock on arrival at the subscriber. A message the broker refused to pass on would
  // leave this wait short and end the program after its limit.
  sub.waitReceived(n);
  return perSecond(n, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int nLogins = argc > 1 ? std::atoi(argv[1]) : 2000;
  int nPublishes = argc > 2 ? std::atoi(argv[2]) : 20000;
  mosquitto_lib_init();

  // The server, with one device in its cache.
  testsupport::FakeSlotService slot;
  // The number, its hex form, the user name and the topic all describe one device and have to be
  // changed together: 0xABCD, 0000ABCD, tmx3-0000ABCD and iot/0001/0000ABCD/upstream.
  iotauth::Device d;
  d.IdentityID = "identity-0000ABCD";
  d.DeviceID = 0xABCD;
  d.DeviceIDHex = "0000ABCD";
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = kDeviceUser;
  d.SecretHex = kSecret;
  d.KeyHex = "000102030405060708090A0B0C0D0E0F";
  d.Enabled = true;
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 1}};
  snap.Devices = {d};
  using Endpoint = testsupport::FakeSlotService::Endpoint;
  // Both answers are built from the same version map, so the snapshot and the version list agree.
  // They are set before the server process starts and can ask for them.
  slot.SetDefault(Endpoint::Snapshot, {200, testsupport::FakeSlotService::SnapshotBody(snap)});
  slot.SetDefault(Endpoint::Versions, {200, testsupport::FakeSlotService::VersionsBody(snap.Versions)});
  // The process id keeps runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("plugin-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Lets a broker running under another account enter the directory and read the acl file.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::ChildProcess server(LOGICAL_BINARY, {{"HTTP_ADDR", addr},
                                                    {"RB_DATA_DIR", (dir / "rb").string()},
                                                    {"SLOT_BASE_URL", slot.BaseURL()},
                                                    {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
                                                    {"EMQX_HTTP_AUTH_TOKEN", kToken}});
  auto until = Clock::now() + 30s;
  // The plug-in sends its questions to this server, so no broker is started until it reports
  // ready.
  while (testsupport::Get(addr, "/readyz").status != 200) {
    if (Clock::now() > until) die("server not ready: " + server.Stderr());
    std::this_thread::sleep_for(50ms);
  }
  // In this format the topic lines belong to the user line above them. The plain account may read
  // iot/# because it is the subscriber in the device rows as well. The temporary stream closes at
  // the end of the statement, so the file is complete before a broker reads it.
  std::ofstream(dir / "acl") << "user " << kDeviceUser << "\ntopic write iot/0001/0000ABCD/upstream\n"
                             << "user " << kPlainUser << "\ntopic readwrite bench/#\ntopic read iot/#\n";
  fs::permissions(dir / "acl",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read | fs::perms::group_read);

  // Both kinds of broker get the same accounts and acl_file, so the plug-in lines are the only
  // difference between the rows compared. The cache argument is unused without the plug-in.
  auto broker = [&](bool plugin, const std::string& cache) {
    testsupport::MosquittoOptions opts;
    opts.Config = {"acl_file " + (dir / "acl").string(), "max_queued_messages 0"};
    if (plugin) {
      // The order matters: mosquitto applies plugin_opt_ lines to the plugin line that precedes
      // them.
      opts.Config.insert(opts.Config.end(), {"plugin " + std::string(PLUGIN_MODULE), "plugin_opt_url http://" + addr,
                                             "plugin_opt_token " + std::string(kToken), "plugin_opt_cache " + cache});
    }
    auto b = testsupport::Mosquitto::Start({{kDeviceUser, kSecret}, {kPlainUser, kPlainPassword}}, opts);
    if (!b) die(b.error().message());
    return std::move(*b);
  };

  double loginPlugin, loginFile, pubDevice, pubHook, pubCached, pubFile, pubDeviceFile;
  {
    // Each block ends its broker before the next one starts, so the brokers never share the
    // machine. The server process stays up across all of them.
    auto b = broker(true, "0");
    loginPlugin = logins(b->Port(), kDeviceUser, kSecret, nLogins);
    pubDevice = publishes(b->Port(), kDeviceUser, kSecret, "iot/0001/0000ABCD/upstream", nPublishes);
    pubHook = publishes(b->Port(), kPlainUser, kPlainPassword, "bench/x", nPublishes);
  }
  {
    // Same account, topic and count as pubHook; the cache setting alone differs.
    auto b = broker(true, "1m");
    pubCached = publishes(b->Port(), kPlainUser, kPlainPassword, "bench/x", nPublishes);
  }
  {
    auto b = broker(false, "");
    loginFile = logins(b->Port(), kDeviceUser, kSecret, nLogins);
    pubDeviceFile = publishes(b->Port(), kDeviceUser, kSecret, "iot/0001/0000ABCD/upstream", nPublishes);
    pubFile = publishes(b->Port(), kPlainUser, kPlainPassword, "bench/x", nPublishes);
  }
  // The server keeps its data below dir, so it is stopped and waited for before the directory is
  // removed.
  server.Signal(SIGTERM);
  server.Wait(30s);
  fs::remove_all(dir);

  std::printf("%-58s %12s %10s\n", "row", "per second", "vs file");
  // Rates are divided by the baseline of their own group, so a baseline row prints 1.00x, and 6000
  // against 8000 prints 0.75x.
  auto row = [](const char* name, double v, double base) { std::printf("%-58s %12.0f %9.2fx\n", name, v, v / base); };
  row("logins: password_file (baseline)", loginFile, loginFile);
  row("logins: plug-in asking the server", loginPlugin, loginFile);
  row("device publishes: acl_file (baseline)", pubDeviceFile, pubDeviceFile);
  row("device publishes: plug-in, ACL kept from the login", pubDevice, pubDeviceFile);
  row("other publishes: acl_file (baseline)", pubFile, pubFile);
  row("other publishes: plug-in asks authz, then acl_file", pubHook, pubFile);
  row("other publishes: plug-in with plugin_opt_cache 1m", pubCached, pubFile);
  return 0;
}
