// Several-instances trial: three server processes in one consumer group share
// the partitions of the upstream topic under a steady load of registrations;
// one is stopped with SIGTERM, then another is killed with SIGKILL.
//
// The producer, the mock cluster, mosquitto and the counting slot service
// live in this program. After each event the trial waits until every
// partition is served again and prints how long that took: for each
// partition, the end of its longest pause in replies after the event (the
// group moving its partitions; a partition not served before counts from the
// event); the figure is the latest of these. With
// --rounds above 1 the two stopped instances start again (a late join, also
// timed) and the next round stops and kills two others.
//
// At the end the load stops and the remaining instance catches up. Every
// produced record must have been registered and answered, the committed
// offsets must reach the high watermarks, and a frame may be registered
// again only by the process that took its partition over, at the head of
// what it registered there, before any new frame: the records the previous
// owner had in progress or had finished without a commit (a reader commits
// its finished records together, at the latest after 32, and a refused
// commit leaves them all to the next owner).
//
//   instances_trial [--rate=100] [--devices=600] [--readers=4]
//                   [--partitions=12] [--rounds=1]
//
// Exit status 1 on any loss, wrong reply, repeat beyond the rule, a stop
// that does not end with status 0, or partitions not served again in time.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/cli.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"
#include "support/trial/observer.h"
#include "support/trial/producer.h"
#include "support/trial/server.h"
#include "support/trial/tally.h"

using namespace std::chrono_literals;
using trial::Clock;

namespace {

constexpr int kInstances = 3;
// A session time-out (30 s) for a killed member, then the group's join round
// (29 s), and a loaded machine's share on top.
constexpr auto kRecoverLimit = 150s;
constexpr auto kCatchUpLimit = 240s;
// A partition counts as served when it had a reply this recently...
constexpr auto kFresh = 2s;
// ... and a pause in replies longer than this is the group at work.
constexpr auto kPause = 1500ms;
// The most records of one partition that its owner may leave uncommitted:
// a reader's finished records that wait for their commit together (at most
// 32) and the one in progress.
constexpr size_t kUncommittedAtMost = 33;

struct Options {
  double rate = 100;
  int devices = 600;
  int readers = 4;
  int partitions = 12;
  int rounds = 1;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv,
                        "instances_trial: server instances stopped, killed and started while the group serves");
  auto& app = cli.App();
  app.add_option("--rate", o.rate, "records per second (default 100)");
  app.add_option("--devices", o.devices, "devices, at least one per partition (default 600)");
  app.add_option("--readers", o.readers, "readers per instance, 1 to 15 (default 4)");
  app.add_option("--partitions", o.partitions, "partitions (default 12)");
  app.add_option("--rounds", o.rounds, "rounds (default 1)");
  if (auto status = cli.Parse()) return status;
  if (!(o.rate > 0 && o.devices >= o.partitions && o.readers >= 1 && o.readers <= 15 && o.partitions > 0 &&
        o.rounds >= 1)) {
    return cli.Usage("every number must be positive, devices at least the partitions, readers 1..15");
  }
  return std::nullopt;
}

class Trial {
 public:
  explicit Trial(const Options& o) : opt_(o), fleet_(o.devices) {}

  int Run();

 private:
  struct Event {
    std::string what;
    Clock::time_point at;
    double servedAgain = -1;  // seconds until every partition was served again
    int paused = 0;           // partitions with a pause in replies
  };

  bool startInstance(int slot);
  // Every partition had a reply within kFresh.
  bool allServed();
  // Waits (at least `atLeast`) until every partition is served, then
  // measures the event.
  bool recover(Event& e, std::chrono::milliseconds atLeast);
  void measure(Event& e, Clock::time_point until);

  const Options opt_;
  trial::Fleet fleet_;
  trial::Peers peers_;
  std::unique_ptr<trial::Observer> observer_;
  std::unique_ptr<trial::Producer> producer_;
  std::unique_ptr<trial::Server> servers_[kInstances];
  int ports_[kInstances] = {};
  int runs_ = 0;
  bool failed_ = false;
  std::vector<Event> events_;
};

bool Trial::startInstance(int slot) {
  std::string name(1, static_cast<char>('a' + slot));
  servers_[slot] = std::make_unique<trial::Server>(peers_, ++runs_, name, opt_.readers, ports_[slot]);
  if (!servers_[slot]->WaitReady(60s)) {
    std::printf("instance %s (process %d) never became ready; log: %s\n", name.c_str(), runs_,
                servers_[slot]->SaveLog().c_str());
    return false;
  }
  return true;
}

bool Trial::allServed() {
  auto now = Clock::now();
  auto latest = trial::LatestReplies(*producer_, *observer_, opt_.partitions);
  return std::all_of(latest.begin(), latest.end(), [&](Clock::time_point t) { return now - t < kFresh; });
}

bool Trial::recover(Event& e, std::chrono::milliseconds atLeast) {
  std::this_thread::sleep_until(e.at + atLeast);
  if (!testsupport::Eventually([&] { return allServed(); }, kRecoverLimit)) {
    std::printf("%s: the partitions were not all served again within %lld s\n", e.what.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRecoverLimit).count()));
    failed_ = true;
    events_.push_back(e);
    return false;
  }
  measure(e, Clock::now());
  events_.push_back(e);
  std::printf("%-40s every partition served again after %5.1f s (%d of %d paused)\n", e.what.c_str(), e.servedAgain,
              e.paused, opt_.partitions);
  std::fflush(stdout);
  return true;
}

void Trial::measure(Event& e, Clock::time_point until) {
  auto parts = producer_->Partitions();
  std::vector<std::vector<Clock::time_point>> byPartition(static_cast<size_t>(opt_.partitions));
  for (const auto& s : observer_->Replies()) {
    if (s.at < e.at - kFresh || s.at > until) continue;
    auto it = parts.find(s.reply.device);
    if (it != parts.end()) byPartition[static_cast<size_t>(it->second)].push_back(s.at);
  }
  double latest = 0;
  int paused = 0;
  for (auto& times : byPartition) {
    std::sort(times.begin(), times.end());
    // A partition silent when the event came (nobody served it yet) is
    // paused from the event on.
    if (times.empty() || times.front() > e.at) times.insert(times.begin(), e.at);
    Clock::duration longest{};
    Clock::time_point end{};
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i] - times[i - 1] > longest && times[i] > e.at) {
        longest = times[i] - times[i - 1];
        end = times[i];
      }
    }
    if (longest > kPause) {
      ++paused;
      latest = std::max(latest, trial::SecondsBetween(e.at, end));
    }
  }
  e.servedAgain = latest;
  e.paused = paused;
}

int Trial::Run() {
  std::printf(
      "several-instances trial: %d instances x %d readers, %d partitions, %.0f records/s, %d devices, %d "
      "round(s)\n",
      kInstances, opt_.readers, opt_.partitions, opt_.rate, opt_.devices, opt_.rounds);
  std::fflush(stdout);
  auto trialStart = Clock::now();
  if (!peers_.Start(fleet_, opt_.partitions, "instances-trial")) return 1;
  observer_ = std::make_unique<trial::Observer>(peers_.broker->URL(), fleet_);
  producer_ = std::make_unique<trial::Producer>(peers_.kafka->Bootstrap(), fleet_, opt_.rate);
  for (int& port : ports_) port = testsupport::FreePort();

  // All three at once, so that they join the group in one round.
  {
    Event start{"three instances start", Clock::now()};
    std::vector<std::thread> starting;
    std::atomic<bool> ok{true};
    for (int i = 0; i < kInstances; ++i) {
      std::string name(1, static_cast<char>('a' + i));
      servers_[i] = std::make_unique<trial::Server>(peers_, ++runs_, name, opt_.readers, ports_[i]);
    }
    for (auto& s : servers_) {
      if (!s->WaitReady(60s)) ok = false;
    }
    if (!ok) {
      std::printf("an instance never became ready; logs in %s\n", peers_.dir.c_str());
      return 1;
    }
    producer_->Start();
    if (!recover(start, 0ms)) return 1;
  }

  int victim = 0;  // the instance stopped in this round; the next one is killed
  for (int round = 1; round <= opt_.rounds && !failed_; ++round) {
    int stopped = victim, killed = (victim + 1) % kInstances;
    std::string sName(1, static_cast<char>('a' + stopped)), kName(1, static_cast<char>('a' + killed));

    Event term{"SIGTERM to instance " + sName, Clock::now()};
    servers_[stopped]->Signal(SIGTERM);
    auto status = servers_[stopped]->Wait(30s);
    if (status != 0) {
      std::printf("instance %s ended with status %d after SIGTERM; log: %s\n", sName.c_str(), status.value_or(-1),
                  servers_[stopped]->SaveLog().c_str());
      failed_ = true;
    }
    if (!recover(term, 5s)) break;

    Event kill{"SIGKILL to instance " + kName, Clock::now()};
    servers_[killed]->Signal(SIGKILL);
    servers_[killed]->Wait(10s);
    // The killed readers hold their partitions until their session times
    // out; only then does the group move them.
    if (!recover(kill, 5s)) break;

    if (round < opt_.rounds) {
      Event join{"instances " + sName + " and " + kName + " start again", Clock::now()};
      servers_[stopped].reset();
      servers_[killed].reset();
      if (!startInstance(stopped) || !startInstance(killed)) {
        failed_ = true;
        break;
      }
      if (!recover(join, 5s)) break;
      victim = (victim + 2) % kInstances;
    }
  }

  // The load stops; the instance left catches up.
  std::this_thread::sleep_for(3s);
  producer_->Stop();
  auto produced = producer_->Delivered();
  trial::Lag lag;
  testsupport::Eventually(
      [&] {
        lag = trial::GroupLag(*peers_.kafka, opt_.partitions);
        return lag.error.empty() && lag.total == 0;
      },
      kCatchUpLimit);
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < kInstances; ++i) {
    if (!servers_[i] || servers_[i]->Wait(0ms)) continue;
    servers_[i]->Signal(SIGTERM);
    auto status = servers_[i]->Wait(30s);
    if (status != 0) {
      std::printf("instance %c ended with status %d after SIGTERM; log: %s\n", 'a' + i, status.value_or(-1),
                  servers_[i]->SaveLog().c_str());
      failed_ = true;
    }
  }
  for (auto& s : servers_) s.reset();

  // ---- Judgement
  auto regs = peers_.slot->Registrations();
  auto replies = observer_->Replies();
  trial::Tally tally = trial::Count(produced, regs, replies, observer_->Undecodable());
  auto parts = producer_->Partitions();
  std::sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  std::map<int32_t, int> lastRun;           // per partition: the process that registered last
  std::map<trial::FrameID, int> lastRunOf;  // per frame: the process that registered it last
  // Per partition: the frames registered again so far at the head of the
  // last takeover, or none once the new owner registered a new frame there.
  std::map<int32_t, std::optional<size_t>> head;
  size_t duplicates = 0, allowed = 0, beyond = 0;
  std::vector<std::string> notes;
  for (const auto& r : regs) {
    int32_t p = parts.contains(r.id.device) ? parts.at(r.id.device) : -1;
    if (!lastRun.contains(p) || lastRun[p] != r.run) head[p] = 0;  // a takeover
    lastRun[p] = r.run;
    auto prev = lastRunOf.find(r.id);
    if (prev == lastRunOf.end()) {
      head[p].reset();
    } else {
      ++duplicates;
      if (prev->second != r.run && head[p] && *head[p] < kUncommittedAtMost) {
        ++*head[p];
        ++allowed;
      } else {
        ++beyond;
        if (notes.size() < 10) {
          notes.push_back(core::Hex08(r.id.device) + " frame " + std::to_string(r.id.frame) +
                          " registered again by process " + std::to_string(r.run) +
                          (prev->second == r.run ? " (its own earlier registration)" : ""));
        }
      }
    }
    lastRunOf[r.id] = r.run;
  }
  size_t losses = tally.lost;

  std::printf("\nseveral-instances trial, %.0f s in all\n", trial::SecondsBetween(trialStart, Clock::now()));
  for (const auto& e : events_) {
    if (e.servedAgain < 0) {
      std::printf("  %-40s not served again in time\n", e.what.c_str());
    } else {
      std::printf("  %-40s served again after %5.1f s (%d of %d partitions paused)\n", e.what.c_str(), e.servedAgain,
                  e.paused, opt_.partitions);
    }
  }
  std::printf("  server processes                 %d\n", runs_);
  trial::PrintRecords(tally, producer_->Failed(), {duplicates, allowed, beyond}, "taken over uncommitted", lag, notes,
                      peers_.dir);
  bool ok = !failed_ && losses == 0 && beyond == 0 && tally.wrongReplies == 0 && lag.error.empty() && lag.total == 0 &&
            producer_->Failed() == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  peers_.slot->Stop();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto status = parse(argc, argv, opt)) return *status;
  return Trial(opt).Run();
}
