#include "mqtt/publisher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "mqtt/async_client.h"
#include "support/eventually.h"
#include "support/mosquitto.h"

namespace mqttpub {
namespace {

using namespace std::chrono_literals;

const std::string kServerUser = "tmx3-server";
const std::string kServerPassword = "server-password-0123456789abcdefXYZ";  // 35 characters
const std::string kServerClientID = "tmx3-server-01";
const std::string kDeviceUser = "0000ABCD";
const std::string kDevicePassword = "device-secret";
const std::string kTopic = "iot/0001/0000ABCD/downstream";
const std::string kFailLine = "ERROR MQTT downstream connection failed; retrying";

config::MQTTConfig serverConfig(std::string url, core::Duration limit = 10s) {
  config::MQTTConfig c;
  c.Enabled = true;
  c.BrokerURL = std::move(url);
  c.ClientID = kServerClientID;
  c.Username = kServerUser;
  c.Password = kServerPassword;
  c.ConnectLimit = limit;
  return c;
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  return testsupport::Eventually(f, limit, 20ms);
}

// Collects the process log for one test.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::SetLogSink({}); }

  std::vector<std::string> Matching(const std::string& needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The raw value of one attribute of a log line, quotes included.
std::string attr(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  size_t begin = at + key.size() + 2, end = begin;
  if (end < line.size() && line[end] == '"') {
    for (++end; end < line.size() && line[end] != '"'; ++end)
      if (line[end] == '\\') ++end;
    ++end;
  } else {
    while (end < line.size() && line[end] != ' ' && line[end] != '\n') ++end;
  }
  return line.substr(begin, end - begin);
}

// The broker log line that follows the first line containing `needle`.
std::string lineAfter(const std::string& log, const std::string& needle) {
  size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  size_t next = log.find('\n', at);
  if (next == std::string::npos) return "";
  return log.substr(next + 1, log.find('\n', next + 1) - next - 1);
}

// Runs the worker on its own thread; Stop cancels and checks Run's result.
class RunningWorker {
 public:
  explicit RunningWorker(MQTTPublisher& p) {
    auto [ctx, cancel] = core::WithCancel(core::Context());
    cancel_ = cancel;
    thread_ = std::thread([&p, ctx, this] {
      result_ = p.Run(ctx);
      returned_ = true;
    });
  }
  ~RunningWorker() { Stop(); }

  // Cancels the context; true when Run returned no error within `limit`.
  bool Stop(std::chrono::milliseconds limit = 5s) {
    if (!thread_.joinable()) return true;
    cancel_();
    bool inTime = eventually([this] { return returned_.load(); }, limit);
    thread_.join();
    return inTime && result_.ok();
  }

 private:
  core::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  core::Error result_;
};

// A device subscribed to the downstream topic.
class Subscriber {
 public:
  explicit Subscriber(const std::string& url) : cli_(url, "test-subscriber", nullptr) {
    auto opts =
        mqtt::connect_options_builder().user_name(kDeviceUser).password(kDevicePassword).clean_session(true).finalize();
    cli_.start_consuming();
    cli_.connect(opts)->wait();
    cli_.subscribe(kTopic, 0)->wait();
  }
  ~Subscriber() {
    try {
      disconnect_ = cli_.disconnect();
      disconnect_->wait_for(2s);
    } catch (...) {
    }
  }
  mqtt::const_message_ptr Next(std::chrono::milliseconds limit = 5s) {
    mqtt::const_message_ptr m;
    cli_.try_consume_message_for(&m, limit);
    return m;
  }

 private:
  mqtt::token_ptr disconnect_;  // outlives the client (declared first)
  mqtt::async_client cli_;
};

// ---------------------------------------------------------------------------
// Without a broker

TEST(MQTTStatusJSON, FieldsInOrderAndLastErrorOnlyWhenSet) {
  EXPECT_EQ(core::json::Encode(MQTTStatusJSON({})),
            "{\"enabled\":false,\"connected\":false,\"connected_at\":\"0001-01-01T00:00:00Z\"}\n");
  MQTTStatus s{true, true, core::Time::FromUnixNano(1700000000123000000), "EOF"};
  EXPECT_EQ(
      core::json::Encode(MQTTStatusJSON(s)),
      "{\"enabled\":true,\"connected\":true,\"connected_at\":\"2023-11-14T22:13:20.123Z\",\"last_error\":\"EOF\"}\n");
}

TEST(DisabledPublisher, RefusesEveryCall) {
  DisabledPublisher p;
  auto [cancelled, cancel] = core::WithCancel(core::Context());
  cancel();
  for (auto* ctx : {&cancelled, static_cast<core::Context*>(nullptr)}) {
    core::Context bg;
    core::Error err = p.Publish(ctx ? *ctx : bg, kTopic, std::string("\0x", 2));
    EXPECT_TRUE(err.Is(ErrMQTTDisabled()));
    EXPECT_EQ(err.message(), "MQTT downstream is disabled");
  }
  upstream::Publisher& asPublisher = p;  // what the processor and the external API hold
  EXPECT_EQ(asPublisher.Publish(core::Context(), "", "").message(), "MQTT downstream is disabled");
}

TEST(MQTTPublisher, BeforeTheFirstConnection) {
  auto p = NewMQTTPublisher(serverConfig("127.0.0.1:1"));
  EXPECT_EQ(p->Name(), "mqtt-downstream");
  MQTTStatus s = p->Status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(s.ConnectedAt.IsZero());
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(core::json::Encode(MQTTStatusJSON(s)),
            "{\"enabled\":true,\"connected\":false,\"connected_at\":\"0001-01-01T00:00:00Z\"}\n");

  // Refused at once: nothing is queued and the connect limit is not waited for.
  core::Error err = p->Publish(core::Context(), kTopic, "frame");
  EXPECT_TRUE(err.Is(ErrMQTTNotConnected()));
  EXPECT_EQ(err.message(), "MQTT downstream client is not connected");
}

TEST(MQTTPublisher, AddressTheClientCannotTakeFailsEveryAttempt) {
  LogCapture logs;
  auto p = NewMQTTPublisher(serverConfig("http://broker:1883"));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return !logs.Matching(kFailLine).empty(); }, 5s));
  std::string line = logs.Matching(kFailLine).front();
  EXPECT_EQ(attr(line, "error"), "\"unsupported MQTT broker URL scheme \\\"http\\\"\"");
  EXPECT_EQ(attr(line, "retry_in"), "1s");
  EXPECT_EQ(p->Status().LastError, "unsupported MQTT broker URL scheme \"http\"");
  EXPECT_TRUE(p->Publish(core::Context(), kTopic, "x").Is(ErrMQTTNotConnected()));
  // Cancelled during the pause, Run ends at once with no error.
  EXPECT_TRUE(w.Stop(2s));
}

// A peer that accepts TCP connections (through the kernel's backlog) but
// never answers the MQTT CONNECT.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A broker that accepts one connection, answers its CONNECT and then reads
// everything without ever answering again: its keep-alive pings included.
class DeafBroker {
 public:
  DeafBroker() {
    thread_ = std::thread([this] {
      int c = accept(listener_.Fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      if (read(c, buf, sizeof buf) > 0) {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!write(c, connack, sizeof connack);
      }
      pollfd p{c, POLLIN, 0};
      while (!stop_.load()) {
        if (poll(&p, 1, 100) > 0 && read(c, buf, sizeof buf) <= 0) break;
      }
      close(c);
    });
  }
  ~DeafBroker() {
    stop_.store(true);
    shutdown(listener_.Fd(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return listener_.Port(); }

 private:
  SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A ping left unanswered for 10 s loses the connection: with nothing coming
// in, the ping goes out one keep-alive interval (30 s) after the CONNACK.
TEST(MQTTPublisher, UnansweredPingLosesTheConnection) {
  DeafBroker deaf;
  auto p = NewMQTTPublisher(serverConfig("127.0.0.1:" + std::to_string(deaf.Port())));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s));
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !p->Status().Connected; }, 90s));
  const auto lostAfter = std::chrono::steady_clock::now() - connected;
  EXPECT_GE(lostAfter, 39s);
  EXPECT_EQ(p->Status().LastError, "MQTT keep-alive ping not answered within 10s");
  EXPECT_TRUE(w.Stop());
}

// A broker that answers the CONNECT of its first connection only. DropFirst
// ends that connection, as a broker that dies does; every later connection
// is read but never answered, like a port whose broker is not back yet. What
// each connection brought is kept.
class FirstConnectionBroker {
 public:
  FirstConnectionBroker() {
    thread_ = std::thread([this] { serve(); });
  }
  ~FirstConnectionBroker() {
    stop_.store(true);
    thread_.join();
  }
  int Port() const { return listener_.Port(); }
  void DropFirst() { drop_.store(true); }
  // The bytes of connection `n` (from 1) so far, and whether it has ended.
  std::string Received(size_t n) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return n <= conns_.size() ? conns_[n - 1].bytes : "";
  }
  bool Ended(size_t n) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return n <= conns_.size() && conns_[n - 1].fd < 0;
  }

 private:
  struct Conn {
    int fd = -1;
    std::string bytes;
  };

  void serve() EXCLUDES(mu_) {
    while (!stop_.load()) {
      std::vector<pollfd> fds = {{listener_.Fd(), POLLIN, 0}};
      {
        core::MutexLock lock(mu_);
        if (drop_.load() && !conns_.empty() && conns_[0].fd >= 0) endLocked(conns_[0]);
        for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});  // an ended one (-1) is skipped
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      core::MutexLock lock(mu_);
      if (fds[0].revents & POLLIN) {
        if (int c = accept(listener_.Fd(), nullptr, nullptr); c >= 0) conns_.push_back({c, ""});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        Conn& c = conns_[i - 1];
        if (c.fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t r = read(c.fd, buf, sizeof buf);
        if (r <= 0) {
          endLocked(c);
          continue;
        }
        c.bytes.append(buf, static_cast<size_t>(r));
        if (i == 1 && c.bytes.size() == static_cast<size_t>(r)) {  // the first connection's CONNECT
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          (void)!write(c.fd, connack, sizeof connack);
        }
      }
    }
    core::MutexLock lock(mu_);
    for (Conn& c : conns_) {
      if (c.fd >= 0) endLocked(c);
    }
  }

  void endLocked(Conn& c) REQUIRES(mu_) {
    close(c.fd);
    c.fd = -1;
  }

  SilentListener listener_;
  std::atomic<bool> stop_{false}, drop_{false};
  mutable core::Mutex mu_;
  std::vector<Conn> conns_ GUARDED_BY(mu_);
  std::thread thread_;  // last: started once the members above exist
};

// A publication that the connection let through just before it was lost
// fails with the not-connected error, even when the next connection is open
// by the time it would hand its message over: that connection has no
// CONNACK, and what went out on it may never reach a broker, so a message
// written there must not count as sent (its record would be committed with
// no reply delivered).
TEST(MQTTPublisher, PublicationCaughtByALossGoesOutOnNoLaterConnection) {
  FirstConnectionBroker broker;
  auto p = NewMQTTPublisher(serverConfig("127.0.0.1:" + std::to_string(broker.Port()), 2s));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s));
  ASSERT_TRUE(p->Publish(core::Context(), kTopic, "before the loss").ok());

  bool reconnected = false;
  mqtttesting::BeforeHandOver(*p, [&] {
    broker.DropFirst();
    // The client's CONNECT on the second connection: the next one is open.
    reconnected = eventually([&] { return !broker.Received(2).empty(); }, 10s);
  });
  core::Error err = p->Publish(core::Context(), kTopic, "caught by the loss");
  mqtttesting::BeforeHandOver(*p, nullptr);
  ASSERT_TRUE(reconnected);
  EXPECT_TRUE(err.Is(ErrMQTTNotConnected())) << err.message();

  EXPECT_TRUE(w.Stop());
  ASSERT_TRUE(eventually([&] { return broker.Ended(2); }, 5s));
  EXPECT_NE(broker.Received(1).find("before the loss"), std::string::npos);
  EXPECT_EQ(broker.Received(2).find("caught by the loss"), std::string::npos);
}

TEST(MQTTPublisher, AttemptWithoutOutcomeTimesOut) {
  SilentListener silent;
  LogCapture logs;
  auto p = NewMQTTPublisher(serverConfig("127.0.0.1:" + std::to_string(silent.Port()), 300ms));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return !logs.Matching(kFailLine).empty(); }, 5s));
  std::string line = logs.Matching(kFailLine).front();
  EXPECT_EQ(attr(line, "error"), "\"MQTT connection timed out\"");
  EXPECT_EQ(attr(line, "retry_in"), "1s");
  EXPECT_EQ(p->Status().LastError, "MQTT connection timed out");
  EXPECT_FALSE(p->Status().Connected);
  EXPECT_TRUE(w.Stop(2s));

  // The longest limit the configuration takes: the attempt waits until the stop.
  auto patient = NewMQTTPublisher(serverConfig("127.0.0.1:" + std::to_string(silent.Port()), core::Duration::max()));
  RunningWorker waiting(*patient);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(patient->Status().LastError, "");
  EXPECT_TRUE(waiting.Stop(2s));
}

// The one long test: the whole pause sequence against a closed port.
TEST(MQTTPublisher, UnreachableBrokerRetriesWithGrowingPauses) {
  LogCapture logs;
  int port = testsupport::FreeLoopbackPort();  // nothing listens there
  auto p = NewMQTTPublisher(serverConfig("127.0.0.1:" + std::to_string(port), 2s));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return logs.Matching(kFailLine).size() >= 7; }, 90s)) << logs.All();
  auto lines = logs.Matching(kFailLine);
  std::vector<std::string> pauses;
  for (size_t i = 0; i < 7; ++i) {
    pauses.push_back(attr(lines[i], "retry_in"));
    EXPECT_NE(attr(lines[i], "error"), "") << lines[i];
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "32s"}));

  MQTTStatus s = p->Status();
  EXPECT_FALSE(s.Connected);
  EXPECT_NE(s.LastError, "");
  EXPECT_TRUE(s.ConnectedAt.IsZero());
  EXPECT_EQ(MQTTStatusJSON(s)["last_error"], s.LastError);
  // Cancelled during a 32 s pause: Run returns at once.
  EXPECT_TRUE(w.Stop(2s));
}

// ---------------------------------------------------------------------------
// Against a real broker

class MQTTPublisherBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kDeviceUser, kDevicePassword}});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    broker_ = std::move(*b);
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override {
    if (!broker_) GTEST_SKIP() << "no broker";
  }

  static inline std::unique_ptr<testsupport::Mosquitto> broker_;
};

TEST_F(MQTTPublisherBrokerTest, ConnectsPublishesAndStops) {
  Subscriber device(broker_->URL());
  auto p = NewMQTTPublisher(serverConfig(broker_->URL()));
  core::Time before = core::Time::Now();
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected && !p->Status().ConnectedAt.IsZero(); }, 10s))
      << broker_->Log();

  MQTTStatus s = p->Status();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.LastError, "");
  EXPECT_GE(s.ConnectedAt, before);
  EXPECT_LE(s.ConnectedAt, core::Time::Now());
  auto j = MQTTStatusJSON(s);
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_EQ(j["connected_at"], core::FormatRFC3339(s.ConnectedAt));

  // The settings as the broker saw them: MQTT 3.1.1 (mosquitto's "p2"),
  // persistent session, 30 s keep-alive, the server account, no will.
  const std::string connectLine = "as tmx3-server-01 (p2, c0, k30, u'tmx3-server').";
  EXPECT_NE(broker_->Log().find(connectLine), std::string::npos) << broker_->Log();
  EXPECT_TRUE(lineAfter(broker_->Log(), connectLine).ends_with("No will message specified.")) << broker_->Log();

  // The bytes arrive unchanged, at QoS 0 and not retained.
  const std::string frame("\x0a\x00\xff\x80 tmx3\x00", 10);
  ASSERT_TRUE(p->Publish(core::Context(), kTopic, frame).ok());
  auto msg = device.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->get_topic(), kTopic);
  EXPECT_EQ(msg->get_payload_str(), frame);
  EXPECT_EQ(msg->get_qos(), 0);
  EXPECT_FALSE(msg->is_retained());

  // A caller whose context has ended gets the context's error.
  auto [cancelled, cancel] = core::WithCancel(core::Context());
  cancel();
  EXPECT_TRUE(p->Publish(cancelled, kTopic, "late").Is(core::Canceled()));
  while (device.Next(300ms)) {
  }

  // Many callers at once, as the consumer tasks and HTTP threads do.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!p->Publish(core::Context(), kTopic, std::to_string(t * 1000 + i)).ok()) ++failures;
        (void)p->Status();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int received = 0;
  while (received < kThreads * kEach && device.Next(3s)) ++received;
  EXPECT_EQ(received, kThreads * kEach);

  // Once the service stops the publisher stays unusable.
  ASSERT_TRUE(w.Stop());
  EXPECT_FALSE(p->Status().Connected);
  EXPECT_TRUE(p->Publish(core::Context(), kTopic, "after stop").Is(ErrMQTTNotConnected()));
  EXPECT_FALSE(device.Next(500ms));
}

TEST_F(MQTTPublisherBrokerTest, ReconnectsAfterBrokerRestart) {
  auto p = NewMQTTPublisher(serverConfig(broker_->URL()));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected && !p->Status().ConnectedAt.IsZero(); }, 10s));
  core::Time first = p->Status().ConnectedAt;

  broker_->Stop();
  ASSERT_TRUE(eventually([&] { return !p->Status().Connected; }, 10s));
  EXPECT_NE(p->Status().LastError, "");
  EXPECT_TRUE(p->Publish(core::Context(), kTopic, "while down").Is(ErrMQTTNotConnected()));

  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 20s)) << broker_->Log();
  ASSERT_TRUE(eventually([&] { return p->Status().ConnectedAt > first; }, 2s));
  EXPECT_EQ(p->Status().LastError, "");

  Subscriber device(broker_->URL());
  ASSERT_TRUE(p->Publish(core::Context(), kTopic, "after restart").ok());
  auto msg = device.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->get_payload_str(), "after restart");
  EXPECT_TRUE(w.Stop());
}

// A publication succeeds only once its message is written to the connection.
// The broker is stopped (SIGSTOP), so the socket's buffers fill and later
// messages stay in the client; then it is killed, and the connection drops.
TEST_F(MQTTPublisherBrokerTest, PublicationSucceedsOnlyOnceWritten) {
  auto p = NewMQTTPublisher(serverConfig(broker_->URL()));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s)) << broker_->Log();
  ASSERT_EQ(kill(broker_->Pid(), SIGSTOP), 0);
  bool restarted = false;  // the broker is back for the tests after this one, whatever fails here
  core::ScopeExit restart([&] {
    if (!restarted) {
      EXPECT_TRUE(broker_->Restart().ok());
    }
  });

  // More than the socket buffers take: a caller whose deadline passes before
  // its message is written gets the deadline's error, not success.
  const std::string big(256 * 1024, 'x');
  core::Error err;
  int written = 0;
  for (; written < 256; ++written) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 300ms);
    err = p->Publish(ctx, kTopic, big);
    if (!err.ok()) break;
  }
  EXPECT_TRUE(err.Is(core::DeadlineExceeded())) << written << " written, then: " << err.message();

  // Several callers wait at once, each publishing until a call fails: the
  // lost connection fails each waiting call with the not-connected error (a
  // transient failure: the record is tried again, the external API answers
  // 502 and frees the key).
  constexpr int kCallers = 4, kEach = 32;
  std::vector<core::Error> last(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < kEach && last[i].ok(); ++n) last[i] = p->Publish(core::Context(), kTopic, big);
    });
  }
  std::this_thread::sleep_for(300ms);  // let them hand their messages over
  ASSERT_EQ(kill(broker_->Pid(), SIGKILL), 0);
  for (auto& t : callers) t.join();
  for (const auto& err : last) {
    EXPECT_TRUE(err.Is(ErrMQTTNotConnected())) << err.message();
    EXPECT_EQ(err.message(), "MQTT downstream client is not connected");
  }

  // Back on the same port, the client reconnects and publishes again.
  restarted = true;
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 20s)) << broker_->Log();
  Subscriber device(broker_->URL());
  ASSERT_TRUE(p->Publish(core::Context(), kTopic, "after the loss").ok());
  auto msg = device.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->get_payload_str(), "after the loss");
  EXPECT_TRUE(w.Stop());
}

// A publication given up on leaves its message queued; once the broker
// reads again that message is written late. Its report must neither count for
// nor hold up the publication that later takes the same message id (ids
// repeat after 65 535 messages).
TEST_F(MQTTPublisherBrokerTest, LateWriteOfAGivenUpPublicationHoldsUpNoLaterOne) {
  auto p = NewMQTTPublisher(serverConfig(broker_->URL()));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s)) << broker_->Log();
  ASSERT_EQ(kill(broker_->Pid(), SIGSTOP), 0);
  core::ScopeExit resume([&] { kill(broker_->Pid(), SIGCONT); });
  const std::string big(256 * 1024, 'x');
  int given = 0;  // publications given up on
  for (int i = 0; i < 64 && given < 3; ++i) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 200ms);
    if (p->Publish(ctx, kTopic, big).Is(core::DeadlineExceeded())) ++given;
  }
  ASSERT_EQ(given, 3);
  ASSERT_EQ(kill(broker_->Pid(), SIGCONT), 0);

  // More than one round of message ids, from several threads at once; each
  // call would fail at its deadline if a stale report held it up.
  constexpr int kThreads = 4, kEach = 17000;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
        if (core::Error err = p->Publish(ctx, kTopic, "small"); !err.ok()) {
          std::lock_guard lock(failureMu);
          if (failures++ == 0) firstFailure = err.message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  EXPECT_TRUE(w.Stop());
}

// The client refuses to turn its automatic reconnection on after a loss (as
// paho does when its connect call throws): the worker itself keeps trying,
// with the pauses of the first connection, until the client takes over.
TEST_F(MQTTPublisherBrokerTest, ComesBackWhenTheClientRefusesToReconnect) {
  LogCapture logs;
  auto p = NewMQTTPublisher(serverConfig(broker_->URL()));
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s)) << broker_->Log();
  core::Time first = p->Status().ConnectedAt;

  mqtttesting::RefuseReconnects(*p, 2);
  broker_->Stop();
  ASSERT_TRUE(eventually([&] { return !p->Status().Connected; }, 10s));
  ASSERT_TRUE(eventually([&] { return logs.Matching(kFailLine).size() >= 2; }, 10s)) << logs.All();
  ASSERT_TRUE(broker_->Restart().ok());

  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 30s)) << logs.All() << broker_->Log();
  EXPECT_GT(p->Status().ConnectedAt, first);
  // Each time the connection is up, once: at first, and after the failures.
  const std::string upLine = "INFO MQTT downstream connected\n";
  ASSERT_TRUE(eventually([&] { return logs.Matching(upLine).size() == 2; }, 5s)) << logs.All();
  EXPECT_GT(logs.All().rfind(upLine), logs.All().rfind(kFailLine)) << logs.All();
  auto lines = logs.Matching(kFailLine);
  ASSERT_EQ(lines.size(), 2u) << logs.All();
  EXPECT_EQ(attr(lines[0], "retry_in"), "1s");
  EXPECT_EQ(attr(lines[1], "retry_in"), "2s");
  EXPECT_NE(attr(lines[0], "error"), "");

  Subscriber device(broker_->URL());
  ASSERT_TRUE(p->Publish(core::Context(), kTopic, "back").ok());
  auto msg = device.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->get_payload_str(), "back");
  EXPECT_TRUE(w.Stop());
}

// MQTT.MaxReconnectInterval bounds every pause after a lost connection: the
// client's own (10 minutes unless set) and the worker's when it takes over.
TEST_F(MQTTPublisherBrokerTest, LongestReconnectionPauseIsTheSetting) {
  EXPECT_EQ(mqtttesting::MaxClientReconnectPause(*NewMQTTPublisher(serverConfig(broker_->URL()))), 600s);

  LogCapture logs;
  config::MQTTConfig cfg = serverConfig(broker_->URL());
  cfg.MaxReconnectInterval = 1500ms;
  auto p = NewMQTTPublisher(cfg);
  EXPECT_EQ(mqtttesting::MaxClientReconnectPause(*p), 1500ms);
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 10s)) << broker_->Log();

  mqtttesting::RefuseReconnects(*p, 4);
  broker_->Stop();
  ASSERT_TRUE(eventually([&] { return logs.Matching(kFailLine).size() >= 4; }, 30s)) << logs.All();
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(eventually([&] { return p->Status().Connected; }, 30s)) << logs.All() << broker_->Log();
  std::vector<std::string> pauses;
  for (const auto& line : logs.Matching(kFailLine)) pauses.push_back(attr(line, "retry_in"));
  EXPECT_EQ(pauses, (std::vector<std::string>{"1s", "1.5s", "1.5s", "1.5s"})) << logs.All();
  EXPECT_TRUE(w.Stop());
}

TEST_F(MQTTPublisherBrokerTest, WrongPasswordIsLoggedAndShownButNotTheSecret) {
  LogCapture logs;
  config::MQTTConfig cfg = serverConfig(broker_->URL());
  cfg.Password = "wrong-password-wrong-password-wrong";
  auto p = NewMQTTPublisher(cfg);
  RunningWorker w(*p);
  ASSERT_TRUE(eventually([&] { return !logs.Matching(kFailLine).empty(); }, 10s));
  MQTTStatus s = p->Status();
  EXPECT_FALSE(s.Connected);
  // mosquitto refuses a wrong password with CONNACK code 5 on MQTT 3.1.1.
  EXPECT_NE(s.LastError.find("not authorized"), std::string::npos) << s.LastError;
  EXPECT_EQ(attr(logs.Matching(kFailLine).front(), "error"), "\"" + s.LastError + "\"");
  EXPECT_EQ(logs.All().find(cfg.Password), std::string::npos);
  EXPECT_TRUE(p->Publish(core::Context(), kTopic, "x").Is(ErrMQTTNotConnected()));
  EXPECT_TRUE(w.Stop(2s));
}

// The broker's certificate is self-signed: verification refuses it, and only
// MQTT_TLS_INSECURE lets the connection through.
TEST(MQTTPublisherTLS, VerifiesTheBrokerUnlessInsecure) {
  auto b = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}}, {.TLS = true});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  auto& broker = **b;
  ASSERT_TRUE(broker.URL().starts_with("ssl://"));

  {
    LogCapture logs;
    auto verified = NewMQTTPublisher(serverConfig(broker.URL()));
    RunningWorker w(*verified);
    ASSERT_TRUE(eventually([&] { return !logs.Matching(kFailLine).empty(); }, 10s));
    EXPECT_FALSE(verified->Status().Connected);
    EXPECT_NE(verified->Status().LastError, "");
    EXPECT_TRUE(w.Stop(2s));
  }

  config::MQTTConfig cfg = serverConfig(broker.URL());
  cfg.TLSInsecure = true;
  auto insecure = NewMQTTPublisher(cfg);
  RunningWorker w(*insecure);
  ASSERT_TRUE(eventually([&] { return insecure->Status().Connected; }, 10s)) << broker.Log();
  EXPECT_TRUE(insecure->Publish(core::Context(), kTopic, "over tls").ok());
  EXPECT_TRUE(w.Stop());
}

}  // namespace
}  // namespace mqttpub
