// Messages per second through tmx3-bridge, from a real mosquitto into
// librdkafka's mock cluster, beside two floors measured in the same run:
//
//   broker floor: the same publisher and broker, and a plain libmosquitto
//                 subscriber at QoS 1 that acknowledges on receipt;
//   Kafka floor:  a bare idempotent producer (acks=all) writing the same
//                 records straight into the same cluster.
//
// Each row publishes `messages` frames at QoS 0 (as devices do) over 50
// DeviceIDs and ends when the last one has arrived (in Kafka, read back by a
// consumer, or at the subscriber). The bridge rows run with the broker's
// default in-flight window (20) and with a window of 200.
//
//   bridge_bench [messages=20000]
#include <librdkafka/rdkafka.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";

// Prints the reason and ends the whole process with status 1 from whatever depth it is called at.
// Being noreturn, it lets callers go on using a value right after the check that guards it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_bench: %s\n", why.c_str());
  std::exit(1);
}

// Spreads messages over 50 device topics by index: message 0 and message 50 both go to the topic
// built from 0x00B00000, message 51 to that of 0x00B00001. kafkaFloor builds its record keys from
// the same formula, so both load shapes match.
std::string topicOf(int i) {
  return "iot/0001/" + core::Hex08(0x00B00000 + static_cast<uint32_t>(i % 50)) + "/upstream";
}

// A libmosquitto client with its network loop on its own thread.
class Client {
 public:
  Client(int port, const std::string& id, bool subscriber) {
    // The object itself is handed over as the callbacks' user data, so it has to stay at one
    // address until mosquitto_destroy.
    mosq_ = mosquitto_new(id.c_str(), true, this);
    mosquitto_username_pw_set(mosq_, kUser, kPassword);
    // Zero lifts the client's own limit on messages in flight, which leaves the window set in the
    // broker's configuration as the one that shapes a row.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    // Runs on the network thread, hence the lock. It counts deliveries without looking at their
    // payload, unlike TopicCounter, which counts distinct values.
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
      auto* c = static_cast<Client*>(self);
      std::lock_guard lock(c->mu_);
      ++c->received_;
      c->cv_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("connect");
    // Subscribing needs the socket that mosquitto_connect has just opened, so it comes after it.
    // The filter's + matches the device level of each topic topicOf builds.
    if (subscriber) mosquitto_subscribe(mosq_, nullptr, "iot/0001/+/upstream", 1);
    mosquitto_loop_start(mosq_);
    // Gives the handshake and the subscription time to complete. With a clean session, a frame
    // that reaches the broker before the subscription stands is not delivered later, and
    // waitReceived would then run into its limit.
    std::this_thread::sleep_for(200ms);
  }
  ~Client() {
    // The network thread is stopped before the handle is destroyed, and both happen before the
    // mutex and condition variable its callback uses go away.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  // Returns once the library has taken the frames, not once they are sent, so callers time the
  // arrival at the far end instead. Each payload carries its index, which makes the n values
  // distinct; TopicCounter depends on that.
  void publish(int n) {
    for (int i = 0; i < n; ++i) {
      std::string payload = "frame-" + std::to_string(i);
      // Out of memory is the one result that is retried, after a pause that lets the network
      // thread drain its queue. Other results move on to the next frame.
      while (mosquitto_publish(mosq_, nullptr, topicOf(i).c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                               false) == MOSQ_ERR_NOMEM) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  bool waitReceived(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The count runs from construction, so messages that came in before this call are included.
    // False means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return received_ >= n; });
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int received_ = 0;
};

// Counts the distinct values of a topic, read from the beginning.
class TopicCounter {
 public:
  TopicCounter(const std::string& bootstrap, const std::string& topic, int partitions) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "group.id", ("bench-" + topic).c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
    // Keeps the broker from holding a fetch open for long when few records are waiting, which
    // would otherwise add idle time to the end of a measured row.
    rd_kafka_conf_set(conf, "fetch.wait.max.ms", "10", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    // Routes the handle's main event queue into the consumer queue, so the one poll call in
    // waitDistinct serves both.
    rd_kafka_poll_set_consumer(rk_);
    auto* list = rd_kafka_topic_partition_list_new(partitions);
    for (int p = 0; p < partitions; ++p) {
      // Starting at the beginning makes the counter independent of when it is created: records
      // produced before its first fetch are still read.
      rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
    }
    // Partitions are assigned by hand rather than subscribed to, so no group join or rebalance
    // delays the first read. The call copies the list, which is why it can be destroyed at once.
    rd_kafka_assign(rk_, list);
    rd_kafka_topic_partition_list_destroy(list);
  }
  ~TopicCounter() {
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }
  bool waitDistinct(size_t n, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    // The deadline is checked between polls of at most 100 ms, so the wait can overrun its limit
    // by about that much.
    while (seen_.size() < n && Clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
      if (m == nullptr) continue;
      // The set absorbs redeliveries: if frame-7 is written twice it counts once. The payload is
      // copied here because the message is destroyed on the next line. Messages carrying an error
      // are freed without being counted.
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) seen_.insert(std::string(static_cast<const char*>(m->payload), m->len));
      rd_kafka_message_destroy(m);
    }
    return seen_.size() >= n;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
  std::set<std::string> seen_;
};

// Converting to floating-point seconds keeps the fraction: 20000 messages in 2.5 s give 8000.
double perSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

std::unique_ptr<testsupport::Mosquitto> broker(int inflight) {
  testsupport::MosquittoOptions opts;
  // upgrade_outgoing_qos delivers at the subscription's QoS even though the frames are published
  // at QoS 0; without it they would go out at QoS 0 and the in-flight window would have no effect.
  // A queue limit of 0 means unlimited, so a subscriber slower than the publisher loses no frames
  // to a full queue.
  opts.Config = {"upgrade_outgoing_qos true", "max_queued_messages 0",
                 "max_inflight_messages " + std::to_string(inflight)};
  auto b = testsupport::Mosquitto::Start({{kUser, kPassword}}, opts);
  if (!b) die(b.error().message());
  return std::move(*b);
}

// Everything is set up before the clock starts: topic, broker, bridge with its subscription, then
// counter and publisher. Each row needs a topic of its own, because the counter reads from the
// beginning and the frame values repeat from row to row.
double bridgeRow(testsupport::KafkaMockCluster& kafka, const std::string& topic, int inflight, int n) {
  if (auto err = kafka.CreateTopic(topic, 3)) die(err.message());
  auto b = broker(inflight);
  testsupport::ChildProcess bridge(BRIDGE_BINARY, {{"MQTT_BROKER_URL", b->URL()},
                                                   {"MQTT_USERNAME", kUser},
                                                   {"MQTT_PASSWORD", kPassword},
                                                   {"KAFKA_BROKERS", kafka.Bootstrap()},
                                                   {"KAFKA_TOPIC", topic},
                                                   {"BRIDGE_CLIENT_ID", "bench-bridge-" + topic}});
  if (!bridge.WaitForOutput("connected to the MQTT broker", 30s)) die("bridge: " + bridge.Stderr());
  std::this_thread::sleep_for(300ms);  // its subscription stands
  TopicCounter counter(kafka.Bootstrap(), topic, 3);
  Client pub(b->Port(), "bench-publisher", false);
  auto start = Clock::now();
  pub.publish(n);
  if (!counter.waitDistinct(static_cast<size_t>(n), 300s)) die("bridge row: not every message arrived");
  // Taken before the bridge is told to stop, so its shutdown is not part of the rate.
  auto took = Clock::now() - start;
  bridge.Signal(SIGTERM);
  bridge.Wait(30s);
  return perSecond(n, took);
}

double brokerFloor(int n) {
  auto b = broker(20);
  // The subscriber comes first so that its subscription stands before anything is published. The
  // window of 20 matches the first bridge row.
  Client sub(b->Port(), "bench-subscriber", true);
  Client pub(b->Port(), "bench-publisher", false);
  auto start = Clock::now();
  pub.publish(n);
  if (!sub.waitReceived(n, 300s)) die("broker floor: not every message arrived");
  return perSecond(n, Clock::now() - start);
}

double kafkaFloor(testsupport::KafkaMockCluster& kafka, const std::string& topic, int n) {
  if (auto err = kafka.CreateTopic(topic, 3)) die(err.message());
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (auto [k, v] : std::map<std::string, std::string>{{"bootstrap.servers", kafka.Bootstrap()},
                                                        {"enable.idempotence", "true"},
                                                        {"acks", "all"},
                                                        {"linger.ms", "1"}}) {
    rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  TopicCounter counter(kafka.Bootstrap(), topic, 3);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string key = core::Hex08(0x00B00000 + static_cast<uint32_t>(i % 50));
    std::string value = "frame-" + std::to_string(i);
    // The copy flag is needed because value is a local that dies at the end of each iteration,
    // while the record may still be queued. A full queue is waited out in polls of up to 1 ms and
    // the same record is tried again, so none is skipped for lack of room.
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
                             RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 1);
    }
    rd_kafka_poll(rk, 0);
  }
  rd_kafka_flush(rk, 60000);
  // The clock runs on through the flush until the records have been read back, which is the same
  // end point as in bridgeRow.
  if (!counter.waitDistinct(static_cast<size_t>(n), 300s)) die("Kafka floor: not every record arrived");
  auto took = Clock::now() - start;
  rd_kafka_destroy(rk);
  return perSecond(n, took);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  // atoi gives 0 for text that is not a number, so this also catches a mistyped argument before
  // any rate is divided by another.
  if (n <= 0) die("messages must be positive");
  mosquitto_lib_init();
  testsupport::KafkaMockCluster kafka("bench-warmup", 3);

  // The rows run one after another and do not compete for the machine. From here on the name means
  // the measured rate and hides the broker function within main.
  double broker = brokerFloor(n);
  double producer = kafkaFloor(kafka, "bench-floor", n);
  double bridge20 = bridgeRow(kafka, "bench-bridge-20", 20, n);
  double bridge200 = bridgeRow(kafka, "bench-bridge-200", 200, n);

  std::printf("%d messages at QoS 0 over 50 devices, published as fast as possible\n", n);
  std::printf("%-44s %12s %14s %14s\n", "row", "messages/s", "vs broker", "vs producer");
  auto row = [&](const char* name, double v) {
    // Both ratios are rates, so higher is faster: 5000 against a broker floor of 20000 and a
    // producer floor of 10000 prints 0.25x and 0.50x.
    std::printf("%-44s %12.0f %13.2fx %13.2fx\n", name, v, v / broker, v / producer);
  };
  row("broker floor (subscriber acks on receipt)", broker);
  row("Kafka floor (bare idempotent producer)", producer);
  row("tmx3-bridge, broker in-flight window 20", bridge20);
  row("tmx3-bridge, broker in-flight window 200", bridge200);
  return 0;
}
