// How long the real binary (Kafka mock cluster -> logical -> fake slot
// service -> mosquitto) takes to answer again after trouble:
//
//   - restart: the server is stopped (SIGTERM) or killed (SIGKILL) and started
//     again at once; measured from the stop to the first reply to a record
//     produced right after it. Once without KAFKA_GROUP_INSTANCE_ID (dynamic
//     members) and once with it (static members).
//   - outage: the broker is down for `outage` seconds and comes back; measured
//     from its return to the first reply, once with the default longest
//     reconnection pause (10 minutes) and once with MQTT_MAX_RECONNECT_INTERVAL=5s.
//
//   recovery_bench [outage seconds=90] [restart|outage|all]
//
// Figures are printed side by side with the default as the baseline.
#include <librdkafka/rdkafka.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "support/accounts.h"
#include "support/bench_figures.h"
#include "support/fake_slot_service.h"
#include "support/frames.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/reply_counter.h"
#include "support/server_env.h"
#include "support/test_device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPartitions = 6;
constexpr int kReaders = 3;
constexpr int kDevices = 12;
using testsupport::kServerPassword;
using testsupport::kServerUser;
const wire::IV kIV{};  // TMX3_FIXED_IV of 32 zeros

uint32_t deviceID(int i) { return 0x00200000u + static_cast<uint32_t>(i); }

std::string frameOf(uint32_t id, uint32_t frame) {
  return testsupport::RequestFrame{.deviceID = id, .frame = frame}.Sealed(testsupport::RegistrationRequest(),
                                                                          testsupport::KeyOf(id), kIV);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the replies on every downstream topic; reconnects by itself.
class Observer : public testsupport::ReplyCounter {
 public:
  explicit Observer(const std::string& url) : ReplyCounter(url, "recovery-observer", Connection::Reconnect) {}
};

struct Setup {
  std::unique_ptr<testsupport::Mosquitto> broker;
  testsupport::FakeSlotService slot;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka;
  int topics = 0;
  uint32_t frame = 0;

  std::string newTopic() {
    std::string t = "recovery.upstream." + std::to_string(++topics);
    (void)kafka->CreateTopic(t, kPartitions);
    return t;
  }
  // One record for every device, so that every partition has one.
  void produceRound(const std::string& topic) {
    ++frame;
    for (int i = 0; i < kDevices; ++i) {
      uint32_t id = deviceID(i);
      (void)kafka->ProduceTo(topic, core::Hex08(id), frameOf(id, frame));
    }
  }
};

struct Server {
  std::unique_ptr<testsupport::ChildProcess> process;
  std::string addr;
};

Server startServer(Setup& s, const std::string& topic, const std::map<std::string, std::string>& extra) {
  int port = testsupport::FreePort();
  static int runs = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("logical-recovery-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
  auto env = testsupport::DataPathEnv("127.0.0.1:" + std::to_string(port), dir, s.kafka->Bootstrap(), kReaders,
                                      s.slot.BaseURL(), "slot-token", s.broker->URL(), kServerUser, kServerPassword);
  env["KAFKA_TOPIC"] = topic;
  env["KAFKA_GROUP_ID"] = "recovery-" + topic;
  env["TMX3_FIXED_IV"] = std::string(32, '0');
  for (const auto& [k, v] : extra) env[k] = v;
  Server srv;
  srv.addr = "127.0.0.1:" + std::to_string(port);
  srv.process = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
  return srv;
}

bool waitReady(const Server& srv, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (testsupport::Get(srv.addr, "/readyz").status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits for at least `n` replies in all; seconds until then, or -1.
double waitReplies(const Observer& o, uint64_t n, Clock::time_point from, std::chrono::seconds limit) {
  while (o.Received() < n) {
    if (Clock::now() - from > limit) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return secondsSince(from);
}

// Stop (or kill) a settled server and start it again at once; seconds from
// the stop until every device's record produced right then is answered.
double restartToReplies(Setup& s, const std::map<std::string, std::string>& extra, int signal) {
  std::string topic = s.newTopic();
  Observer observer(s.broker->URL());
  Server first = startServer(s, topic, extra);
  if (!waitReady(first, 60s)) return -1;
  s.produceRound(topic);
  if (waitReplies(observer, kDevices, Clock::now(), 60s) < 0) return -1;
  std::this_thread::sleep_for(5s);  // every reader settled in the group

  uint64_t before = observer.Received();
  auto stopAt = Clock::now();
  first.process->Signal(signal);
  first.process->Wait(30s);
  Server second = startServer(s, topic, extra);
  s.produceRound(topic);
  double took = waitReplies(observer, before + kDevices, stopAt, 180s);
  second.process->Signal(SIGTERM);
  second.process->Wait(30s);
  return took;
}

// Takes the broker away for `outage` and brings it back; seconds from its
// return until a record produced during the outage is answered.
double outageToReply(Setup& s, const std::map<std::string, std::string>& extra, std::chrono::seconds outage) {
  std::string topic = s.newTopic();
  Observer observer(s.broker->URL());
  Server srv = startServer(s, topic, extra);
  if (!waitReady(srv, 60s)) return -1;
  s.produceRound(topic);
  if (waitReplies(observer, kDevices, Clock::now(), 60s) < 0) return -1;

  s.broker->Stop();
  std::this_thread::sleep_for(2s);
  s.produceRound(topic);  // waits for the broker, retried every 2 s
  std::this_thread::sleep_for(outage - 2s);
  uint64_t before = observer.Received();
  if (auto err = s.broker->Restart()) {
    std::fprintf(stderr, "mosquitto restart: %s\n", err.message().c_str());
    return -1;
  }
  auto back = Clock::now();
  // A reply published before the observer has subscribed again is lost (QoS
  // 0): a further round each second queues behind the waiting record.
  double took = -1;
  while (took < 0 && Clock::now() - back < 900s) {
    took = waitReplies(observer, before + 1, back,
                       std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - back + 1s));
    if (took < 0) s.produceRound(topic);
  }
  srv.process->Signal(SIGTERM);
  srv.process->Wait(30s);
  return took;
}

std::string figure(double secs) {
  if (secs < 0) return "none";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", secs);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto outage = std::chrono::seconds(argc > 1 ? std::max(5, std::atoi(argv[1])) : 90);
  const std::string what = argc > 2 ? argv[2] : "all";

  Setup s;
  auto broker = testsupport::Mosquitto::Start(
      {{kServerUser, kServerPassword}, {testsupport::kObserverUser, testsupport::kObserverPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  s.broker = std::move(*broker);
  s.kafka = std::make_unique<testsupport::KafkaMockCluster>("recovery.unused", kPartitions);
  s.slot.ServeSnapshot(testsupport::SnapshotOf(deviceID(0), kDevices));

  if (what == "all" || what == "restart") {
    std::printf("restart to replies of all %d devices (%d readers, %d partitions, librdkafka mock cluster)\n", kDevices,
                kReaders, kPartitions);
    std::printf("%-10s %18s %18s %8s\n", "stop", "dynamic members", "static members", "ratio");
    const std::map<std::string, std::string> dynamicMembers, staticMembers = {{"KAFKA_GROUP_INSTANCE_ID", "bench-a"}};
    for (auto [name, sig] : {std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGKILL", SIGKILL}}) {
      double base = restartToReplies(s, dynamicMembers, sig);
      double with = restartToReplies(s, staticMembers, sig);
      std::printf("%-10s %18s %18s %8s\n", name, figure(base).c_str(), figure(with).c_str(),
                  testsupport::Ratio(with, base).c_str());
      std::fflush(stdout);
    }
  }
  if (what == "all" || what == "outage") {
    std::printf("broker back after a %llds outage, to the first reply\n", static_cast<long long>(outage.count()));
    std::printf("%-22s %18s %8s\n", "longest pause", "outage to reply", "ratio");
    double base = outageToReply(s, {}, outage);
    std::printf("%-22s %18s %8s\n", "default (10m)", figure(base).c_str(), "1.00");
    std::fflush(stdout);
    double with = outageToReply(s, {{"MQTT_MAX_RECONNECT_INTERVAL", "5s"}}, outage);
    std::printf("%-22s %18s %8s\n", "5s", figure(with).c_str(), testsupport::Ratio(with, base).c_str());
  }
  s.slot.Stop();
  return 0;
}
