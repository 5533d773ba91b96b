// The real binary under a steady load for a long time: device frames
// produced to librdkafka's mock cluster at a fixed rate (registered at the
// fake slot service and answered over a real mosquitto) beside broker
// authorization hook calls on a kept-alive connection. Every minute it prints
// the server's resident memory (VmRSS), open descriptors and threads; at the
// end whether they stayed flat (the second minute, after the warm-up, against
// the last) and whether every record was answered and committed.
//
//   soak [minutes=20] [--rate=100] [--hooks=200] [--devices=1000] [--readers=6]
//
// Exit status 1 when a record is lost, the offsets do not reach the end of
// the topic, the memory or the descriptors grow, or the server dies.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/cli.h"
#include "core/text.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/proc_status.h"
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

struct Options {
  int minutes = 20;
  int rate = 100;
  int hooks = 200;
  int devices = 1000;
  int readers = 6;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv, "soak: the server under a steady load for a long time");
  auto& app = cli.App();
  app.add_option("minutes", o.minutes, "minutes of the run (default 20)");
  app.add_option("--rate", o.rate, "records per second (default 100)");
  app.add_option("--hooks", o.hooks, "hook calls per second (default 200)");
  app.add_option("--devices", o.devices, "devices (default 1000)");
  app.add_option("--readers", o.readers, "readers, 1 to 15 (default 6)");
  if (auto status = cli.Parse()) return status;
  if (o.minutes < 1 || o.rate < 1 || o.hooks < 0 || o.devices < 1 || o.readers < 1 || o.readers > 15) {
    return cli.Usage("minutes, rate and devices must be positive, hooks not negative, readers 1..15");
  }
  return std::nullopt;
}

// Authorization hook calls at a steady rate on one kept-alive connection
// (reconnecting when it is closed), for the devices of the load.
class Hooks {
 public:
  Hooks(std::string addr, int rate, const std::vector<uint32_t>& devices)
      : addr_(std::move(addr)), rate_(rate), devices_(devices) {
    if (rate_ > 0) thread_ = std::thread([this] { run(); });
  }
  ~Hooks() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Calls() const { return calls_; }
  long Failures() const { return failures_; }

 private:
  void run() {
    std::unique_ptr<testsupport::HttpConnection> conn;
    auto next = Clock::now();
    const auto gap = std::chrono::microseconds(1'000'000 / rate_);
    for (int i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      if (!conn || !conn->ok()) conn = std::make_unique<testsupport::HttpConnection>(addr_);
      std::string hex = core::Hex08(devices_[static_cast<size_t>(i) % devices_.size()]);
      std::string body = R"({"username":"tmx3-)" + hex + R"(","clientid":"tmx3-)" + hex +
                         R"(","action":"publish","topic":"iot/0001/)" + hex + R"(/upstream","qos":0})";
      auto r = conn->RoundTrip("POST", "/api/emqx/authz",
                               {{"Content-Type", "application/json"}, {"Authorization", kHookToken}}, body);
      ++calls_;
      if (r.status != 200 || r.body != "{\"result\":\"allow\"}\n") {
        ++failures_;
        conn.reset();
      }
    }
  }

  const std::string addr_;
  const int rate_;
  const std::vector<uint32_t> devices_;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0}, failures_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (auto status = parse(argc, argv, opts)) return *status;
  std::signal(SIGPIPE, SIG_IGN);

  auto broker = StartBroker();
  if (!broker) return 1;
  testsupport::KafkaMockCluster kafka(kTopic, kPartitions);
  const Fleet fleet(opts.devices);
  testsupport::FakeSlotService slot;
  fleet.Serve(slot);

  const fs::path dir = TrialDir("soak");
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto server = StartServer(
      ServerEnv(addr, dir / "rb", kafka.Bootstrap(), slot.BaseURL(), "slot-token", broker->URL(), opts.readers),
      dir / "server.log");
  bool ready = false;
  for (auto until = Clock::now() + 60s; Clock::now() < until && !server->Wait(0ms);) {
    if (testsupport::Get(addr, "/readyz").status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    std::printf("the server did not become ready; its log is %s\n", (dir / "server.log").c_str());
    return 1;
  }

  Observer observer(broker->URL(), fleet);
  Producer load(kafka.Bootstrap(), fleet, opts.rate, kSteadyLoad);
  const testsupport::ProcSample idle = testsupport::SampleProcess(server->Pid());
  std::printf("server pid %d on %s, idle: %.1f MiB resident, %d descriptors, %d threads\n", server->Pid(), addr.c_str(),
              idle.rssMiB, idle.fds, idle.threads);
  std::printf("load: %d frames/s over %d devices (%d partitions, %d readers), %d authz hook calls/s, %d minutes\n\n",
              opts.rate, opts.devices, kPartitions, opts.readers, opts.hooks, opts.minutes);

  // Warm-up: the mock cluster settles a group of several readers only about
  // a session time-out after they joined; the minutes count from then on.
  load.Start();
  const auto warmStart = Clock::now();
  while (Clock::now() - warmStart < 180s && !server->Wait(0ms)) {
    std::this_thread::sleep_for(1s);
    if (Clock::now() - warmStart > 5s && load.DeliveredAt().size() <= observer.Answered().size() + opts.rate) break;
  }
  std::printf("warm-up: the group keeps up after %.0f s\n", SecondsBetween(warmStart, Clock::now()));
  Hooks hooks(addr, opts.hooks, fleet.Devices());
  std::printf("\n%4s %9s %5s %5s | %10s %10s %8s | %10s %8s\n", "min", "rss MiB", "fds", "thr", "produced", "answered",
              "backlog", "hook calls", "failed");
  std::vector<testsupport::ProcSample> minutes;
  bool died = false;
  const auto start = Clock::now();
  for (int m = 1; m <= opts.minutes; ++m) {
    std::this_thread::sleep_until(start + std::chrono::minutes(m));
    if (server->Wait(0ms)) {
      died = true;
      break;
    }
    testsupport::ProcSample s = testsupport::SampleProcess(server->Pid());
    minutes.push_back(s);
    size_t produced = load.DeliveredAt().size();
    size_t answered = observer.Answered().size();
    std::printf("%4d %9.1f %5d %5d | %10zu %10zu %8ld | %10ld %8ld\n", m, s.rssMiB, s.fds, s.threads, produced,
                answered, static_cast<long>(produced) - static_cast<long>(answered), hooks.Calls(), hooks.Failures());
    std::fflush(stdout);
  }
  hooks.Stop();
  load.Stop(120s);

  // Every acknowledged record answered, and the group's offsets at the end
  // of every partition.
  WaitAnswered(load, observer, 120s);
  const Ending end = WaitCommitted(load, observer, kafka, kPartitions, 30s);
  died = died || server->Wait(0ms).has_value();
  std::optional<int> exit = died ? server->Wait(0ms) : (server->Signal(SIGTERM), server->Wait(30s));

  PrintEnding(end, load, observer);
  std::printf("hook calls %ld, failed %ld\n", hooks.Calls(), hooks.Failures());

  bool flat = false;
  if (!minutes.empty()) {
    const testsupport::ProcSample& first = minutes.size() > 1 ? minutes[1] : minutes[0];
    const testsupport::ProcSample& last = minutes.back();
    const testsupport::ProcSample& middle = minutes[minutes.size() / 2];
    double rssGrowth = last.rssMiB - first.rssMiB;
    double rssMax = 0;
    for (const auto& s : minutes) rssMax = std::max(rssMax, s.rssMiB);
    bool rssFlat = rssGrowth <= std::max(2.0, first.rssMiB * 0.05);
    bool fdsFlat = last.fds - first.fds <= 2;
    flat = rssFlat && fdsFlat;
    std::printf("\n== server\n");
    std::printf(
        "resident memory: idle %.1f MiB; minute %d %.1f MiB, middle %.1f MiB, last %.1f MiB, max %.1f MiB "
        "(growth %+.1f MiB: %s)\n",
        idle.rssMiB, minutes.size() > 1 ? 2 : 1, first.rssMiB, middle.rssMiB, last.rssMiB, rssMax, rssGrowth,
        rssFlat ? "flat" : "GROWING");
    std::printf("open descriptors: idle %d; minute %d %d, middle %d, last %d (%s); threads %d -> %d\n", idle.fds,
                minutes.size() > 1 ? 2 : 1, first.fds, middle.fds, last.fds, fdsFlat ? "flat" : "GROWING",
                first.threads, last.threads);
  }
  if (died) {
    std::printf("THE SERVER DIED during the run (status %d); its log is %s\n", exit.value_or(-1),
                (dir / "server.log").c_str());
  } else {
    std::printf("stopped with exit status %d\n", exit.value_or(-1));
  }
  bool failed = died || exit.value_or(-1) != 0 || !end.lost.empty() || end.behind != 0 || !flat;
  if (!failed) {
    fs::remove_all(dir);
  } else {
    std::printf("server log: %s\n", (dir / "server.log").c_str());
  }
  slot.Stop();
  return failed ? 1 : 0;
}
