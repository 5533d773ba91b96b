// What /proc tells of a running process: a field of its status, and a sample
// of the resources the trials and benchmarks watch.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

// The number in field `name` of /proc/<pid>/status ("VmRSS", "VmHWM" in KiB,
// "Threads"), 0 when the process or the field is gone.
inline long ProcStatus(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(name) + ":";
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// The resources of a process.
struct ProcSample {
  double rssMiB = 0;
  int fds = 0;
  int threads = 0;
};

inline ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  s.rssMiB = static_cast<double>(ProcStatus(pid, "VmRSS")) / 1024.0;
  s.threads = static_cast<int>(ProcStatus(pid, "Threads"));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

}  // namespace testsupport
