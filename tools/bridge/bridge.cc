#include "bridge/bridge.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/mqtt_wire.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/text.h"
#include "kafka/settings.h"
#include "mqtt/broker_url.h"
#include "mqtt/connack.h"
#include "wire/codec.h"

namespace bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr uint16_t kKeepAliveSeconds = 30;
constexpr size_t kMaxPacketBytes = 64u << 20;
constexpr auto kDrainLimit = 5s;
constexpr auto kMaxBackoff = 32s;

// Record failures that no retry can mend: the message is dropped.
bool refusedForGood(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE || err == RD_KAFKA_RESP_ERR_INVALID_MSG;
}

// Splits "scheme://host:port" (a normalized broker URL) into host and port.
core::Error splitURL(const std::string& url, std::string& host, std::string& port, bool& tls) {
  tls = mqttpub::IsTLSBrokerURL(url);
  std::string rest = url.substr(url.find("://") + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  std::string defaultPort = tls ? "8883" : "1883";
  if (rest.starts_with('[')) {  // [v6]:port
    auto close = rest.find(']');
    if (close == std::string::npos) return core::Error::New("MQTT_BROKER_URL: malformed host " + core::Quote(rest));
    host = rest.substr(1, close - 1);
    port = close + 1 < rest.size() && rest[close + 1] == ':' ? rest.substr(close + 2) : defaultPort;
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    host = rest;
    port = defaultPort;
  }
  if (host.empty() || port.empty()) return core::Error::New("MQTT_BROKER_URL: no host or port in " + core::Quote(url));
  return {};
}

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) out += (out.empty() ? "" : ",") + b;
  return out;
}

// The broker's answer to CONNECT: no error when it accepted the connection.
core::Error connackRefusal(const mqtt::Packet& p) {
  auto rc = mqtt::ParseConnack(p);
  if (!rc) return rc.error();
  if (*rc == 0) return {};
  std::string_view meaning = mqttpub::ConnackMeaning(*rc);
  return core::Error::New("MQTT connection refused: " + std::string(meaning.empty() ? "unknown refusal" : meaning) +
                          " (" + std::to_string(*rc) + ")");
}

}  // namespace

struct Bridge::Impl {
  explicit Impl(BridgeConfig c) : cfg(std::move(c)) {}

  // What a delivery report needs to find its message again.
  struct Delivery {
    Impl* impl;
    uint64_t connection;  // the number of the MQTT connection the message came in on
    uint64_t seq;         // its place among the messages
    bool tracked;         // QoS 1: waits for its acknowledgement
  };
  struct Inflight {
    uint64_t seq;
    uint16_t packetID;
    bool done;
  };

  // One connection to the broker and everything that lives as long as it:
  // the stream, the keep-alive, the bytes read, the messages waiting for
  // Kafka and the packets being written. Each asynchronous operation on it
  // holds it until its completion, and a completion whose connection is no
  // longer `link` (closed, perhaps replaced by the next) does nothing: a
  // close does not touch the queues an operation may still be using.
  struct Link {
    Link(asio::io_context& io, asio::ssl::context& ssl, uint64_t n) : number(n), stream(io, ssl), ping(io) {}
    const uint64_t number;  // counts the connections from 1
    Stream stream;
    asio::steady_timer ping;
    bool up = false;                 // CONNACK received
    std::deque<Inflight> inflight;   // QoS 1 messages in arrival order, until acknowledged
    std::deque<std::string> writes;  // the front one is being written
    bool writing = false;
    bool closeAfterWrites = false;
    std::chrono::steady_clock::time_point lastIn;
    core::Error closedBy;  // why it was closed from outside its read loop; empty for a stop
    // The incoming bytes, cut into packets.
    mqtt::PacketReader reader{kMaxPacketBytes};
    std::vector<char> readBuf = std::vector<char>(64 * 1024);
  };

  // The time limit of one connection's set-up; `passed` once it ran out.
  struct SetupDeadline {
    std::shared_ptr<bool> passed;
    std::shared_ptr<asio::steady_timer> timer;
  };

  core::Error run(const core::Context& ctx);
  core::Error openProducer();
  bool waitForKafka(const core::Context& ctx);

  // Everything below runs on the io thread.
  asio::awaitable<void> sessions();
  // One connection from its set-up to its end; returns why it ended.
  asio::awaitable<core::Error> connection(std::shared_ptr<Link> c);
  // Its steps: set-up up to an accepted CONNACK, then the broker's packets.
  asio::awaitable<core::Error> setUp(std::shared_ptr<Link> c);
  SetupDeadline armSetupDeadline(const std::shared_ptr<Link>& c);
  asio::awaitable<core::Error> openStream(std::shared_ptr<Link> c, SetupDeadline deadline);
  asio::awaitable<core::Error> carry(std::shared_ptr<Link> c);
  // The next whole packet, or an error that ends the connection.
  asio::awaitable<core::Result<mqtt::Packet>> readPacket(std::shared_ptr<Link> c);
  // One packet from the broker once connected; an error ends the connection.
  core::Error onPacket(const mqtt::Packet& p);
  core::Error closedReason(const std::shared_ptr<Link>& c) const;
  asio::awaitable<void> keepAlive(std::shared_ptr<Link> c);
  void onPublish(mqtt::Publish m);
  void delivered(const Delivery& d, rd_kafka_resp_err_t err);
  void markDone(uint64_t seq);
  void send(std::string bytes);
  void writeNext(const std::shared_ptr<Link>& c);
  void closeConnection(core::Error why);
  void beginStop();
  void drain();
  void finishStop();
  void drop(std::string_view why, std::string_view topic);

  BridgeConfig cfg;
  std::string host, port;
  bool tls = false;
  rd_kafka_t* rk = nullptr;
  core::Mutex fatalMu;
  std::string fatal GUARDED_BY(fatalMu);  // the producer's fatal error

  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  uint64_t connections = 0;    // made so far, the current one included
  std::shared_ptr<Link> link;  // the current connection, null between connections
  uint64_t nextSeq = 0;
  std::unique_ptr<asio::steady_timer> pause;  // between connections
  std::unique_ptr<asio::steady_timer> drainTimer;
  std::chrono::steady_clock::time_point drainUntil;
  bool stopping = false;
  uint64_t dropped = 0;
};

Bridge::Bridge(BridgeConfig cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {}
Bridge::~Bridge() = default;

core::Error Bridge::Run(const core::Context& ctx) { return impl_->run(ctx); }

core::Error Bridge::Impl::openProducer() {
  auto connection = kafka::KafkaConnectionSettings(cfg.Kafka);
  if (!connection) return connection.error();
  std::vector<kafka::KafkaProperty> props = *connection;
  props.emplace_back("bootstrap.servers", joinBrokers(cfg.Kafka.Brokers));
  props.emplace_back("enable.idempotence", "true");
  props.emplace_back("acks", "all");
  props.emplace_back("linger.ms", "1");
  // The same partition for a DeviceID as Kafka's Java clients choose.
  props.emplace_back("partitioner", "murmur2_random");
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return core::Error::New("Kafka producer setting " + k + ": " + errstr);
    }
  }
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(m->_private));
    if (!d) return;
    Impl* impl = d->impl;
    asio::post(impl->io, [impl, d = std::move(d), err = m->err] { impl->delivered(*d, err); });
  });
  rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    auto* impl = static_cast<Impl*>(opaque);
    if (err != RD_KAFKA_RESP_ERR__FATAL) return;  // librdkafka recovers from the others by itself
    char buf[512];
    rd_kafka_fatal_error(rk, buf, sizeof buf);
    {
      core::MutexLock lock(impl->fatalMu);
      impl->fatal = std::string(buf[0] ? buf : reason);
    }
    asio::post(impl->io, [impl] { impl->beginStop(); });
  });
  rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) return core::Error::New(std::string("create Kafka producer: ") + errstr);
  return {};
}

bool Bridge::Impl::waitForKafka(const core::Context& ctx) {
  rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, cfg.Kafka.Topic.c_str(), nullptr);
  bool reached = false;
  while (!ctx.Done()) {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, topic, &md, 3000);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      bool known = md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR;
      rd_kafka_resp_err_t topicErr = md->topic_cnt == 1 ? md->topics[0].err : RD_KAFKA_RESP_ERR_UNKNOWN;
      rd_kafka_metadata_destroy(md);
      if (known) {
        reached = true;
        break;
      }
      err = topicErr;
    }
    core::LogWarn("Kafka not reachable yet",
                  {{"address", joinBrokers(cfg.Kafka.Brokers)}, {"error", rd_kafka_err2str(err)}, {"retry_in", 2s}});
    (void)core::Sleep(ctx, 2s);
  }
  rd_kafka_topic_destroy(topic);
  if (reached) core::LogInfo("connected to Kafka", {{"address", joinBrokers(cfg.Kafka.Brokers)}});
  return reached;
}

core::Error Bridge::Impl::run(const core::Context& ctx) {
  if (auto err = splitURL(cfg.BrokerURL, host, port, tls)) return err;
  ssl.set_default_verify_paths();
  ssl.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  if (auto err = openProducer()) return err;

  std::atomic<bool> pollStop{false};
  std::thread poller([this, &pollStop] {
    while (!pollStop.load()) rd_kafka_poll(rk, 100);
  });

  if (waitForKafka(ctx)) {
    work.emplace(io.get_executor());
    core::OnDone wake(ctx, [this] { asio::post(io, [this] { beginStop(); }); });
    asio::co_spawn(io, sessions(), asio::detached);
    try {
      io.run();
    } catch (const std::exception& e) {
      core::LogError("bridge stopped on an unexpected failure", {{"error", e.what()}});
    }
  }
  // Whatever Kafka still acknowledges now is not passed on: the broker sends
  // those messages again to the next session.
  rd_kafka_flush(rk, 2000);
  pollStop = true;
  poller.join();
  rd_kafka_destroy(rk);
  rk = nullptr;
  core::MutexLock lock(fatalMu);
  if (!fatal.empty()) return core::Error::New("Kafka producer failed: " + fatal);
  return {};
}

asio::awaitable<void> Bridge::Impl::sessions() {
  auto backoff = std::chrono::seconds(1);
  pause = std::make_unique<asio::steady_timer>(io);
  while (!stopping) {
    auto c = std::make_shared<Link>(io, ssl, ++connections);
    link = c;
    core::Error err = co_await connection(c);
    closeConnection({});
    if (stopping) break;
    if (c->up) backoff = 1s;
    core::LogWarn("MQTT connection lost", {{"address", cfg.BrokerURL}, {"error", err}, {"retry_in", backoff}});
    pause->expires_after(backoff);
    boost::system::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!c->up) backoff = std::min<std::chrono::seconds>(backoff * 2, kMaxBackoff);
  }
  if (work) work->reset();
}

asio::awaitable<core::Error> Bridge::Impl::connection(std::shared_ptr<Link> c) {
  if (auto err = co_await setUp(c)) co_return err;
  c->up = true;
  core::LogInfo("connected to the MQTT broker", {{"address", cfg.BrokerURL}});
  send(mqtt::EncodeSubscribe(1, cfg.Filter(), 1));
  asio::co_spawn(io, keepAlive(c), asio::detached);
  co_return co_await carry(c);
}

// The whole connection set-up, CONNACK included, has ConnectLimit: when it
// runs out, the socket is closed under the step waiting on it.
Bridge::Impl::SetupDeadline Bridge::Impl::armSetupDeadline(const std::shared_ptr<Link>& c) {
  SetupDeadline d{std::make_shared<bool>(false), std::make_shared<asio::steady_timer>(io, cfg.ConnectLimit)};
  d.timer->async_wait([c, passed = d.passed](const boost::system::error_code& e) {
    if (e) return;
    *passed = true;
    boost::system::error_code ignored;
    c->stream.lowest_layer().close(ignored);
  });
  return d;
}

asio::awaitable<core::Error> Bridge::Impl::setUp(std::shared_ptr<Link> c) {
  SetupDeadline deadline = armSetupDeadline(c);
  if (auto err = co_await openStream(c, deadline)) co_return err;
  mqtt::ConnectOptions opts{.clientID = cfg.ClientID,
                            .username = cfg.Username,
                            .password = cfg.Password,
                            .cleanSession = false,
                            .keepAliveSeconds = kKeepAliveSeconds};
  send(mqtt::EncodeConnect(opts));
  auto connack = co_await readPacket(c);
  deadline.timer->cancel();
  if (*deadline.passed) co_return core::Error::New("MQTT connection timed out");
  if (!connack) co_return core::Error::Wrap("MQTT connection", connack.error());
  co_return connackRefusal(*connack);
}

// Resolves the broker, connects and, for TLS, makes the handshake.
asio::awaitable<core::Error> Bridge::Impl::openStream(std::shared_ptr<Link> c, SetupDeadline deadline) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto failed = [&](std::string_view what) {
    deadline.timer->cancel();
    if (auto err = closedReason(c)) return err;
    if (*deadline.passed) return core::Error::New("MQTT connection timed out");
    return core::Error::New(std::string(what) + ": " + ec.message());
  };

  tcp::resolver resolver(io);
  auto endpoints = co_await resolver.async_resolve(host, port, token);
  if (ec || closedReason(c)) co_return failed("resolve " + host);
  co_await asio::async_connect(c->stream.lowest_layer(), endpoints, token);
  if (ec || closedReason(c)) co_return failed("connect to " + host + ":" + port);
  c->stream.lowest_layer().set_option(tcp::no_delay(true), ec);
  if (tls) {
    SSL_set_tlsext_host_name(c->stream.native_handle(), host.c_str());
    if (cfg.TLSInsecure) {
      c->stream.set_verify_mode(asio::ssl::verify_none);
    } else {
      c->stream.set_verify_mode(asio::ssl::verify_peer);
      c->stream.set_verify_callback(asio::ssl::host_name_verification(host));
    }
    co_await c->stream.async_handshake(asio::ssl::stream_base::client, token);
    if (ec || closedReason(c)) co_return failed("TLS handshake with " + host);
  }
  co_return core::Error{};
}

// Why the connection was closed while one of its operations waited (a stop,
// a failed write, Kafka, the keep-alive), or no error while it is current. A
// closed connection ends with that reason, whatever its own operation
// reported.
core::Error Bridge::Impl::closedReason(const std::shared_ptr<Link>& c) const {
  if (c == link) return {};
  return c->closedBy ? c->closedBy : core::Error::New("MQTT connection closed");
}

asio::awaitable<core::Result<mqtt::Packet>> Bridge::Impl::readPacket(std::shared_ptr<Link> c) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  while (true) {
    if (auto err = closedReason(c)) co_return core::Fail(err);
    auto next = c->reader.Next();
    if (!next) co_return core::Fail(next.error());
    if (*next) co_return std::move(**next);
    size_t n = tls ? co_await c->stream.async_read_some(asio::buffer(c->readBuf), token)
                   : co_await c->stream.next_layer().async_read_some(asio::buffer(c->readBuf), token);
    if (auto err = closedReason(c)) co_return core::Fail(err);
    if (ec) co_return core::Fail(core::Error::New("read: " + ec.message()));
    c->lastIn = std::chrono::steady_clock::now();
    c->reader.Append(std::string_view(c->readBuf.data(), n));
  }
}

asio::awaitable<core::Error> Bridge::Impl::carry(std::shared_ptr<Link> c) {
  while (true) {
    auto p = co_await readPacket(c);
    if (!p) co_return p.error();
    if (auto err = onPacket(*p)) co_return err;
  }
}

core::Error Bridge::Impl::onPacket(const mqtt::Packet& p) {
  switch (p.type) {
    case mqtt::PUBLISH: {
      auto m = mqtt::ParsePublish(p);
      if (!m) return m.error();
      if (m->qos == 2) return core::Error::New("the broker sent QoS 2 to a QoS 1 subscription");
      onPublish(std::move(*m));
      return {};
    }
    case mqtt::SUBACK: {
      auto granted = mqtt::ParseSuback(p);
      if (!granted) return granted.error();
      if (granted->second >= 0x80) {
        return core::Error::New("the broker refused the subscription to " + core::Quote(cfg.Filter()));
      }
      return {};
    }
    case mqtt::PINGRESP:
    case mqtt::PUBACK: return {};
    default: return core::Error::New("unexpected MQTT packet type " + std::to_string(p.type));
  }
}

asio::awaitable<void> Bridge::Impl::keepAlive(std::shared_ptr<Link> c) {
  boost::system::error_code ec;
  while (c == link && !stopping) {
    c->ping.expires_after(std::chrono::seconds(kKeepAliveSeconds / 2));
    co_await c->ping.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c != link || stopping) break;
    if (std::chrono::steady_clock::now() - c->lastIn > std::chrono::seconds(kKeepAliveSeconds * 3 / 2)) {
      closeConnection(core::Error::New("the MQTT broker stopped answering"));
      break;
    }
    send(mqtt::EncodePingreq());
  }
}

void Bridge::Impl::drop(std::string_view why, std::string_view topic) {
  ++dropped;
  core::LogWarn(why, {{"topic", core::CutUTF8(topic, 256)}, {"dropped", dropped}});
}

// Runs from the read loop of the current connection.
void Bridge::Impl::onPublish(mqtt::Publish m) {
  // Not acknowledged after the stop began: the broker keeps it for the next session.
  if (stopping) return;
  const uint64_t seq = nextSeq++;
  if (m.qos == 1) link->inflight.push_back({seq, m.packetID, false});
  auto topic = wire::ParseTopic(m.topic);
  if (!topic || topic->IotType != wire::kIotType || topic->Direction != wire::kUpstream) {
    drop("dropped a message that is not an upstream device frame", m.topic);
    markDone(seq);
    return;
  }
  std::string key = core::Hex08(topic->DeviceID);
  auto* d = new Delivery{this, link->number, seq, m.qos == 1};
  rd_kafka_resp_err_t err =
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(cfg.Kafka.Topic.c_str()), RD_KAFKA_V_KEY(key.data(), key.size()),
                        RD_KAFKA_V_VALUE(m.payload.data(), m.payload.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                        RD_KAFKA_V_OPAQUE(d), RD_KAFKA_V_END);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
  delete d;
  if (refusedForGood(err)) {
    drop(std::string("dropped a message Kafka refuses: ") + rd_kafka_err2str(err), m.topic);
    markDone(seq);
    return;
  }
  core::LogWarn("Kafka did not take a record; the broker will send it again",
                {{"error", rd_kafka_err2str(err)}, {"topic", core::CutUTF8(m.topic, 256)}});
  closeConnection(core::Error::New("Kafka did not take a record"));
}

void Bridge::Impl::delivered(const Delivery& d, rd_kafka_resp_err_t err) {
  // A message of an earlier connection: the broker sends it again anyway.
  if (!link || d.connection != link->number) return;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (!refusedForGood(err)) {
      core::LogWarn("Kafka did not take a record; the broker will send it again", {{"error", rd_kafka_err2str(err)}});
      closeConnection(core::Error::New("Kafka did not take a record"));
      return;
    }
    ++dropped;
    core::LogWarn(std::string("dropped a message Kafka refuses: ") + rd_kafka_err2str(err), {{"dropped", dropped}});
  }
  if (d.tracked) markDone(d.seq);
}

void Bridge::Impl::markDone(uint64_t seq) {
  // QoS 0 messages have a number but no place in the list.
  auto& inflight = link->inflight;
  auto it =
      std::lower_bound(inflight.begin(), inflight.end(), seq, [](const Inflight& e, uint64_t n) { return e.seq < n; });
  if (it == inflight.end() || it->seq != seq) return;
  it->done = true;
  while (!inflight.empty() && inflight.front().done) {
    send(mqtt::EncodePuback(inflight.front().packetID));
    inflight.pop_front();
  }
  if (stopping && inflight.empty()) finishStop();
}

void Bridge::Impl::send(std::string bytes) {
  if (!link) return;
  link->writes.push_back(std::move(bytes));
  if (!link->writing) writeNext(link);
}

void Bridge::Impl::writeNext(const std::shared_ptr<Link>& c) {
  if (c->writes.empty()) {
    c->writing = false;
    if (c->closeAfterWrites) closeConnection({});
    return;
  }
  c->writing = true;
  auto done = [this, c](const boost::system::error_code& ec, size_t) {
    if (c != link) return;
    if (ec) {
      closeConnection(core::Error::New("write: " + ec.message()));
      return;
    }
    c->writes.pop_front();
    writeNext(c);
  };
  if (tls) {
    asio::async_write(c->stream, asio::buffer(c->writes.front()), std::move(done));
  } else {
    asio::async_write(c->stream.next_layer(), asio::buffer(c->writes.front()), std::move(done));
  }
}

// Closes the current connection; the operations still running on it end
// with it and find it is no longer current.
void Bridge::Impl::closeConnection(core::Error why) {
  if (!link) return;
  std::shared_ptr<Link> c = std::move(link);
  boost::system::error_code ignored;
  c->stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  c->stream.lowest_layer().close(ignored);
  c->ping.cancel();
  c->closedBy = std::move(why);
  if (stopping && work) work->reset();
}

void Bridge::Impl::beginStop() {
  if (stopping) return;
  stopping = true;
  if (pause) pause->cancel();
  if (!link || !link->up) {
    closeConnection({});
    if (work) work->reset();
    return;
  }
  // Kafka's acknowledgements of the messages already produced are still passed on.
  drainUntil = std::chrono::steady_clock::now() + kDrainLimit;
  drainTimer = std::make_unique<asio::steady_timer>(io);
  if (link->inflight.empty()) {
    finishStop();
  } else {
    drain();
  }
}

void Bridge::Impl::drain() {
  drainTimer->expires_after(20ms);
  drainTimer->async_wait([this, c = link](const boost::system::error_code& ec) {
    if (ec || c != link) return;
    if (c->inflight.empty() || std::chrono::steady_clock::now() >= drainUntil) {
      finishStop();
    } else {
      drain();
    }
  });
}

void Bridge::Impl::finishStop() {
  if (!link) return;
  if (drainTimer) drainTimer->cancel();
  send(mqtt::EncodeDisconnect());
  link->closeAfterWrites = true;
  // The DISCONNECT is on its way; the broker keeps the session.
  if (!link->writing) closeConnection({});
}

}  // namespace bridge
