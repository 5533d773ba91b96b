// tmx3-bridge under connection churn: a steady publisher of QoS 1 messages
// on a real mosquitto, the bridge subscribed through a TCP proxy that cuts
// the link every few seconds (in turn: a FIN while the proxy still reads
// what the bridge writes, a close, a reset), into
// librdkafka's mock cluster, which also goes down for a few seconds now and
// then. The proxy reads both directions of every connection, so it sees
// which message each PUBACK acknowledges and when.
//
// At the end it reads the Kafka topic from the beginning and prints the
// cuts, the bridge's connections, the messages the broker accepted, those in
// Kafka, the repeats (allowed: delivery is at least once), the losses, the
// acknowledgements of a message whose record cannot have reached Kafka yet
// (its PUBLISH passed the proxy while Kafka was down, its PUBACK before
// Kafka came back), and acknowledgements of a packet identifier the
// connection did not have outstanding.
//
//   bridge_churn [--seconds=120] [--rate=200] [--cut-every=3] [--outage-every=30] [--outage=4]
//
// Exit status 1 on a loss, an early or unknown acknowledgement, or a bridge
// that dies or does not stop cleanly.
#include <librdkafka/rdkafka.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/mqtt_wire.h"
#include "core/text.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
constexpr char kBridgeUser[] = "bridge";
constexpr char kBridgePassword[] = "bridge-password";
constexpr char kDeviceUser[] = "publisher";
constexpr char kDevicePassword[] = "publisher-password";
constexpr int kPartitions = 3;
constexpr int kDevices = 50;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bridge_churn: %s\n", why.c_str());
  std::exit(1);
}

double flag(int argc, char** argv, const char* name, double fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0) return std::atof(argv[i] + n);
  }
  return fallback;
}

// An acknowledgement the bridge sent, as the proxy saw it.
struct Ack {
  std::string payload;
  Clock::time_point published;  // the PUBLISH passed the proxy towards the bridge
  Clock::time_point acked;      // the PUBACK passed it towards the broker
};

// A loopback TCP proxy in front of the broker, on a port of the kernel's
// choosing. Cut() ends every connection through it.
enum class CutKind { HalfClose, Close, Reset };

class Proxy {
 public:
  explicit Proxy(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("proxy: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    for (auto& l : links_) closeLink(*l, false);
    ::close(listener_);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Ends the connections through the proxy, with a reset when `reset`.
  void Cut(CutKind kind) {
    cutKind_ = kind;
    cuts_++;
    while (cutsDone_ < cuts_) std::this_thread::sleep_for(1ms);
  }
  std::vector<Ack> Acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }
  size_t UnknownAcks() const { return unknownAcks_; }

 private:
  struct Published {
    std::string payload;
    Clock::time_point at;
  };
  struct Link {
    int bridge = -1, broker = -1;
    bridge::mqtt::PacketReader toBridge{1 << 20}, toBroker{1 << 20};
    std::map<uint16_t, Published> outstanding;  // QoS 1 messages sent to the bridge, by packet identifier
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  static bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  static void closeLink(Link& l, bool reset) {
    if (reset) {
      linger lg{1, 0};  // close with RST
      ::setsockopt(l.bridge, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(l.bridge);
    if (l.broker >= 0) ::close(l.broker);
  }

  void accept() {
    int b = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (b < 0) return;
    int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(upstream_);
    if (::connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(b);
      ::close(u);
      return;
    }
    int one = 1;
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto l = std::make_unique<Link>();
    l->bridge = b;
    l->broker = u;
    links_.push_back(std::move(l));
  }

  // Forwards what arrived on one side; false when that side is done. A
  // half-closed link only takes in what the bridge still writes.
  bool forward(Link& l, bool fromBroker) {
    char buf[64 * 1024];
    ssize_t n = ::recv(fromBroker ? l.broker : l.bridge, buf, sizeof buf, 0);
    if (l.broker < 0) return n > 0;
    if (n <= 0 || !sendAll(fromBroker ? l.bridge : l.broker, buf, static_cast<size_t>(n))) return false;
    auto& reader = fromBroker ? l.toBridge : l.toBroker;
    reader.Append(std::string_view(buf, static_cast<size_t>(n)));
    const auto now = Clock::now();
    while (true) {
      auto p = reader.Next();
      if (!p || !*p) break;
      if (fromBroker && (*p)->type == bridge::mqtt::PUBLISH) {
        auto m = bridge::mqtt::ParsePublish(**p);
        if (m && m->qos == 1) l.outstanding[m->packetID] = {m->payload, now};
      } else if (!fromBroker && (*p)->type == bridge::mqtt::PUBACK && (*p)->body.size() == 2) {
        uint16_t id =
            static_cast<uint16_t>(static_cast<uint8_t>((*p)->body[0]) << 8 | static_cast<uint8_t>((*p)->body[1]));
        auto it = l.outstanding.find(id);
        if (it == l.outstanding.end()) {
          ++unknownAcks_;
          continue;
        }
        std::lock_guard lock(mu_);
        acks_.push_back({std::move(it->second.payload), it->second.at, now});
        l.outstanding.erase(it);
      }
    }
    return true;
  }

  void loop() {
    while (!stop_) {
      if (cutsDone_ < cuts_) {
        for (auto& l : links_) {
          if (l->broker < 0) continue;  // half-closed before
          if (cutKind_ == CutKind::HalfClose) {
            ::shutdown(l->bridge, SHUT_WR);
            ::close(l->broker);
            l->broker = -1;
          } else {
            closeLink(*l, cutKind_ == CutKind::Reset);
            l->bridge = -1;
          }
        }
        std::erase_if(links_, [](const auto& l) { return l->bridge < 0; });
        cutsDone_ = cuts_.load();
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& l : links_) {
        fds.push_back({l->broker, static_cast<short>(l->broker < 0 ? 0 : POLLIN), 0});
        fds.push_back({l->bridge, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<bool> done(links_.size(), false);
      for (size_t i = 0; i < links_.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          if (!done[i] && (fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) {
            done[i] = !forward(*links_[i], side == 0);
          }
        }
      }
      for (size_t i = links_.size(); i-- > 0;) {
        if (!done[i]) continue;
        closeLink(*links_[i], false);
        links_.erase(links_.begin() + static_cast<long>(i));
      }
      if (fds[0].revents & POLLIN) accept();
    }
  }

  const int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cuts_{0}, cutsDone_{0};
  std::atomic<CutKind> cutKind_{CutKind::Close};
  std::vector<std::unique_ptr<Link>> links_;  // the proxy thread's own
  std::atomic<size_t> unknownAcks_{0};
  mutable std::mutex mu_;
  std::vector<Ack> acks_;  // guarded by mu_
};

// A device-like publisher at QoS 1, straight to the broker; remembers every
// message the broker accepted.
class Publisher {
 public:
  explicit Publisher(int port) {
    mosq_ = mosquitto_new("churn-publisher", true, this);
    mosquitto_username_pw_set(mosq_, kDeviceUser, kDevicePassword);
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
      auto* p = static_cast<Publisher*>(self);
      std::lock_guard lock(p->mu_);
      auto it = p->pending_.find(mid);
      if (it == p->pending_.end()) return;
      p->accepted_.insert(std::move(it->second));
      p->pending_.erase(it);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq_) != 0) {
      die("publisher: cannot connect");
    }
  }
  ~Publisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  void Publish(int n) {
    std::string topic = "iot/0001/" + core::Hex08(0x00D00000 + static_cast<uint32_t>(n % kDevices)) + "/upstream";
    std::string payload = "churn-" + std::to_string(n);
    std::lock_guard lock(mu_);
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) ==
        MOSQ_ERR_SUCCESS) {
      pending_[mid] = payload;
    }
  }
  bool AllAccepted(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::set<std::string> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mu_;
  std::map<int, std::string> pending_;  // guarded by mu_
  std::set<std::string> accepted_;      // guarded by mu_
};

// Every record of the topic from the beginning: payload -> how many times.
std::map<std::string, int> readTopic(const std::string& bootstrap, const std::set<std::string>& want,
                                     std::chrono::milliseconds limit, size_t& records) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "bridge-churn-reader", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) die(std::string("reader: ") + err);
  rd_kafka_poll_set_consumer(rk);
  auto* list = rd_kafka_topic_partition_list_new(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    rd_kafka_topic_partition_list_add(list, kTopic, p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  std::map<std::string, int> seen;
  size_t found = 0;
  records = 0;
  auto until = Clock::now() + limit;
  auto quietSince = Clock::now();
  // Until every wanted message is there and a second passed without more
  // records (repeats may follow), or the limit.
  while (Clock::now() < until && (found < want.size() || Clock::now() - quietSince < 1s)) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::string value(static_cast<const char*>(m->payload), m->len);
      if (seen[value]++ == 0 && want.count(value)) ++found;
      ++records;
      quietSince = Clock::now();
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return seen;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = flag(argc, argv, "--seconds=", 120);
  const double rate = flag(argc, argv, "--rate=", 200);
  const double cutEvery = flag(argc, argv, "--cut-every=", 3);
  const double outageEvery = flag(argc, argv, "--outage-every=", 30);
  const double outage = flag(argc, argv, "--outage=", 4);
  if (seconds <= 0 || rate <= 0 || cutEvery <= 0) die("--seconds, --rate and --cut-every must be positive");

  mosquitto_lib_init();
  testsupport::MosquittoOptions opts;
  opts.Config = {"max_queued_messages 1000000"};
  auto broker = testsupport::Mosquitto::Start({{kBridgeUser, kBridgePassword}, {kDeviceUser, kDevicePassword}}, opts);
  if (!broker) die(broker.error().message());
  testsupport::KafkaMockCluster kafka(kTopic, kPartitions);
  Proxy proxy((*broker)->Port());

  const auto dir = std::filesystem::temp_directory_path() / ("bridge_churn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "tmx3-bridge.log").string();
  testsupport::ChildProcess bridge(BRIDGE_BINARY,
                                   {{"MQTT_BROKER_URL", proxy.URL()},
                                    {"MQTT_USERNAME", kBridgeUser},
                                    {"MQTT_PASSWORD", kBridgePassword},
                                    {"KAFKA_BROKERS", kafka.Bootstrap()},
                                    {"BRIDGE_CLIENT_ID", "tmx3-bridge-churn"}},
                                   log);
  if (!bridge.WaitForOutput("connected to the MQTT broker", 30s)) die("the bridge did not connect: " + bridge.Stderr());
  std::this_thread::sleep_for(500ms);  // its subscription stands

  Publisher pub((*broker)->Port());
  std::printf("bridge_churn: %.0f s, %.0f messages/s at QoS 1, a cut every ~%.0f s, Kafka down %.0f s every %.0f s\n",
              seconds, rate, cutEvery, outage, outageEvery);
  std::fflush(stdout);

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  auto secondsFrom = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  const auto start = Clock::now();
  const auto end = start + secondsFrom(seconds);
  auto nextCut = start + secondsFrom(cutEvery * jitter(rng));
  auto nextOutage = outage > 0 && outageEvery > 0 ? start + secondsFrom(outageEvery / 2) : Clock::time_point::max();
  std::vector<std::pair<Clock::time_point, Clock::time_point>> outages;
  bool kafkaDown = false;
  size_t cuts = 0;
  int published = 0;
  bool died = false;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const int due = static_cast<int>(std::chrono::duration<double>(now - start).count() * rate);
    while (published < due) pub.Publish(published++);
    if (now >= nextCut) {
      proxy.Cut(static_cast<CutKind>(cuts % 3));
      ++cuts;
      nextCut = now + secondsFrom(cutEvery * jitter(rng));
    }
    if (!kafkaDown && now >= nextOutage) {
      if (auto err = kafka.SetBrokerDown(1, true)) die(err.message());
      kafkaDown = true;
      outages.push_back({Clock::now(), Clock::time_point::max()});
    } else if (kafkaDown && now >= outages.back().first + secondsFrom(outage)) {
      outages.back().second = Clock::now();
      if (auto err = kafka.SetBrokerDown(1, false)) die(err.message());
      kafkaDown = false;
      nextOutage = now + secondsFrom(outageEvery);
    }
    if (bridge.Wait(0ms)) {
      died = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (kafkaDown) {
    outages.back().second = Clock::now();
    if (auto err = kafka.SetBrokerDown(1, false)) die(err.message());
  }
  if (!pub.AllAccepted(60s)) std::printf("note: the broker did not accept every message within 60 s\n");
  const auto accepted = pub.Accepted();

  size_t records = 0;
  auto seen = readTopic(kafka.Bootstrap(), accepted, 120s, records);
  std::optional<int> status;
  if (!died) {
    bridge.Signal(SIGTERM);
    status = bridge.Wait(30s);
  } else {
    status = bridge.Wait(0ms);
  }

  size_t lost = 0, inKafka = 0, repeats = 0;
  for (const auto& m : accepted) {
    auto it = seen.find(m);
    if (it == seen.end()) {
      if (lost++ < 5) std::printf("lost: %s\n", m.c_str());
      continue;
    }
    ++inKafka;
    repeats += static_cast<size_t>(it->second - 1);
  }
  size_t early = 0, ackedLost = 0;
  const auto acks = proxy.Acks();
  for (const auto& a : acks) {
    for (const auto& [down, up] : outages) {
      if (a.published >= down && a.acked < up) ++early;
    }
    if (!seen.count(a.payload)) ++ackedLost;
  }
  const std::string text = bridge.Stderr();
  std::printf("%-52s %10zu\n", "link cuts (half-close, close, reset in turn)", cuts);
  std::printf("%-52s %10zu\n", "Kafka outages", outages.size());
  std::printf("%-52s %10zu\n", "bridge connections to the broker", countOf(text, "connected to the MQTT broker"));
  std::printf("%-52s %10d\n", "messages published", published);
  std::printf("%-52s %10zu\n", "messages the broker accepted", accepted.size());
  std::printf("%-52s %10zu\n", "of them in Kafka", inKafka);
  std::printf("%-52s %10zu\n", "records in Kafka", records);
  std::printf("%-52s %10zu\n", "repeated records (allowed)", repeats);
  std::printf("%-52s %10zu\n", "PUBACKs the proxy passed on", acks.size());
  std::printf("%-52s %10zu\n", "lost messages", lost);
  std::printf("%-52s %10zu\n", "acknowledged messages not in Kafka", ackedLost);
  std::printf("%-52s %10zu\n", "acknowledged while Kafka was down", early);
  std::printf("%-52s %10zu\n", "PUBACKs of no outstanding message", proxy.UnknownAcks());
  std::printf("%-52s %10s\n", "bridge exit after SIGTERM",
              status ? (died ? ("died: " + std::to_string(*status)) : std::to_string(*status)).c_str() : "none");
  std::printf("bridge log: %s\n", log.c_str());
  const bool ok = !died && status == 0 && lost == 0 && ackedLost == 0 && early == 0 && proxy.UnknownAcks() == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
