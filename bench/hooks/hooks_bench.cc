// The broker hooks of the real binary under wrk, beside nginx in the same run.
//
// The binary is started with a fake slot service holding 100 000 enabled
// devices; once its cache is loaded, wrk drives "POST /api/emqx/authz" and
// "POST /api/emqx/authn" with bodies of many devices in two shapes: 64
// keep-alive connections with one request in flight each, and the broker's
// own shape, 8 connections with 100 pipelined requests each. Each row is then
// run against nginx answering a constant {"result":"allow"} from a minimal
// configuration: the floor of HTTP on this machine and this load generator.
// A third time against hooks_ceiling, which does only the unavoidable steps
// of a hook answer (the HTTP head, the token, the body's fields, a hash map
// of the same devices, a fixed answer) on as many threads: what rate and
// tail this machine allows a hook answer at that load. The authz row runs
// once more while the cache refresher replaces the whole cache again and
// again. Every answer is checked to be 200 "allow".
//
//   hooks_bench [--seconds=10] [--warmup=5] [--wrk-threads=4] [--devices=100000]
//               [--rows=authz-c64,authn-c64,authz-c8x100,authn-c8x100,authz-c64-replacing]
//               [--binary=path/to/logical] [--before=path/to/logical] [--slices=1] [--threads=N]
//               [--ceiling-answers=server]
//
// --slices=N splits each side's measured seconds into N turns of server,
// nginx and ceiling (at least 1 s each), so that all see the same swings of a
// shared machine's load; rates are then over all turns, percentiles the
// median of the turns'.
//
// --binary runs another build of the server (an earlier one, to compare
// before and after in turns); the default is the one built beside the bench.
// --before= runs a second build (an earlier one) beside it, on the same
// slot service, in the same turns: before and after under the same load.
// --threads=N gives nginx N workers and the ceiling N threads, for a build
// whose network threads are N; the default is the server's own count.
// --ceiling-answers=server has the ceiling answer in the server's own form
// (its headers, and a device's rules in an authentication "allow") rather
// than with a bare {"result":...}: what the answer's form alone costs.
//
// HOOKS_BENCH_SECONDS, HOOKS_BENCH_WARMUP and HOOKS_BENCH_ROWS set the same
// where no argument does. Needs wrk and nginx (Debian: wrk, nginx-light).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "support/fake_slot_service.h"
#include "support/fleet_device.h"
#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeSlotService;
namespace fs = std::filesystem;

namespace {

// Devices whose bodies a row rotates through, spread over the whole set.
constexpr int kRotated = 1000;
constexpr int kPipelineDepth = 100;
constexpr char kWant[] = "\"result\":\"allow\"";

struct Options {
  int seconds = 10;
  int warmup = 5;
  int wrkThreads = 4;
  int devices = 100000;
  std::vector<std::string> rows;  // empty: all
  std::string binary = LOGICAL_BINARY;
  std::string ceiling = HOOKS_CEILING_BINARY;
  std::string before;  // another build measured beside the server in the same turns

  int slices = 1;
  int threads = 0;  // nginx's workers and the ceiling's threads; 0: as many as the server's network threads
  bool ceilingServerForm = false;  // the ceiling answers in the server's own form
};

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  o.seconds = envInt("HOOKS_BENCH_SECONDS", o.seconds);
  o.warmup = envInt("HOOKS_BENCH_WARMUP", o.warmup);
  if (const char* r = std::getenv("HOOKS_BENCH_ROWS")) o.rows = splitComma(r);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* prefix) -> std::optional<std::string> {
      std::string p = prefix;
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value("--seconds=")) {
      o.seconds = std::atoi(v->c_str());
    } else if (auto v = value("--warmup=")) {
      o.warmup = std::atoi(v->c_str());
    } else if (auto v = value("--wrk-threads=")) {
      o.wrkThreads = std::atoi(v->c_str());
    } else if (auto v = value("--devices=")) {
      o.devices = std::atoi(v->c_str());
    } else if (auto v = value("--rows=")) {
      o.rows = splitComma(*v);
    } else if (auto v = value("--binary=")) {
      o.binary = *v;
    } else if (auto v = value("--slices=")) {
      o.slices = std::atoi(v->c_str());
    } else if (auto v = value("--before=")) {
      o.before = *v;
    } else if (auto v = value("--threads=")) {
      o.threads = std::atoi(v->c_str());
    } else if (a == "--ceiling-answers=server") {
      o.ceilingServerForm = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.seconds < 1 || o.warmup < 0 || o.wrkThreads < 1 || o.devices < kRotated || o.slices < 1 || o.threads < 0) {
    std::fprintf(stderr, "need --seconds >= 1, --warmup >= 0, --wrk-threads >= 1, --devices >= %d\n", kRotated);
    return std::nullopt;
  }
  return o;
}

// A program by name on PATH or in the sbin directories, which a non-root
// PATH often lacks.
std::optional<std::string> findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream in(path);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// A child process with its output in a file; it gets SIGTERM should this
// process die first, and is stopped when the handle goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>* env, const fs::path& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    std::vector<char*> envp;
    if (env) {
      for (const auto& [k, v] : *env) envText.push_back(k + "=" + v);
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(127);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (env) {
        ::execve(args[0], args.data(), envp.data());
      } else {
        ::execv(args[0], args.data());
      }
      _exit(127);
    }
    if (fd >= 0) ::close(fd);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // The exit status, waiting as long as it takes.
  int Wait() {
    if (status_) return *status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
  }
  // SIGTERM, then SIGKILL after five seconds.
  void Stop() {
    if (pid_ <= 0 || !Running()) return;
    ::kill(pid_, SIGTERM);
    auto until = Clock::now() + 5s;
    while (Running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (Running()) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ::chmod(p.c_str(), 0600);
}

std::string tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "hooks-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// 40 random characters of [A-Za-z0-9].
std::string randomToken() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  std::string t;
  for (int i = 0; i < 40; ++i) t.push_back(alphabet[pick(rd)]);
  return t;
}

uint32_t deviceID(int i) { return 0x00100000u + static_cast<uint32_t>(i); }

std::string authzBody(const iotauth::Device& d) {
  return "{\"username\":\"" + d.Username + "\",\"clientid\":\"" + d.Username +
         "\",\"action\":\"publish\",\"topic\":\"iot/0001/" + d.DeviceIDHex + "/upstream\",\"qos\":0,\"retain\":false}";
}

std::string authnBody(const iotauth::Device& d) {
  return "{\"username\":\"" + d.Username + "\",\"password\":\"" + d.SecretHex + "\",\"clientid\":\"" + d.Username +
         "\"}";
}

// The wrk script of one row: pre-built requests rotated per connection
// (depth 1) or one pre-built string of `depth` pipelined requests; every
// answer checked for 200 and "allow"; done() prints one line to parse.
//
// wrk's own latency figures are unusable with pipelining: it records one
// sample per batch but corrects for coordinated omission with the interval
// of single requests, pushing samples below its minimum, so its percentiles
// come out as 0. Pipelined rows therefore run one connection per wrk thread
// and time each batch here, from request() (called just before the batch is
// written) to its last answer.
std::string luaScript(const std::vector<std::string>& bodies, const std::string& path, const std::string& token,
                      int depth) {
  std::string s = "-- generated by hooks_bench\nlocal bodies = {\n";
  for (const auto& b : bodies) s += "[==[" + b + "]==],\n";
  s += "}\n";
  s += "local path = \"" + path + "\"\n";
  s += "local depth = " + std::to_string(depth) + "\n";
  s += "local auth = \"Bearer " + token + "\"\n";
  s += "local want = '" + std::string(kWant) + "'\n";
  s += R"LUA(
local ffi = require("ffi")
ffi.cdef[[
typedef struct { long tv_sec; long tv_nsec; } hooks_bench_timespec;
int clock_gettime(int clk, hooks_bench_timespec* ts);
]]
local ts = ffi.new("hooks_bench_timespec")
local function nowUs()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) * 1e6 + tonumber(ts.tv_nsec) / 1e3
end

local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

function init(args)
  local headers = {["Content-Type"] = "application/json", ["Authorization"] = auth}
  bad = 0
  sample = ""
  if depth == 1 then
    reqs = {}
    for i, b in ipairs(bodies) do reqs[i] = wrk.format("POST", path, headers, b) end
    n = #reqs
    idx = ((id - 1) * 251) % n
  else
    local parts = {}
    for i = 1, depth do
      parts[i] = wrk.format("POST", path, headers, bodies[((id - 1) * depth + i - 1) % #bodies + 1])
    end
    batch = table.concat(parts)
    got = 0
    batches = {}
  end
end

local function check(status, body)
  if status ~= 200 or not string.find(body or "", want, 1, true) then
    bad = bad + 1
    if sample == "" then sample = tostring(status) .. " " .. (body or "") end
  end
end

if depth == 1 then
  function request()
    idx = idx % n + 1
    return reqs[idx]
  end
  function response(status, headers, body)
    check(status, body)
  end
else
  function request()
    started = nowUs()
    got = 0
    return batch
  end
  function response(status, headers, body)
    check(status, body)
    got = got + 1
    if got == depth then batches[#batches + 1] = nowUs() - started end
  end
end

function done(summary, latency, requests)
  local b, s = 0, ""
  local all = {}
  for _, t in ipairs(threads) do
    b = b + t:get("bad")
    local ts = t:get("sample")
    if s == "" and ts ~= "" then s = ts end
    if depth > 1 then
      for _, v in ipairs(t:get("batches")) do all[#all + 1] = v end
    end
  end
  local p50, p99 = latency:percentile(50), latency:percentile(99)
  if depth > 1 then
    table.sort(all)
    p50, p99 = 0, 0
    if #all > 0 then
      p50 = all[math.floor(#all * 0.50) + 1]
      p99 = all[math.min(#all, math.floor(#all * 0.99) + 1)]
    end
  end
  local e = summary.errors
  io.write(string.format(
    "HOOKS_BENCH requests=%.0f duration_us=%.0f p50_us=%.1f p99_us=%.1f connect=%.0f read=%.0f write=%.0f status=%.0f timeout=%.0f bad=%.0f\n",
    summary.requests, summary.duration, p50, p99, e.connect, e.read, e.write, e.status, e.timeout, b))
  if s ~= "" then io.write("HOOKS_BENCH_SAMPLE " .. string.gsub(s, "\n", " ") .. "\n") end
end
)LUA";
  return s;
}

struct Measure {
  bool ok = false;
  std::string problem;  // why the run does not count
  double rps = 0;
  double p50ms = 0, p99ms = 0;
  double requests = 0;
  double cpuPerRequestUs = 0;  // CPU of the answering side per answer
  double cores = 0;            // its CPU seconds per second of the run
  double seconds = 0, cpu = 0, wall = 0;
};

// The turns of one side as one measure: rates and CPU over all of them,
// percentiles the median of theirs.
Measure combine(const std::vector<Measure>& turns) {
  if (turns.size() == 1) return turns[0];
  Measure m;
  std::vector<double> p50, p99;
  for (const Measure& t : turns) {
    if (!t.ok) return t;
    m.requests += t.requests;
    m.seconds += t.seconds;
    m.cpu += t.cpu;
    m.wall += t.wall;
    p50.push_back(t.p50ms);
    p99.push_back(t.p99ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  m.ok = true;
  m.rps = m.seconds > 0 ? m.requests / m.seconds : 0;
  m.p50ms = median(p50);
  m.p99ms = median(p99);
  if (m.requests > 0) m.cpuPerRequestUs = m.cpu * 1e6 / m.requests;
  if (m.wall > 0) m.cores = m.cpu / m.wall;
  return m;
}

// CPU seconds used so far by a process and its direct children (nginx's
// workers), from /proc.
double cpuSeconds(pid_t pid) {
  double ticks = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    std::stringstream in(stat.substr(close + 1));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    in >> state >> ppid;
    for (int i = 0; i < 9; ++i) in >> skip;
    in >> utime >> stime;
    if (std::atoll(name.c_str()) == pid || ppid == pid) ticks += static_cast<double>(utime + stime);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> parseResultLine(const std::string& out) {
  std::map<std::string, double> kv;
  size_t at = out.find("HOOKS_BENCH ");
  if (at == std::string::npos) return kv;
  std::string line = out.substr(at + 12, out.find('\n', at) - at - 12);
  std::stringstream in(line);
  std::string item;
  while (in >> item) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) kv[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
  }
  return kv;
}

struct Bench {
  Options opt;
  std::string wrk;
  fs::path dir;

  // Pipelined rows run one connection per wrk thread (see luaScript).
  int threadsFor(int conns, int depth) const { return depth > 1 ? conns : std::min(opt.wrkThreads, conns); }

  // `answering`: the process whose CPU is sampled around the run.
  Measure runWrk(const fs::path& script, const std::string& url, int conns, int depth, int seconds,
                 const std::string& label, pid_t answering) {
    fs::path out = dir / ("wrk-" + label + ".out");
    std::vector<std::string> argv = {wrk,
                                     "-t" + std::to_string(threadsFor(conns, depth)),
                                     "-c" + std::to_string(conns),
                                     "-d" + std::to_string(seconds) + "s",
                                     "--latency",
                                     "--timeout",
                                     "5s",
                                     "-s",
                                     script.string(),
                                     url};
    const double cpuBefore = cpuSeconds(answering);
    const auto wallBefore = Clock::now();
    Child c(argv, nullptr, out);
    int status = c.Wait();
    const double cpu = cpuSeconds(answering) - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    std::string text = readFile(out);
    Measure m;
    auto kv = parseResultLine(text);
    if (status != 0 || kv.empty()) {
      m.problem = "wrk exited with " + std::to_string(status) + ": " + tail(text, 1000);
      return m;
    }
    m.requests = kv["requests"];
    m.seconds = kv["duration_us"] / 1e6;
    m.cpu = cpu;
    m.wall = wall;
    m.rps = kv["duration_us"] > 0 ? kv["requests"] / (kv["duration_us"] / 1e6) : 0;
    m.p50ms = kv["p50_us"] / 1000.0;
    m.p99ms = kv["p99_us"] / 1000.0;
    if (m.requests > 0) m.cpuPerRequestUs = cpu * 1e6 / m.requests;
    if (wall > 0) m.cores = cpu / wall;
    std::string errors;
    for (const char* k : {"connect", "read", "write", "status", "timeout", "bad"}) {
      if (kv[k] > 0) errors += std::string(errors.empty() ? "" : ", ") + k + " " + std::to_string((long long)kv[k]);
    }
    if (!errors.empty()) {
      m.problem = errors;
      size_t s = text.find("HOOKS_BENCH_SAMPLE ");
      if (s != std::string::npos)
        m.problem += "; first bad answer: " + text.substr(s + 19, text.find('\n', s) - s - 19);
      return m;
    }
    if (m.requests <= 0) {
      m.problem = "no request completed";
      return m;
    }
    m.ok = true;
    return m;
  }

  struct Side {
    std::string url, label;
    pid_t answering;
  };

  // Warm-up (not counted), then the measured seconds of each side in turn,
  // or --slices turns of all of them. `measuring` brackets the first side's
  // measured time (with turns, the whole of them).
  std::vector<Measure> runSides(const fs::path& script, int conns, int depth, const std::vector<Side>& sides,
                                const std::function<void(bool)>& measuring = {}) {
    std::vector<Measure> out(sides.size());
    auto warm = [&](size_t i) {
      if (opt.warmup <= 0) return true;
      out[i] = runWrk(script, sides[i].url, conns, depth, opt.warmup, sides[i].label + "-warmup", sides[i].answering);
      return out[i].ok;
    };
    if (opt.slices == 1) {
      for (size_t i = 0; i < sides.size(); ++i) {
        if (!warm(i)) return out;
        if (i == 0 && measuring) measuring(true);
        out[i] = runWrk(script, sides[i].url, conns, depth, opt.seconds, sides[i].label, sides[i].answering);
        if (i == 0 && measuring) measuring(false);
      }
      return out;
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      if (!warm(i)) return out;
    }
    const int turn = std::max(1, opt.seconds / opt.slices);
    std::vector<std::vector<Measure>> turns(sides.size());
    if (measuring) measuring(true);
    for (int k = 0; k < opt.slices; ++k) {
      for (size_t i = 0; i < sides.size(); ++i) {
        turns[i].push_back(runWrk(script, sides[i].url, conns, depth, turn, sides[i].label + "-" + std::to_string(k),
                                  sides[i].answering));
      }
    }
    if (measuring) measuring(false);
    for (size_t i = 0; i < sides.size(); ++i) out[i] = combine(turns[i]);
    return out;
  }
};

struct Row {
  std::string name;
  std::string hook;  // "authz" or "authn"
  int conns;
  int depth;
  bool replacing;
};

std::string nginxConfig(const fs::path& prefix, int port, int workers) {
  std::string p = prefix.string();
  std::string c;
  c += "daemon off;\nmaster_process on;\n";
  if (::geteuid() == 0) c += "user root;\n";  // workers stay the current user
  c += "worker_processes " + std::to_string(workers) + ";\n";
  c += "pid " + p + "/nginx.pid;\n";
  c += "error_log " + p + "/error.log warn;\n";
  c += "events { worker_connections 1024; }\n";
  c += "http {\n";
  c += "  access_log off;\n";
  c += "  keepalive_requests 1000000000;\n  keepalive_timeout 75s;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " + p + "/" + t + ";\n";
  }
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(port) + ";\n";
  c += "    location / {\n";
  c += "      default_type application/json;\n";
  c += "      return 200 '{\"result\":\"allow\"}\\n';\n";
  c += "    }\n  }\n}\n";
  return c;
}

bool waitHTTP(const std::string& addr, const std::string& target, const testsupport::HttpHeaders& headers,
              const std::string& body, Child& child, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (!child.Running()) return false;
    auto r = testsupport::Do(addr, "POST", target, headers, body);
    if (r.status == 200 && r.body.find(kWant) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, v < 10 ? "%.3f" : "%.1f", v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) return 2;
  Bench b;
  b.opt = *parsed;
  auto wrk = findProgram("wrk");
  auto nginx = findProgram("nginx");
  if (!wrk || !nginx) {
    std::fprintf(stderr, "hooks_bench needs %s%s%s on PATH: apt-get install%s%s (or scripts/install-deps)\n",
                 wrk ? "" : "wrk", !wrk && !nginx ? " and " : "", nginx ? "" : "nginx", wrk ? "" : " wrk",
                 nginx ? "" : " nginx-light");
    return 1;
  }
  b.wrk = *wrk;
  TempDir tmp;
  if (tmp.path.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  b.dir = tmp.path;

  // The devices, the snapshot and the bodies of the rotated devices.
  iotauth::Snapshot snap;
  const iotauth::VersionMap baseVersions = {{"devices", 1}};
  snap.Versions = baseVersions;
  snap.Devices.reserve(static_cast<size_t>(b.opt.devices));
  for (int i = 0; i < b.opt.devices; ++i) snap.Devices.push_back(testsupport::FleetDevice(deviceID(i)));
  std::vector<std::string> authz, authn;
  const int stride = b.opt.devices / kRotated;
  for (int i = 0; i < kRotated; ++i) {
    const auto& d = snap.Devices[static_cast<size_t>(i * stride)];
    authz.push_back(authzBody(d));
    authn.push_back(authnBody(d));
  }
  std::string snapshotBody = FakeSlotService::SnapshotBody(snap);
  const size_t maxResponse = std::max<size_t>(4194304, snapshotBody.size() + snapshotBody.size() / 4 + (1 << 20));
  FakeSlotService slot;
  slot.SetDefault(FakeSlotService::Endpoint::Snapshot, {200, snapshotBody});
  slot.SetDefault(FakeSlotService::Endpoint::Versions, {200, FakeSlotService::VersionsBody(baseVersions)});
  const std::string token = randomToken();

  // The server.
  const int serverPort = testsupport::FreePort();
  const std::string serverAddr = "127.0.0.1:" + std::to_string(serverPort);
  fs::path dataDir = tmp.path / "rb_data";
  std::map<std::string, std::string> env = {
      {"HTTP_ADDR", serverAddr},
      {"RB_DATA_DIR", dataDir.string()},
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token-for-hooks-bench"},
      {"SLOT_MAX_RESPONSE_BYTES", std::to_string(maxResponse)},
      {"SLOT_VERSION_POLL_INTERVAL", "100ms"},
      {"EMQX_HTTP_AUTH_TOKEN", token},
      {"MQTT_ENABLED", "false"},
      {"KAFKA_ENABLED", "false"},
  };
  fs::path serverLog = tmp.path / "logical.log";
  auto loadStart = Clock::now();
  Child server({b.opt.binary}, &env, serverLog);
  const testsupport::HttpHeaders hookHeaders = {{"Content-Type", "application/json"},
                                                {"Authorization", "Bearer " + token}};
  if (!waitHTTP(serverAddr, "/api/emqx/authn", hookHeaders, authn[0], server, 180s)) {
    std::fprintf(stderr, "the server did not answer allow for a known device\n%s\n", tail(readFile(serverLog)).c_str());
    return 1;
  }
  double loadSecs = std::chrono::duration<double>(Clock::now() - loadStart).count();
  std::unique_ptr<Child> before;
  const std::string beforeAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  fs::path beforeLog = tmp.path / "before.log";
  if (!b.opt.before.empty()) {
    auto beforeEnv = env;
    beforeEnv["HTTP_ADDR"] = beforeAddr;
    beforeEnv["RB_DATA_DIR"] = (tmp.path / "rb_data_before").string();
    before = std::make_unique<Child>(std::vector<std::string>{b.opt.before}, &beforeEnv, beforeLog);
    if (!waitHTTP(beforeAddr, "/api/emqx/authn", hookHeaders, authn[0], *before, 180s)) {
      std::fprintf(stderr, "the earlier build did not answer allow for a known device\n%s\n",
                   tail(readFile(beforeLog)).c_str());
      return 1;
    }
  }
  auto check = testsupport::Do(serverAddr, "POST", "/api/emqx/authz", hookHeaders, authz[kRotated - 1]);
  if (check.status != 200 || check.body.find(kWant) == std::string::npos) {
    std::fprintf(stderr, "authz of a rotated device answered %d %s\n", check.status, check.body.c_str());
    return 1;
  }

  // nginx with as many workers as the server has network threads: the
  // server's pool is one thread per CPU, at least 2 and at most 4
  // (--threads= for another build's count).
  const int workers =
      b.opt.threads > 0 ? b.opt.threads : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  const int nginxPort = testsupport::FreePort();
  const std::string nginxAddr = "127.0.0.1:" + std::to_string(nginxPort);
  fs::path nginxPrefix = tmp.path / "nginx";
  fs::create_directories(nginxPrefix);
  writeFile(nginxPrefix / "nginx.conf", nginxConfig(nginxPrefix, nginxPort, workers));
  Child nginxProc({*nginx, "-p", nginxPrefix.string(), "-c", (nginxPrefix / "nginx.conf").string(), "-e",
                   (nginxPrefix / "error.log").string()},
                  nullptr, nginxPrefix / "stdout.log");
  if (!waitHTTP(nginxAddr, "/api/emqx/authz", hookHeaders, authz[0], nginxProc, 10s)) {
    std::fprintf(stderr, "nginx did not start\n%s\n%s\n", readFile(nginxPrefix / "stdout.log").c_str(),
                 tail(readFile(nginxPrefix / "error.log")).c_str());
    return 1;
  }

  // The ceiling: only the unavoidable steps of a hook answer, on as many
  // threads as the server's network threads.
  const int ceilingPort = testsupport::FreePort();
  const std::string ceilingAddr = "127.0.0.1:" + std::to_string(ceilingPort);
  const std::map<std::string, std::string> ceilingEnv = {{"HOOKS_CEILING_TOKEN", token}};
  char firstID[16];
  std::snprintf(firstID, sizeof firstID, "%#x", deviceID(0));
  std::vector<std::string> ceilingArgs = {
      b.opt.ceiling, "--port=" + std::to_string(ceilingPort), "--threads=" + std::to_string(workers),
      "--devices=" + std::to_string(b.opt.devices), std::string("--first-id=") + firstID};
  if (b.opt.ceilingServerForm) ceilingArgs.push_back("--answers=server");
  Child ceiling(ceilingArgs, &ceilingEnv, tmp.path / "ceiling.log");
  if (!waitHTTP(ceilingAddr, "/api/emqx/authz", hookHeaders, authz[kRotated - 1], ceiling, 30s) ||
      !waitHTTP(ceilingAddr, "/api/emqx/authn", hookHeaders, authn[0], ceiling, 5s)) {
    std::fprintf(stderr, "the ceiling did not answer allow for a known device\n%s\n",
                 tail(readFile(tmp.path / "ceiling.log")).c_str());
    return 1;
  }

  const std::vector<Row> allRows = {
      {"authz-c64", "authz", 64, 1, false},
      {"authn-c64", "authn", 64, 1, false},
      {"authz-c8x100", "authz", 8, kPipelineDepth, false},
      {"authn-c8x100", "authn", 8, kPipelineDepth, false},
      {"authz-c64-replacing", "authz", 64, 1, true},
  };
  std::vector<Row> rows;
  for (const auto& r : allRows) {
    if (b.opt.rows.empty() || std::find(b.opt.rows.begin(), b.opt.rows.end(), r.name) != b.opt.rows.end()) {
      rows.push_back(r);
    }
  }

  std::printf("hooks_bench: %d devices (snapshot %.1f MB, loaded in %.1f s), %d devices rotated per row\n",
              b.opt.devices, snapshotBody.size() / 1e6, loadSecs, kRotated);
  std::printf(
      "wrk --latency, -t%d at 64 connections, -t%d pipelined; %d s measured after %d s warm-up; server, nginx, "
      "then the ceiling, per row%s\n",
      b.threadsFor(64, 1), b.threadsFor(8, kPipelineDepth), b.opt.seconds, b.opt.warmup,
      b.opt.slices > 1 ? (", in " + std::to_string(b.opt.slices) + " turns of each").c_str() : "");
  std::printf(
      "nginx: %d worker processes, as many as the server's network threads; return 200 {\"result\":\"allow\"}\n",
      workers);
  std::printf(
      "ceiling: %d threads; HTTP head, token, the body's username and topic or password, a hash map of the devices, "
      "%s\n",
      workers,
      b.opt.ceilingServerForm ? "the answer in the server's own form (its headers, a device's rules)"
                              : "a fixed answer");
  std::printf("server %s, pid %d; nginx pid %d; ceiling pid %d\n", b.opt.binary.c_str(), server.Pid(), nginxProc.Pid(),
              ceiling.Pid());
  if (before) std::printf("before: %s, pid %d, in the same turns\n", b.opt.before.c_str(), before->Pid());
  std::printf("\n");
  std::fflush(stdout);

  struct Result {
    Row row;
    Measure server, nginx, ceiling, before;
    size_t reloads = 0;
  };
  std::vector<Result> results;
  bool failed = false;
  for (const auto& row : rows) {
    fs::path script = tmp.path / (row.name + ".lua");
    writeFile(script, luaScript(row.hook == "authz" ? authz : authn, "/api/emqx/" + row.hook, token, row.depth));
    const std::string path = "/api/emqx/" + row.hook;

    // While replacing: a new version map every 200 ms, against a snapshot
    // whose own versions never match it, so every poll reloads the cache.
    std::atomic<bool> stopChurn{false};
    std::thread churn;
    if (row.replacing) {
      churn = std::thread([&] {
        for (int64_t k = 2; !stopChurn; ++k) {
          slot.SetDefault(FakeSlotService::Endpoint::Versions, {200, FakeSlotService::VersionsBody({{"devices", k}})});
          for (int i = 0; i < 20 && !stopChurn; ++i) std::this_thread::sleep_for(10ms);
        }
      });
    }
    Result r{row, {}, {}, {}, {}, 0};
    size_t fetchesBefore = 0;
    if (row.replacing) std::this_thread::sleep_for(1s);  // let the reloads get going
    std::vector<Bench::Side> sides = {{"http://" + serverAddr + path, row.name + "-server", server.Pid()},
                                      {"http://" + nginxAddr + path, row.name + "-nginx", nginxProc.Pid()},
                                      {"http://" + ceilingAddr + path, row.name + "-ceiling", ceiling.Pid()}};
    if (before) sides.push_back({"http://" + beforeAddr + path, row.name + "-before", before->Pid()});
    auto measured = b.runSides(script, row.conns, row.depth, sides, [&](bool starting) {
      size_t fetches = slot.Requests(FakeSlotService::Endpoint::Snapshot).size();
      if (starting) {
        fetchesBefore = fetches;
      } else {
        r.reloads = fetches - fetchesBefore;
      }
    });
    r.server = measured[0];
    r.nginx = measured[1];
    r.ceiling = measured[2];
    if (before) r.before = measured[3];
    if (churn.joinable()) {
      stopChurn = true;
      churn.join();
      slot.SetDefault(FakeSlotService::Endpoint::Versions, {200, FakeSlotService::VersionsBody(baseVersions)});
    }
    for (auto [who, m] : {std::pair{"server", &r.server}, std::pair{"nginx", &r.nginx},
                          std::pair{"ceiling", &r.ceiling}, std::pair{"before", &r.before}}) {
      if (m == &r.before && !before) continue;
      if (!m->ok) {
        std::fprintf(stderr, "%s %s: %s\n", row.name.c_str(), who, m->problem.c_str());
        failed = true;
      }
    }
    if (!server.Running()) {
      std::fprintf(stderr, "the server ended\n%s\n", tail(readFile(serverLog)).c_str());
      return 1;
    }
    if (before && !before->Running()) {
      std::fprintf(stderr, "the earlier build ended\n%s\n", tail(readFile(beforeLog)).c_str());
      return 1;
    }
    results.push_back(r);
  }

  std::printf("%-30s %-8s %10s %7s %7s %9s %9s %10s\n", "row (hook, shape, condition)", "side", "req/s", "/nginx",
              "/ceil", "p50 ms", "p99 ms", "CPU us/req");
  double steadyAuthz = 0;
  for (const auto& r : results) {
    std::string shape = std::to_string(r.row.conns) + " conns";
    if (r.row.depth > 1) shape = std::to_string(r.row.conns) + " conns x" + std::to_string(r.row.depth) + "*";
    std::string label = r.row.hook + ", " + shape + ", " + (r.row.replacing ? "replacing" : "steady");
    for (auto [who, m] : {std::pair{"server", &r.server}, std::pair{"before", &r.before}, std::pair{"nginx", &r.nginx},
                          std::pair{"ceiling", &r.ceiling}}) {
      if (m == &r.before && !before) continue;
      std::printf("%-30s %-8s %10.0f %7.2f %7.2f %9s %9s %10.1f\n", label.c_str(), who, m->rps,
                  r.nginx.rps > 0 ? m->rps / r.nginx.rps : 0, r.ceiling.rps > 0 ? m->rps / r.ceiling.rps : 0,
                  ms(m->p50ms).c_str(), ms(m->p99ms).c_str(), m->cpuPerRequestUs);
      label.clear();
    }
    if (r.row.hook == "authz" && r.row.depth == 1 && !r.row.replacing) steadyAuthz = r.server.rps;
  }
  auto coresOf = [&](Measure Result::*side, bool most) {
    double v = most ? 0 : 1e9;
    for (const auto& r : results) v = most ? std::max(v, (r.*side).cores) : std::min(v, (r.*side).cores);
    return results.empty() ? 0 : v;
  };
  std::printf(
      "\n* pipelined rows: p50/p99 are of whole batches of %d requests, timed from the batch's write to its last\n"
      "  answer (wrk -t%d, one connection per thread, since wrk's own percentiles are wrong when pipelining).\n"
      "  64-connection rows: wrk's per-request latency, with its coordinated-omission correction.\n"
      "  CPU us/req: CPU time of the server process, of nginx's master and workers, or of the ceiling, per\n"
      "  answer; the server's runs spent %.1f-%.1f cores, nginx's %.1f-%.1f, the ceiling's %.1f-%.1f.\n",
      kPipelineDepth, b.threadsFor(8, kPipelineDepth), coresOf(&Result::server, false), coresOf(&Result::server, true),
      coresOf(&Result::nginx, false), coresOf(&Result::nginx, true), coresOf(&Result::ceiling, false),
      coresOf(&Result::ceiling, true));
  std::printf("goal at 64 connections: ratio >= 0.90 and server p99 <= 1 ms\n");
  for (const auto& r : results) {
    if (r.row.depth != 1) continue;
    double ratio = r.nginx.rps > 0 ? r.server.rps / r.nginx.rps : 0;
    bool met = ratio >= 0.9 && r.server.p99ms <= 1.0;
    std::printf("  %-22s ratio %.2f, p99 %s ms: %s (p99 of nginx %s ms, of the ceiling %s ms)\n", r.row.name.c_str(),
                ratio, ms(r.server.p99ms).c_str(), met ? "met" : "not met", ms(r.nginx.p99ms).c_str(),
                ms(r.ceiling.p99ms).c_str());
  }
  for (const auto& r : results) {
    if (!r.row.replacing) continue;
    std::printf("replacing: %zu snapshot fetches of %.1f MB during the server's %d s%s", r.reloads,
                snapshotBody.size() / 1e6, b.opt.seconds, b.opt.slices > 1 ? " (and nginx's turns between)" : "");
    if (steadyAuthz > 0) std::printf("; authz at %.2f of its steady rate", r.server.rps / steadyAuthz);
    std::printf(" (nginx and the ceiling measured under the same reload load)\n");
  }

  // The refresher logs a failed reload; the hooks never log.
  std::string log = readFile(serverLog);
  size_t errors = 0;
  for (size_t at = log.find(" ERROR "); at != std::string::npos; at = log.find(" ERROR ", at + 1)) ++errors;
  if (errors > 0) {
    std::fprintf(stderr, "the server logged %zu errors:\n%s\n", errors, tail(log).c_str());
    failed = true;
  }
  if (before) before->Stop();
  ceiling.Stop();
  nginxProc.Stop();
  server.Stop();
  slot.Stop();
  if (failed) {
    std::fprintf(stderr, "some answers were not 200 allow, wrk reported errors, or the server logged errors\n");
    return 1;
  }
  return 0;
}
