/*
 * Runs a real mosquitto process out of a temporary directory that holds its configuration, hashed
 * passwords, optional certificate and log. Start fills that directory, then launch spawns the
 * broker and returns once its port accepts a TCP connection. Stop and Restart work on the process
 * alone, so the port and files carry over from one run to the next. The process id is the shared
 * state: -1 means there is no child to signal or reap.
 */
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Closing before the check flushes the buffer, so a full disk is reported too. The explicit chmod
// gives the exact mode whatever the umask is.
core::Error writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return core::Error::New("write " + path + " failed");
  chmod(path.c_str(), mode);
  return {};
}

// Runs a program to completion with its output going to `logPath`.
core::Error runProgram(const std::vector<std::string>& args, const std::string& logPath) {
  // These pointers borrow from args, which outlives the spawn; the list must end in a null
  // pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::Error::New(args[0] + ": cannot start");
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal counts as failed, as does a non-zero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Error::New(args[0] + " failed");
  return {};
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() { return FreePort(); }

// Every early return destroys the half-built object, and its destructor removes the directory with
// whatever was written so far.
core::Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(const std::vector<MQTTAccount>& accounts,
                                                          MosquittoOptions options) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/mosquitto-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return core::Fail(core::Error::New("mkdtemp failed"));
  m->dir_ = tmpl;
  // The broker may drop to its own user; it must still read its files.
  chmod(m->dir_.c_str(), 0755);
  m->configPath_ = m->dir_ + "/mosquitto.conf";
  m->logPath_ = m->dir_ + "/mosquitto.log";
  // FreePort keeps its lock on the port until this test process exits, which lets Restart reuse
  // the number.
  m->port_ = FreeLoopbackPort();

  std::string passwdPath = m->dir_ + "/passwd";
  std::string plain;
  for (const auto& a : accounts) plain += a.Username + ":" + a.Password + "\n";
  if (auto err = writeFile(passwdPath, plain, 0600); !err.ok()) return core::Fail(err);
  // Hash the plain file in place (keeps the passwords off the command line).
  if (auto err = runProgram({"mosquitto_passwd", "-U", passwdPath}, m->logPath_); !err.ok()) return core::Fail(err);
  // Opened to other users only after hashing, for a broker that runs under its own account.
  chmod(passwdPath.c_str(), 0644);

  std::ostringstream conf;
  // Started as root, mosquitto would otherwise switch to an unprivileged user.
  if (geteuid() == 0) conf << "user root\n";
  conf << "listener " << m->port_ << " 127.0.0.1\n";
  if (options.TLS) {
    m->tls_ = true;
    std::string cert = m->dir_ + "/cert.pem", key = m->dir_ + "/key.pem";
    if (auto err =
            runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                       m->logPath_);
        !err.ok()) {
      return core::Fail(err);
    }
    conf << "certfile " << cert << "\n"
         << "keyfile " << key << "\n";
  }
  conf << "allow_anonymous false\n"
       << "password_file " << passwdPath << "\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type all\n";
  for (const auto& line : options.Config) conf << line << "\n";
  if (auto err = writeFile(m->configPath_, conf.str(), 0644); !err.ok()) return core::Fail(err);
  if (auto err = m->launch(); !err.ok()) return core::Fail(err);
  return m;
}

core::Error Mosquitto::launch() {
  std::vector<std::string> args = {"mosquitto", "-c", configPath_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of earlier runs, so after a Restart the log covers both. Standard
  // output then follows standard error into the same file.
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    return core::Error::New("mosquitto: cannot start");
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (canConnect(port_)) return {};
    int status = 0;
    // The broker has exited and is now reaped, so its id is cleared before Stop could signal a
    // process that reused it. The message carries the log because a failed Start deletes the file.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return core::Error::New("mosquitto exited at start: " + Log());
    }
    std::this_thread::sleep_for(20ms);
  }
  Stop();
  return core::Error::New("mosquitto did not listen in time: " + Log());
}

void Mosquitto::Stop() {
  // Also guards kill, which given -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Polls every 10 ms for up to 5 seconds; after SIGKILL a blocking wait reaps the child.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

core::Error Mosquitto::Restart() {
  Stop();
  return launch();
}

std::string Mosquitto::URL() const { return (tls_ ? "ssl://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port_); }

std::string Mosquitto::Log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The broker must be gone before its files are. The directory is empty only when mkdtemp failed,
// and the error code overload reports removal errors without throwing.
Mosquitto::~Mosquitto() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
