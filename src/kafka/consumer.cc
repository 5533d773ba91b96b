#include "kafka/consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

#include "core/duration.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "core/text.h"
#include "upstream/errors.h"

namespace kafka {

using namespace std::chrono_literals;

namespace {

constexpr auto kRetryPause = 2s;
// Longest wait after a refused commit before the record is handled again. A
// refusal during a rebalance reaches the member only with its next heartbeat
// (every 3 s); until then each new attempt is refused the same way.
constexpr auto kCommitRetryPause = 1s;
constexpr auto kHealthInterval = 15s;
constexpr auto kHealthLimit = 8s;
// Longest single wait inside librdkafka; bounds how late a reader notices the
// end of its context.
constexpr auto kPollSlice = 100ms;
// How long a commit already sent may still finish once the service stops, so
// that a finished record is not handed out again needlessly.
constexpr auto kCommitGrace = 1s;
// Longest wait for a commit's answer. The reader does not serve its poll
// meanwhile; a commit without an answer counts as refused.
constexpr auto kCommitLimit = 5s;
// Time limit of one Process call, well inside the group's poll interval
// (max.poll.interval.ms, 30 s): it bounds the device lock, the slot call and
// the publication together. Its expiry is a transient failure.
constexpr auto kProcessLimit = 20s;
// A record whose processing threw this many times in a row is given up: an
// exception is a fault in the code, which retrying does not cure.
constexpr int kMaxThrows = 3;

int millis(core::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

// librdkafka's own log lines would bypass the process log and its format.
// Failures of a fetch reach a reader as error events of its poll; a cluster
// that cannot be reached at all reaches it only through the error callback
// (Reader::onClientError).
void dropClientLog(const rd_kafka_t*, int, const char*, const char*) {}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct PartitionsDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
};
struct EventDeleter {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct TopicDeleter {
  void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};
using PartitionsPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionsDeleter>;

core::Error kafkaError(rd_kafka_resp_err_t err) { return core::Error::New(rd_kafka_err2str(err)); }

// A configuration with every property applied; names the property that was
// refused, never its value (it may be the password).
core::Result<std::unique_ptr<rd_kafka_conf_t, ConfDeleter>> buildConf(const std::vector<KafkaProperty>& props) {
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), dropClientLog);
  char errstr[512];
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return core::Fail(core::Error::New("Kafka setting " + name + ": " + errstr));
    }
  }
  return conf;
}

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

// The first failure among the tasks of one Run.
class TaskFailure {
 public:
  // True for the first failure; later ones are dropped.
  bool Set(core::Error err) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (err_) return false;
    err_ = std::move(err);
    return true;
  }
  core::Error Get() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return err_;
  }

 private:
  mutable core::Mutex mu_;
  core::Error err_ GUARDED_BY(mu_);
};

}  // namespace

core::json::Value KafkaStatusJSON(const KafkaStatus& s) {
  core::json::Value v = core::json::Value::object();
  v["enabled"] = s.Enabled;
  v["connected"] = s.Connected;
  v["checked_at"] = core::FormatRFC3339(s.CheckedAt);
  v["last_message_at"] = core::FormatRFC3339(s.LastMessageAt);
  if (!s.LastError.empty()) v["last_error"] = s.LastError;
  return v;
}

core::Result<std::vector<KafkaProperty>> kafkaConnectionSettings(const config::KafkaConfig& cfg) {
  std::vector<KafkaProperty> p;
  p.emplace_back("socket.connection.setup.timeout.ms", "10000");
  std::string mechanism;
  if (cfg.SASLMechanism == "plain") {
    mechanism = "PLAIN";
  } else if (cfg.SASLMechanism == "scram-sha-256") {
    mechanism = "SCRAM-SHA-256";
  } else if (cfg.SASLMechanism == "scram-sha-512") {
    mechanism = "SCRAM-SHA-512";
  } else if (cfg.SASLMechanism != "none") {
    return core::Fail(core::Error::New("unsupported Kafka SASL mechanism " + core::Quote(cfg.SASLMechanism)));
  }
  bool sasl = !mechanism.empty();
  p.emplace_back("security.protocol", cfg.TLS ? (sasl ? "sasl_ssl" : "ssl") : (sasl ? "sasl_plaintext" : "plaintext"));
  if (sasl) {
    p.emplace_back("sasl.mechanisms", mechanism);
    p.emplace_back("sasl.username", cfg.Username);
    p.emplace_back("sasl.password", cfg.Password);
  }
  if (cfg.TLS) {
    // The system's trusted roots (OpenSSL's default paths) and the broker's
    // host name. OpenSSL 3 refuses TLS below 1.2 at its default security
    // level; librdkafka has no setting of its own for the protocol floor.
    p.emplace_back("enable.ssl.certificate.verification", "true");
    p.emplace_back("ssl.endpoint.identification.algorithm", "https");
  }
  return p;
}

core::Result<std::vector<KafkaProperty>> kafkaReaderSettings(const config::KafkaConfig& cfg,
                                                             const std::vector<KafkaProperty>& connection) {
  if (cfg.MinBytes < 0 || cfg.MaxBytes < 0) {
    return core::Fail(core::Error::New("Kafka fetch sizes must not be negative (KAFKA_MIN_BYTES " +
                                       std::to_string(cfg.MinBytes) + ", KAFKA_MAX_BYTES " +
                                       std::to_string(cfg.MaxBytes) + ")"));
  }
  std::vector<KafkaProperty> p = connection;
  p.emplace_back("bootstrap.servers", joinBrokers(cfg.Brokers));
  p.emplace_back("group.id", cfg.GroupID);
  // Every record is committed by hand, once it is finished.
  p.emplace_back("enable.auto.commit", "false");
  p.emplace_back("enable.auto.offset.store", "false");
  p.emplace_back("auto.offset.reset", "earliest");
  p.emplace_back("enable.partition.eof", "false");
  // 0 keeps the library's own default.
  if (cfg.MinBytes > 0) p.emplace_back("fetch.min.bytes", std::to_string(cfg.MinBytes));
  if (cfg.MaxBytes > 0) {
    p.emplace_back("max.partition.fetch.bytes", std::to_string(cfg.MaxBytes));
    // A whole fetch may not be smaller than message.max.bytes (1000000), and
    // lowering that would also cap the size of a decompressed batch.
    p.emplace_back("fetch.max.bytes", std::to_string(std::max<int64_t>(cfg.MaxBytes, 1000000)));
  }
  // A reader handles one record at a time, so its prefetch needs little more
  // than one partition's fetch; the library's own 64 MiB queue per handle,
  // with up to 15 readers, would hold about a gigabyte of waiting records.
  const int64_t partitionFetch = cfg.MaxBytes > 0 ? cfg.MaxBytes : 1048576;  // the library's default
  p.emplace_back("queued.max.messages.kbytes", std::to_string(std::max<int64_t>(1024, (partitionFetch + 1023) / 1024)));
  // The prefetch is bounded by bytes only. A partition whose local queue
  // reaches queued.min.messages is not fetched again for a second (the
  // library's fixed back-off), so a small count starves a reader of a stream
  // of small batches: it works off the few records in a moment and then
  // waits out the second. A mebibyte of frames is far more than a reader
  // handles in a second.
  p.emplace_back("fetch.wait.max.ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.FetchMaxWait).count()));
  p.emplace_back("topic.metadata.refresh.interval.ms", "5000");
  p.emplace_back("heartbeat.interval.ms", "3000");
  p.emplace_back("session.timeout.ms", "30000");
  // librdkafka sends this as the rebalance time-out. A reader keeps polling
  // while it waits to retry a record, so it never needs more.
  p.emplace_back("max.poll.interval.ms", "30000");
  p.emplace_back("partition.assignment.strategy", "range,roundrobin");
  // The partitions' watermarks and committed offsets, for the lag figures;
  // delivered inside the reader's own poll.
  p.emplace_back("statistics.interval.ms", "5000");
  return p;
}

std::vector<KafkaProperty> kafkaMemberSettings(const config::KafkaConfig& cfg, int number) {
  std::vector<KafkaProperty> p;
  p.emplace_back("client.id", "kafka-upstream-" + std::to_string(number));
  if (!cfg.GroupInstanceID.empty()) {
    p.emplace_back("group.instance.id", cfg.GroupInstanceID + "-" + std::to_string(number));
  }
  return p;
}

std::vector<PartitionLag> PartitionLagFromStatistics(std::string_view json) {
  std::vector<PartitionLag> out;
  auto doc = core::json::Value::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto topics = doc.find("topics");
  if (topics == doc.end() || !topics->is_object()) return out;
  auto number = [](const core::json::Value& o, const char* key) -> int64_t {
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  };
  for (const auto& [name, topic] : topics->items()) {
    auto parts = topic.find("partitions");
    if (parts == topic.end() || !parts->is_object()) continue;
    for (const auto& [id, part] : parts->items()) {
      if (!part.is_object()) continue;
      auto desired = part.find("desired");
      // Only the partitions assigned to this member; -1 is the client's own
      // placeholder for messages without a partition.
      if (desired == part.end() || !desired->is_boolean() || !desired->get<bool>()) continue;
      const int64_t partition = number(part, "partition");
      const int64_t high = number(part, "hi_offset");
      if (partition < 0 || high < 0) continue;
      const int64_t committed = number(part, "committed_offset");
      const int64_t low = number(part, "lo_offset");
      int64_t lag;
      if (committed >= 0) {
        lag = high - committed;
      } else if (low >= 0) {
        lag = high - low;  // nothing committed: everything kept is waiting
      } else {
        continue;
      }
      out.push_back({static_cast<int32_t>(partition), std::max<int64_t>(0, lag)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PartitionLag& a, const PartitionLag& b) { return a.Partition < b.Partition; });
  return out;
}

// The latest lag figures of every reader, replaced whole by each statistics
// report; a partition that moved away drops out with the next report.
class KafkaConsumer::LagBoard {
 public:
  void Set(int reader, std::vector<PartitionLag> lag) {
    core::MutexLock lock(mu_);
    byReader_[reader] = std::move(lag);
  }
  void Clear() {
    core::MutexLock lock(mu_);
    byReader_.clear();
  }
  // Every partition once; while a partition moves between two readers both
  // may report it for a moment, and the larger lag is kept.
  std::vector<PartitionLag> Merged() const {
    std::map<int32_t, int64_t> merged;
    {
      core::MutexLock lock(mu_);
      for (const auto& [reader, lag] : byReader_) {
        for (const auto& p : lag) merged[p.Partition] = std::max(merged[p.Partition], p.Lag);
      }
    }
    std::vector<PartitionLag> out;
    for (auto [partition, lag] : merged) out.push_back({partition, lag});
    return out;
  }

 private:
  mutable core::Mutex mu_;
  std::map<int, std::vector<PartitionLag>> byReader_ GUARDED_BY(mu_);
};

core::Result<std::string> topicFromKey(std::string_view key) {
  bool upper = key.size() == 8 && std::none_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!upper) {
    return core::Fail(
        upstream::NewPermanentError(core::Error::New("Kafka key must be the 8-character uppercase DeviceID")));
  }
  bool hex =
      std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
  if (!hex || key == "00000000" || key == "FFFFFFFF") {
    return core::Fail(upstream::NewPermanentError(core::Error::New("Kafka key contains an invalid DeviceID")));
  }
  return "iot/0001/" + std::string(key) + "/upstream";
}

// One fetched record, copied out of librdkafka's buffers.
struct KafkaConsumer::Record {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestampMs = -1;  // the record's timestamp (Unix milliseconds); -1 when it has none
  std::string key;
  std::string value;
};

// One group member and the state its rebalance callback shares with its
// consume task. Both run on the task's thread, inside the consumer's poll;
// while a Process call has run for longer than a poll slice, the consumer's
// keeper serves the poll in the task's stead (see keep), and the task takes
// the consumer back under keepMu once the call is over.
struct KafkaConsumer::Reader {
  explicit Reader(int n) : number(n) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { close(); }

  // Creates the group member and subscribes it to the topic.
  core::Error open(const std::vector<KafkaProperty>& settings, const std::vector<KafkaProperty>& member,
                   const std::string& topic);

  // Leaves the group and frees the handle.
  void close() {
    if (rk == nullptr) return;
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    rk = nullptr;
    backlog.clear();
  }

  static bool holds(const rd_kafka_topic_partition_list_t* parts, const Record& r) {
    if (parts == nullptr) return true;
    for (int i = 0; i < parts->cnt; ++i) {
      if (parts->elems[i].partition == r.partition && r.topic == parts->elems[i].topic) return true;
    }
    return false;
  }

  // Forgets what this reader holds of partitions it no longer owns (nullptr:
  // of all of them).
  void dropRevoked(const rd_kafka_topic_partition_list_t* parts) {
    std::erase_if(backlog, [&](const Record& r) { return holds(parts, r); });
    if (current != nullptr && holds(parts, *current)) currentLost = true;
  }

  void setPaused(bool paused) {
    rd_kafka_topic_partition_list_t* raw = nullptr;
    if (rd_kafka_assignment(rk, &raw) != RD_KAFKA_RESP_ERR_NO_ERROR || raw == nullptr) return;
    PartitionsPtr parts(raw);
    if (paused) {
      rd_kafka_pause_partitions(rk, parts.get());
    } else {
      rd_kafka_resume_partitions(rk, parts.get());
    }
  }

  static void onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque) {
    auto* r = static_cast<Reader*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      rd_kafka_assign(rk, parts);
      ++r->assignments;
      // A reader waiting to retry, or for a record that takes long, holds
      // back all its partitions, new ones too.
      if (r->waiting) {
        rd_kafka_pause_partitions(rk, parts);
      } else {
        rd_kafka_resume_partitions(rk, parts);
      }
      return;
    }
    // Revoked or lost: what this reader still holds of those partitions
    // belongs to their next owner, who starts at the committed offset.
    r->dropRevoked(err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS ? parts : nullptr);
    rd_kafka_assign(rk, nullptr);
  }

  // A statistics report, served inside the reader's poll.
  static int onStatistics(rd_kafka_t*, char* json, size_t len, void* opaque) {
    auto* r = static_cast<Reader*>(opaque);
    if (r->lag != nullptr) r->lag->Set(r->number, PartitionLagFromStatistics(std::string_view(json, len)));
    return 0;  // the client frees the text
  }

  // Called inside the reader's poll for failures outside any one fetch. Of
  // these, losing every broker (or being refused by them) stops all fetches
  // and is reported like a failed fetch; a single dropped connection, which
  // librdkafka mends by itself, is not.
  static void onClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* r = static_cast<Reader*>(opaque);
    auto code = static_cast<rd_kafka_resp_err_t>(err);
    if (code != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN && code != RD_KAFKA_RESP_ERR__AUTHENTICATION) return;
    r->clientError = reason != nullptr && *reason != '\0' ? reason : rd_kafka_err2str(code);
  }

  const int number;
  rd_kafka_t* rk = nullptr;
  // Records fetched while another one was being handled or waited for its
  // retry; handled in order.
  std::deque<Record> backlog;
  bool waiting = false;
  uint64_t assignments = 0;         // assignments received so far
  const Record* current = nullptr;  // the record being handled
  bool currentLost = false;         // its partition went to another member
  LagBoard* lag = nullptr;          // where statistics reports go
  std::string clientError;          // from onClientError, not yet reported

  // When the running Process call started (steady clock, ns); 0 while the
  // task is not inside one. Set by the task before the call, with everything
  // above published; cleared by it under keepMu.
  std::atomic<int64_t> callSince{0};
  core::CancelFunc callCancel;                   // ends the running call; set before callSince
  core::Mutex keepMu;                            // held while the keeper serves this reader
  bool keeperPaused GUARDED_BY(keepMu) = false;  // the keeper paused the partitions
};

core::Error KafkaConsumer::Reader::open(const std::vector<KafkaProperty>& settings,
                                        const std::vector<KafkaProperty>& member, const std::string& topic) {
  auto conf = buildConf(settings);
  if (!conf) return conf.error();
  char errstr[512];
  for (const auto& [name, value] : member) {
    if (rd_kafka_conf_set(conf->get(), name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return core::Error::New("Kafka setting " + name + ": " + errstr);
    }
  }
  rd_kafka_conf_set_opaque(conf->get(), this);
  rd_kafka_conf_set_rebalance_cb(conf->get(), onRebalance);
  rd_kafka_conf_set_stats_cb(conf->get(), onStatistics);
  rd_kafka_conf_set_error_cb(conf->get(), onClientError);
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr);
  if (handle == nullptr) return core::Error::New(std::string("create Kafka reader: ") + errstr);
  conf->release();  // owned by the handle now
  rk = handle;
  // Errors and rebalances arrive through the consumer's own poll.
  rd_kafka_poll_set_consumer(rk);
  PartitionsPtr topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t e = rd_kafka_subscribe(rk, topics.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Error::Wrap("subscribe to Kafka topic", kafkaError(e));
  }
  return {};
}

KafkaConsumer::KafkaConsumer(config::KafkaConfig c, upstream::MessageProcessor& p, upstream::Metrics& m)
    : cfg_(std::move(c)), processor_(p), metrics_(m), lag_(std::make_shared<LagBoard>()) {
  status_.Enabled = true;
}

KafkaFigures KafkaConsumer::Figures() const {
  KafkaFigures f;
  f.RecordsOK = recordsOK_.Load();
  f.RecordLatency = recordLatency_.Snapshot();
  f.RecordsPermanent = recordsPermanent_.Load();
  f.RecordsTransientRetry = recordsRetry_.Load();
  f.Commits = commits_.Load();
  f.CommitFailures = commitFailures_.Load();
  if (int64_t ns = lastSuccessUnixNano_.load(std::memory_order_relaxed); ns != 0) {
    f.LastSuccessAt = core::Time::FromUnixNano(ns);
  }
  f.Lag = lag_->Merged();
  return f;
}

void KafkaConsumer::markSuccess() {
  lastSuccessUnixNano_.store(core::Time::Now().UnixNano(), std::memory_order_relaxed);
}

std::shared_ptr<KafkaConsumer> NewKafkaConsumer(const config::KafkaConfig& cfg, upstream::MessageProcessor& processor,
                                                upstream::Metrics& metrics) {
  return std::make_shared<KafkaConsumer>(cfg, processor, metrics);
}

KafkaStatus KafkaConsumer::Status() const {
  core::ReaderLock lock(statusMu_);
  return status_;
}

void KafkaConsumer::setKafkaStatus(bool connected, const core::Error& err) {
  if (connected) markSuccess();
  core::WriterLock lock(statusMu_);
  status_.Connected = connected;
  status_.CheckedAt = core::Time::Now();
  if (err && !core::IsContextError(err)) {
    status_.LastError = err.message();
  } else if (connected) {
    status_.LastError.clear();
  }
}

void KafkaConsumer::setFetched() {
  markSuccess();
  core::WriterLock lock(statusMu_);
  status_.Connected = true;
  status_.LastMessageAt = core::Time::Now();
  status_.LastError.clear();
}

void KafkaConsumer::recordBad(const core::Error& err, const Record& rec) {
  upstream::BadPacket p;
  p.At = core::Time::Now();
  p.Topic = rec.topic;
  p.Partition = rec.partition;
  p.Offset = rec.offset;
  p.Reason = err.message();
  p.Payload = upstream::BadPacketPayload(rec.value);
  metrics_.RecordBadPacket(std::move(p));
}

core::Error KafkaConsumer::Run(const core::Context& ctx) {
  auto connection = kafkaConnectionSettings(cfg_);
  if (!connection) return connection.error();
  auto settings = kafkaReaderSettings(cfg_, *connection);
  if (!settings) return settings.error();

  // Every reader is created before anything starts, so that a setting the
  // client refuses ends Run at once, with nothing left running.
  std::vector<std::unique_ptr<Reader>> readers;
  for (int64_t n = 1; n <= cfg_.ConsumerCount; ++n) {
    readers.push_back(std::make_unique<Reader>(static_cast<int>(n)));
    readers.back()->lag = lag_.get();
    if (auto err = readers.back()->open(*settings, kafkaMemberSettings(cfg_, static_cast<int>(n)), cfg_.Topic)) {
      return err;
    }
  }

  // Every task runs until the service stops. One that ends before, by an
  // exception or otherwise, leaves the worker without its part (a reader's
  // partitions unread, or the long calls' poll unserved): it stops the other
  // tasks and fails the worker, so that the service stops instead of looking
  // healthy while nothing is consumed.
  auto [runCtx, stop] = core::WithCancel(ctx);
  TaskFailure failure;
  // `consumer` is the reader's number, 0 for the other tasks.
  auto runTask = [&, runCtx = runCtx, stop = stop](const std::string& what, int consumer,
                                                   const std::function<void()>& body) {
    core::Error err;
    try {
      body();
      if (!runCtx.Done()) err = core::Error::New("ended while the service runs");
    } catch (const std::exception& e) {
      err = core::Error::New(std::string("unexpected exception: ") + e.what());
    } catch (...) {
      err = core::Error::New("unexpected exception");
    }
    if (!err) return;
    try {
      if (consumer > 0) {
        core::LogError("Kafka consume task failed", {{"consumer", consumer}, {"error", err}});
      } else {
        core::LogError(what + " failed", {{"error", err}});
      }
      err = core::Error::Wrap(consumer > 0 ? what + " " + std::to_string(consumer) : what, err);
      if (failure.Set(err)) setKafkaStatus(false, err);
    } catch (...) {
      // Out of memory even for the report: the bare cause still fails the
      // worker.
      failure.Set(err);
    }
    stop();
  };

  std::vector<std::thread> tasks;
  tasks.emplace_back(
      [&, runCtx = runCtx] { runTask("Kafka health check", 0, [&] { healthLoop(runCtx, *connection); }); });
  // The keeper: serves the poll of readers whose Process call takes long.
  tasks.emplace_back([&, runCtx = runCtx] {
    runTask("Kafka poll keeper", 0, [&] {
      while (!runCtx.WaitFor(kPollSlice)) {
        for (auto& r : readers) keep(runCtx, *r);
      }
    });
  });
  for (auto& r : readers) {
    tasks.emplace_back([&, runCtx = runCtx, reader = r.get()] {
      runTask("Kafka consume task", reader->number, [&] { consume(runCtx, *reader); });
      reader->close();
    });
  }
  runCtx.Wait();
  for (auto& t : tasks) t.join();
  readers.clear();
  lag_->Clear();  // this instance reads no partition any more

  core::Error failed = failure.Get();
  core::WriterLock lock(statusMu_);
  status_.Connected = false;
  status_.CheckedAt = core::Time::Now();
  // A record fetched by another reader meanwhile may have cleared it.
  if (failed) status_.LastError = failed.message();
  return failed;
}

void KafkaConsumer::fetchFailed(const Reader& reader, const core::Error& err) {
  setKafkaStatus(false, err);
  core::LogError("Kafka fetch failed", {{"consumer", reader.number}, {"error", err}});
}

void KafkaConsumer::serve(const core::Context& ctx, Reader& reader, core::Clock::duration wait) {
  std::unique_ptr<rd_kafka_message_t, MessageDeleter> m(rd_kafka_consumer_poll(reader.rk, millis(wait)));
  if (!reader.clientError.empty()) {
    if (!ctx.Done()) fetchFailed(reader, core::Error::New(reader.clientError));
    reader.clientError.clear();
  }
  if (m == nullptr) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (!ctx.Done()) fetchFailed(reader, core::Error::New(rd_kafka_message_errstr(m.get())));
    return;
  }
  Record rec;
  rec.topic = m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : cfg_.Topic;
  rec.partition = m->partition;
  rec.offset = m->offset;
  rec.timestampMs = rd_kafka_message_timestamp(m.get(), nullptr);
  if (m->key != nullptr) rec.key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) rec.value.assign(static_cast<const char*>(m->payload), m->len);
  reader.backlog.push_back(std::move(rec));
}

void KafkaConsumer::consume(const core::Context& ctx, Reader& reader) {
  while (!ctx.Done()) {
    // Polled before every record, also while the backlog is worked off, so
    // that a rebalance is served at once and the poll interval never runs
    // out. One poll takes at most one record: the backlog does not grow.
    serve(ctx, reader, reader.backlog.empty() ? kPollSlice : core::Clock::duration::zero());
    if (reader.backlog.empty()) continue;
    Record rec = std::move(reader.backlog.front());
    reader.backlog.pop_front();
    setFetched();
    handle(ctx, reader, rec);
  }
}

void KafkaConsumer::handle(const core::Context& ctx, Reader& reader, const Record& rec) {
  reader.current = &rec;
  reader.currentLost = false;
  core::ScopeExit clear([&reader] { reader.current = nullptr; });

  int throws = 0;  // attempts in a row that threw
  while (!ctx.Done()) {
    core::Error outcome;
    if (auto topic = topicFromKey(rec.key); !topic) {
      outcome = topic.error();
    } else {
      bool threw = false;
      outcome = process(ctx, reader, *topic, rec, threw);
      if (reader.currentLost) return;  // its next owner handles it again
      throws = threw ? throws + 1 : 0;
      if (throws >= kMaxThrows) {
        core::LogError(
            "Kafka message processing failed with an internal error",
            {{"consumer", reader.number}, {"partition", rec.partition}, {"offset", rec.offset}, {"error", outcome}});
        outcome = upstream::NewPermanentError(outcome);
      }
    }

    if (outcome.ok() || upstream::IsPermanentError(outcome)) {
      if (outcome) {
        recordsPermanent_.Add();
        recordBad(outcome, rec);
      } else {
        recordsOK_.Add();
        if (rec.timestampMs >= 0) {
          recordLatency_.Observe(std::chrono::nanoseconds(core::Time::Now().UnixNano() - rec.timestampMs * 1000000));
        }
      }
      core::Error err = commit(ctx, reader, rec);
      if (err.ok()) {
        commits_.Add();
        markSuccess();
        return;
      }
      if (ctx.Done()) return;
      commitFailures_.Add();
      setKafkaStatus(false, err);
      core::LogError(
          "Kafka commit failed",
          {{"consumer", reader.number}, {"partition", rec.partition}, {"offset", rec.offset}, {"error", err}});
      // A refused commit most often means the group is rebalancing. The
      // member must give up its partitions inside its poll and rejoin before
      // the group can settle; handling the record again at once would spin on
      // the same refusal, publishing its reply each time. So serve the poll
      // until the rebalance has reached this member or the pause is over: a
      // partition taken away leaves the record to its next owner.
      if (!pauseFor(ctx, reader, kCommitRetryPause, true)) return;
      continue;
    }

    if (ctx.Done()) return;  // cut short by the stop: left for the group to hand out again
    recordsRetry_.Add();
    core::LogError(
        "Kafka message processing will retry",
        {{"consumer", reader.number}, {"partition", rec.partition}, {"offset", rec.offset}, {"error", outcome}});
    if (!pauseFor(ctx, reader, kRetryPause, false)) return;
  }
}

// Process runs on the reader's own thread. librdkafka takes a member out of
// the group when its poll is not called within max.poll.interval.ms, and
// rebalances are served only inside the poll: once a call has taken longer
// than a slice, the keeper serves the poll meanwhile (see keep). The reader
// still handles one record at a time: its partitions are paused during such
// a call, as during a retry pause, and a partition taken away ends the call
// early (its next owner handles the record). A call that ends within a slice
// costs the consumer nothing beyond two atomic stores and one uncontended lock.
core::Error KafkaConsumer::process(const core::Context& ctx, Reader& reader, const std::string& topic,
                                   const Record& rec, bool& threw) {
  auto [callCtx, cancel] = core::WithTimeout(ctx, kProcessLimit);
  core::ScopeExit cancelAtEnd([cancel = cancel] { cancel(); });
  core::Error outcome;
  reader.callCancel = cancel;
  reader.callSince.store(core::Clock::now().time_since_epoch().count(), std::memory_order_release);
  try {
    outcome = processor_.Process(callCtx, topic, rec.value);
    threw = upstream::IsInternalFault(outcome);
  } catch (const std::exception& e) {
    threw = true;
    outcome = upstream::NewInternalFault(e.what());
  } catch (...) {
    threw = true;
    outcome = upstream::NewInternalFault("unknown exception");
  }
  bool resume = false;
  {
    // Waits for a keeper's turn at this reader to end; none starts after.
    core::MutexLock lock(reader.keepMu);
    reader.callSince.store(0, std::memory_order_relaxed);
    resume = std::exchange(reader.keeperPaused, false);
  }
  reader.callCancel = core::CancelFunc();
  if (resume) {
    reader.waiting = false;
    reader.setPaused(false);
  }
  return outcome;
}

// One turn of the keeper at a reader: when the reader's Process call has run
// for a slice or longer, pauses the reader's partitions (once per call) and
// serves its poll once, cancelling the call when its record's partition has
// been taken away.
void KafkaConsumer::keep(const core::Context& ctx, Reader& reader) {
  auto longCall = [&reader] {
    const int64_t since = reader.callSince.load(std::memory_order_acquire);
    return since != 0 && core::Clock::now() - core::Clock::time_point(core::Clock::duration(since)) >= kPollSlice;
  };
  if (!longCall()) return;
  core::MutexLock lock(reader.keepMu);
  if (!longCall()) return;  // that call ended; the reader's thread has the consumer back
  if (!reader.keeperPaused) {
    reader.keeperPaused = true;
    reader.waiting = true;
    reader.setPaused(true);
  }
  serve(ctx, reader, core::Clock::duration::zero());
  if (reader.currentLost) reader.callCancel();
}

bool KafkaConsumer::pauseFor(const core::Context& ctx, Reader& reader, core::Clock::duration d, bool untilAssigned) {
  reader.waiting = true;
  reader.setPaused(true);
  auto until = core::Clock::now() + d;
  const uint64_t assignments = reader.assignments;
  while (!ctx.Done() && !reader.currentLost) {
    if (untilAssigned && reader.assignments != assignments) break;
    auto left = until - core::Clock::now();
    if (left <= core::Clock::duration::zero()) break;
    serve(ctx, reader, std::min<core::Clock::duration>(left, kPollSlice));
  }
  reader.waiting = false;
  reader.setPaused(false);
  return !ctx.Done() && !reader.currentLost;
}

core::Error KafkaConsumer::commit(const core::Context& ctx, Reader& reader, const Record& rec) {
  PartitionsPtr offsets(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(offsets.get(), rec.topic.c_str(), rec.partition)->offset = rec.offset + 1;
  // Sent through a queue of its own so that waiting for the answer can end
  // with the context; the call is still synchronous for the record.
  std::unique_ptr<rd_kafka_queue_t, QueueDeleter> q(rd_kafka_queue_new(reader.rk));
  if (rd_kafka_resp_err_t e = rd_kafka_commit_queue(reader.rk, offsets.get(), q.get(), nullptr, nullptr);
      e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return kafkaError(e);
  }
  auto giveUp = core::Clock::now() + kCommitLimit;
  bool stopping = false;
  for (;;) {
    if (ctx.Done() && !stopping) {
      stopping = true;
      giveUp = std::min(giveUp, core::Clock::now() + kCommitGrace);
    }
    if (core::Clock::now() >= giveUp) {
      if (stopping) return ctx.Err();
      return core::Error::New("Kafka commit: no answer within " + core::FormatDuration(kCommitLimit));
    }
    std::unique_ptr<rd_kafka_event_t, EventDeleter> ev(rd_kafka_queue_poll(q.get(), millis(kPollSlice)));
    if (ev == nullptr || rd_kafka_event_type(ev.get()) != RD_KAFKA_EVENT_OFFSET_COMMIT) continue;
    if (rd_kafka_resp_err_t e = rd_kafka_event_error(ev.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return core::Error::New(rd_kafka_event_error_string(ev.get()));
    }
    if (const rd_kafka_topic_partition_list_t* parts = rd_kafka_event_topic_partition_list(ev.get())) {
      for (int i = 0; i < parts->cnt; ++i) {
        if (parts->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) return kafkaError(parts->elems[i].err);
      }
    }
    return {};
  }
}

void KafkaConsumer::healthLoop(const core::Context& ctx, const std::vector<KafkaProperty>& connection) {
  do {
    core::Error err = checkKafka(ctx, connection);
    if (ctx.Done()) return;  // a check cut short says nothing about the cluster
    setKafkaStatus(err.ok(), err);
  } while (!ctx.WaitFor(kHealthInterval));
}

namespace {

// The check's own client: remembers the last failure librdkafka reports.
struct CheckClient {
  static void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* c = static_cast<CheckClient*>(opaque);
    auto code = static_cast<rd_kafka_resp_err_t>(err);
    // "1/1 brokers are down" says less than the connection failure before it.
    if (code != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || c->lastError.empty()) {
      c->lastError = reason != nullptr && *reason != '\0' ? reason : rd_kafka_err2str(code);
    }
    c->lastCode = code;
  }
  // Failures that no amount of waiting within the check will cure.
  bool hopeless() const {
    return lastCode == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || lastCode == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
           lastCode == RD_KAFKA_RESP_ERR__SSL || lastCode == RD_KAFKA_RESP_ERR__RESOLVE;
  }
  core::Error failure(rd_kafka_resp_err_t fallback) const {
    if (!lastError.empty()) return core::Error::New(lastError);
    return kafkaError(fallback);
  }

  std::string lastError;
  rd_kafka_resp_err_t lastCode = RD_KAFKA_RESP_ERR_NO_ERROR;
};

}  // namespace

namespace {

// The check's handle: a consumer without a group, used for lookups only, and
// the topic it looks at.
struct CheckHandle {
  rd_kafka_t* rk = nullptr;
  std::unique_ptr<rd_kafka_topic_t, TopicDeleter> topic;
  ~CheckHandle() {
    topic.reset();
    if (rk != nullptr) rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
};

core::Result<std::unique_ptr<CheckHandle>> openCheck(const std::vector<KafkaProperty>& props, const std::string& topic,
                                                     CheckClient& client) {
  auto conf = buildConf(props);
  if (!conf) return core::Fail(conf.error());
  rd_kafka_conf_set_opaque(conf->get(), &client);
  rd_kafka_conf_set_error_cb(conf->get(), CheckClient::onError);
  char errstr[512];
  auto h = std::make_unique<CheckHandle>();
  h->rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr);
  if (h->rk == nullptr) return core::Fail(core::Error::New(errstr));
  conf->release();
  h->topic.reset(rd_kafka_topic_new(h->rk, topic.c_str(), nullptr));
  if (h->topic == nullptr) return core::Fail(kafkaError(rd_kafka_last_error()));
  return h;
}

// How a step of the check ended: done, failed with an error, or out of time.
enum class CheckStep { Done, Failed, OutOfTime };

// Waits until the metadata names a leader for partition 0 of the topic.
// Each request waits in short slices so that the step ends with the context.
CheckStep waitForPartitionLeader(const core::Context& ctx, CheckHandle& h, const std::string& topic,
                                 const CheckClient& client, rd_kafka_resp_err_t& last, core::Error& err) {
  while (!ctx.Done()) {
    const rd_kafka_metadata_t* md = nullptr;
    last = rd_kafka_metadata(h.rk, 0, h.topic.get(), &md, millis(kPollSlice * 3));
    std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter> hold(md);
    rd_kafka_poll(h.rk, 0);  // delivers error events to `client`
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR && md != nullptr) {
      for (int i = 0; i < md->topic_cnt; ++i) {
        const rd_kafka_metadata_topic_t& t = md->topics[i];
        if (topic != t.topic) continue;
        if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          err = kafkaError(t.err);
          return CheckStep::Failed;
        }
        for (int j = 0; j < t.partition_cnt; ++j) {
          if (t.partitions[j].id == 0 && t.partitions[j].leader >= 0) return CheckStep::Done;
        }
      }
      err = core::Error::New("partition 0 of " + core::Quote(topic) + " has no leader");
      return CheckStep::Failed;
    }
    if (client.hopeless()) {
      err = client.failure(last);
      return CheckStep::Failed;
    }
  }
  return CheckStep::OutOfTime;
}

// Asks for the partition's offsets, which only its leader answers.
CheckStep queryLeaderOffsets(const core::Context& ctx, CheckHandle& h, const std::string& topic,
                             const CheckClient& client, rd_kafka_resp_err_t& last, core::Error& err) {
  while (!ctx.Done()) {
    int64_t low = 0, high = 0;
    last = rd_kafka_query_watermark_offsets(h.rk, topic.c_str(), 0, &low, &high, millis(kPollSlice * 3));
    rd_kafka_poll(h.rk, 0);
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR) return CheckStep::Done;
    if (last != RD_KAFKA_RESP_ERR__TIMED_OUT && last != RD_KAFKA_RESP_ERR__TRANSPORT &&
        last != RD_KAFKA_RESP_ERR__WAIT_COORD && last != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE &&
        last != RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION) {
      err = kafkaError(last);
      return CheckStep::Failed;
    }
    if (client.hopeless()) {
      err = client.failure(last);
      return CheckStep::Failed;
    }
  }
  return CheckStep::OutOfTime;
}

}  // namespace

// The reachability check: the topic's partition 0 has a leader, and that
// leader answers.
core::Error KafkaConsumer::checkKafka(const core::Context& parent, const std::vector<KafkaProperty>& connection) {
  const char* const what = "connect to Kafka partition leader";
  if (cfg_.Brokers.empty()) return core::Error::Wrap(what, core::Error::New("no Kafka broker configured"));
  auto [ctx, cancel] = core::WithTimeout(parent, kHealthLimit);
  core::ScopeExit cancelAtEnd([cancel = cancel] { cancel(); });

  std::vector<KafkaProperty> props = connection;
  props.emplace_back("bootstrap.servers", cfg_.Brokers.front());
  props.emplace_back("client.id", "kafka-upstream-check");
  // A check must never create the topic it looks for.
  props.emplace_back("allow.auto.create.topics", "false");
  CheckClient client;
  auto handle = openCheck(props, cfg_.Topic, client);
  if (!handle) return core::Error::Wrap(what, handle.error());

  rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TIMED_OUT;
  core::Error err;
  CheckStep step = waitForPartitionLeader(ctx, **handle, cfg_.Topic, client, last, err);
  if (step == CheckStep::Done) step = queryLeaderOffsets(ctx, **handle, cfg_.Topic, client, last, err);
  if (step == CheckStep::Done) return {};
  if (step == CheckStep::Failed) return core::Error::Wrap(what, err);
  // Out of time: the last failure the client reported says most.
  if (!client.lastError.empty()) return core::Error::Wrap(what, client.failure(last));
  return core::Error::Wrap(
      what, parent.Done() ? parent.Err() : core::Error::New("no answer within " + core::FormatDuration(kHealthLimit)));
}

}  // namespace kafka
