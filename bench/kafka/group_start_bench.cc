// How long a start takes to reach the first record of a waiting backlog:
//
//   - server: the real binary (Kafka mock cluster -> logical -> fake slot
//     service -> mosquitto) started with 3 and 6 readers; seconds from the
//     start of the process to the first reply at a subscriber, and to the
//     first 200 of "GET /readyz".
//   - bare: a consumer group of plain librdkafka consumers of the same size,
//     with the readers' settings, created and subscribed one after another
//     and each polled on a thread of its own; seconds from the first
//     handle's creation to the first record.
//
// Every start uses a topic and a group of its own, with one record of each
// device waiting in the topic's partitions.
//
// A start of about 30 s (or 60) is the mock cluster's own join race, met by a
// bare group as often as by the server: the mock takes a member's SyncGroup
// only until the leader's has arrived and then refuses it ("Invalid
// request"); that member joins again, and the mock holds the new round open
// for the session time-out less a second. The members that did get their
// partitions hear of it with their first heartbeat, sent at once, and give
// them up, often before a record has arrived. The readers themselves all
// join within a few milliseconds of one another, well inside the mock's
// first 3 s round.
//
//   group_start_bench [starts=10] [server|bare|all] [readers: 3, 6 or both=0]
//
// Prints every start, then p50 and max, with the bare group as the baseline.
#include <librdkafka/rdkafka.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "kafka/settings.h"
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
constexpr int kDevices = 12;
constexpr auto kLimit = 120s;  // a start that takes longer counts as "none"
using testsupport::kServerPassword;
using testsupport::kServerUser;
const wire::IV kIV{};  // TMX3_FIXED_IV of 32 zeros

uint32_t deviceID(int i) { return 0x00300000u + static_cast<uint32_t>(i); }

std::string frameOf(uint32_t id) {
  return testsupport::RequestFrame{.deviceID = id}.Sealed(testsupport::RegistrationRequest(), testsupport::KeyOf(id),
                                                          kIV);
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the replies on every downstream topic.
class Observer : public testsupport::ReplyCounter {
 public:
  explicit Observer(const std::string& url) : ReplyCounter(url, "group-start-observer") {}
};

struct Setup {
  std::unique_ptr<testsupport::Mosquitto> broker;
  testsupport::FakeSlotService slot;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka;
  int starts = 0;

  // A topic of its own with one record of every device waiting.
  std::string backlogTopic() {
    std::string t = "group-start." + std::to_string(++starts);
    (void)kafka->CreateTopic(t, kPartitions);
    for (int i = 0; i < kDevices; ++i) (void)kafka->ProduceTo(t, core::Hex08(deviceID(i)), frameOf(deviceID(i)));
    return t;
  }
};

struct Start {
  double first = -1;  // seconds to the first record (reply), -1: none in time
  double ready = -1;  // server only: seconds to the first 200 of /readyz
};

Start serverStart(Setup& s, int readers) {
  std::string topic = s.backlogTopic();
  Observer observer(s.broker->URL());
  int port = testsupport::FreePort();
  auto dir = std::filesystem::temp_directory_path() /
             ("logical-group-start-" + std::to_string(getpid()) + "-" + std::to_string(s.starts));
  auto env = testsupport::DataPathEnv("127.0.0.1:" + std::to_string(port), dir, s.kafka->Bootstrap(), readers,
                                      s.slot.BaseURL(), "slot-token", s.broker->URL(), kServerUser, kServerPassword);
  env["KAFKA_TOPIC"] = topic;
  env["KAFKA_GROUP_ID"] = "group-start-" + topic;
  env["TMX3_FIXED_IV"] = std::string(32, '0');
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  Start st;
  auto at = Clock::now();
  testsupport::ChildProcess process(LOGICAL_BINARY, env);
  while (secondsSince(at) < std::chrono::duration<double>(kLimit).count()) {
    if (st.ready < 0 && testsupport::Get(addr, "/readyz").status == 200) st.ready = secondsSince(at);
    if (observer.Received() > 0) {
      st.first = secondsSince(at);
      break;
    }
    std::this_thread::sleep_for(st.ready < 0 ? 20ms : 5ms);
  }
  process.Signal(SIGTERM);
  process.Wait(30s);
  std::filesystem::remove_all(dir);
  return st;
}

Start bareStart(Setup& s, int readers) {
  std::string topic = s.backlogTopic();
  config::KafkaConfig cfg;
  cfg.Brokers = {s.kafka->Bootstrap()};
  cfg.Topic = topic;
  cfg.GroupID = "group-start-" + topic;
  cfg.ConsumerCount = readers;
  cfg.MinBytes = 1;
  cfg.MaxBytes = 10485760;
  cfg.SASLMechanism = "none";
  auto settings = kafka::KafkaReaderSettings(cfg, kafka::KafkaConnectionSettings(cfg).value()).value();

  Start st;
  std::atomic<bool> got{false};
  std::atomic<int64_t> firstNanos{-1};
  auto at = Clock::now();
  std::vector<rd_kafka_t*> handles;
  char errstr[512];
  for (int n = 1; n <= readers; ++n) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto props = settings;
    for (const auto& p : kafka::KafkaMemberSettings(cfg, n)) props.push_back(p);
    for (const auto& [k, v] : props) rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_subscribe(rk, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    handles.push_back(rk);
  }
  std::vector<std::thread> polls;
  for (rd_kafka_t* rk : handles) {
    polls.emplace_back([&, rk] {
      while (!got && secondsSince(at) < std::chrono::duration<double>(kLimit).count()) {
        rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
        if (m == nullptr) continue;
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          int64_t expect = -1;
          firstNanos.compare_exchange_strong(
              expect, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count());
          got = true;
        }
        rd_kafka_message_destroy(m);
      }
    });
  }
  for (auto& t : polls) t.join();
  for (rd_kafka_t* rk : handles) rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  if (firstNanos >= 0) st.first = static_cast<double>(firstNanos.load()) / 1e9;
  return st;
}

std::string figure(double secs) {
  if (secs < 0) return "none";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

// p50 and max of the starts; a start without a record counts as the limit.
std::pair<double, double> p50max(std::vector<double> v) {
  for (auto& x : v) {
    if (x < 0) x = std::chrono::duration<double>(kLimit).count();
  }
  std::sort(v.begin(), v.end());
  if (v.empty()) return {-1, -1};
  double p50 = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {p50, v.back()};
}

// Starts that took longer than 5 s (or brought no record at all).
std::string slow(const std::vector<double>& v) {
  return std::to_string(std::count_if(v.begin(), v.end(), [](double x) { return x < 0 || x > 5; })) + "/" +
         std::to_string(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string what = argc > 2 ? argv[2] : "all";
  const bool server = what == "all" || what == "server";
  const bool bare = what == "all" || what == "bare";
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;

  Setup s;
  auto broker = testsupport::Mosquitto::Start(
      {{kServerUser, kServerPassword}, {testsupport::kObserverUser, testsupport::kObserverPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  s.broker = std::move(*broker);
  s.kafka = std::make_unique<testsupport::KafkaMockCluster>("group-start.unused", kPartitions);
  s.slot.ServeSnapshot(testsupport::SnapshotOf(deviceID(0), kDevices));

  std::printf("start to first record of a waiting backlog, %d starts, %d partitions, librdkafka mock cluster (s)\n",
              starts, kPartitions);
  for (int readers : {3, 6}) {
    if (only != 0 && readers != only) continue;
    std::vector<double> srvFirst, srvReady, bareFirst;
    for (int i = 0; i < starts; ++i) {
      // Taken in turns, so that a busy spell of the machine meets both.
      if (server) {
        Start st = serverStart(s, readers);
        srvFirst.push_back(st.first);
        srvReady.push_back(st.ready);
        std::printf("readers %d start %2d server: ready %5s  first reply %5s\n", readers, i + 1,
                    figure(st.ready).c_str(), figure(st.first).c_str());
      }
      if (bare) {
        Start st = bareStart(s, readers);
        bareFirst.push_back(st.first);
        std::printf("readers %d start %2d bare:   first record %5s\n", readers, i + 1, figure(st.first).c_str());
      }
      std::fflush(stdout);
    }
    auto [bp50, bmax] = p50max(bareFirst);
    auto [sp50, smax] = p50max(srvFirst);
    auto [rp50, rmax] = p50max(srvReady);
    std::printf("%-8s %-28s %8s %8s %10s %10s %8s\n", "readers", "", "p50", "max", "p50 ratio", "max ratio",
                "over 5 s");
    if (bare) {
      std::printf("%-8d %-28s %8s %8s %10s %10s %8s\n", readers, "bare group, first record", figure(bp50).c_str(),
                  figure(bmax).c_str(), "1.00", "1.00", slow(bareFirst).c_str());
    }
    if (server) {
      std::printf("%-8d %-28s %8s %8s %10s %10s %8s\n", readers, "server, first reply", figure(sp50).c_str(),
                  figure(smax).c_str(), testsupport::Ratio(sp50, bp50).c_str(), testsupport::Ratio(smax, bmax).c_str(),
                  slow(srvFirst).c_str());
      std::printf("%-8d %-28s %8s %8s\n", readers, "server, /readyz 200", figure(rp50).c_str(), figure(rmax).c_str());
    }
    std::fflush(stdout);
  }
  s.slot.Stop();
  return 0;
}
