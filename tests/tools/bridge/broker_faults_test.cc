// The bridge against a scripted broker on loopback that ends the connection
// in the middle of the bridge's own writes: a second packet right behind the
// CONNACK, a close while acknowledgements are on their way; or that refuses
// the connection with a CONNACK code. Each time the bridge logs the lost
// connection, connects again after its pause and stops cleanly on SIGTERM;
// before, a write that completed after the close took the next packet off an
// empty queue and the process died.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/mqtt_wire.h"
#include "support/kafka_mock.h"
#include "support/process.h"

using namespace std::chrono_literals;

namespace {

constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";

std::string packet(uint8_t firstByte, const std::string& body) {
  std::string out(1, static_cast<char>(firstByte));
  size_t n = body.size();
  do {
    uint8_t digit = n % 128;
    n /= 128;
    out.push_back(static_cast<char>(n > 0 ? digit | 0x80 : digit));
  } while (n > 0);
  return out + body;
}

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string connack(uint8_t rc = 0) { return packet(0x20, std::string("\x00", 1) + static_cast<char>(rc)); }
std::string suback() { return packet(0x90, u16(1) + std::string(1, '\x01')); }
std::string publishQoS1(const std::string& topic, uint16_t id, const std::string& payload) {
  return packet(0x32, u16(static_cast<uint16_t>(topic.size())) + topic + u16(id) + payload);
}

// One accepted connection of the scripted broker, seen from the broker.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  void send(const std::string& bytes) {
    // One write of a few hundred bytes leaves loopback as one segment.
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // The next packet from the bridge, or nullopt when it closed or stayed
  // silent past the limit.
  std::optional<bridge::mqtt::Packet> next(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto p = reader_.Next();
      if (!p || *p) return p ? std::move(**p) : std::optional<bridge::mqtt::Packet>();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return std::nullopt;
    }
  }
  // Sends no more (FIN) but keeps reading, so the bridge's writes still
  // succeed after it has seen the end of the stream.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the bridge closes its end.
  void drain() {
    while (readSome(10s)) {
    }
  }

 private:
  bool readSome(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reader_.Append(std::string_view(buf, static_cast<size_t>(n)));
    return true;
  }

  int fd_;
  bridge::mqtt::PacketReader reader_{1 << 20};
};

// A broker on a loopback port of the kernel's choosing that plays `script`
// on every connection, one after the other, counting them.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::function<void(Peer&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "scripted broker cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBroker() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Peer peer(fd);
      ++connections_;
      auto connect = peer.next();
      if (connect && connect->type == bridge::mqtt::CONNECT) script_(peer);
    }
  }

  std::function<void(Peer&)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

struct Shape {
  const char* name;
  std::function<void(Peer&)> script;
  const char* lost;  // the error of the lost connection in the bridge's log
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Twenty messages on a topic no device has: each is acknowledged (and
// dropped) as it is read, so a queue of PUBACKs is being written.
std::string strayMessages() {
  std::string out;
  for (uint16_t id = 1; id <= 20; ++id) out += publishQoS1("iot/0001/nodevice/upstream", id, "stray");
  return out;
}

const Shape kShapes[] = {
    {"SecondPacketInTheConnacksSegment",
     [](Peer& p) {
       // The SUBSCRIBE goes out while the unexpected packet ends the connection.
       p.send(connack() + connack());
       p.drain();
     },
     "unexpected MQTT packet type 2"},
    {"BrokerClosesWhileAcknowledgementsAreWritten",
     [](Peer& p) {
       p.send(connack() + suback() + strayMessages());
       p.halfClose();
       p.drain();
     },
     "read: End of file"},
    {"BrokerClosesOnTheFirstAcknowledgementOfKafkaRecords",
     [](Peer& p) {
       std::string burst = connack() + suback();
       for (uint16_t id = 1; id <= 200; ++id) {
         burst += publishQoS1("iot/0001/00C0FFEE/upstream", id, "frame-" + std::to_string(id));
       }
       p.send(burst);
       while (auto in = p.next()) {
         if (in->type == bridge::mqtt::PUBACK) break;
       }
       p.halfClose();
       p.drain();
     },
     "read: End of file"},
    // Refusals are named as the server's own MQTT sessions name them.
    {"BrokerRefusesTheConnection",
     [](Peer& p) {
       p.send(connack(5));
       p.drain();
     },
     "MQTT connection refused: not authorized (5)"},
    {"BrokerRefusesWithAnUndefinedCode",
     [](Peer& p) {
       p.send(connack(6));
       p.drain();
     },
     "MQTT connection refused: unknown refusal (6)"},
};

class BrokerFaults : public ::testing::TestWithParam<Shape> {};

TEST_P(BrokerFaults, TheBridgeConnectsAgainAndStopsCleanly) {
  testsupport::KafkaMockCluster kafka(kTopic, 3);
  ScriptedBroker broker(GetParam().script);
  testsupport::ChildProcess bridge(BRIDGE_BINARY, {{"MQTT_BROKER_URL", broker.URL()},
                                                   {"KAFKA_BROKERS", kafka.Bootstrap()},
                                                   {"BRIDGE_CLIENT_ID", "tmx3-bridge-faults"}});
  // Three connections: the bridge came through the fault twice.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (broker.Connections() < 3 && std::chrono::steady_clock::now() < until && !bridge.Wait(50ms)) {
  }
  if (auto status = bridge.Wait(0ms)) FAIL() << "tmx3-bridge ended with status " << *status << "\n" << bridge.Stderr();
  ASSERT_GE(broker.Connections(), 3) << bridge.Stderr();
  EXPECT_NE(bridge.Stderr().find(GetParam().lost), std::string::npos) << bridge.Stderr();
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(30s), 0) << bridge.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Shapes, BrokerFaults, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& i) { return i.param.name; });

}  // namespace
