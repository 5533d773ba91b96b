// The processes of a data-path trial: the peers it shares between its server
// processes (mosquitto, the mock cluster, the slot service), and the real
// binary between them.
//
// The peers live in the trial program, so they outlast any server process the
// trial stops or kills.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/trial/fleet.h"
#include "support/trial/slot_counter.h"

namespace trial {

// Starts mosquitto with the server's and the observer's accounts; prints the
// reason and returns nullptr on failure.
std::unique_ptr<testsupport::Mosquitto> StartBroker();

// A fresh directory for the logs and record stores of a trial.
std::filesystem::path TrialDir(const std::string& name);

// The shared peers of one trial: mosquitto, the mock cluster, the slot service.
struct Peers {
  std::unique_ptr<testsupport::Mosquitto> broker;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka;
  std::unique_ptr<SlotCounter> slot;
  std::filesystem::path dir;  // logs and record stores of the server processes

  // Starts them all; prints the reason and returns false on failure.
  bool Start(const Fleet& fleet, int partitions, const std::string& name);
};

// The server's environment for the whole data path.
std::map<std::string, std::string> ServerEnv(const std::string& addr, const std::filesystem::path& dataDir,
                                             const std::string& bootstrap, const std::string& slotURL,
                                             const std::string& slotToken, const std::string& mqttURL, int readers);

// The real binary with that environment, its standard error written to `log`;
// it dies with the thread that started it.
std::unique_ptr<testsupport::ChildProcess> StartServer(const std::map<std::string, std::string>& env,
                                                       const std::filesystem::path& log);

// One server process of the trial. `run` numbers the processes of a trial
// (its slot token); `instance` names its MQTT client, record store and log.
class Server {
 public:
  Server(Peers& peers, int run, const std::string& instance, int readers, int httpPort);
  ~Server();
  int Run() const { return run_; }
  void Signal(int sig) { child_->Signal(sig); }
  // The exit status (128 + signal), or nullopt when still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool WaitReady(std::chrono::milliseconds limit);
  // Writes its standard error to <dir>/<instance>-<run>.log and returns the path.
  std::string SaveLog();

 private:
  Peers& peers_;
  const int run_;
  const std::string instance_;
  const int port_;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

}  // namespace trial
