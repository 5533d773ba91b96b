// The real binary's peers fail one after the other while device frames keep
// arriving at a steady rate: librdkafka's mock cluster (3 brokers) loses one
// broker and then all of them, refuses offset commits for a while, the fake
// slot service answers 503, stalls past the client's 10 s limit and closes
// its connections mid-answer, and mosquitto is stopped and started again on
// the same port. After each fault the trial waits until every record
// produced before the fault's end is answered.
//
// For each fault it prints when GET /readyz turned 503 (counted from the
// fault's start) and back to 200 (from its end), when replies to the held
// back records resumed and when the backlog was worked off (both from the
// fault's end); at the end whether every produced record was answered and
// the group's committed offsets reached the end of every partition.
//
//   peer_faults [--fault-seconds=15] [--rate=50] [--devices=200] [--readers=3]
//               [--recovery-limit=120] [--only=name,...]
//
// Fault names: kafka-broker, kafka-cluster, kafka-commits, slot-5xx,
// slot-stall, slot-cut, mqtt-restart. Exit status 1 when a record is lost,
// readiness does not follow a fault it must show, the service does not
// recover within the limit, or the server dies.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "core/cli.h"
#include "core/text.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"
#include "support/trial/observer.h"
#include "support/trial/producer.h"
#include "support/trial/server.h"
#include "support/trial/tally.h"

using namespace trial;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kPartitions = 6;
constexpr int kBrokers = 3;
constexpr int16_t kOffsetCommitAPI = 8;

struct Options {
  int faultSeconds = 15;
  int rate = 50;
  int devices = 200;
  int readers = 3;
  int recoveryLimit = 120;
  std::set<std::string> only;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv, "peer_faults: the server's peers fail one after the other under a steady load");
  auto& app = cli.App();
  app.add_option("--fault-seconds", o.faultSeconds, "seconds of each fault (default 15)");
  app.add_option("--rate", o.rate, "records per second (default 50)");
  app.add_option("--devices", o.devices, "devices (default 200)");
  app.add_option("--readers", o.readers, "readers, 1 to 15 (default 3)");
  app.add_option("--recovery-limit", o.recoveryLimit, "seconds a recovery may take (default 120)");
  app.add_option("--only", o.only, "the faults to run, by name")->delimiter(',')->type_name("NAME,...");
  if (auto status = cli.Parse()) return status;
  if (o.faultSeconds < 1 || o.rate < 1 || o.devices < 1 || o.readers < 1 || o.readers > 15 || o.recoveryLimit < 1) {
    return cli.Usage("every number must be positive, readers 1..15");
  }
  return std::nullopt;
}

// GET /readyz every 100 ms; keeps each change of the answer (0: no answer).
class Readiness {
 public:
  explicit Readiness(std::string addr) : addr_(std::move(addr)), thread_([this] { run(); }) {}
  ~Readiness() {
    stop_ = true;
    thread_.join();
  }
  // The first time in [from, until) the answer was `status`, if ever.
  std::optional<Clock::time_point> First(int status, Clock::time_point from, Clock::time_point until) const {
    std::lock_guard lock(mu_);
    int atFrom = -1;
    for (const auto& [at, s] : changes_) {
      if (at > from) {
        if (at >= until) break;
        if (atFrom == status) return from;
        if (s == status) return at;
        atFrom = s;  // from here on, the answer before the next change
        from = at;
        continue;
      }
      atFrom = s;
    }
    if (atFrom == status) return from;
    return std::nullopt;
  }
  int Now() const {
    std::lock_guard lock(mu_);
    return changes_.empty() ? -1 : changes_.back().second;
  }

 private:
  void run() {
    while (!stop_) {
      int s = testsupport::Get(addr_, "/readyz").status;
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        if (changes_.empty() || changes_.back().second != s) changes_.emplace_back(now, s);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const std::string addr_;
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, int>> changes_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once the members above exist
};

struct Fault {
  std::string name;
  std::string what;
  bool readinessMustFollow;
  std::function<void()> begin;
  std::function<void()> during;  // called every 300 ms while the fault lasts
  std::function<void()> end;
};

struct Outcome {
  std::string name;
  std::string what;
  bool mustFollow = false;
  std::optional<double> notReadyAfter;  // s from the fault's start
  std::optional<double> readyAfter;     // s from the fault's end
  size_t heldBack = 0;                  // records sent before the end, unanswered at the end
  std::optional<double> resumedAfter;   // s from the end to the first reply to a held-back record
  std::optional<double> caughtUpAfter;  // s from the end until all of them were answered
  size_t answeredDuring = 0;            // replies to new records while the fault lasted
};

std::string seconds(const std::optional<double>& s) {
  if (!s) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", *s);
  return buf;
}

// The distinct log messages of the server with their counts.
std::map<std::string, int> logMessages(const fs::path& log) {
  std::map<std::string, int> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // "2026/01/02 03:04:05 LEVEL message key=value ..."
    if (line.size() < 20) continue;
    std::string rest = line.substr(20);
    size_t eq = rest.find('=');
    if (eq != std::string::npos) {
      size_t space = rest.rfind(' ', eq);
      rest = space == std::string::npos ? rest : rest.substr(0, space);
    }
    ++out[rest];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (auto status = parse(argc, argv, opts)) return *status;
  std::signal(SIGPIPE, SIG_IGN);

  auto broker = StartBroker();
  if (!broker) return 1;
  testsupport::KafkaMockCluster kafka(kTopic, kPartitions, kBrokers);
  // Broker 2 leads partitions 1 and 4 and coordinates the group: losing it
  // stops their records and every commit. Broker 1, the first address the
  // server is given, leads partition 0, which the reachability check asks.
  for (int p = 0; p < kPartitions; ++p) rd_kafka_mock_partition_set_leader(kafka.raw(), kTopic, p, p % kBrokers + 1);
  rd_kafka_mock_coordinator_set(kafka.raw(), "group", kGroup, 2);
  testsupport::FakeSlotService slot;
  const Fleet fleet(opts.devices);
  fleet.Serve(slot);

  const fs::path dir = TrialDir("peer-faults");
  const fs::path logPath = dir / "server.log";
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto server = StartServer(
      ServerEnv(addr, dir / "rb", kafka.Bootstrap(), slot.BaseURL(), "slot-token", broker->URL(), opts.readers),
      logPath);
  Readiness readiness(addr);
  bool ready = false;
  for (auto until = Clock::now() + 60s; Clock::now() < until && !server->Wait(0ms);) {
    if (readiness.Now() == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    std::printf("the server did not become ready; its log is %s\n", logPath.c_str());
    return 1;
  }

  Observer observer(broker->URL(), fleet);
  Producer load(kafka.Bootstrap(), fleet, opts.rate, kSteadyLoad);
  std::printf(
      "server pid %d on %s; %d frames/s over %d devices, %d partitions on %d brokers, %d readers; "
      "each fault %d s, recovery limit %d s\n",
      server->Pid(), addr.c_str(), opts.rate, opts.devices, kPartitions, kBrokers, opts.readers, opts.faultSeconds,
      opts.recoveryLimit);
  std::fflush(stdout);

  // Warm-up: the mock cluster settles a group of several readers only about
  // a session time-out after they joined.
  load.Start();
  const auto warmStart = Clock::now();
  while (Clock::now() - warmStart < 180s && !server->Wait(0ms)) {
    std::this_thread::sleep_for(1s);
    if (Clock::now() - warmStart > 5s && Unanswered(load.SentAt(), observer.Answered()).size() <= size_t(opts.rate))
      break;
  }
  std::printf("warm-up: the group keeps up after %.0f s\n\n", SecondsBetween(warmStart, Clock::now()));
  std::fflush(stdout);

  using Answer = testsupport::FakeAnswer;
  std::string longBody = R"({"data":{"registered":true,"padding":")" + std::string(4000, 'x') + R"("}})";
  Answer cut{200, longBody};
  cut.cutBodyAt = longBody.size() / 2;
  std::vector<Fault> faults = {
      {"kafka-broker", "Kafka broker 2 of 3 (coordinator) down", false, [&] { (void)kafka.SetBrokerDown(2, true); },
       nullptr, [&] { (void)kafka.SetBrokerDown(2, false); }},
      {"kafka-cluster", "all 3 Kafka brokers down", true,
       [&] {
         for (int b = 1; b <= kBrokers; ++b) (void)kafka.SetBrokerDown(b, true);
       },
       nullptr,
       [&] {
         for (int b = 1; b <= kBrokers; ++b) (void)kafka.SetBrokerDown(b, false);
       }},
      {"kafka-commits", "offset commits refused", false, nullptr,
       [&] { kafka.FailRequests(kOffsetCommitAPI, RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE, 1); }, nullptr},
      {"slot-5xx", "slot service answers 503", false,
       [&] {
         slot.SetOutage(Answer{503, testsupport::FakeSlotService::ErrorBody("unavailable")});
       },
       nullptr, [&] { slot.SetOutage(std::nullopt); }},
      {"slot-stall", "slot service stalls 12 s (limit 10 s)", false,
       [&] {
         slot.SetOutage(Answer{200, "{}", 12s});
       },
       nullptr, [&] { slot.SetOutage(std::nullopt); }},
      {"slot-cut", "slot service closes mid-body", false, [&] { slot.SetOutage(cut); }, nullptr,
       [&] { slot.SetOutage(std::nullopt); }},
      {"mqtt-restart", "mosquitto stopped, restarted on its port", true, [&] { broker->Stop(); }, nullptr,
       [&] {
         if (auto err = broker->Restart(); !err.ok()) std::printf("mosquitto restart: %s\n", err.message().c_str());
         if (!observer.Reconnect(10s)) std::printf("the observer could not reconnect\n");
       }},
  };

  std::vector<Outcome> outcomes;
  bool died = false;
  for (const auto& f : faults) {
    if (!opts.only.empty() && !opts.only.contains(f.name)) continue;
    if (server->Wait(0ms)) {
      died = true;
      break;
    }
    std::printf("-- %s: %s for %d s\n", f.name.c_str(), f.what.c_str(), opts.faultSeconds);
    std::fflush(stdout);
    const auto before = observer.Answered();
    const auto t0 = Clock::now();
    if (f.begin) f.begin();
    while (Clock::now() - t0 < std::chrono::seconds(opts.faultSeconds)) {
      if (f.during) f.during();
      std::this_thread::sleep_for(300ms);
    }
    const auto t1 = Clock::now();
    if (f.end) f.end();
    const auto endSent = load.SentAt();
    const auto atEnd = observer.Answered();

    // Held back: sent before the end and not answered by then.
    std::vector<FrameID> held;
    for (const auto& [k, at] : endSent) {
      if (!atEnd.contains(k)) held.push_back(k);
    }
    Outcome o;
    o.name = f.name;
    o.what = f.what;
    o.mustFollow = f.readinessMustFollow;
    o.heldBack = held.size();
    for (const auto& [k, at] : atEnd) {
      if (!before.contains(k)) ++o.answeredDuring;
    }
    const auto limit = t1 + std::chrono::seconds(opts.recoveryLimit);
    bool caughtUp = false, readyAgain = false;
    while (Clock::now() < limit && !server->Wait(0ms)) {
      auto answered = observer.Answered();
      caughtUp = std::all_of(held.begin(), held.end(), [&](const FrameID& k) { return answered.contains(k); });
      readyAgain = readiness.Now() == 200;
      if (caughtUp && readyAgain) break;
      std::this_thread::sleep_for(200ms);
    }
    auto answered = observer.Answered();
    std::optional<Clock::time_point> first, last;
    for (const auto& k : held) {
      auto it = answered.find(k);
      if (it == answered.end()) continue;
      if (!first || it->second < *first) first = it->second;
      if (!last || it->second > *last) last = it->second;
    }
    if (first) o.resumedAfter = SecondsBetween(t1, *first);
    if (caughtUp) o.caughtUpAfter = held.empty() ? 0.0 : SecondsBetween(t1, *last);
    if (auto down = readiness.First(503, t0, Clock::now())) {
      o.notReadyAfter = SecondsBetween(t0, *down);
      if (auto up = readiness.First(200, std::max(*down, t1), Clock::now())) o.readyAfter = SecondsBetween(t1, *up);
    } else if (readyAgain) {
      o.readyAfter = 0;
    }
    std::printf(
        "   readiness 503 after %s, 200 again %s after the end; %zu records held back, replies resumed %s "
        "and caught up %s after the end; %zu new records answered during the fault\n",
        seconds(o.notReadyAfter).c_str(), seconds(o.readyAfter).c_str(), o.heldBack, seconds(o.resumedAfter).c_str(),
        seconds(o.caughtUpAfter).c_str(), o.answeredDuring);
    std::fflush(stdout);
    outcomes.push_back(o);
    std::this_thread::sleep_for(3s);
  }

  load.Stop(120s);
  WaitAnswered(load, observer, std::chrono::seconds(opts.recoveryLimit));
  const Ending end = WaitCommitted(load, observer, kafka, kPartitions, 60s);
  died = died || server->Wait(0ms).has_value();
  std::optional<int> exit = died ? server->Wait(0ms) : (server->Signal(SIGTERM), server->Wait(30s));

  std::printf("\n== faults (readiness 503 counted from the fault's start; the rest from its end)\n");
  std::printf("%-14s %-42s %8s %9s %9s %6s %9s %10s\n", "fault", "what", "must 503", "503 after", "200 after", "held",
              "resumed", "caught up");
  bool failed = false;
  for (const auto& o : outcomes) {
    bool recovered = o.caughtUpAfter.has_value() && o.readyAfter.has_value();
    bool followed = !o.mustFollow || o.notReadyAfter.has_value();
    failed = failed || !recovered || !followed;
    std::printf("%-14s %-42s %8s %9s %9s %6zu %9s %10s%s%s\n", o.name.c_str(), o.what.c_str(),
                o.mustFollow ? "yes" : "no", seconds(o.notReadyAfter).c_str(), seconds(o.readyAfter).c_str(),
                o.heldBack, seconds(o.resumedAfter).c_str(), seconds(o.caughtUpAfter).c_str(),
                recovered ? "" : "  NOT RECOVERED", followed ? "" : "  READINESS DID NOT FOLLOW");
  }
  PrintEnding(end, load, observer);
  std::printf("\n== the server's log lines\n");
  for (const auto& [msg, n] : logMessages(logPath)) std::printf("%6d  %s\n", n, msg.substr(0, 160).c_str());
  if (died) {
    std::printf("THE SERVER DIED during the run (status %d)\n", exit.value_or(-1));
  } else {
    std::printf("stopped with exit status %d\n", exit.value_or(-1));
  }
  failed = failed || died || exit.value_or(-1) != 0 || !end.lost.empty() || end.behind != 0;
  if (!failed) {
    fs::remove_all(dir);
  } else {
    std::printf("server log: %s\n", logPath.c_str());
  }
  slot.Stop();
  return failed ? 1 : 0;
}
