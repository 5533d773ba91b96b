// Runs a program as a child process for tests: a chosen environment, its
// standard error captured, signals, and a bounded wait for its exit.
//
// Given a log file, the child writes its standard error there instead (a
// long run of a tool keeps its whole log on disk, readable while it runs),
// and it is killed when the thread that started it ends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env, const std::string& logFile = {})
      : logFile_(logFile) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The child dies with the test: a test that aborts (a sanitizer's
      // finding, ctest's time limit) leaves no server behind holding ctest's
      // output pipe open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the test ended before prctl
      if (logFile_.empty()) {
        dup2(fds[1], STDERR_FILENO);
      } else {
        int fd = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        close(fd);
      }
      close(fds[0]);
      close(fds[1]);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        core::MutexLock lock(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
  }

  void Signal(int sig) const { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The exit status, or nullopt when the child is still running after `limit`
  // (or ended by a signal: then 128 + signal number).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string Stderr() const {
    if (!logFile_.empty()) {
      std::ifstream in(logFile_);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    core::MutexLock lock(mu_);
    return stderr_;
  }

  // Waits until standard error contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Stderr().find(text) != std::string::npos;
  }

 private:
  const std::string logFile_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable core::Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
};

// A free loopback TCP port, reserved for the rest of this test process.
//
// Ports are drawn at random below the kernel's ephemeral range, so no
// outgoing connection of a parallel test can take one between this call and
// the server's bind. Test processes running side by side (ctest -j) agree
// through an flock on /tmp/logical-test-ports/<port>: the lock is held until
// this process exits, so no two live tests receive the same port.
inline int FreePort() {
  static core::Mutex mu;
  core::MutexLock lock(mu);
  int low = 20000, high = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 1024) high = lo;
    std::fclose(f);
  }
  if (high - low < 1000) low = std::max(1025, high - 8000);
  // Shared by every user's test runs (the umask would narrow mkdir's mode).
  if (::mkdir("/tmp/logical-test-ports", 01777) == 0) ::chmod("/tmp/logical-test-ports", 01777);
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(low, high - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    std::string path = "/tmp/logical-test-ports/" + std::to_string(port);
    // Read-only is enough for flock, so another user's lock files serve too.
    int lockFd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) lockFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a usable lock directory the bind check alone has to do.
    if (lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      continue;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (!free) {
      if (lockFd >= 0) ::close(lockFd);
      continue;
    }
    return port;  // lockFd stays open: the reservation lasts until exit
  }
  std::abort();
}

}  // namespace testsupport
