/*
 * Holds the working parts of a data-path trial and the sums done on its results. Peers brings up
 * the broker, the mock Kafka cluster and the slot service, and Server runs the server binary
 * against them as a child process. Producer, SlotCounter and Observer record what was produced,
 * registered and answered, each behind its own mutex, and a device with its frame number ties the
 * three together. The functions after them compare those records with each other and with the
 * group's committed offsets.
 */
#include "support/trial/rig.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/json.h"
#include "core/text.h"
#include "iotauth/device.h"
#include "support/fake_slot_service.h"
#include "support/frames.h"
#include "support/http_test_client.h"
#include "support/server_env.h"
#include "support/test_device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace trial {

using namespace std::chrono_literals;
namespace v1 = qen::tmx3::v1;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFirstDevice = 0x00C00000;

iotauth::Snapshot snapshotOf(const std::vector<uint32_t>& ids) {
  iotauth::Snapshot snap;
  // The version is the device count, the number VersionsBody gives as well, so that the two
  // listings of a fleet agree.
  snap.Versions = {{"devices", static_cast<int64_t>(ids.size())}};
  for (uint32_t id : ids) snap.Devices.push_back(testsupport::DeviceOf(id));
  return snap;
}

// Device in the high half, frame in the low, so distinct frames get distinct keys and Count can
// take them apart again: device 0x00C00001 with frame 5 gives 0x00C0000100000005.
uint64_t keyOf(FrameID f) { return (static_cast<uint64_t>(f.device) << 32) | f.frame; }

}  // namespace

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Returns what follows the prefix `name` in `arg`, or nullptr when it does not start with it. The
// name brings its own "=": "--rate=" on "--rate=50" gives "50". The result points into `arg` and
// is valid only as long as that string is.
const char* flagValue(const std::string& arg, const char* name) {
  size_t n = std::strlen(name);
  return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts, and a limit of zero still checks once.
  return cond();
}

// ---- Fleet

Fleet::Fleet(int devices) {
  // A fleet of 100 ends at 0x00C00000 + 99 * 7 + 1 = 0x00C002B6. A larger fleet begins with the
  // same ids as a smaller one.
  for (int i = 0; i < devices; ++i) ids_.push_back(kFirstDevice + static_cast<uint32_t>(i) * 7 + 1);
}

std::string Fleet::SnapshotBody() const { return testsupport::FakeSlotService::SnapshotBody(snapshotOf(ids_)); }

std::string Fleet::VersionsBody() const {
  return testsupport::FakeSlotService::VersionsBody({{"devices", static_cast<int64_t>(ids_.size())}});
}

void Fleet::Serve(testsupport::FakeSlotService& slot) const { slot.ServeSnapshot(snapshotOf(ids_)); }

std::string Fleet::Frame(uint32_t id, uint32_t frame) const { return testsupport::RegistrationFrame(id, frame, 1); }

std::optional<Fleet::Reply> Fleet::Decode(const std::string& topic, const std::string& payload) const {
  // The topic comes first because it names the device, and the device decides the key. A failure
  // at any later step gives nullopt as well, so the caller cannot tell a bad topic from a bad
  // payload.
  auto t = wire::ParseTopic(topic);
  if (!t) return std::nullopt;
  v1::Envelope env;
  if (!env.ParseFromString(payload)) return std::nullopt;
  auto key = wire::DecodeKey(testsupport::KeyHexOf(t->DeviceID));
  if (!key) return std::nullopt;
  auto plain = wire::DecryptContent(*key, env.encrypted_response(), testsupport::kIV);
  if (!plain) return std::nullopt;
  v1::Response resp;
  if (!resp.ParseFromString(*plain) || !resp.has_register_resp()) return std::nullopt;
  return Reply{t->DeviceID, resp.register_resp().reply_frame(), static_cast<int>(resp.register_resp().status())};
}

// ---- Producer

namespace {

// What travels with a record as its opaque pointer. It carries pointers to the producer's own
// members, since the callback gets the producer by no other way; they stay valid because the
// destructor drains the queue while the members still exist.
struct InFlight {
  Producer::Landed landed;
  std::mutex* mu;
  std::vector<Producer::Landed>* out;
  std::map<uint32_t, int32_t>* partitionOf;
  std::map<FrameID, Clock::time_point>* deliveredAt;
  std::atomic<size_t>* failed;
};

}  // namespace

// Numbers each device's frames from 1. The process is aborted when the client cannot be created,
// so rk_ is not null once the constructor has returned.
Producer::Producer(const std::string& bootstrap, const Fleet& fleet, double perSecond, ProducerOptions options)
    : fleet_(fleet), perSecond_(perSecond), options_(options), next_(fleet.Devices().size(), 1) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", std::to_string(options_.lingerMs).c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "acks", "all", err, sizeof err);
  // A record is not given up while a trial runs: losing one here would read
  // as a loss of the server.
  rd_kafka_conf_set(conf, "message.timeout.ms", std::to_string(options_.messageTimeoutMs).c_str(), err, sizeof err);
  if (options_.idempotent) rd_kafka_conf_set(conf, "enable.idempotence", "true", err, sizeof err);
  // An empty callback keeps librdkafka's own log lines out of the trial's output.
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
  // On success the client takes over `conf`, which is why it is not destroyed here.
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) {
    std::fprintf(stderr, "producer: %s\n", err);
    std::abort();
  }
}

Producer::~Producer() {
  // Has to come before the destroy: the loop still uses the client, and outstanding entries are
  // freed only by their delivery reports.
  Stop();
  rd_kafka_destroy(rk_);
}

// Runs inside rd_kafka_poll, on the thread that polls: the loop's own while it runs, then the one
// that called Stop.
void Producer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<InFlight> f(static_cast<InFlight*>(m->_private));
  if (!f) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++*f->failed;
    std::fprintf(stderr, "produce failed: %s\n", rd_kafka_err2str(m->err));
    // A failed record is counted but not filed, so SentAt may hold it while Delivered and
    // DeliveredAt do not.
    return;
  }
  f->landed.partition = m->partition;
  f->landed.offset = m->offset;
  std::lock_guard lock(*f->mu);
  f->out->push_back(f->landed);
  (*f->partitionOf)[f->landed.id.device] = m->partition;
  f->deliveredAt->emplace(f->landed.id, f->landed.at);
}

void Producer::Start() {
  thread_ = std::thread([this] { loop(); });
}

void Producer::Stop(std::optional<std::chrono::milliseconds> limit) {
  // Ends the loop at its next check, then waits for it, so from here on only this thread polls. A
  // second call finds no thread to join and merely drains again. Each poll waits up to 100 ms, so
  // a limit may be overrun by about that much.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  const auto until = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (rd_kafka_outq_len(rk_) > 0 && (!limit || Clock::now() < until)) rd_kafka_poll(rk_, 100);
}

void Producer::loop() {
  // At 250 records per second the step is 4 ms. The rate must be above zero.
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond_));
  auto next = Clock::now();
  size_t i = 0;
  const auto& ids = fleet_.Devices();
  while (!stop_) {
    std::this_thread::sleep_until(next);
    // Counted on from the planned time, not from now, so a late wake-up does not lower the average
    // rate.
    next += step;
    // Round-robin: three devices are served 0, 1, 2, 0 and so on. The fleet must have at least one
    // device, or this divides by zero.
    size_t d = i++ % ids.size();
    uint32_t id = ids[d];
    auto* f = new InFlight{
        {{id, next_[d]++}, -1, -1, Clock::now()}, &mu_, &delivered_, &partitionOf_, &deliveredAt_, &failed_};
    // Copied out first because an accepted entry belongs to its delivery report, which frees it.
    const FrameID sent = f->landed.id;
    const Clock::time_point sentAt = f->landed.at;
    std::string key = core::Hex08(id);
    std::string value = fleet_.Frame(id, f->landed.id.frame);
    for (;;) {
      // The copy flag makes librdkafka keep its own payload, so `value` may go away at the end of
      // this round while the record is still queued.
      auto e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_KEY(key.data(), key.size()),
                                 RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                 RD_KAFKA_V_OPAQUE(f), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) {
        // The lock ends with this block, before the poll below: onDelivery takes the same mutex on
        // this thread and would wait for it forever.
        std::lock_guard lock(mu_);
        sentAt_.emplace(sent, sentAt);
        break;
      }
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        std::fprintf(stderr, "produce: %s\n", rd_kafka_err2str(e));
        // A refused record gets no delivery report, so nothing else would free the entry.
        delete f;
        ++failed_;
        break;
      }
      // Serving delivery reports is what makes room in the queue; the same record is then offered
      // again, with its frame number and handover time unchanged.
      rd_kafka_poll(rk_, 10);
    }
    rd_kafka_poll(rk_, 0);
    // Behind by more than a second (a loaded machine): pick up the pace
    // from now instead of bursting.
    if (!options_.catchUp && Clock::now() - next > 1s) next = Clock::now();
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

std::map<FrameID, Clock::time_point> Producer::SentAt() const {
  std::lock_guard lock(mu_);
  return sentAt_;
}

std::map<FrameID, Clock::time_point> Producer::DeliveredAt() const {
  std::lock_guard lock(mu_);
  return deliveredAt_;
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

testsupport::FakeAnswer SlotCounter::answer(const testsupport::RecordedRequest& r) {
  using Endpoint = testsupport::FakeSlotService::Endpoint;
  // A missing header becomes an empty string, which fails the prefix check and gets the 401.
  std::string auth = r.Header("Authorization").value_or("");
  const std::string prefix = "Bearer slot-token-";
  if (auth.rfind(prefix, 0) != 0) return {401, testsupport::FakeSlotService::ErrorBody("unauthorized")};
  // The number at the end of the token tells which run of the server is calling: "slot-token-3" is
  // run 3. Each registration is stored with it.
  int run = std::atoi(auth.c_str() + prefix.size());
  switch (testsupport::FakeSlotService::EndpointOf(r.target)) {
    case Endpoint::Snapshot: return {200, snapshot_};
    case Endpoint::Versions: return {200, versions_};
    case Endpoint::Register: {
      // Parsed without exceptions: bad JSON comes back as discarded and is answered with 400, like
      // a body that lacks either field.
      auto body = core::json::Value::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("device_id") || !body.contains("frame")) {
        std::lock_guard lock(mu_);
        ++refused_;
        return {400, testsupport::FakeSlotService::ErrorBody("bad registration")};
      }
      // The time is taken before the lock, so when requests overlap the list need not be in strict
      // order of time.
      Registration reg{{body["device_id"].get<uint32_t>(), body["frame"].get<uint32_t>()}, run, Clock::now()};
      std::lock_guard lock(mu_);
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
  // Installed before the first connection, so that no message can arrive without a receiver.
  cli_.set_message_callback([this](mqtt::const_message_ptr m) {
    auto now = Clock::now();
    ++received_;
    auto r = fleet_.Decode(m->get_topic(), m->get_payload_str());
    if (!r) {
      ++undecodable_;
      // An undecodable message appears in the two counters only; the list and the maps hold
      // decoded replies.
      return;
    }
    // Such a reply is still filed below, so a frame answered with an error counts as answered in
    // Answered().
    if (r->status != qen::tmx3::v1::OK) ++notOK_;
    std::lock_guard lock(mu_);
    seen_.push_back({*r, now});
    lastOf_[r->device] = now;
    if (!answered_.emplace(FrameID{r->device, r->replyFrame}, now).second) ++repeats_;
  });
  if (!Reconnect(10s)) throw std::runtime_error("the observer could not connect to " + url);
}

bool Observer::Reconnect(std::chrono::milliseconds limit) {
  auto opts = mqtt::connect_options_builder()
                  .user_name(kObserverUser)
                  .password(kObserverPassword)
                  .clean_session(true)
                  .connect_timeout(2s)
                  .finalize();
  auto until = Clock::now() + limit;
  // The limit is checked between attempts only. One attempt may wait 3 s for the connection and 3
  // s for the subscription, so the call can return later than the limit.
  while (Clock::now() < until) {
    try {
      // Skipped when only the subscription failed last time; the next round then subscribes on the
      // connection it already has.
      if (!cli_.is_connected()) cli_.connect(opts)->wait_for(3s);
      if (cli_.is_connected() && cli_.subscribe("iot/0001/+/downstream", 0)->wait_for(3s)) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Observer::~Observer() {
  // The disconnect throws when the client is not connected, and an exception that left a
  // destructor would end the process.
  try {
    cli_.disconnect()->wait_for(2s);
  } catch (...) {
  }
}

std::map<FrameID, Clock::time_point> Observer::Answered() const {
  std::lock_guard lock(mu_);
  return answered_;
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
  return seen_.empty() ? Clock::time_point{} : seen_.back().at;
}

std::map<uint32_t, Clock::time_point> Observer::LastByDevice() const {
  std::lock_guard lock(mu_);
  return lastOf_;
}

// ---- Peers and servers

std::unique_ptr<testsupport::Mosquitto> StartBroker() {
  // The broker knows two accounts, the server's and the observer's; ServerEnv and Reconnect log in
  // with the same constants.
  auto b = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kObserverUser, kObserverPassword}});
  if (!b) {
    std::fprintf(stderr, "mosquitto: %s\n", b.error().message().c_str());
    return nullptr;
  }
  return std::move(*b);
}

fs::path TrialDir(const std::string& name) {
  // The process id keeps trials that run side by side apart. Whatever an earlier process with the
  // same id left there is deleted, so the directory starts empty.
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool Peers::Start(const Fleet& fleet, int partitions, const std::string& name) {
  // The one step that reports failure by its result, and it comes first: on false nothing else has
  // been started and no directory made.
  broker = StartBroker();
  if (!broker) return false;
  kafka = std::make_unique<testsupport::KafkaMockCluster>(kTopic, partitions);
  slot = std::make_unique<SlotCounter>(fleet);
  dir = TrialDir(name);
  return true;
}

std::map<std::string, std::string> ServerEnv(const std::string& addr, const fs::path& dataDir,
                                             const std::string& bootstrap, const std::string& slotURL,
                                             const std::string& slotToken, const std::string& mqttURL, int readers) {
  auto env = testsupport::DataPathEnv(addr, dataDir, bootstrap, readers, slotURL, slotToken, mqttURL, kServerUser,
                                      kServerPassword);
  // Set over what DataPathEnv returned. The topic and group are the constants that Producer and
  // GroupLag use, so the server reads what is produced and its commits are found again.
  env["KAFKA_TOPIC"] = kTopic;
  env["KAFKA_GROUP_ID"] = kGroup;
  env["TMX3_FIXED_IV"] = testsupport::kIVHex;
  env["EMQX_HTTP_AUTH_TOKEN"] = kHookToken;
  env["SHUTDOWN_TIMEOUT"] = "5s";
  return env;
}

std::unique_ptr<testsupport::ChildProcess> StartServer(const std::map<std::string, std::string>& env,
                                                       const fs::path& log) {
  return std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env, log.string());
}

// The data directory and the MQTT client id depend on the instance alone, while the slot token
// depends on the run. Another run of the same instance therefore comes back to the same directory
// and client id, yet its registrations can be told apart. The peers are held by reference and must
// outlive the server.
Server::Server(Peers& peers, int run, const std::string& instance, int readers, int httpPort)
    : peers_(peers), run_(run), instance_(instance), port_(httpPort) {
  auto env = ServerEnv("127.0.0.1:" + std::to_string(port_), peers.dir / ("rb-" + instance), peers.kafka->Bootstrap(),
                       peers.slot->BaseURL(), SlotCounter::TokenOf(run), peers.broker->URL(), readers);
  env["MQTT_CLIENT_ID"] = "tmx3-" + instance;
  child_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
}

// The log is taken from the child while it still exists; the members are destroyed only after this
// body.
Server::~Server() { SaveLog(); }

std::optional<int> Server::Wait(std::chrono::milliseconds limit) { return child_->Wait(limit); }

bool Server::WaitReady(std::chrono::milliseconds limit) {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  return eventually([&] { return testsupport::Get(addr, "/readyz").status == 200; }, limit);
}

std::string Server::SaveLog() {
  // Instance "a" in run 2 writes a-2.log. Another call for the same pair overwrites the file with
  // the output so far.
  std::string path = (peers_.dir / (instance_ + "-" + std::to_string(run_) + ".log")).string();
  std::ofstream(path) << child_->Stderr();
  return path;
}

// ---- Counting

Tally Count(const std::vector<Producer::Landed>& produced, const std::vector<SlotCounter::Registration>& regs,
            const std::vector<Observer::Seen>& replies, size_t undecodable) {
  // Registrations and OK replies are first counted per frame; the produced records are then looked
  // up in both counts. Undecodable messages name no frame, so they can only be added to the totals
  // of replies and wrong replies.
  Tally t;
  t.produced = produced.size();
  t.replies = replies.size() + undecodable;
  t.registrations = regs.size();
  t.wrongReplies = undecodable;
  std::map<uint64_t, int> registered, answered;
  for (const auto& r : regs) ++registered[keyOf(r.id)];
  for (const auto& s : replies) {
    FrameID id{s.reply.device, s.reply.replyFrame};
    if (s.reply.status != v1::OK) {
      ++t.wrongReplies;
      // Only the first ten faults are described, over all kinds together; the counters go on.
      if (t.faults.size() < 10) {
        t.faults.push_back("reply with status " + std::to_string(s.reply.status) + " to " + core::Hex08(id.device) +
                           " frame " + std::to_string(id.frame));
      }
      // Not an answer: a frame that got nothing but such replies is reported as unanswered below.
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
    // A record missing on both sides raises unregistered and unanswered by one each, but lost by
    // only one, so lost can be less than their sum.
    if (!reg || !ans) ++t.lost;
    if ((!reg || !ans) && t.faults.size() < 10) {
      t.faults.push_back(core::Hex08(p.id.device) + " frame " + std::to_string(p.id.frame) + " (partition " +
                         std::to_string(p.partition) + " offset " + std::to_string(p.offset) + ")" +
                         (reg ? "" : " never registered") + (ans ? "" : " never answered"));
    }
    // The first reply is the answer and the rest are repeats: three replies add 2.
    if (ans) t.repeatedReplies += static_cast<size_t>(answered[k] - 1);
  }
  // The other direction: answers to frames that are not among the produced ones. Each reply
  // counts, so two to one unknown frame add 2.
  for (const auto& [k, n] : answered) {
    if (known.contains(k)) continue;
    t.wrongReplies += static_cast<size_t>(n);
    if (t.faults.size() < 10) {
      t.faults.push_back("reply to a frame never produced: " + core::Hex08(static_cast<uint32_t>(k >> 32)) + " frame " +
                         std::to_string(static_cast<uint32_t>(k)));
    }
  }
  return t;
}

void PrintRecords(const Tally& tally, size_t notDelivered, const Duplicates& duplicates, const char* allowedAs,
                  const Lag& lag, const std::vector<std::string>& notes, const fs::path& dir) {
  std::printf("  records produced                 %zu (%zu not delivered to the cluster)\n", tally.produced,
              notDelivered);
  std::printf("  registrations                    %zu\n", tally.registrations);
  std::printf("  replies                          %zu (%zu repeats of an answered frame)\n", tally.replies,
              tally.repeatedReplies);
  std::printf("  duplicate registrations          %zu: %zu allowed (%s), %zu beyond the rule\n", duplicates.all,
              duplicates.allowed, allowedAs, duplicates.beyond);
  std::printf("  wrong replies                    %zu\n", tally.wrongReplies);
  std::printf("  records lost                     %zu (%zu never answered, %zu never registered)\n", tally.lost,
              tally.unanswered, tally.unregistered);
  // An unreadable offset is printed as an error, since a lag of 0 would look like a group that has
  // caught up.
  if (lag.error.empty()) {
    std::printf("  committed behind high watermark  %lld records\n", static_cast<long long>(lag.total));
  } else {
    std::printf("  committed offsets unreadable: %s\n", lag.error.c_str());
  }
  for (const auto& f : tally.faults) std::printf("  fault: %s\n", f.c_str());
  for (const auto& n : notes) std::printf("  beyond the rule: %s\n", n.c_str());
  std::printf("  server logs in %s\n", dir.c_str());
}

std::vector<Clock::time_point> LatestReplies(const Producer& producer, const Observer& observer, int partitions) {
  // Starts at the clock's epoch, which is what a partition without a reply keeps.
  std::vector<Clock::time_point> latest(static_cast<size_t>(partitions));
  auto last = observer.LastByDevice();
  for (const auto& [device, p] : producer.Partitions()) {
    auto it = last.find(device);
    if (it != last.end() && p >= 0 && p < partitions) {
      // Several devices may share a partition, and the latest of their replies wins: last replies
      // at 10 s and 12 s give 12 s. A device whose partition is outside the range is passed over.
      latest[static_cast<size_t>(p)] = std::max(latest[static_cast<size_t>(p)], it->second);
    }
  }
  return latest;
}

std::vector<FrameID> Unanswered(const std::map<FrameID, Clock::time_point>& delivered,
                                const std::map<FrameID, Clock::time_point>& answered) {
  std::vector<FrameID> out;
  // The map's order carries over, so the result is sorted by device and then by frame.
  for (const auto& [k, at] : delivered) {
    if (!answered.contains(k)) out.push_back(k);
  }
  return out;
}

bool WaitAnswered(const Producer& producer, const Observer& observer, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  do {
    // Both maps are read anew each round, so frames delivered during the wait must be answered
    // too. The check comes before the clock, so it is made at least once.
    if (Unanswered(producer.DeliveredAt(), observer.Answered()).empty()) return true;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < until);
  return false;
}

Ending WaitCommitted(const Producer& load, const Observer& observer, testsupport::KafkaMockCluster& kafka,
                     int partitions, std::chrono::milliseconds limit) {
  Ending end;
  // The delivered records, the lost ones and the high watermarks are read once, before the wait.
  // The load must have stopped by then, or later records are not part of the picture.
  end.delivered = load.DeliveredAt();
  end.lost = Unanswered(end.delivered, observer.Answered());
  end.high = kafka.HighWatermarks(kTopic, partitions).value_or(std::map<int32_t, int64_t>{});
  for (auto until = Clock::now() + limit; Clock::now() < until;) {
    // A failed read keeps the offsets of the last good one.
    if (auto c = kafka.Committed(kGroup, kTopic, partitions)) end.committed = *c;
    // The maps are equal only when they hold the same partitions with the same offsets, so one
    // partition behind keeps the wait going until the limit.
    if (end.committed == end.high) break;
    std::this_thread::sleep_for(500ms);
  }
  // A partition without a commit is behind by its whole watermark. With watermarks 120 and 30 and
  // a commit of 100 on the first only, the sum is 20 + 30 = 50.
  for (const auto& [p, h] : end.high) end.behind += h - (end.committed.contains(p) ? end.committed.at(p) : 0);
  return end;
}

void PrintEnding(const Ending& end, const Producer& load, const Observer& observer) {
  std::printf("\n== records\n");
  std::printf(
      "produced %zu (producer failures %zu), answered %zu, lost %zu; replies %zu (%zu repeats, %zu not OK, "
      "%zu undecodable)\n",
      end.delivered.size(), load.Failed(), end.delivered.size() - end.lost.size(), end.lost.size(), observer.Received(),
      observer.Repeats(), observer.NotOK(), observer.Undecodable());
  for (size_t i = 0; i < end.lost.size() && i < 10; ++i) {
    std::printf("  lost: device %s frame %u\n", core::Hex08(end.lost[i].device).c_str(), end.lost[i].frame);
  }
  // Without any watermark the sum is 0 as well, so an empty map is reported as not reached.
  std::printf("committed offsets %s the high watermarks (%ld records behind)\n",
              end.behind == 0 && !end.high.empty() ? "reach" : "DO NOT reach", end.behind);
}

ProcSample Sample(pid_t pid) {
  // Read from Linux's /proc. For a process that is gone neither the file nor the directory opens,
  // and the sample keeps its default values.
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives kB, and atof stops at the unit: "204800 kB" becomes 200 MiB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  // The error_code forms end the count quietly when the process exits during the walk, where the
  // others would throw.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

Lag GroupLag(testsupport::KafkaMockCluster& kafka, int partitions) {
  Lag lag;
  auto high = kafka.HighWatermarks(kTopic, partitions);
  if (!high) {
    // On either error the total stays at 0, so callers have to look at the error before the
    // number.
    lag.error = high.error().message();
    return lag;
  }
  auto committed = kafka.Committed(kGroup, kTopic, partitions);
  if (!committed) {
    lag.error = committed.error().message();
    return lag;
  }
  for (const auto& [p, h] : *high) {
    // No commit yet counts as offset 0, which makes the lag the full watermark of that partition.
    int64_t c = committed->contains(p) ? committed->at(p) : 0;
    lag.byPartition[p] = h - c;
    lag.total += h - c;
  }
  return lag;
}

}  // namespace trial
