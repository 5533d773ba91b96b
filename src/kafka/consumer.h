// The upstream Kafka consumer: the broker forwards every device frame into one
// Kafka topic, keyed by the DeviceID; this worker reads that topic as a member
// of one consumer group, hands each record to the processor as the device's
// MQTT upstream topic and frame, and commits a record only once it is done
// (processed, or rejected for good and listed as a bad packet). A reader
// commits its finished records together, synchronously, when it has nothing
// more fetched, before a retry pause, or after 32 records or 20 ms; a
// refused commit has every record it was to cover handled again. A transient
// failure keeps the record and tries it again every 2 seconds. Each Process
// call has 20 seconds and runs on the reader's own thread; once it has taken
// longer than a poll slice, a keeper serves the reader's consumer meanwhile.
// A record whose processing throws three times in a row is a fault in the
// code and is given up as a bad packet ("internal error").
//
// KafkaConsumer is the "kafka-upstream" worker. Besides its readers it runs a
// reachability check of the cluster every 15 seconds and keeps a KafkaStatus
// for readiness, the external API and the console.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/timetext.h"
#include "kafka/lag.h"
#include "kafka/settings.h"
#include "ops/metrics/instruments.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "worker/worker.h"

namespace kafka {

struct fetchedRecord;
struct groupReader;

// The consumer's state as shown to readiness, the external API and the
// console. The all-zero record stands for "Kafka disabled".
struct KafkaStatus {
  bool Enabled = false;
  bool Connected = false;    // last known reachability
  core::Time CheckedAt;      // last check or failure report
  core::Time LastMessageAt;  // last fetched record
  std::string LastError;     // last failure; cleared by a success
};

// {"enabled","connected","checked_at","last_message_at","last_error"} in that
// order; both times always written, "last_error" only when set.
core::json::Value KafkaStatusJSON(const KafkaStatus& s);

// What the consumer has done since start, for the operators' scrape. The
// counts only grow.
struct KafkaFigures {
  uint64_t RecordsOK = 0;              // records processed successfully
  uint64_t RecordsPermanent = 0;       // records given up for good (bad packets)
  uint64_t RecordsTransientRetry = 0;  // attempts that failed transiently and are retried
  uint64_t Commits = 0;
  uint64_t CommitFailures = 0;
  core::Time LastSuccessAt;  // last fetched record, commit or passed check; zero before
  // From a record's timestamp (as the cluster has it) to its reply
  // published, for every record processed successfully.
  metrics::HistogramSnapshot RecordLatency;
  // The partitions this instance reads, from the client's statistics (every
  // 5 s), in partition order.
  std::vector<PartitionLag> Lag;
};

// The device's MQTT upstream topic for a record key: "iot/0001/<key>/upstream"
// for eight upper-case hexadecimal digits that are a valid DeviceID, else a
// PermanentError.
core::Result<std::string> topicFromKey(std::string_view key);

class KafkaConsumer;

namespace kafkatesting {
// Gives the consumer's readers this group session time-out in place of the
// 30 s of their settings; set before Run. The tests' mock cluster holds every
// rebalance after a group's first open for the session time-out less a
// second, and there a member whose SyncGroup comes after the leader's is
// refused and joins again, which opens the next round: on a loaded machine a
// group of several readers can take a few rounds to settle. For tests only.
void SetSessionTimeout(KafkaConsumer& c, std::chrono::milliseconds t);
}  // namespace kafkatesting

class KafkaConsumer final : public worker::Worker {
 public:
  KafkaConsumer(config::KafkaConfig cfg, upstream::MessageProcessor& processor, upstream::Metrics& metrics);
  KafkaConsumer(const KafkaConsumer&) = delete;
  KafkaConsumer& operator=(const KafkaConsumer&) = delete;

  std::string Name() const override { return "kafka-upstream"; }
  // Fails when the reader settings cannot be built, and when one of its tasks
  // (a reader, the reachability check, the poll keeper) ends before the
  // context does, by an exception or otherwise: "Kafka consume task <n>: ..."
  // for a reader. The other tasks are stopped first and the status reads not
  // connected. Otherwise returns no error once the context has ended and every
  // reader has left the group.
  core::Error Run(const core::Context& ctx) override;
  // A copy of the current status.
  KafkaStatus Status() const;
  // The counts and the lag; takes no lock of the consume tasks.
  KafkaFigures Figures() const;

 private:
  struct Task;  // one reader and its Process call

  void consume(const core::Context& ctx, Task& task);
  // Handles one record until it is finished (true: processed, or given up
  // as a bad packet) or left (false: the stop, its partition taken away, or
  // handed back behind a refused commit).
  bool handle(const core::Context& ctx, Task& task, const fetchedRecord& rec);
  // Commits the reader's finished records. A refused commit is logged, sets
  // the status and hands the records back to be handled again (`waiting`,
  // when set, right after them), then pauses; false then, and when the
  // service stops first.
  bool commitFinished(const core::Context& ctx, groupReader& reader, const fetchedRecord* waiting);
  // One Process call for the record, within its own time limit, while the
  // reader's poll is served; `threw` tells an exception (a code fault).
  core::Error process(const core::Context& ctx, Task& task, const std::string& topic, const fetchedRecord& rec,
                      bool& threw);
  // Serves the poll of a reader whose Process call has run for a slice.
  void keep(const core::Context& ctx, Task& task);
  void fetchFailed(const groupReader& reader, const core::Error& err);
  void recordBad(const core::Error& err, const fetchedRecord& rec);
  void healthLoop(const core::Context& ctx, const std::vector<KafkaProperty>& connection);
  void setKafkaStatus(bool connected, const core::Error& err) EXCLUDES(statusMu_);
  void setFetched() EXCLUDES(statusMu_);

  friend void kafkatesting::SetSessionTimeout(KafkaConsumer& c, std::chrono::milliseconds t);

  const config::KafkaConfig cfg_;
  std::chrono::milliseconds sessionTimeout_{0};  // kafkatesting::SetSessionTimeout; 0: the settings'
  upstream::MessageProcessor& processor_;
  upstream::Metrics& metrics_;
  mutable core::SharedMutex statusMu_;
  KafkaStatus status_ GUARDED_BY(statusMu_);

  // The scrape's figures: relaxed additions only.
  void markSuccess();
  metrics::Count recordsOK_;
  metrics::Histogram recordLatency_;
  metrics::Count recordsPermanent_;
  metrics::Count recordsRetry_;
  metrics::Count commits_;
  metrics::Count commitFailures_;
  std::atomic<int64_t> lastSuccessUnixNano_{0};  // 0: never
  std::shared_ptr<lagBoard> lag_;
};

std::shared_ptr<KafkaConsumer> NewKafkaConsumer(const config::KafkaConfig& cfg, upstream::MessageProcessor& processor,
                                                upstream::Metrics& metrics);

}  // namespace kafka
