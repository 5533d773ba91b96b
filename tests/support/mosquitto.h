// A real mosquitto broker for tests: loopback only, on a free port, with
// password accounts and no anonymous access, nothing persisted. It can be
// stopped and started again on the same port to simulate a broker restart.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace testsupport {

struct MQTTAccount {
  std::string Username;
  std::string Password;
};

struct MosquittoOptions {
  // Serve TLS only, with a fresh self-signed certificate for localhost and
  // 127.0.0.1 (trusted by nobody).
  bool TLS = false;
  // Further lines of mosquitto.conf (a plug-in and its options, an acl_file),
  // written after the listener, the password file and the logging lines.
  std::vector<std::string> Config = {};
};

class Mosquitto {
 public:
  // Writes the configuration and password file into a fresh temporary
  // directory and starts the broker; fails when it does not listen in time.
  static core::Result<std::unique_ptr<Mosquitto>> Start(const std::vector<MQTTAccount>& accounts,
                                                        MosquittoOptions options = {});

  ~Mosquitto();  // stops the broker and removes its directory
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>" ("ssl://..." with TLS)
  std::string URL() const;

  // The broker's process id (-1 while stopped), for signalling it.
  pid_t Pid() const { return pid_; }
  // Stops the broker (SIGTERM, then SIGKILL) and waits until it is gone.
  void Stop();
  // Starts it again on the same port and with the same accounts.
  core::Error Restart();

  // Everything the broker wrote to its log so far.
  std::string Log() const;

 private:
  Mosquitto() = default;
  core::Error launch();

  std::string dir_;
  std::string configPath_;
  std::string logPath_;
  int port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

}  // namespace testsupport
