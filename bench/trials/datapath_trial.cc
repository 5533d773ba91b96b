/*
 * Runs a server process against local peers and counts what became of every frame sent to it. A
 * fleet builds encrypted registration frames, a producer thread puts them on Kafka, a fake slot
 * service records the registrations, and an MQTT subscriber decodes the replies. Afterwards the
 * three records are joined by device and frame number to find lost, repeated and wrong results.
 * The peers must be started before a server, because its environment is built from their
 * addresses. Producer, slot counter and observer each guard their records with a mutex and hand
 * out copies, so counting works on a fixed picture.
 */
#include "trials/datapath_trial.h"

#include <cstdio>
#include <fstream>
#include <map>

#include "core/json.h"
#include "core/text.h"
#include "iotauth/device.h"
#include "protocol/codec.h"
#include "protocol/tmx3/v1/tmx3_test.pb.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"

namespace trial {

using namespace std::chrono_literals;
namespace v1 = qen::tmx3::v1;
namespace fs = std::filesystem;

namespace {

// The server gets the IV as this text, while the fleet encrypts and decrypts with the bytes below.
// Both must spell the same 16 bytes.
constexpr char kIVHex[] = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
const protocol::IV kIV = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                          0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr uint32_t kFirstDevice = 0x00C00000;

// The key follows from the id alone, so the snapshot, Frame and Decode agree on it without sharing
// a table. For id 0x00C00001 the XOR gives 0x3CFC3C3D, and its hex text is repeated four times.
std::string keyHexOf(uint32_t id) {
  std::string h = core::Hex08(id ^ 0x3C3C3C3C);
  return h + h + h + h;
}

iotauth::Snapshot snapshotOf(const std::vector<uint32_t>& ids) {
  iotauth::Snapshot snap;
  // The number of devices serves as the version. VersionsBody reports the same number, so the two
  // answers must be changed together.
  snap.Versions = {{"devices", static_cast<int64_t>(ids.size())}};
  for (uint32_t id : ids) {
    iotauth::Device d;
    d.IdentityID = "identity-" + core::Hex08(id);
    d.DeviceID = id;
    d.DeviceIDHex = core::Hex08(id);
    d.IotType = 1;
    d.IotTypeHex = "0001";
    d.Username = "tmx3-" + core::Hex08(id);
    d.SecretHex = "00112233445566778899AABBCCDDEEFF";
    d.KeyHex = keyHexOf(id);
    d.Enabled = true;
    snap.Devices.push_back(std::move(d));
  }
  return snap;
}

// Device in the upper half, frame in the lower: device 0x00C00001, frame 3 becomes
// 0x00C0000100000003. The cast must come before the shift, since a 32-bit value cannot be shifted
// by 32. Count takes the halves apart again for its fault texts.
uint64_t keyOf(FrameID f) { return (static_cast<uint64_t>(f.device) << 32) | f.frame; }

}  // namespace

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Checks every 50 ms and once more after the deadline, so a condition that came true during the
// last sleep still counts and a limit of zero still gets one check. The time cond itself takes is
// not cut short.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// ---- Fleet

Fleet::Fleet(int devices) {
  // Ids lie 7 apart, starting one above the base: 0x00C00001, 0x00C00008, 0x00C0000F.
  for (int i = 0; i < devices; ++i) ids_.push_back(kFirstDevice + static_cast<uint32_t>(i) * 7 + 1);
}

std::string Fleet::SnapshotBody() const { return testsupport::FakeSlotService::SnapshotBody(snapshotOf(ids_)); }

std::string Fleet::VersionsBody() const {
  return testsupport::FakeSlotService::VersionsBody({{"devices", static_cast<int64_t>(ids_.size())}});
}

// Only the device id, the frame number and the key differ between frames. The request is
// serialized and encrypted first, then wrapped in an envelope that carries id and frame in the
// clear.
std::string Fleet::Frame(uint32_t id, uint32_t frame) const {
  v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  r->set_model_no("TMX3-R1");
  r->set_vendor_id(0x1234);
  r->set_product_id(2);
  r->set_version(7);
  r->set_product_string("\xD6\xD0\xCE\xC4");  // 中文 in GBK
  r->set_platform(3);
  // The byte 0xFF never occurs in UTF-8, so this is an id that is not text.
  r->set_uuid(std::string("\x01\xAB\xFF", 3));
  r->set_firmware_ver("1.2.3");
  r->set_launcher_ver("4.5");
  r->set_config_ver(9);
  r->set_ip(0x0A000001);
  v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(id);
  env.set_frame(frame);
  env.set_seq(1);
  env.set_timestamp(1'700'000'000'000);
  auto key = protocol::DecodeKey(keyHexOf(id)).value();
  env.set_encrypted_request(protocol::EncryptContent(key, req.SerializeAsString(), kIV).value());
  return env.SerializeAsString();
}

// The topic, not the envelope, names the device, and with it the key to decrypt with. A failure at
// any step gives nullopt, which the observer counts as undecodable. A status other than OK is
// still returned here; Count judges it.
std::optional<Fleet::Reply> Fleet::Decode(const std::string& topic, const std::string& payload) const {
  auto t = protocol::ParseTopic(topic);
  if (!t) return std::nullopt;
  v1::Envelope env;
  if (!env.ParseFromString(payload)) return std::nullopt;
  auto key = protocol::DecodeKey(keyHexOf(t->DeviceID));
  if (!key) return std::nullopt;
  auto plain = protocol::DecryptContent(*key, env.encrypted_response(), kIV);
  if (!plain) return std::nullopt;
  v1::Response resp;
  if (!resp.ParseFromString(*plain) || !resp.has_register_resp()) return std::nullopt;
  return Reply{t->DeviceID, resp.register_resp().reply_frame(), static_cast<int>(resp.register_resp().status())};
}

// ---- Producer

namespace {

// Travels with one record as its opaque pointer and comes back in the delivery report. It points
// into the producer's own members, so the producer has to outlive every record still under way.
struct InFlight {
  Producer::Landed landed;
  std::mutex* mu;
  std::vector<Producer::Landed>* out;
  std::map<uint32_t, int32_t>* partitionOf;
  std::atomic<size_t>* failed;
};

}  // namespace

Producer::Producer(const std::string& bootstrap, const Fleet& fleet, double perSecond)
    : fleet_(fleet), perSecond_(perSecond), next_(fleet.Devices().size(), 1) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "50", err, sizeof err);
  rd_kafka_conf_set(conf, "acks", "all", err, sizeof err);
  // A record is never given up: losing one here would read as a loss of the server.
  rd_kafka_conf_set(conf, "message.timeout.ms", "0", err, sizeof err);
  // Drops the library's own log lines; failed deliveries are still printed by onDelivery.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
  // On success the handle takes over conf, which is why conf is not destroyed here.
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) {
    std::fprintf(stderr, "producer: %s\n", err);
    std::abort();
  }
}

// Stop comes first: the last delivery reports write into this object's members and need a live
// handle.
Producer::~Producer() {
  Stop();
  rd_kafka_destroy(rk_);
}

// Runs inside rd_kafka_poll, so on the producing thread or on the one that calls Stop. The
// unique_ptr frees the record on every path. A failed record raises only the failure count and
// never appears among the delivered ones.
void Producer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<InFlight> f(static_cast<InFlight*>(m->_private));
  if (!f) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++*f->failed;
    std::fprintf(stderr, "produce failed: %s\n", rd_kafka_err2str(m->err));
    return;
  }
  f->landed.partition = m->partition;
  f->landed.offset = m->offset;
  // One lock covers both the list and the map, which keeps the partition a device landed on last.
  std::lock_guard lock(*f->mu);
  f->out->push_back(f->landed);
  (*f->partitionOf)[f->landed.id.device] = m->partition;
}

void Producer::Start() {
  thread_ = std::thread([this] { loop(); });
}

// May be called again, as the destructor does after an explicit call. The thread is joined before
// the queue is drained, so nothing new can be added meanwhile. As records never time out, the
// drain lasts until the broker has answered for each of them.
void Producer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  while (rd_kafka_outq_len(rk_) > 0) rd_kafka_poll(rk_, 100);
}

void Producer::loop() {
  // The interval between two records: 200 per second gives 5 ms. The rate must be above zero.
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond_));
  auto next = Clock::now();
  size_t i = 0;
  const auto& ids = fleet_.Devices();
  while (!stop_) {
    std::this_thread::sleep_until(next);
    // Counted from the planned time, not from now, so a short delay is caught up and the average
    // rate holds.
    next += step;
    // Round robin over the fleet, which must not be empty. With three devices, turns 0 to 3 send
    // frame 1 of each device and then frame 2 of the first.
    size_t d = i++ % ids.size();
    uint32_t id = ids[d];
    // Partition and offset stay -1 until the delivery report fills them in. The time is taken
    // before the first attempt, so waiting for a full queue is part of it.
    auto* f = new InFlight{{{id, next_[d]++}, -1, -1, Clock::now()}, &mu_, &delivered_, &partitionOf_, &failed_};
    std::string key = core::Hex08(id);
    std::string value = fleet_.Frame(id, f->landed.id.frame);
    for (;;) {
      // Once this call succeeds, f belongs to onDelivery and must not be touched here. The copy
      // flag lets value be destroyed at the end of the turn.
      auto e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_KEY(key.data(), key.size()),
                                 RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                 RD_KAFKA_V_OPAQUE(f), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      // A full queue is waited out below with the same record, so no frame number is skipped.
      // After another error no delivery report will come, so the record is freed and counted as
      // failed here.
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        std::fprintf(stderr, "produce: %s\n", rd_kafka_err2str(e));
        delete f;
        ++failed_;
        break;
      }
      rd_kafka_poll(rk_, 10);
    }
    // Serves waiting delivery reports without blocking; unserved ones would keep filling the
    // queue.
    rd_kafka_poll(rk_, 0);
    // Behind by more than a second (a loaded machine): pick up the pace
    // from now instead of bursting.
    if (Clock::now() - next > 1s) next = Clock::now();
  }
}

std::vector<Producer::Landed> Producer::Delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::map<uint32_t, int32_t> Producer::Partitions() const {
  std::lock_guard lock(mu_);
  return partitionOf_;
}

size_t Producer::Count() const {
  std::lock_guard lock(mu_);
  return delivered_.size();
}

// ---- SlotCounter

SlotCounter::SlotCounter(const Fleet& fleet)
    : snapshot_(fleet.SnapshotBody()),
      versions_(fleet.VersionsBody()),
      server_([this](const testsupport::RecordedRequest& r) { return answer(r); }) {}

// The token tells which run of the server is calling: "Bearer slot-token-3" is run 3. A caller
// without that prefix gets 401, whatever the endpoint.
testsupport::FakeAnswer SlotCounter::answer(const testsupport::RecordedRequest& r) {
  using Endpoint = testsupport::FakeSlotService::Endpoint;
  std::string auth = r.Header("Authorization").value_or("");
  const std::string prefix = "Bearer slot-token-";
  if (auth.rfind(prefix, 0) != 0) return {401, testsupport::FakeSlotService::ErrorBody("unauthorized")};
  int run = std::atoi(auth.c_str() + prefix.size());
  switch (testsupport::FakeSlotService::EndpointOf(r.target)) {
    case Endpoint::Snapshot: return {200, snapshot_};
    case Endpoint::Versions: return {200, versions_};
    case Endpoint::Register: {
      // Parsing without exceptions: malformed JSON yields a discarded value and ends in the 400
      // below.
      auto body = core::json::Value::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("device_id") || !body.contains("frame")) {
        std::lock_guard lock(mu_);
        ++refused_;
        return {400, testsupport::FakeSlotService::ErrorBody("bad registration")};
      }
      Registration reg{{body["device_id"].get<uint32_t>(), body["frame"].get<uint32_t>()}, run, Clock::now()};
      std::lock_guard lock(mu_);
      // A frame registered twice is stored twice; nothing is merged here.
      registrations_.push_back(reg);
      return {200, "{}"};
    }
    default: return {404, testsupport::FakeSlotService::ErrorBody("not found")};
  }
}

std::vector<SlotCounter::Registration> SlotCounter::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

size_t SlotCounter::Count() const {
  std::lock_guard lock(mu_);
  return registrations_.size();
}

// ---- Observer

Observer::Observer(const std::string& url, const Fleet& fleet) : fleet_(fleet), cli_(url, "trial-observer", nullptr) {
  // Set before connecting, so no message can arrive without a handler. It runs on the client
  // library's thread, hence the lock around the records.
  cli_.set_message_callback([this](mqtt::const_message_ptr m) {
    // Taken before decoding, so neither the decryption nor the wait for the lock delays the
    // recorded arrival.
    auto now = Clock::now();
    auto r = fleet_.Decode(m->get_topic(), m->get_payload_str());
    if (!r) {
      ++undecodable_;
      return;
    }
    std::lock_guard lock(mu_);
    seen_.push_back({*r, now});
    lastOf_[r->device] = now;
  });
  auto opts = mqtt::connect_options_builder()
                  .user_name(kObserverUser)
                  .password(kObserverPassword)
                  .clean_session(true)
                  .finalize();
  cli_.connect(opts)->wait();
  // The constructor returns only after the subscription is confirmed. With a clean session, a
  // reply published earlier would not reach this observer and would look unanswered. The + stands
  // for the one topic level that differs by device.
  cli_.subscribe("iot/0001/+/downstream", 0)->wait();
}

Observer::~Observer() {
  try {
    // The wait is bounded and exceptions are swallowed, since a destructor must not throw when the
    // broker is already gone.
    cli_.disconnect()->wait_for(2s);
  } catch (...) {
  }
}

std::vector<Observer::Seen> Observer::Replies() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t Observer::Count() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

Clock::time_point Observer::Last() const {
  std::lock_guard lock(mu_);
  // With no reply yet the result is the clock's epoch, not a real arrival.
  return seen_.empty() ? Clock::time_point{} : seen_.back().at;
}

std::map<uint32_t, Clock::time_point> Observer::LastByDevice() const {
  std::lock_guard lock(mu_);
  return lastOf_;
}

// ---- Peers and servers

bool Peers::Start(const Fleet& fleet, int partitions, const std::string& name) {
  auto b = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kObserverUser, kObserverPassword}});
  if (!b) {
    std::fprintf(stderr, "mosquitto: %s\n", b.error().message().c_str());
    return false;
  }
  broker = std::move(*b);
  kafka = std::make_unique<testsupport::KafkaMockCluster>(kTopic, partitions);
  slot = std::make_unique<SlotCounter>(fleet);
  // The process id keeps trials running side by side apart; leftovers under the same name are
  // removed first.
  dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return true;
}

Server::Server(Peers& peers, int run, const std::string& instance, int readers, int httpPort)
    : peers_(peers), run_(run), instance_(instance), port_(httpPort) {
  // The data directory is named by instance alone, so a later run of the same instance starts on
  // the data of the run before. The run number goes into the slot token, where the slot counter
  // reads it back.
  std::map<std::string, std::string> env = {
      {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"RB_DATA_DIR", (peers.dir / ("rb-" + instance)).string()},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", peers.kafka->Bootstrap()},
      {"KAFKA_TOPIC", kTopic},
      {"KAFKA_GROUP_ID", kGroup},
      {"KAFKA_CONSUMER_COUNT", std::to_string(readers)},
      {"SLOT_BASE_URL", peers.slot->BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", SlotCounter::TokenOf(run)},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", peers.broker->URL()},
      {"MQTT_CLIENT_ID", "tmx3-" + instance},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_PASSWORD", kServerPassword},
      {"TMX3_FIXED_IV", kIVHex},
      {"SHUTDOWN_TIMEOUT", "5s"},
  };
  child_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
}

Server::~Server() { SaveLog(); }

std::optional<int> Server::Wait(std::chrono::milliseconds limit) { return child_->Wait(limit); }

// Any status but 200 counts as not ready yet.
bool Server::WaitReady(std::chrono::milliseconds limit) {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  return eventually([&] { return testsupport::Get(addr, "/readyz").status == 200; }, limit);
}

// Instance and run make up the name, so a restarted instance keeps its earlier log. The destructor
// calls this too, so the peers must outlive the server.
std::string Server::SaveLog() {
  std::string path = (peers_.dir / (instance_ + "-" + std::to_string(run_) + ".log")).string();
  std::ofstream(path) << child_->Stderr();
  return path;
}

// ---- Counting

Tally Count(const std::vector<Producer::Landed>& produced, const std::vector<SlotCounter::Registration>& regs,
            const std::vector<Observer::Seen>& replies, size_t undecodable) {
  // Joins the three records on the key from keyOf. Undecodable replies have no usable frame
  // number, so they enter only the totals of replies and wrong replies.
  Tally t;
  t.produced = produced.size();
  t.replies = replies.size() + undecodable;
  t.registrations = regs.size();
  t.wrongReplies = undecodable;
  std::map<uint64_t, int> registered, answered;
  for (const auto& r : regs) ++registered[keyOf(r.id)];
  for (const auto& s : replies) {
    FrameID id{s.reply.device, s.reply.replyFrame};
    // Such a reply is not an answer: unless an OK reply also came, its frame counts as unanswered
    // and lost as well.
    if (s.reply.status != v1::OK) {
      ++t.wrongReplies;
      // Only the first ten faults get a text; the counters go on.
      if (t.faults.size() < 10) {
        t.faults.push_back("reply with status " + std::to_string(s.reply.status) + " to " + core::Hex08(id.device) +
                           " frame " + std::to_string(id.frame));
      }
      continue;
    }
    ++answered[keyOf(id)];
  }
  std::set<uint64_t> known;
  for (const auto& p : produced) {
    uint64_t k = keyOf(p.id);
    known.insert(k);
    bool reg = registered.contains(k), ans = answered.contains(k);
    if (!reg) ++t.unregistered;
    if (!ans) ++t.unanswered;
    // A frame missing on both sides raises unregistered and unanswered by one each, but lost only
    // once.
    if (!reg || !ans) ++t.lost;
    if ((!reg || !ans) && t.faults.size() < 10) {
      t.faults.push_back(core::Hex08(p.id.device) + " frame " + std::to_string(p.id.frame) + " (partition " +
                         std::to_string(p.partition) + " offset " + std::to_string(p.offset) + ")" +
                         (reg ? "" : " never registered") + (ans ? "" : " never answered"));
    }
    // Three OK replies to one frame add 2.
    if (ans) t.repeatedReplies += static_cast<size_t>(answered[k] - 1);
  }
  for (const auto& [k, n] : answered) {
    // What is left answers a frame missing from the produced list, and every such reply is wrong.
    if (known.contains(k)) continue;
    t.wrongReplies += static_cast<size_t>(n);
    if (t.faults.size() < 10) {
      t.faults.push_back("reply to a frame never produced: " + core::Hex08(static_cast<uint32_t>(k >> 32)) + " frame " +
                         std::to_string(static_cast<uint32_t>(k)));
    }
  }
  return t;
}

// Credits each device's last reply to the partition its records landed on and keeps the latest per
// partition. A partition without replies stays at the clock's epoch.
std::vector<Clock::time_point> LatestReplies(const Producer& producer, const Observer& observer, int partitions) {
  std::vector<Clock::time_point> latest(static_cast<size_t>(partitions));
  auto last = observer.LastByDevice();
  for (const auto& [device, p] : producer.Partitions()) {
    auto it = last.find(device);
    if (it != last.end() && p >= 0 && p < partitions) {
      latest[static_cast<size_t>(p)] = std::max(latest[static_cast<size_t>(p)], it->second);
    }
  }
  return latest;
}

// Lag is the high watermark less the committed offset: 120 written and 100 committed give 20.
// After a failed query only the error text is set, so check it before trusting the total.
Lag GroupLag(testsupport::KafkaMockCluster& kafka, int partitions) {
  Lag lag;
  auto high = kafka.HighWatermarks(kTopic, partitions);
  if (!high) {
    lag.error = high.error().message();
    return lag;
  }
  auto committed = kafka.Committed(kGroup, kTopic, partitions);
  if (!committed) {
    lag.error = committed.error().message();
    return lag;
  }
  for (const auto& [p, h] : *high) {
    // A partition without a commit counts from offset 0, so its whole log is lag.
    int64_t c = committed->contains(p) ? committed->at(p) : 0;
    lag.byPartition[p] = h - c;
    lag.total += h - c;
  }
  return lag;
}

}  // namespace trial
