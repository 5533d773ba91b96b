// Data-path throughput: N registration frames of many devices through the real
// binary (Kafka mock cluster -> logical -> fake slot service -> mosquitto),
// from the first record produced to the last reply received. Beside it, in the
// same run and against the same cluster, two floors with as many group
// members as the server has readers:
//   commit floor   a bare librdkafka consumer committing every record
//                  synchronously, the floor that this commit discipline sets;
//   network floor  per record exactly the server's unavoidable network steps
//                  and nothing else: fetch, POST the registration body to the
//                  same fake slot service over a kept-alive connection of the
//                  member's own, publish a QoS 0 message of the reply's size
//                  over the process's one MQTT connection, commit
//                  synchronously.
// Rows: 3, 6 and 15 readers over 6 and 12 partitions. Then the end-to-end
// latency (produced to the reply's arrival at a subscriber for the server and
// the network floor alike, produced to committed for the commit floor) at 200
// and 2 000 records/s with 3 readers over 6 partitions. Each contestant's group
// is settled the same way before it is timed (see settle); the commits its
// group refused during the timed run are shown beside it, as a rebalance
// that still fell into the run.
//
//   datapath_bench [records=50000] [devices=1000]
//   DATAPATH_ONLY=3x6,15x12,lat200,lat2000 datapath_bench ...   (some rows only)
//   DATAPATH_BINARY=path datapath_bench ...   (another build of the server)
//   DATAPATH_FETCH_WAIT_MS=10 datapath_bench ...   (the fetch wait, 1000 by default)
#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <mosquitto.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/text.h"
#include "slot/codec.h"
#include "support/accounts.h"
#include "support/fake_slot_service.h"
#include "support/frames.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/server_env.h"
#include "support/slot_registration.h"
#include "support/test_device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The size of the server's reply frame to a registration (a RegisterResp in
// its envelope); the network floor publishes messages of this size.
constexpr size_t kReplyBytes = 27;
using testsupport::kServerPassword;
using testsupport::kServerUser;
// How long a fetch waits for records, for every contestant alike. The mock
// cluster answers a fetch that finds nothing only once this has passed, even
// when records arrive meanwhile, so at a low rate it dominates the latency.
int fetchWaitMs = 1000;
const wire::IV kIV{};  // the default fixed IV: 16 zero bytes

uint32_t deviceID(int i) { return 0x00100000u + static_cast<uint32_t>(i); }

// The frame whose registration the floor sends (SlotRegistrationOf).
std::string frameOf(uint32_t id, uint32_t frame) {
  return testsupport::RequestFrame{.deviceID = id, .frame = frame}.Sealed(
      testsupport::RegisterRequest(testsupport::DataPathRegister()), testsupport::KeyOf(id), kIV);
}

// A bulk producer: records go out asynchronously and are flushed at the end.
class Producer {
 public:
  explicit Producer(const std::string& bootstrap) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  }
  ~Producer() {
    rd_kafka_flush(rk_, 10000);
    rd_kafka_destroy(rk_);
  }
  void Send(const std::string& topic, const std::string& key, const std::string& value) {
    for (;;) {
      auto e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
                                 RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                 RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) return;
      rd_kafka_poll(rk_, 10);
    }
  }
  void Flush() { rd_kafka_flush(rk_, 30000); }

 private:
  rd_kafka_t* rk_ = nullptr;
};

// The replies on every downstream topic, counted and timed.
class Observer {
 public:
  explicit Observer(const std::string& url) : cli_(url, "bench-observer-" + std::to_string(++count_), nullptr) {
    auto opts = mqtt::connect_options_builder()
                    .user_name(testsupport::kObserverUser)
                    .password(testsupport::kObserverPassword)
                    .finalize();
    cli_.set_message_callback([this](mqtt::const_message_ptr m) {
      auto now = Clock::now();
      std::lock_guard lock(mu_);
      ++received_;
      last_ = now;
      replyBytes_ = m->get_payload().size();
      arrivals_[m->get_topic()].push_back(now);
    });
    cli_.connect(opts)->wait();
    cli_.subscribe("iot/0001/+/downstream", 0)->wait();
  }
  ~Observer() {
    try {
      cli_.disconnect()->wait_for(2s);
    } catch (...) {
    }
  }
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (received_ >= n) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  Clock::time_point Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  size_t ReplyBytes() {
    std::lock_guard lock(mu_);
    return replyBytes_;
  }
  std::map<std::string, std::vector<Clock::time_point>> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  static inline std::atomic<int> count_{0};
  mqtt::async_client cli_;
  std::mutex mu_;
  size_t received_ = 0;
  size_t replyBytes_ = 0;
  Clock::time_point last_;
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
};

struct Setup {
  std::unique_ptr<testsupport::Mosquitto> broker;
  testsupport::FakeSlotService slot;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka;
  int devices;
  int partitions = 6;
  int topics = 0;

  std::string newTopic() {
    std::string t = "bench.upstream." + std::to_string(++topics);
    (void)kafka->CreateTopic(t, partitions);
    return t;
  }
};

// The network floor's MQTT side: one libmosquitto connection for the whole
// process with its own network thread, as the server has one.
class FloorMQTT {
 public:
  explicit FloorMQTT(int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new("bench-floor", true, nullptr);
    mosquitto_username_pw_set(m_, testsupport::kObserverUser, testsupport::kObserverPassword);
    ok_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
  }
  ~FloorMQTT() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  }

 private:
  mosquitto* m_ = nullptr;
  bool ok_ = false;
};

// The network floor's slot side: the member's own kept-alive easy handle.
class FloorSlot {
 public:
  explicit FloorSlot(const std::string& baseURL) : url_(baseURL + "/api/slot/v1/iot/register") {
    h_ = curl_easy_init();
    for (const char* line :
         {"Authorization: Bearer slot-token", "Content-Type: application/json", "Accept:", "Expect:"}) {
      headers_ = curl_slist_append(headers_, line);
    }
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        h_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  }
  ~FloorSlot() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  void Register(uint32_t deviceID) {
    std::string body = slot::EncodeRegisterInput(testsupport::SlotRegistrationOf(deviceID, 1));
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_perform(h_);
  }

 private:
  std::string url_;
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// The replies' arrival times per device key.
std::map<std::string, std::vector<Clock::time_point>> arrivalsByKey(Observer& observer) {
  std::map<std::string, std::vector<Clock::time_point>> byKey;
  for (auto& [t, times] : observer.Arrivals()) {
    if (auto parsed = wire::ParseTopic(t)) byKey[core::Hex08(parsed->DeviceID)] = times;
  }
  return byKey;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};

Percentiles percentiles(const std::map<std::string, std::vector<Clock::time_point>>& sent,
                        std::map<std::string, std::vector<Clock::time_point>> done) {
  std::vector<double> ms;
  for (auto& [key, times] : sent) {
    auto& got = done[key];
    for (size_t i = 0; i < times.size() && i < got.size(); ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(got[i] - times[i]).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  Percentiles p;
  p.n = ms.size();
  if (!ms.empty()) {
    p.p50 = ms[ms.size() / 2];
    p.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return p;
}

// Produces `records` frames round-robin over the devices, numbered from
// `firstFrame` on; with a rate, paced and with the send time of each record
// kept per device.
void produce(Setup& s, const std::string& topic, int records, int rate,
             std::map<std::string, std::vector<Clock::time_point>>* sent, uint32_t firstFrame = 1) {
  Producer p(s.kafka->Bootstrap());
  auto next = Clock::now();
  for (int i = 0; i < records; ++i) {
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(1'000'000 / rate);
    }
    uint32_t id = deviceID(i % s.devices);
    if (sent) (*sent)[core::Hex08(id)].push_back(Clock::now());
    p.Send(topic, core::Hex08(id), frameOf(id, firstFrame + static_cast<uint32_t>(i / s.devices)));
    if (rate > 0 && i % 20 == 0) p.Flush();
  }
}

// Waits until the group has committed every record of the topic so far.
bool committedAll(Setup& s, const std::string& topic, const std::string& group, Clock::time_point until) {
  auto want = s.kafka->HighWatermarks(topic, s.partitions);
  if (!want) return false;
  for (; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto got = s.kafka->Committed(group, topic, s.partitions);
    if (got && *got == *want) return true;
  }
  return false;
}

// Brings a group that is joining the topic to a settled state before a timed
// run, the same way for the server and both floors: rounds of one frame per
// device (every partition), each committed in full by the group, until one
// round after a pause passes within a few seconds. The mock coordinator holds
// a rebalance open until every member has rejoined (heartbeats every 3 s) and
// refuses commits meanwhile, so a round that meets one takes longer; members
// that join late, or an assignment that moves once more, would otherwise
// fall into the timed run of one contestant and not another. Returns the
// frame number the timed run starts at.
uint32_t settle(Setup& s, const std::string& topic, const std::string& group) {
  constexpr auto kQuietRound = 3s;
  const auto until = Clock::now() + 240s;
  uint32_t frame = 1;
  for (int round = 0; Clock::now() < until; ++round) {
    auto begin = Clock::now();
    produce(s, topic, s.devices, 0, nullptr, frame++);
    if (!committedAll(s, topic, group, until)) break;
    if (round > 0 && Clock::now() - begin < kQuietRound) return frame;
    std::this_thread::sleep_for(5s);  // room for a late joiner's rebalance to start
  }
  std::fprintf(stderr, "group %s did not settle\n", group.c_str());
  return frame;
}

// A floor: `members` consumers in one group, each committing every record
// synchronously; with `mqtt`, each record first takes the network steps of
// the server (registration, publication). Returns records/s; with a rate,
// fills `latency`.
double bareConsumer(Setup& s, int members, int records, int rate = 0, Percentiles* latency = nullptr,
                    FloorMQTT* mqtt = nullptr, int* refused = nullptr) {
  std::string topic = s.newTopic();
  std::string group = "bench-bare-" + topic;
  std::atomic<bool> timing{false};  // the warm-up's records are not counted
  std::atomic<int> refusedCommits{0};
  std::atomic<int> done{0};
  std::atomic<int> assigned{0};
  std::atomic<bool> stop{false};
  std::mutex doneMu;
  std::map<std::string, std::vector<Clock::time_point>> committedAt;
  std::set<std::pair<int32_t, int64_t>> committed;  // partition and offset; doneMu
  std::vector<std::thread> threads;
  for (int m = 0; m < members; ++m) {
    threads.emplace_back([&] {
      std::unique_ptr<FloorSlot> slotCalls;
      if (mqtt) slotCalls = std::make_unique<FloorSlot>(s.slot.BaseURL());
      const std::string reply(kReplyBytes, 'r');
      char err[256];
      rd_kafka_conf_t* conf = rd_kafka_conf_new();
      rd_kafka_conf_set(conf, "bootstrap.servers", s.kafka->Bootstrap().c_str(), err, sizeof err);
      rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof err);
      rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
      rd_kafka_conf_set(conf, "auto.offset.reset", "earliest", err, sizeof err);
      rd_kafka_conf_set(conf, "fetch.wait.max.ms", std::to_string(fetchWaitMs).c_str(), err, sizeof err);
      rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
      rd_kafka_poll_set_consumer(rk);
      rd_kafka_topic_partition_list_t* subs = rd_kafka_topic_partition_list_new(1);
      rd_kafka_topic_partition_list_add(subs, topic.c_str(), RD_KAFKA_PARTITION_UA);
      rd_kafka_subscribe(rk, subs);
      rd_kafka_topic_partition_list_destroy(subs);
      bool counted = false;
      while (!stop) {
        rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk, 100);
        if (!counted) {
          rd_kafka_topic_partition_list_t* a = nullptr;
          if (rd_kafka_assignment(rk, &a) == RD_KAFKA_RESP_ERR_NO_ERROR && a != nullptr) {
            if (a->cnt > 0) {
              counted = true;
              ++assigned;
            }
            rd_kafka_topic_partition_list_destroy(a);
          }
        }
        if (msg == nullptr) continue;
        if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          if (mqtt) {
            std::string key(static_cast<const char*>(msg->key), msg->key_len);
            slotCalls->Register(static_cast<uint32_t>(std::stoul(key, nullptr, 16)));
            mqtt->Publish("iot/0001/" + key + "/downstream", reply);
          }
          // A commit the group refuses (the partition moved to another
          // member) is left to the new owner, which fetches the record again;
          // each record counts once, at its first successful commit.
          if (rd_kafka_commit_message(rk, msg, 0) != RD_KAFKA_RESP_ERR_NO_ERROR) {
            if (timing) ++refusedCommits;
          } else if (timing) {
            std::lock_guard lock(doneMu);
            if (committed.emplace(msg->partition, msg->offset).second) {
              committedAt[std::string(static_cast<const char*>(msg->key), msg->key_len)].push_back(Clock::now());
              ++done;
            }
          }
        }
        rd_kafka_message_destroy(msg);
      }
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    });
  }
  // Wait until the group has settled over the partitions before producing.
  auto until = Clock::now() + 60s;
  while (assigned < std::min(members, s.partitions) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  const uint32_t firstFrame = settle(s, topic, group);
  // The network floor's latency ends where the server's does: at the reply's
  // arrival at a subscriber.
  std::unique_ptr<Observer> replies;
  if (mqtt != nullptr && latency != nullptr) replies = std::make_unique<Observer>(s.broker->URL());
  timing = true;

  auto start = Clock::now();
  std::map<std::string, std::vector<Clock::time_point>> sent;
  produce(s, topic, records, rate, latency ? &sent : nullptr, firstFrame);
  while (done < records && Clock::now() - start < 600s) std::this_thread::sleep_for(1ms);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  if (replies) {
    replies->WaitFor(static_cast<size_t>(records), 30s);
    *latency = percentiles(sent, arrivalsByKey(*replies));
  } else if (latency) {
    *latency = percentiles(sent, committedAt);
  }
  if (refused) *refused = refusedCommits;
  return records / secs;
}

// Starts the server on the topic and settles its group; `firstFrame` is
// where the timed frames start.
std::unique_ptr<testsupport::ChildProcess> startServer(Setup& s, const std::string& topic, int readers, int& port,
                                                       uint32_t& firstFrame) {
  port = testsupport::FreePort();
  static int runs = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("logical-bench-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
  auto env = testsupport::DataPathEnv("127.0.0.1:" + std::to_string(port), dir, s.kafka->Bootstrap(), readers,
                                      s.slot.BaseURL(), "slot-token", s.broker->URL(), kServerUser, kServerPassword);
  env["KAFKA_TOPIC"] = topic;
  env["KAFKA_FETCH_MAX_WAIT"] = std::to_string(fetchWaitMs) + "ms";
  env["KAFKA_GROUP_ID"] = "bench-logical-" + topic;
  env["TMX3_FIXED_IV"] = std::string(32, '0');  // kIV
  const char* binary = std::getenv("DATAPATH_BINARY");
  auto p = std::make_unique<testsupport::ChildProcess>(binary != nullptr ? binary : LOGICAL_BINARY, env);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto until = Clock::now() + 60s;
  while (Clock::now() < until && testsupport::Get(addr, "/readyz").status != 200) std::this_thread::sleep_for(50ms);
  // Ready is not yet settled: the group may still be handing out its
  // partitions.
  firstFrame = settle(s, topic, env["KAFKA_GROUP_ID"]);
  return p;
}

// Refused commits the server has logged so far.
int refusedCommits(const testsupport::ChildProcess& p) {
  std::string err = p.Stderr();
  int n = 0;
  for (size_t at = err.find("Kafka commit failed"); at != std::string::npos;
       at = err.find("Kafka commit failed", at + 1)) {
    ++n;
  }
  return n;
}

void stopServer(testsupport::ChildProcess& p) {
  p.Signal(SIGTERM);
  p.Wait(30s);
}

// The resident memory of a process in MB.
double residentMB(pid_t pid) { return static_cast<double>(testsupport::ProcStatus(pid, "VmRSS")) / 1024.0; }

struct Resident {
  double start = 0, max = 0, end = 0;
};

double serverThroughput(Setup& s, int readers, int records, Resident* rss, int* refused) {
  std::string topic = s.newTopic();
  int port = 0;
  uint32_t firstFrame = 1;
  auto server = startServer(s, topic, readers, port, firstFrame);
  const int refusedBefore = refusedCommits(*server);
  Observer observer(s.broker->URL());
  // The server's resident memory, sampled through the run.
  std::atomic<bool> sampling{true};
  rss->start = rss->max = residentMB(server->Pid());
  std::thread sampler([&] {
    while (sampling.load()) {
      rss->max = std::max(rss->max, residentMB(server->Pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto start = Clock::now();
  produce(s, topic, records, 0, nullptr, firstFrame);
  bool all = observer.WaitFor(static_cast<size_t>(records), 600s);
  *refused = refusedCommits(*server) - refusedBefore;
  double secs = std::chrono::duration<double>(observer.Last() - start).count();
  sampling = false;
  sampler.join();
  rss->end = residentMB(server->Pid());
  stopServer(*server);
  if (!all) std::fprintf(stderr, "not every record was answered\n%s\n", server->Stderr().c_str());
  return records / secs;
}

Percentiles serverLatency(Setup& s, int rate, int seconds, size_t* replyBytes = nullptr) {
  std::string topic = s.newTopic();
  int port = 0;
  uint32_t firstFrame = 1;
  auto server = startServer(s, topic, 3, port, firstFrame);
  Observer observer(s.broker->URL());
  std::map<std::string, std::vector<Clock::time_point>> sent;
  produce(s, topic, rate * seconds, rate, &sent, firstFrame);
  observer.WaitFor(static_cast<size_t>(rate * seconds), 120s);
  stopServer(*server);
  if (replyBytes) *replyBytes = observer.ReplyBytes();
  // Replies arrive on the downstream topic of each device.
  return percentiles(sent, arrivalsByKey(observer));
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 50000;
  int devices = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (const char* wait = std::getenv("DATAPATH_FETCH_WAIT_MS")) fetchWaitMs = std::atoi(wait);
  const char* onlyEnv = std::getenv("DATAPATH_ONLY");
  const std::string only = onlyEnv != nullptr ? std::string(",") + onlyEnv + "," : "";
  auto wanted = [&](const std::string& row) { return only.empty() || only.find("," + row + ",") != std::string::npos; };

  Setup s;
  s.devices = devices;
  auto broker = testsupport::Mosquitto::Start(
      {{kServerUser, kServerPassword}, {testsupport::kObserverUser, testsupport::kObserverPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  s.broker = std::move(*broker);
  s.kafka = std::make_unique<testsupport::KafkaMockCluster>("bench.unused", 6);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  FloorMQTT floorMQTT(s.broker->Port());
  if (!floorMQTT.ok()) {
    std::fprintf(stderr, "the network floor's MQTT connection failed\n");
    return 1;
  }
  s.slot.ServeSnapshot(testsupport::SnapshotOf(deviceID(0), devices));

  std::printf("%d records, %d devices; the network floor publishes %zu-byte replies; fetches wait up to %d ms\n",
              records, devices, kReplyBytes, fetchWaitMs);
  std::printf("%-8s %-6s %14s %14s %14s %10s %10s %s\n", "readers", "parts", "logical rec/s", "network rec/s",
              "commit rec/s", "/network", "/commit", "  refused commits s/n/c   server RSS MB start/max/end");
  for (int partitions : {6, 12}) {
    s.partitions = partitions;
    for (int readers : {3, 6, 15}) {
      if (!wanted(std::to_string(readers) + "x" + std::to_string(partitions))) continue;
      int refusedCommit = 0, refusedNetwork = 0, refusedServer = 0;
      double commit = bareConsumer(s, readers, records, 0, nullptr, nullptr, &refusedCommit);
      double network = bareConsumer(s, readers, records, 0, nullptr, &floorMQTT, &refusedNetwork);
      Resident rss;
      double server = serverThroughput(s, readers, records, &rss, &refusedServer);
      char refused[48];
      std::snprintf(refused, sizeof refused, "%d/%d/%d", refusedServer, refusedNetwork, refusedCommit);
      std::printf("%-8d %-6d %14.0f %14.0f %14.0f %10.2f %10.2f %19s %11.1f/%.1f/%.1f\n", readers, partitions, server,
                  network, commit, server / network, server / commit, refused, rss.start, rss.max, rss.end);
      std::fflush(stdout);
    }
  }
  s.partitions = 6;
  constexpr int kSeconds = 10;
  std::printf("end-to-end latency, 3 readers over 6 partitions, %d s at each rate (p50 / p99 ms, records seen)\n",
              kSeconds);
  std::printf("%-10s %22s %22s %22s %14s\n", "records/s", "logical", "network floor", "commit floor", "p50 - network");
  for (int rate : {200, 2000}) {
    if (!wanted("lat" + std::to_string(rate))) continue;
    Percentiles commit, network, server;
    bareConsumer(s, 3, rate * kSeconds, rate, &commit);
    bareConsumer(s, 3, rate * kSeconds, rate, &network, &floorMQTT);
    size_t replyBytes = 0;
    server = serverLatency(s, rate, kSeconds, &replyBytes);
    auto cell = [](const Percentiles& p) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f / %.1f (%zu)", p.p50, p.p99, p.n);
      return std::string(buf);
    };
    std::printf("%-10d %22s %22s %22s %11.1f ms\n", rate, cell(server).c_str(), cell(network).c_str(),
                cell(commit).c_str(), server.p50 - network.p50);
    if (replyBytes != kReplyBytes) std::printf("  (the server's replies were %zu bytes)\n", replyBytes);
    std::fflush(stdout);
  }
  s.slot.Stop();
  return 0;
}
