// Console logins flooding the real binary while another system publishes
// through the external API, on loopback.
//
// The server runs with MQTT to a real mosquitto, the external API, the
// console (a bootstrap account) and a fake slot service holding the fleet;
// Kafka is off. A publisher sends "POST /api/v1/devices/{id}/downstream"
// with a fresh Idempotency-Key at a steady rate, over a few kept-alive
// connections, for two phases on the same server:
//   1. alone: the baseline;
//   2. while `--logins` clients each send wrong-password logins, one after
//      the other, on a kept-alive connection of their own (reconnecting when
//      it is closed), with `--pause` milliseconds between an answer and the
//      next login (0: at once, as a hostile client would).
// Each call's latency counts from its scheduled start, so a publisher held
// up behind a slow call is not hidden. An observer subscribed to every
// downstream topic counts the frames that reach the broker.
//
//   login_flood [--logins=500] [--rate=200] [--seconds=20] [--pause=0]
//               [--flood=logins|bad-tokens] [--binary=path]
//
// --flood=bad-tokens sends external API online queries with a wrong token
// instead of logins: the cost of the same flood on any route of the
// blocking lane. --binary runs another build of the server (an earlier
// one, to compare).
// Exit status 1 when a publication is refused or not sent within its phase,
// a frame does not arrive or the server dies; the latency target (p99 under 50 ms) is printed with its
// verdict.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cli.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/test_device.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"
#include "support/trial/observer.h"
#include "support/trial/server.h"
#include "support/web_devices.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kAPIToken[] = "api-token-0123456789abcdefghijklmnopqrstuvw";
constexpr char kAdminEmail[] = "admin@example.com";
constexpr int kDevices = 100;
// Enough connections that a publisher keeps its schedule while calls take
// tens of milliseconds.
constexpr int kPublishers = 16;
constexpr double kTargetP99Ms = 50;

struct Options {
  int logins = 500;
  double rate = 200;  // publications per second, all publishers together
  int seconds = 20;   // of each phase
  int pauseMs = 0;
  // What the flood sends: wrong-password logins, or (to compare) external
  // API online queries with a wrong token, as cheap an answer as a route of
  // the blocking lane gives.
  bool badTokens = false;
  std::string binary = LOGICAL_BINARY;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  std::string flood = "logins";
  core::CommandLine cli(argc, argv, "login_flood: console logins flooding the server while the external API publishes");
  auto& app = cli.App();
  app.add_option("--logins", o.logins, "flooding clients (default 500)");
  app.add_option("--rate", o.rate, "publications per second (default 200)");
  app.add_option("--seconds", o.seconds, "seconds of each phase (default 20)");
  app.add_option("--pause", o.pauseMs, "milliseconds between an answer and a client's next call (default 0)");
  app.add_option("--flood", flood, "what the flood sends (default logins)")
      ->check(CLI::IsMember({"logins", "bad-tokens"}))
      ->type_name("logins|bad-tokens");
  app.add_option("--binary", o.binary, "the server binary")->type_name("PATH");
  if (auto status = cli.Parse()) return status;
  o.badTokens = flood == "bad-tokens";
  if (o.logins < 0 || o.rate <= 0 || o.seconds <= 0 || o.pauseMs < 0) {
    return cli.Usage("logins and pause must not be negative, rate and seconds positive");
  }
  return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- the publisher -----------------------------------------------------------

struct PhaseResult {
  std::vector<double> ms;          // every call, from its scheduled start
  std::vector<double> callMs;      // every call, from the sending of its request
  std::map<int, size_t> statuses;  // 0: no answer
  std::vector<std::string> firstFaults;
  size_t unsent = 0;  // scheduled, but the phase ended before their turn came
};

// `kPublishers` threads, each sending its share of `rate` per second on its
// own kept-alive connection, for `seconds`.
// The publisher's kept-alive connections, opened before the first phase and
// kept across both (a broken one is opened again within the call's time).
using Connections = std::vector<std::optional<testsupport::HttpConnection>>;

PhaseResult publish(const std::string& addr, const trial::Fleet& fleet, const Options& o, const std::string& phase,
                    Connections& conns) {
  PhaseResult result;
  std::mutex mu;
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPublishers / o.rate));
  const auto start = Clock::now() + 50ms;
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> ms, callMs;
      std::map<int, size_t> statuses;
      size_t unsent = 0;
      std::vector<std::string> faults;
      std::optional<testsupport::HttpConnection>& c = conns[static_cast<size_t>(t)];
      uint32_t n = 0;
      for (auto at = start + interval * t / kPublishers; at < end; at += interval, ++n) {
        std::this_thread::sleep_until(at);
        // Calls whose time came while an earlier one was still out are sent
        // late (their latency counts from their scheduled start), but none
        // is sent after the phase.
        if (Clock::now() >= end) {
          for (; at < end; at += interval) ++unsent;
          break;
        }
        const uint32_t id = fleet.Devices()[(n * kPublishers + static_cast<uint32_t>(t)) % fleet.Devices().size()];
        const std::string body = R"({"payload_base64":")" + testsupport::Base64(fleet.Frame(id, n + 1)) + R"("})";
        const std::string key = "trial-" + phase + "-" + std::to_string(t) + "-" + std::to_string(n);
        if (!c || !c->ok()) c.emplace(addr, 10s);
        const auto sent = Clock::now();
        auto r = c->RoundTrip("POST", "/api/v1/devices/" + core::Hex08(id) + "/downstream",
                              {{"Authorization", std::string("Bearer ") + kAPIToken},
                               {"Content-Type", "application/json"},
                               {"Idempotency-Key", key}},
                              body);
        const auto answered = Clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(answered - at).count());
        callMs.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
        ++statuses[r.status];
        if (r.status != 202) {
          if (faults.size() < 3) faults.push_back(std::to_string(r.status) + " " + r.error + r.body);
          c.reset();
        }
      }
      std::lock_guard l(mu);
      result.unsent += unsent;
      result.ms.insert(result.ms.end(), ms.begin(), ms.end());
      result.callMs.insert(result.callMs.end(), callMs.begin(), callMs.end());
      for (auto [s, k] : statuses) result.statuses[s] += k;
      for (auto& f : faults) {
        if (result.firstFaults.size() < 5) result.firstFaults.push_back(std::move(f));
      }
    });
  }
  for (auto& t : threads) t.join();
  return result;
}

size_t refused(const PhaseResult& r) {
  size_t n = 0;
  for (auto [s, k] : r.statuses) {
    if (s != 202) n += k;
  }
  return n;
}

void printPhase(const char* name, const PhaseResult& r) {
  std::printf("%-12s %7zu calls  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  refused %zu  not sent in time %zu\n", name,
              r.ms.size(), percentile(r.ms, 0.5), percentile(r.ms, 0.99), percentile(r.ms, 1.0), refused(r), r.unsent);
  std::printf("%-12s %7s        from sending p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms\n", "", "",
              percentile(r.callMs, 0.5), percentile(r.callMs, 0.99), percentile(r.callMs, 1.0));
  for (const auto& f : r.firstFaults) std::printf("    refused: %s\n", f.c_str());
}

// ---- the login flood -----------------------------------------------------------

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<size_t> unauthorized{0}, tooMany{0}, other{0}, noAnswer{0};
  std::atomic<size_t> maxMs{0};
};

void floodClient(const std::string& addr, bool badTokens, uint32_t device, int pauseMs, Flood& f) {
  const std::string body = std::string(R"({"email":")") + kAdminEmail + R"(","password":"wrong-password-000"})";
  std::optional<testsupport::HttpConnection> c;
  while (!f.stop.load()) {
    if (!c || !c->ok()) c.emplace(addr, 30s);
    auto sent = Clock::now();
    auto r = badTokens ? c->RoundTrip("GET", "/api/v1/devices/" + core::Hex08(device) + "/online",
                                      {{"Authorization", "Bearer wrong-token"}})
                       : c->RoundTrip("POST", "/api/admin/login", {{"Content-Type", "application/json"}}, body);
    auto ms = static_cast<size_t>(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    for (size_t m = f.maxMs.load(); ms > m && !f.maxMs.compare_exchange_weak(m, ms);) {
    }
    if (r.status == 401) {
      ++f.unauthorized;
    } else if (r.status == 429) {
      ++f.tooMany;
    } else if (r.status == 0) {
      ++f.noAnswer;
      c.reset();
    } else {
      ++f.other;
    }
    if (r.header("Connection") == "close") c.reset();
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (auto status = parse(argc, argv, opts)) return *status;

  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  auto broker = trial::StartBroker();
  if (!broker) return 1;
  trial::Fleet fleet(kDevices);
  testsupport::FakeSlotService slot;
  fleet.Serve(slot);
  trial::Observer observer(broker->URL(), fleet);

  const auto dir = trial::TrialDir("login-flood");
  const int port = testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env = {
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", (dir / "rb").string()},
      {"SHUTDOWN_TIMEOUT", "5s"},
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
      {"EMQX_HTTP_AUTH_TOKEN", trial::kHookToken},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", broker->URL()},
      {"MQTT_USERNAME", trial::kServerUser},
      {"MQTT_PASSWORD", trial::kServerPassword},
      {"TMX3_FIXED_IV", testsupport::kIVHex},
      {"LOGICAL_API_ENABLED", "true"},
      {"LOGICAL_API_TOKEN", kAPIToken},
      {"LOGICAL_ADMIN_EMAIL", kAdminEmail},
      {"LOGICAL_ADMIN_PASSWORD", "console-password-1"},
      {"LOGICAL_ADMIN_SESSION_SECRET", "console-session-secret-0123456789abcdefghij"},
  };
  testsupport::ChildProcess server(opts.binary, env, (dir / "server.log").string());

  // Ready once the cache is loaded and MQTT is connected.
  bool ready = testsupport::Eventually(
      [&] {
        auto r = testsupport::Get(addr, "/api/v1/runtime", {{"Authorization", std::string("Bearer ") + kAPIToken}});
        return r.status == 200 && r.body.find("\"count\":" + std::to_string(kDevices)) != std::string::npos &&
               r.body.find("\"connected\":true") != std::string::npos;
      },
      30s);
  if (!ready) {
    std::printf("the server did not become ready; its log is %s\n", (dir / "server.log").c_str());
    return 1;
  }
  std::printf("server pid %d on %s (%s); %.0f publications/s on %d connections, %d s per phase\n", server.Pid(),
              addr.c_str(), opts.binary.c_str(), opts.rate, kPublishers, opts.seconds);

  Connections conns(kPublishers);
  for (auto& c : conns) c.emplace(addr, 10s);
  const PhaseResult alone = publish(addr, fleet, opts, "alone", conns);

  Flood flood;
  std::vector<std::thread> clients;
  for (int i = 0; i < opts.logins; ++i)
    clients.emplace_back(floodClient, addr, opts.badTokens, fleet.Devices()[0], opts.pauseMs, std::ref(flood));
  std::this_thread::sleep_for(1s);  // the flood is in full swing before the publisher starts
  const testsupport::ProcSample during = testsupport::SampleProcess(server.Pid());
  const PhaseResult flooded = publish(addr, fleet, opts, "flood", conns);
  flood.stop = true;
  for (auto& t : clients) t.join();

  const size_t published = [&] {
    size_t n = 0;
    for (const auto* r : {&alone, &flooded}) {
      if (auto it = r->statuses.find(202); it != r->statuses.end()) n += it->second;
    }
    return n;
  }();
  const bool arrived = testsupport::Eventually([&] { return observer.Received() >= published; }, 10s);
  const bool died = server.Wait(0ms).has_value();

  std::printf("\nexternal API publications, latency from each call's scheduled start\n");
  printPhase("alone", alone);
  printPhase("under flood", flooded);
  const double p99a = percentile(alone.ms, 0.99), p99f = percentile(flooded.ms, 0.99);
  std::printf("under flood / alone: p50 x%.2f, p99 x%.2f\n", percentile(flooded.ms, 0.5) / percentile(alone.ms, 0.5),
              p99f / p99a);
  std::printf(
      "\n%s flood: %d clients, pause %d ms: %zu answered 401, %zu answered 429, %zu other, %zu without "
      "answer; slowest answer %zu ms\n",
      opts.badTokens ? "bad-token" : "login", opts.logins, opts.pauseMs, flood.unauthorized.load(),
      flood.tooMany.load(), flood.other.load(), flood.noAnswer.load(), flood.maxMs.load());
  std::printf("server during the flood: %.1f MiB resident, %d descriptors, %d threads\n", during.rssMiB, during.fds,
              during.threads);
  std::printf("frames published %zu, received by the observer %zu\n", published, observer.Received());
  std::printf("\ntarget p99 under %.0f ms with the flood: %s; publications refused: %zu\n", kTargetP99Ms,
              p99f < kTargetP99Ms ? "met" : "MISSED", refused(alone) + refused(flooded));
  if (died) std::printf("the server died; its log is %s\n", (dir / "server.log").c_str());
  server.Signal(SIGTERM);
  (void)server.Wait(10s);
  return (refused(alone) + refused(flooded) + alone.unsent + flooded.unsent == 0 && arrived && !died) ? 0 : 1;
}
