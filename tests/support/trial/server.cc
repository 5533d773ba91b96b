/*
 * Sets up what a trial runs against and wraps each run of the real binary. Peers::Start must
 * succeed before a Server is built, because the constructor takes the broker URL, the Kafka
 * bootstrap, the slot URL and the directory from Peers. ServerEnv turns these into the child's
 * environment, and the log is written out when the Server is destroyed.
 */
#include "support/trial/server.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/server_env.h"
#include "support/test_device.h"
#include "support/trial/common.h"

namespace trial {

namespace fs = std::filesystem;

std::unique_ptr<testsupport::Mosquitto> StartBroker() {
  auto b = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kObserverUser, kObserverPassword}});
  if (!b) {
    std::fprintf(stderr, "mosquitto: %s\n", b.error().message().c_str());
    return nullptr;
  }
  return std::move(*b);
}

// The pid keeps trial programs running side by side apart. A second call with the same name in one
// process wipes the first directory.
fs::path TrialDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool Peers::Start(const Fleet& fleet, int partitions, const std::string& name) {
  broker = StartBroker();
  // Only a broker failure is reported through the return value; the other peers are not yet
  // created then.
  if (!broker) return false;
  kafka = std::make_unique<testsupport::KafkaMockCluster>(kTopic, partitions);
  slot = std::make_unique<SlotCounter>(fleet);
  dir = TrialDir(name);
  return true;
}

std::map<std::string, std::string> ServerEnv(const std::string& addr, const fs::path& dataDir,
                                             const std::string& bootstrap, const std::string& slotURL,
                                             const std::string& slotToken, const std::string& mqttURL, int readers) {
  auto env = testsupport::DataPathEnv(addr, dataDir, bootstrap, readers, slotURL, slotToken, mqttURL, kServerUser,
                                      kServerPassword);
  // Set after DataPathEnv so that these values win over its own for the same keys.
  env["KAFKA_TOPIC"] = kTopic;
  env["KAFKA_GROUP_ID"] = kGroup;
  env["TMX3_FIXED_IV"] = testsupport::kIVHex;
  env["EMQX_HTTP_AUTH_TOKEN"] = kHookToken;
  env["SHUTDOWN_TIMEOUT"] = "5s";
  return env;
}

std::unique_ptr<testsupport::ChildProcess> StartServer(const std::map<std::string, std::string>& env,
                                                       const fs::path& log) {
  return std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env, log.string());
}

// The record store and client ID depend on the instance alone, so a later run of the same instance
// takes both up again. Instance "a" in run 2 uses rb-a and tmx3-a, but slot-token-2.
Server::Server(Peers& peers, int run, const std::string& instance, int readers, int httpPort)
    : peers_(peers), run_(run), instance_(instance), port_(httpPort) {
  auto env = ServerEnv("127.0.0.1:" + std::to_string(port_), peers.dir / ("rb-" + instance), peers.kafka->Bootstrap(),
                       peers.slot->BaseURL(), SlotCounter::TokenOf(run), peers.broker->URL(), readers);
  env["MQTT_CLIENT_ID"] = "tmx3-" + instance;
  child_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
}

// The body runs before the members are destroyed, so child_ can still be read; the Peers must
// outlive this object.
Server::~Server() { SaveLog(); }

std::optional<int> Server::Wait(std::chrono::milliseconds limit) { return child_->Wait(limit); }

bool Server::WaitReady(std::chrono::milliseconds limit) {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  return testsupport::Eventually([&] { return testsupport::Get(addr, "/readyz").status == 200; }, limit);
}

std::string Server::SaveLog() {
  std::string path = (peers_.dir / (instance_ + "-" + std::to_string(run_) + ".log")).string();
  // Opening truncates the file, so a later call replaces what an earlier one wrote.
  std::ofstream(path) << child_->Stderr();
  return path;
}

}  // namespace trial
