// Crash trial: the real binary is killed with SIGKILL at random moments
// under a steady load of registrations, and restarted each time.
//
// A producer in this program writes registration frames of many devices
// (real encrypted envelopes, each device numbering its frames 1, 2, 3, ...,
// keyed by DeviceID) at a steady rate into a topic of the mock cluster. One
// server process at a time reads the topic with several readers. Each time it
// serves again after a (re)start (every partition has had a reply from it),
// the trial waits a random moment within the window and kills it; the
// group's committed offsets are read once it is gone, and a new process
// starts on the same record store and port. After the last kill the producer
// stops and the last process must catch up.
//
// Then every produced record must have been registered and answered, the
// group's committed offsets must reach the high watermarks, and no frame may
// be registered more often than the at-least-once rule allows: once, plus
// once for each kill that found it uncommitted, each repeat by a new process.
// A kill finds uncommitted the next record of each partition (in progress:
// finished, perhaps, but not committed) and the records after it that the
// killed process had registered: a reader commits its finished records
// together, at the latest after 32 records or 20 ms.
//
//   crash_trial [--kills=30] [--rate=100] [--devices=600] [--readers=3]
//               [--partitions=6] [--window=4] [--seed=N]
//
// --rate: records per second; --window: seconds of serving after which, at
// the latest, each kill falls. Exit status 1 on any loss, wrong reply,
// repeat beyond the rule, or a process that does not serve or stop cleanly.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "core/cli.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"
#include "support/trial/observer.h"
#include "support/trial/producer.h"
#include "support/trial/server.h"
#include "support/trial/slot_counter.h"
#include "support/trial/tally.h"

using namespace std::chrono_literals;
using trial::Clock;

namespace {

// After a kill the dead readers stay members until their session times out
// (30 s after their last request). A reader joining then makes the cluster
// gather members for 29 s; joining a few seconds after the kill lets the dead
// ones time out before that round ends, so that most often none of them is
// handed partitions (which would cost a second round).
constexpr auto kRestartDelay = 4s;
// How long a (re)started process may take to serve: the group's join round
// and, on a loaded machine, one more.
constexpr auto kServeLimit = 150s;
constexpr auto kCatchUpLimit = 240s;

struct Options {
  int kills = 30;
  double rate = 100;
  int devices = 600;
  int readers = 3;
  int partitions = 6;
  double window = 4;
  unsigned seed = std::random_device{}();
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv, "crash_trial: the server killed with SIGKILL under a steady load, and restarted");
  auto& app = cli.App();
  app.add_option("--kills", o.kills, "kills (default 30)");
  app.add_option("--rate", o.rate, "records per second (default 100)");
  app.add_option("--devices", o.devices, "devices (default 600)");
  app.add_option("--readers", o.readers, "readers, 1 to 15 (default 3)");
  app.add_option("--partitions", o.partitions, "partitions (default 6)");
  app.add_option("--window", o.window, "seconds of serving within which a kill falls (default 4)");
  app.add_option("--seed", o.seed, "seed of the kill moments (default random)");
  if (auto status = cli.Parse()) return status;
  if (!(o.kills >= 0 && o.rate > 0 && o.devices > 0 && o.readers >= 1 && o.readers <= 15 && o.partitions > 0 &&
        o.window >= 0)) {
    return cli.Usage("kills and window must not be negative, the other numbers positive, readers 1..15");
  }
  return std::nullopt;
}

// What one kill found.
struct Kill {
  int run = 0;  // the process killed
  Clock::time_point at;
  double servedFor = 0;                  // seconds of serving before the kill
  std::map<int32_t, int64_t> committed;  // next offset per partition, read once it was gone
  int exitStatus = 0;
};

// Waits until every partition has had a reply after `since`: the process
// serves the whole topic (a join round that handed partitions to dead
// members is over). When that was, or nullopt.
std::optional<Clock::time_point> waitServing(const trial::Producer& producer, const trial::Observer& observer,
                                             int partitions, Clock::time_point since) {
  auto all = [&] {
    auto latest = trial::LatestReplies(producer, observer, partitions);
    return std::all_of(latest.begin(), latest.end(), [&](Clock::time_point t) { return t > since; });
  };
  if (!testsupport::Eventually(all, kServeLimit)) return std::nullopt;
  return Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto status = parse(argc, argv, opt)) return *status;
  std::printf("crash trial: %d kills, %.0f records/s, %d devices, %d partitions, %d readers, window %.1f s, seed %u\n",
              opt.kills, opt.rate, opt.devices, opt.partitions, opt.readers, opt.window, opt.seed);
  std::fflush(stdout);
  std::mt19937 rng(opt.seed);
  std::uniform_real_distribution<double> moment(0, opt.window);

  trial::Fleet fleet(opt.devices);
  trial::Peers peers;
  if (!peers.Start(fleet, opt.partitions, "crash-trial")) return 1;
  trial::Observer observer(peers.broker->URL(), fleet);
  trial::Producer producer(peers.kafka->Bootstrap(), fleet, opt.rate);
  const int port = testsupport::FreePort();
  bool failed = false;
  auto trialStart = Clock::now();

  int run = 1;
  auto server = std::make_unique<trial::Server>(peers, run, "crash", opt.readers, port);
  if (!server->WaitReady(60s)) {
    std::printf("the first process never became ready; log: %s\n", server->SaveLog().c_str());
    return 1;
  }
  auto startedAt = Clock::now();
  producer.Start();

  std::vector<Kill> kills;
  std::vector<double> recoveries;  // kill to first reply of the next process
  for (int k = 1; k <= opt.kills; ++k) {
    auto serving = waitServing(producer, observer, opt.partitions, startedAt);
    if (!serving) {
      std::printf("process %d never served; log: %s\n", run, server->SaveLog().c_str());
      failed = true;
      break;
    }
    if (!kills.empty()) recoveries.push_back(trial::SecondsBetween(kills.back().at, *serving));
    std::this_thread::sleep_until(
        *serving + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(moment(rng))));
    Kill kill;
    kill.run = run;
    kill.at = Clock::now();
    kill.servedFor = trial::SecondsBetween(*serving, kill.at);
    server->Signal(SIGKILL);
    auto status = server->Wait(10s);
    kill.exitStatus = status.value_or(-1);
    if (kill.exitStatus != 128 + SIGKILL) {
      std::printf("process %d ended with status %d, not by the kill; log: %s\n", run, kill.exitStatus,
                  server->SaveLog().c_str());
      failed = true;
    }
    // Whatever the dead process had sent before it died is taken in by now.
    std::this_thread::sleep_for(300ms);
    auto committed = peers.kafka->Committed(trial::kGroup, trial::kTopic, opt.partitions);
    if (!committed) {
      std::printf("committed offsets after kill %d: %s\n", k, committed.error().message().c_str());
      failed = true;
    } else {
      kill.committed = *committed;
    }
    kills.push_back(kill);
    std::printf("kill %2d/%d: process %d after %.1f s of serving; %zu produced, %zu registrations, %zu replies\n", k,
                opt.kills, run, kill.servedFor, producer.Count(), peers.slot->Count(), observer.Count());
    std::fflush(stdout);
    server.reset();
    std::this_thread::sleep_until(kill.at + kRestartDelay);
    server = std::make_unique<trial::Server>(peers, ++run, "crash", opt.readers, port);
    startedAt = Clock::now();
  }

  // The last process serves a little under load, then catches up.
  auto serving = waitServing(producer, observer, opt.partitions, startedAt);
  if (!serving) {
    std::printf("process %d never served; log: %s\n", run, server->SaveLog().c_str());
    failed = true;
  } else if (!kills.empty()) {
    recoveries.push_back(trial::SecondsBetween(kills.back().at, *serving));
  }
  std::this_thread::sleep_for(5s);
  producer.Stop();
  auto produced = producer.Delivered();
  trial::Lag lag;
  auto catchUpFrom = Clock::now();
  auto nextNote = catchUpFrom + 10s;
  testsupport::Eventually(
      [&] {
        lag = trial::GroupLag(*peers.kafka, opt.partitions);
        if (Clock::now() >= nextNote) {
          nextNote += 10s;
          std::printf("catching up: %lld records not yet committed, %zu replies\n", static_cast<long long>(lag.total),
                      observer.Count());
          std::fflush(stdout);
        }
        return lag.error.empty() && lag.total == 0;
      },
      kCatchUpLimit);
  double catchUp = trial::SecondsBetween(catchUpFrom, Clock::now());
  std::this_thread::sleep_for(1s);  // the last replies on their way
  server->Signal(SIGTERM);
  auto lastStatus = server->Wait(30s);
  if (lastStatus != 0) {
    std::printf("the last process ended with status %d; log: %s\n", lastStatus.value_or(-1), server->SaveLog().c_str());
    failed = true;
  }
  server.reset();

  // ---- Judgement
  auto regs = peers.slot->Registrations();
  auto replies = observer.Replies();
  trial::Tally tally = trial::Count(produced, regs, replies, observer.Undecodable());

  std::map<trial::FrameID, std::pair<int32_t, int64_t>> where;
  for (const auto& p : produced) where[p.id] = {p.partition, p.offset};
  std::map<trial::FrameID, std::vector<const trial::SlotCounter::Registration*>> byFrame;
  for (const auto& r : regs) byFrame[r.id].push_back(&r);
  // Kills that found a record registered (by the dying process) but not yet
  // committed; a registration it sent just before it died may reach the slot
  // service a moment after the kill.
  size_t caught = 0;
  // (partition, offset) -> kills that found it uncommitted: the next record
  // of each partition (in progress), and every record after it that the
  // killed process had registered (finished since its partition's last
  // commit: a reader commits its finished records together).
  std::map<std::pair<int32_t, int64_t>, int> inProgress;
  std::map<int, const Kill*> killOf;  // by the process killed
  for (const auto& kill : kills) {
    killOf[kill.run] = &kill;
    for (int32_t p = 0; p < opt.partitions; ++p) {
      int64_t next = kill.committed.contains(p) ? kill.committed.at(p) : 0;
      ++inProgress[{p, next}];
    }
  }
  std::set<std::tuple<int, int32_t, int64_t>> finishedAtKill;  // (process, partition, offset)
  std::map<std::pair<int, int32_t>, size_t> finishedPerPartition;
  for (const auto& r : regs) {
    auto k = killOf.find(r.run);
    auto w = where.find(r.id);
    if (k == killOf.end() || w == where.end()) continue;
    auto [p, offset] = w->second;
    int64_t next = k->second->committed.contains(p) ? k->second->committed.at(p) : 0;
    if (offset <= next || !finishedAtKill.emplace(r.run, p, offset).second) continue;
    ++inProgress[{p, offset}];
    ++finishedPerPartition[{r.run, p}];
  }
  size_t mostFinished = 0;
  for (const auto& [key, n] : finishedPerPartition) mostFinished = std::max(mostFinished, n);
  std::map<std::pair<int32_t, int64_t>, trial::FrameID> at;
  for (const auto& p : produced) at[{p.partition, p.offset}] = p.id;
  for (const auto& kill : kills) {
    for (int32_t p = 0; p < opt.partitions; ++p) {
      auto rec = at.find({p, kill.committed.contains(p) ? kill.committed.at(p) : 0});
      if (rec == at.end()) continue;
      auto regsOf = byFrame.find(rec->second);
      if (regsOf == byFrame.end()) continue;
      const auto& list = regsOf->second;
      if (std::any_of(list.begin(), list.end(), [&](auto* r) { return r->run == kill.run; })) {
        ++caught;
      }
    }
  }
  size_t duplicates = 0, allowed = 0, beyond = 0;
  std::vector<std::string> notes;
  for (const auto& [id, list] : byFrame) {
    if (list.size() < 2) continue;
    duplicates += list.size() - 1;
    auto w = where.find(id);
    int permitted = 1;
    if (w != where.end()) {
      auto it = inProgress.find(w->second);
      if (it != inProgress.end()) permitted += it->second;
    }
    std::set<int> runs;
    bool sameRun = false;
    for (auto* r : list) sameRun |= !runs.insert(r->run).second;
    size_t over = list.size() > static_cast<size_t>(permitted) ? list.size() - static_cast<size_t>(permitted) : 0;
    if (sameRun) over = std::max<size_t>(over, 1);
    beyond += over;
    allowed += list.size() - 1 - std::min(over, list.size() - 1);
    if (over > 0 && notes.size() < 10) {
      notes.push_back(core::Hex08(id.device) + " frame " + std::to_string(id.frame) + " registered " +
                      std::to_string(list.size()) + " times" + (sameRun ? " (twice by one process)" : ""));
    }
  }

  double mean = 0, worst = 0;
  for (double r : recoveries) {
    mean += r;
    worst = std::max(worst, r);
  }
  if (!recoveries.empty()) mean /= static_cast<double>(recoveries.size());
  size_t losses = tally.lost;

  std::printf("\ncrash trial, %.0f s in all\n", trial::SecondsBetween(trialStart, Clock::now()));
  std::printf("  trials (SIGKILL and restart)     %zu\n", kills.size());
  std::printf("  kills that caught a record registered but not committed  %zu\n", caught);
  std::printf("  most records finished after the next one and not committed at a kill, in one partition  %zu\n",
              mostFinished);
  std::printf("  served again after a kill        mean %.1f s, longest %.1f s\n", mean, worst);
  std::printf("  catch-up after the load stopped  %.1f s\n", catchUp);
  trial::PrintRecords(tally, producer.Failed(), {duplicates, allowed, beyond}, "in progress at a kill", lag, notes,
                      peers.dir);

  bool ok = !failed && losses == 0 && beyond == 0 && tally.wrongReplies == 0 && lag.error.empty() && lag.total == 0 &&
            producer.Failed() == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  peers.slot->Stop();
  return ok ? 0 : 1;
}
