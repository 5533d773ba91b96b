// The three network steps every upstream record takes, each timed alone on
// loopback: the registration at the (fake) slot service, the MQTT publication
// to mosquitto and the synchronous commit to the Kafka mock cluster. Their sum
// against the bare commit shows what the data path can reach per partition.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "slot/client.h"
#include "support/accounts.h"
#include "support/fake_slot_service.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/running_publisher.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 2000;
using testsupport::kServerPassword;
using testsupport::kServerUser;

// Both figures are in microseconds per call.
struct Stats {
  double p50 = 0, mean = 0;
};

// Times each call of `step`, run by `threads` threads at once (as the
// readers of one process do).
template <class F>
Stats timeEach(F&& step, int threads = 1) {
  // Shared by the threads and guarded by mu until they are joined.
  std::vector<double> us;
  std::mutex mu;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<double> mine;
      // The threads stride through one index range, so each index runs exactly once whatever the
      // thread count: with 3 threads, thread 0 takes 0, 3, 6 and so on, and they make 667, 667 and
      // 666 calls.
      for (int i = t; i < kRounds; i += threads) {
        auto start = Clock::now();
        step(i);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      // Samples are merged once per thread after its last call, so waiting for the lock never
      // falls inside a timed interval.
      std::lock_guard lock(mu);
      us.insert(us.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : pool) th.join();
  std::sort(us.begin(), us.end());
  Stats s;
  // The upper median: with 2000 samples, the one at sorted index 1000.
  s.p50 = us[us.size() / 2];
  for (double u : us) s.mean += u;
  s.mean /= static_cast<double>(us.size());
  return s;
}

}  // namespace

int main() {
  testsupport::FakeSlotService fake;
  slot::Client client(fake.BaseURL(), "token");
  slot::RegisterInput in;
  in.DeviceID = 0xABCD;
  in.IotType = 1;
  in.ModelNo = "TMX3-R1";
  auto registerOnce = [&](int i) {
    // Each call works on its own copy, because several threads may run this at once and must not
    // write to the shared input.
    slot::RegisterInput mine = in;
    mine.Frame = static_cast<uint32_t>(i);
    (void)client.Register(core::Context(), mine);
  };
  Stats slotStep = timeEach(registerOnce);
  Stats slotStep3 = timeEach(registerOnce, 3);

  auto broker = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  testsupport::RunningPublisher publisher((*broker)->URL(), kServerUser, kServerPassword);
  std::string payload(120, 'x');
  auto publishOnce = [&](int) { (void)publisher->Publish(core::Context(), "iot/0001/0000ABCD/downstream", payload); };
  Stats mqttStep = timeEach(publishOnce);
  Stats mqttStep3 = timeEach(publishOnce, 3);
  publisher.Stop();

  testsupport::KafkaMockCluster kafka("bench.steps", 1);
  // One record per timed commit, all in partition 0.
  for (int i = 0; i < kRounds; ++i) (void)kafka.Produce("0000ABCD", "x", 0);
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", kafka.Bootstrap().c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "bench-steps", err, sizeof err);
  // Offsets must move only through the explicit commits timed below, not through background ones.
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  // The records exist before this group first joins, so starting at the end of the log would miss
  // them.
  rd_kafka_conf_set(conf, "auto.offset.reset", "earliest", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* subs = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(subs, "bench.steps", RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, subs);
  // The subscription keeps its own copy of the list.
  rd_kafka_topic_partition_list_destroy(subs);
  std::vector<rd_kafka_message_t*> msgs;
  // Joining the group takes time before the first record arrives; the deadline bounds the wait.
  auto until = Clock::now() + 60s;
  while (msgs.size() < static_cast<size_t>(kRounds) && Clock::now() < until) {
    if (auto* m = rd_kafka_consumer_poll(rk, 100)) {
      // The consumer also hands out errors as messages, and these have to be freed too.
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        msgs.push_back(m);
      } else {
        rd_kafka_message_destroy(m);
      }
    }
  }
  // The last argument 0 makes the commit block until the broker answers. Messages are in offset
  // order, so each call advances the committed offset by one record.
  Stats commitStep = timeEach([&](int i) {
    if (static_cast<size_t>(i) < msgs.size()) (void)rd_kafka_commit_message(rk, msgs[static_cast<size_t>(i)], 0);
  });
  // Messages must be released before their consumer handle is destroyed.
  for (auto* m : msgs) rd_kafka_message_destroy(m);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  fake.Stop();

  std::printf("%-28s %10s %10s %14s\n", "step (loopback)", "p50 us", "mean us", "mean, 3 at once");
  std::printf("%-28s %10.0f %10.0f %14.0f\n", "slot registration (HTTP)", slotStep.p50, slotStep.mean, slotStep3.mean);
  std::printf("%-28s %10.0f %10.0f %14.0f\n", "MQTT publication", mqttStep.p50, mqttStep.mean, mqttStep3.mean);
  std::printf("%-28s %10.0f %10.0f\n", "Kafka synchronous commit", commitStep.p50, commitStep.mean);
  // The steps are taken as run one after another, from the single-thread means: 100, 100 and 200
  // us would give 200 / 400 = 0.50.
  double all = slotStep.mean + mqttStep.mean + commitStep.mean;
  std::printf("commit alone / all three steps = %.2f (the best data-path-to-bare ratio per partition)\n",
              commitStep.mean / all);
  return 0;
}
