// Broker-kill trial: mosquitto is killed with SIGKILL and started again on
// its port every few seconds while the real binary answers a steady load of
// registrations. A record may be committed only once its reply is written to
// the server's MQTT connection; a reply still waiting when the connection
// drops fails its record, which is then tried again.
//
// The server reaches mosquitto through a wire tap in this program that
// forwards both ways and reads every PUBLISH the server writes. When
// mosquitto dies, the tap ends the server's connection the way the dead
// broker's kernel does (a FIN) and goes on reading until the server closes
// its end, so every byte the server wrote on that connection is seen: a reply
// the tap never saw was never written. A connection the server opens while
// mosquitto is down reaches no broker: what the server writes on it before
// the tap closes it is read and counted apart, never as written. An
// observer subscribed to the downstream topics directly at mosquitto counts
// the replies that arrived; at QoS 0 a reply written just before a kill dies
// with the broker, so "received" trails "written" and proves nothing by
// itself.
//
// Beside the load, a back-end system publishes ready-made frames through the
// external API, each under its own Idempotency-Key and, after a 502, again
// under the same key until it is accepted.
//
// At the end (the load stopped, the group's commits at the high watermarks)
// every committed record is looked up among the written replies:
// "committed without reply written" counts committed records that no written
// reply answers, and must be 0 (each such record is shown: the device's
// records and replies around it, the tap's connections at the time, the
// server's log lines about it); so must "accepted by the API, frame not
// written" (202 answers whose frame the tap never saw) and the duplicates
// answered to a retry after a 502.
//
//   broker_kill [--duration=120] [--kill-every=4] [--rate=200] [--devices=200]
//               [--readers=3] [--partitions=6] [--api-rate=20] [--binary=PATH]
//
// --duration: seconds of killing; --binary: the server binary (this tree's by
// default). Exit status 1 when a committed record has no written reply, an
// accepted API frame was not written, the commits do not catch up, or the
// server does not serve or stop cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/cli.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/http_test_client.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"
#include "support/trial/observer.h"
#include "support/trial/producer.h"
#include "support/trial/server.h"
#include "support/trial/slot_counter.h"
#include "support/trial/tally.h"
#include "support/web_devices.h"

using namespace std::chrono_literals;
using trial::Clock;
using trial::FrameID;
namespace fs = std::filesystem;

namespace {

constexpr auto kServeLimit = 150s;
constexpr auto kCatchUpLimit = 240s;
constexpr char kAPIToken[] = "api-token-0123456789abcdefghijklmnopqrstuv";

struct Options {
  int duration = 120;
  double killEvery = 4;
  double rate = 200;
  int devices = 200;
  int readers = 3;
  int partitions = 6;
  double apiRate = 20;
  std::string binary = LOGICAL_BINARY;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv, "broker_kill: mosquitto killed and started again every few seconds under load");
  auto& app = cli.App();
  app.add_option("--duration", o.duration, "seconds of load (default 120)");
  app.add_option("--kill-every", o.killEvery, "seconds between kills (default 4)");
  app.add_option("--rate", o.rate, "records per second (default 200)");
  app.add_option("--devices", o.devices, "devices (default 200)");
  app.add_option("--readers", o.readers, "readers, 1 to 15 (default 3)");
  app.add_option("--partitions", o.partitions, "partitions (default 6)");
  app.add_option("--api-rate", o.apiRate, "external API publications per second (default 20)");
  app.add_option("--binary", o.binary, "the server binary")->type_name("PATH");
  if (auto status = cli.Parse()) return status;
  if (!(o.duration > 0 && o.killEvery > 0 && o.rate > 0 && o.devices > 0 && o.readers >= 1 && o.readers <= 15 &&
        o.partitions > 0 && o.apiRate > 0)) {
    return cli.Usage("every number must be positive, readers 1..15");
  }
  return std::nullopt;
}

int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Sits between the server and mosquitto and reads every PUBLISH the server
// writes. One connection at a time, as the server keeps one.
class WireTap {
 public:
  WireTap(int brokerPort, const trial::Fleet& fleet) : brokerPort_(brokerPort), fleet_(fleet) {
    listener_ = listenLoopback(port_);
    if (listener_ < 0) throw std::runtime_error("wire tap: cannot listen");
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~WireTap() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  // Every reply written, by (device, reply frame).
  std::map<FrameID, int> Written() const {
    std::lock_guard lock(mu_);
    std::map<FrameID, int> n;
    for (const auto& [id, seen] : written_) n[id] = static_cast<int>(seen.size());
    return n;
  }

  // One reply as the tap read it: on which connection, when.
  struct Seen {
    size_t connection = 0;
    Clock::time_point at;
  };
  // Every reply to one device, by reply frame: written, or (`forwarded`
  // false) written on a connection that reached no broker.
  std::map<uint32_t, std::vector<Seen>> RepliesTo(uint32_t device, bool forwarded = true) const {
    std::lock_guard lock(mu_);
    const auto& from = forwarded ? written_ : unforwarded_;
    std::map<uint32_t, std::vector<Seen>> out;
    for (auto it = from.lower_bound(FrameID{device, 0}); it != from.end() && it->first.device == device; ++it) {
      out[it->first.frame] = it->second;
    }
    return out;
  }
  size_t Unforwarded() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [id, seen] : unforwarded_) n += seen.size();
    return n + unforwardedOthers_;
  }

  // One connection of the server through the tap.
  struct Connection {
    size_t number = 0;
    Clock::time_point from, brokerGone, to;
    size_t publishes = 0;
    size_t leftover = 0;  // bytes of an unfinished packet when it ended
    std::string end;      // how the server's side ended
  };
  std::vector<Connection> Connections() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Every other publication's payload (the API's frames).
  std::set<std::string> OtherPayloads() const {
    std::lock_guard lock(mu_);
    return others_;
  }
  size_t Publishes() const { return publishes_; }
  size_t ConnectionCount() const { return connections_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      Connection conn;
      conn.number = ++connections_;
      conn.from = Clock::now();
      pump(c, conn);  // the server holds one connection: the next comes after this one ends
      conn.to = Clock::now();
      std::lock_guard lock(mu_);
      log_.push_back(std::move(conn));
    }
  }

  // Forwards both ways until either side ends. When the broker's side ends,
  // the server gets a FIN, and everything it still wrote is read until it
  // closes its end.
  void pump(int client, Connection& conn) {
    int upstream = dialLoopback(brokerPort_);
    if (upstream < 0) {
      // Nothing the server writes here reaches a broker; what it wrote
      // before the close is read all the same, to be told apart.
      conn.end = "broker not listening";
      std::string stream;
      char buf[65536];
      for (auto until = Clock::now() + 200ms; Clock::now() < until;) {
        pollfd fd = {client, POLLIN, 0};
        if (poll(&fd, 1, 20) <= 0) continue;
        ssize_t r = read(client, buf, sizeof buf);
        if (r <= 0) break;
        stream.append(buf, static_cast<size_t>(r));
        conn.publishes += parse(stream, conn.number, false);
      }
      conn.leftover = stream.size();
      close(client);
      return;
    }
    std::string stream;  // the server's bytes not yet parsed
    char buf[65536];
    bool brokerGone = false;
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      int n = poll(fds, brokerGone ? 1 : 2, 200);
      if (stop_) {
        conn.end = "tap stopped";
        break;
      }
      if (n <= 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t r = read(client, buf, sizeof buf);
        if (r <= 0) {  // the server closed its end
          conn.end = r == 0 ? "server closed" : std::string("server read failed: ") + std::strerror(errno);
          break;
        }
        stream.append(buf, static_cast<size_t>(r));
        conn.publishes += parse(stream, conn.number, true);
        if (!brokerGone && !writeAll(upstream, buf, static_cast<size_t>(r))) brokerGone = true;
      }
      if (!brokerGone && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = read(upstream, buf, sizeof buf);
        if (r <= 0 || !writeAll(client, buf, static_cast<size_t>(r))) brokerGone = true;
      }
      if (brokerGone && conn.brokerGone == Clock::time_point()) {
        conn.brokerGone = Clock::now();
        shutdown(client, SHUT_WR);
      }
    }
    conn.leftover = stream.size();
    close(upstream);
    close(client);
  }

  // Takes the complete MQTT packets off the front of `s`.
  // Returns the number of PUBLISH packets taken. A reply on a connection
  // that reached no broker is kept apart from the written ones.
  size_t parse(std::string& s, size_t connection, bool forwarded) {
    size_t at = 0, taken = 0;
    for (;;) {
      if (s.size() - at < 2) break;
      uint32_t len = 0, mult = 1;
      size_t i = at + 1;
      bool complete = false;
      for (int k = 0; k < 4 && i < s.size(); ++k, ++i) {
        auto b = static_cast<uint8_t>(s[i]);
        len += (b & 127u) * mult;
        mult *= 128;
        if ((b & 128u) == 0) {
          complete = true;
          ++i;
          break;
        }
      }
      if (!complete || s.size() - i < len) break;
      auto type = static_cast<uint8_t>(s[at]) >> 4;
      if (type == 3 && len >= 2) {
        int qos = (static_cast<uint8_t>(s[at]) >> 1) & 3;
        size_t topicLen = (static_cast<uint8_t>(s[i]) << 8) | static_cast<uint8_t>(s[i + 1]);
        size_t payloadAt = i + 2 + topicLen + (qos > 0 ? 2 : 0);
        if (payloadAt <= i + len) {
          publishes_ += forwarded;
          ++taken;
          std::string payload = s.substr(payloadAt, i + len - payloadAt);
          auto reply = fleet_.Decode(s.substr(i + 2, topicLen), payload);
          std::lock_guard lock(mu_);
          if (reply && !forwarded) {
            unforwarded_[FrameID{reply->device, reply->replyFrame}].push_back(Seen{connection, Clock::now()});
          } else if (reply) {
            written_[FrameID{reply->device, reply->replyFrame}].push_back(Seen{connection, Clock::now()});
          } else if (forwarded) {
            others_.insert(std::move(payload));
          } else {
            ++unforwardedOthers_;
          }
        }
      }
      at = i + len;
    }
    s.erase(0, at);
    return taken;
  }

  const int brokerPort_;
  const trial::Fleet& fleet_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> publishes_{0}, connections_{0};
  mutable std::mutex mu_;
  std::map<FrameID, std::vector<Seen>> written_;      // guarded by mu_
  std::map<FrameID, std::vector<Seen>> unforwarded_;  // guarded by mu_
  size_t unforwardedOthers_ = 0;                      // guarded by mu_
  std::set<std::string> others_;                      // guarded by mu_
  std::vector<Connection> log_;                       // guarded by mu_
  std::thread thread_;                                // last: started once the members above exist
};

// A back-end system publishing the fleet's frames through the external API
// at a steady pace, each under a key of its own; after a 502 the same frame
// goes again under the same key until an answer other than 502 comes.
class APICaller {
 public:
  APICaller(std::string addr, const trial::Fleet& fleet, double perSecond)
      : addr_(std::move(addr)), fleet_(fleet), period_(std::chrono::duration<double>(1 / perSecond)) {}
  ~APICaller() { Stop(); }
  void Start() {
    thread_ = std::thread([this] { loop(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  struct Tally {
    std::vector<std::string> accepted;  // the frames answered 202
    size_t refused = 0;                 // 502 answers (each retried)
    size_t duplicates = 0;              // 200 duplicate answers: none is expected
    size_t other = 0;                   // any other answer
  };
  Tally Result() const {
    std::lock_guard lock(mu_);
    return tally_;
  }

 private:
  void loop() {
    const auto& ids = fleet_.Devices();
    auto next = Clock::now();
    for (uint32_t i = 0; !stop_; ++i) {
      uint32_t device = ids[i % ids.size()];
      // Frame numbers far above the load's, so no reply is mistaken for one.
      std::string frame = fleet_.Frame(device, 1000000 + i);
      std::string body = "{\"payload_base64\":\"" + testsupport::Base64(frame) + "\"}";
      testsupport::HttpHeaders headers = {{"Authorization", std::string("Bearer ") + kAPIToken},
                                          {"Idempotency-Key", "trial-frame-" + std::to_string(i)},
                                          {"Content-Type", "application/json"}};
      const std::string path = "/api/v1/devices/" + core::Hex08(device) + "/downstream";
      for (auto giveUp = Clock::now() + 60s; Clock::now() < giveUp;) {
        auto res = testsupport::Do(addr_, "POST", path, headers, body);
        {
          std::lock_guard lock(mu_);
          if (res.status != 502) {
            if (res.status == 202) {
              tally_.accepted.push_back(frame);
            } else if (res.status == 200) {
              ++tally_.duplicates;
            } else {
              ++tally_.other;
            }
            break;
          }
          ++tally_.refused;
        }
        std::this_thread::sleep_for(100ms);
      }
      next += std::chrono::duration_cast<Clock::duration>(period_);
      std::this_thread::sleep_until(next);
    }
  }

  const std::string addr_;
  const trial::Fleet& fleet_;
  const std::chrono::duration<double> period_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Tally tally_;  // guarded by mu_
  std::thread thread_;
};

// The server's log lines that contain `needle` (and `also`, when given).
size_t countLines(const fs::path& log, const std::string& needle, const std::string& also = "") {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find(needle) != std::string::npos && line.find(also) != std::string::npos;
  }
  return n;
}

// The server's log lines that contain every one of `needles`.
std::vector<std::string> linesWith(const fs::path& log, const std::vector<std::string>& needles) {
  std::ifstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (std::all_of(needles.begin(), needles.end(),
                    [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

// What is known of one committed record without a written reply: the
// device's other records and replies around it, the tap's connections
// around the time it was produced, and what the server logged about it.
void explain(const trial::Producer::Landed& p, const std::vector<trial::Producer::Landed>& produced, const WireTap& tap,
             const fs::path& log, Clock::time_point start) {
  auto at = [&](Clock::time_point t) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", trial::SecondsBetween(start, t));
    return std::string(b);
  };
  std::printf("    %s frame %u, partition %d offset %lld, handed to the producer at %s\n",
              core::Hex08(p.id.device).c_str(), p.id.frame, p.partition, static_cast<long long>(p.offset),
              at(p.at).c_str());
  for (const auto& q : produced) {
    if (q.id.device != p.id.device || q.id.frame + 3 < p.id.frame || q.id.frame > p.id.frame + 3) continue;
    std::printf("      record frame %u: partition %d offset %lld, handed over at %s\n", q.id.frame, q.partition,
                static_cast<long long>(q.offset), at(q.at).c_str());
  }
  for (const auto& [frame, seen] : tap.RepliesTo(p.id.device)) {
    if (frame + 3 < p.id.frame || frame > p.id.frame + 3) continue;
    for (const auto& w : seen) {
      std::printf("      reply to frame %u written on connection %zu at %s\n", frame, w.connection, at(w.at).c_str());
    }
  }
  for (const auto& [frame, seen] : tap.RepliesTo(p.id.device, false)) {
    if (frame + 3 < p.id.frame || frame > p.id.frame + 3) continue;
    for (const auto& w : seen) {
      std::printf("      reply to frame %u written on connection %zu at %s, which reached no broker\n", frame,
                  w.connection, at(w.at).c_str());
    }
  }
  for (const auto& c : tap.Connections()) {
    if (c.to + 10s < p.at || c.from > p.at + 20s) continue;
    std::printf("      connection %zu: %s to %s, broker gone %s, %zu publications, %zu bytes left over, %s\n", c.number,
                at(c.from).c_str(), at(c.to).c_str(),
                c.brokerGone == Clock::time_point() ? "never" : at(c.brokerGone).c_str(), c.publishes, c.leftover,
                c.end.c_str());
  }
  const std::string partition = "partition=" + std::to_string(p.partition) + " ";
  for (const auto& line : linesWith(log, {partition, "offset=" + std::to_string(p.offset) + " "})) {
    std::printf("      log: %s\n", line.c_str());
  }
  for (const auto& line : linesWith(log, {"Kafka commit failed", partition})) {
    std::printf("      log: %s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (auto status = parse(argc, argv, opt)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("broker-kill trial: %d s, a kill every %.1f s, %.0f records/s, %d devices, %d partitions, %d readers\n",
              opt.duration, opt.killEvery, opt.rate, opt.devices, opt.partitions, opt.readers);
  std::printf("server binary %s\n", opt.binary.c_str());
  std::fflush(stdout);

  trial::Fleet fleet(opt.devices);
  trial::Peers peers;
  if (!peers.Start(fleet, opt.partitions, "broker-kill")) return 1;
  WireTap tap(peers.broker->Port(), fleet);
  trial::Observer observer(peers.broker->URL(), fleet);
  trial::Producer producer(peers.kafka->Bootstrap(), fleet, opt.rate, trial::kSteadyLoad);

  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const fs::path log = peers.dir / "server.log";
  auto env = trial::ServerEnv(addr, peers.dir / "rb", peers.kafka->Bootstrap(), peers.slot->BaseURL(),
                              trial::SlotCounter::TokenOf(1), tap.URL(), opt.readers);
  env["LOGICAL_API_ENABLED"] = "true";
  env["LOGICAL_API_TOKEN"] = kAPIToken;
  testsupport::ChildProcess server(opt.binary, env, log.string());
  if (!testsupport::Eventually([&] { return testsupport::Get(addr, "/readyz").status == 200; }, 60s)) {
    std::printf("the server did not become ready; log: %s\n", log.c_str());
    return 1;
  }
  const auto trialStart = Clock::now();
  producer.Start();
  // Serving: every partition has had a reply (the group's join round is over).
  auto serving = [&] {
    auto latest = trial::LatestReplies(producer, observer, opt.partitions);
    return std::all_of(latest.begin(), latest.end(), [&](Clock::time_point t) { return t > trialStart; });
  };
  if (!testsupport::Eventually(serving, kServeLimit)) {
    std::printf("the server never served every partition; log: %s\n", log.c_str());
    return 1;
  }

  APICaller api(addr, fleet, opt.apiRate);
  api.Start();
  bool failed = false;
  int kills = 0;
  const auto killsEnd = Clock::now() + std::chrono::seconds(opt.duration);
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.killEvery));
  for (auto next = Clock::now() + every; next < killsEnd; next += every) {
    std::this_thread::sleep_until(next);
    if (server.Wait(0ms)) {
      std::printf("the server died; log: %s\n", log.c_str());
      failed = true;
      break;
    }
    kill(peers.broker->Pid(), SIGKILL);
    ++kills;
    if (auto err = peers.broker->Restart(); !err.ok()) {
      std::printf("mosquitto did not start again: %s\n", err.message().c_str());
      failed = true;
      break;
    }
    if (!observer.Reconnect(10s)) std::printf("the observer did not reconnect after kill %d\n", kills);
    std::printf("kill %3d: %zu produced, %zu replies written, %zu received\n", kills, producer.Count(), tap.Publishes(),
                observer.Received());
    std::fflush(stdout);
  }

  // The load stops; the commits must reach the end of every partition.
  std::this_thread::sleep_for(3s);
  producer.Stop();
  api.Stop();
  trial::Lag lag;
  const auto catchUpFrom = Clock::now();
  testsupport::Eventually(
      [&] {
        lag = trial::GroupLag(*peers.kafka, opt.partitions);
        return lag.error.empty() && lag.total == 0;
      },
      kCatchUpLimit);
  const double catchUp = trial::SecondsBetween(catchUpFrom, Clock::now());
  std::this_thread::sleep_for(1s);  // the last replies on their way
  auto committed = peers.kafka->Committed(trial::kGroup, trial::kTopic, opt.partitions);
  // The server's own count of records failed for good (committed with no reply).
  std::string runtime =
      testsupport::Get(addr, "/api/v1/runtime", {{"Authorization", std::string("Bearer ") + kAPIToken}}).body;
  server.Signal(SIGTERM);
  auto status = server.Wait(30s);
  if (status != 0) {
    std::printf("the server ended with status %d; log: %s\n", status.value_or(-1), log.c_str());
    failed = true;
  }
  if (!committed) {
    std::printf("committed offsets: %s\n", committed.error().message().c_str());
    return 1;
  }

  // ---- Judgement
  const auto produced = producer.Delivered();
  const auto written = tap.Written();
  const auto answered = observer.Answered();
  size_t nCommitted = 0, withoutWritten = 0, withoutReceived = 0, repeatedWrites = 0;
  std::vector<trial::Producer::Landed> faults;
  for (const auto& p : produced) {
    auto c = committed->find(p.partition);
    if (c == committed->end() || p.offset >= c->second) continue;
    ++nCommitted;
    auto w = written.find(p.id);
    if (w == written.end()) {
      ++withoutWritten;
      if (faults.size() < 10) faults.push_back(p);
    } else {
      repeatedWrites += static_cast<size_t>(w->second - 1);
    }
    if (!answered.contains(p.id)) ++withoutReceived;
  }
  const auto calls = api.Result();
  const auto others = tap.OtherPayloads();
  size_t acceptedNotWritten = 0;
  for (const auto& f : calls.accepted) acceptedNotWritten += !others.contains(f);
  const size_t retries = countLines(log, "Kafka message processing will retry");
  const size_t notConnected =
      countLines(log, "Kafka message processing will retry", "MQTT downstream client is not connected");

  std::printf("\nbroker-kill trial, %.0f s in all\n", trial::SecondsBetween(trialStart, Clock::now()));
  std::printf("  mosquitto kills (SIGKILL, started again on its port)  %d\n", kills);
  std::printf("  server connections through the tap                    %zu\n", tap.ConnectionCount());
  std::printf("  records produced                                      %zu (%zu not delivered)\n", produced.size(),
              producer.Failed());
  std::printf("  records committed                                     %zu (lag %lld at the end%s)\n", nCommitted,
              static_cast<long long>(lag.total), lag.error.empty() ? "" : (", " + lag.error).c_str());
  size_t repliesWritten = 0;
  for (const auto& [id, n] : written) repliesWritten += static_cast<size_t>(n);
  std::printf("  replies written by the server                         %zu (%zu more than once)\n", repliesWritten,
              repeatedWrites);
  std::printf("  API frames written by the server                      %zu (%zu publications in all)\n", others.size(),
              tap.Publishes());
  std::printf("  publications received by the subscriber               %zu\n", observer.Received());
  std::printf("  publications written on a connection that reached no broker  %zu\n", tap.Unforwarded());
  std::printf("  records tried again, of them for a refused or failed publication  %zu, %zu\n", retries, notConnected);
  std::printf("  catch-up after the load stopped                       %.1f s\n", catchUp);
  std::printf(
      "  committed, reply received by no subscriber            %zu (QoS 0: lost with a killed broker, or sent before "
      "the subscriber was back)\n",
      withoutReceived);
  std::printf("  committed without reply written                       %zu\n", withoutWritten);
  if (withoutWritten > 0 || acceptedNotWritten > 0)
    std::printf("    the server's runtime figures: %s", runtime.c_str());
  for (const auto& f : faults) explain(f, produced, tap, log, trialStart);
  std::printf("  API frames accepted (202), 502 answers retried        %zu, %zu\n", calls.accepted.size(),
              calls.refused);
  std::printf("  API duplicates after a 502, other answers             %zu, %zu\n", calls.duplicates, calls.other);
  std::printf("  accepted by the API, frame not written                %zu\n", acceptedNotWritten);
  std::printf("  server log: %s\n", log.c_str());

  bool ok = !failed && kills > 0 && withoutWritten == 0 && acceptedNotWritten == 0 && calls.duplicates == 0 &&
            calls.other == 0 && !calls.accepted.empty() && lag.error.empty() && lag.total == 0 &&
            producer.Failed() == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  peers.slot->Stop();
  return ok ? 0 : 1;
}
