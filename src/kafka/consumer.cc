#include "kafka/consumer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/mutex.h"
#include "core/scope.h"
#include "kafka/client.h"
#include "kafka/health.h"
#include "kafka/reader.h"
#include "upstream/errors.h"

namespace kafka {

using namespace std::chrono_literals;

namespace {

constexpr auto kRetryPause = 2s;
// Longest wait after a refused commit before the records are handled again. A
// refusal during a rebalance reaches the member only with its next heartbeat
// (every 3 s); until then each new attempt is refused the same way.
constexpr auto kCommitRetryPause = 1s;
constexpr auto kHealthInterval = 15s;
// Finished records are committed together: once the reader has nothing more
// fetched, before it pauses for a retry, when this many have gathered, or
// this long after the first of them finished.
constexpr size_t kCommitBatch = 32;
constexpr auto kCommitDelay = 20ms;
// Time limit of one Process call, well inside the group's poll interval
// (max.poll.interval.ms, 30 s): it bounds the device lock, the slot call and
// the publication together. Its expiry is a transient failure.
constexpr auto kProcessLimit = 20s;
// A record whose processing threw this many times in a row is given up: an
// exception is a fault in the code, which retrying does not cure.
constexpr int kMaxThrows = 3;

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

// One consume task: its reader and the Process call running on the task's
// thread. While a call has run for longer than a poll slice, the keeper
// serves the reader's poll in the task's stead (see keep), and the task takes
// the reader back under keepMu once the call is over.
struct KafkaConsumer::Task {
  Task(int number, lagBoard* lag, groupReader::FailureSink failed) : reader(number, lag, std::move(failed)) {}

  groupReader reader;
  // When the running Process call started (steady clock, ns); 0 while the
  // task is not inside one. Set by the task before the call, with everything
  // above published; cleared by it under keepMu.
  std::atomic<int64_t> callSince{0};
  core::CancelFunc callCancel;                   // ends the running call; set before callSince
  core::Mutex keepMu;                            // held while the keeper serves this reader
  bool keeperPaused GUARDED_BY(keepMu) = false;  // the keeper paused the partitions
};

KafkaConsumer::KafkaConsumer(config::KafkaConfig c, upstream::MessageProcessor& p, upstream::Metrics& m)
    : cfg_(std::move(c)), processor_(p), metrics_(m), lag_(std::make_shared<lagBoard>()) {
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

void kafkatesting::SetSessionTimeout(KafkaConsumer& c, std::chrono::milliseconds t) { c.sessionTimeout_ = t; }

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

void KafkaConsumer::recordBad(const core::Error& err, const fetchedRecord& rec) {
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
  auto connection = KafkaConnectionSettings(cfg_);
  if (!connection) return connection.error();
  auto settings = KafkaReaderSettings(cfg_, *connection);
  if (!settings) return settings.error();
  if (sessionTimeout_.count() > 0) {
    for (auto& [name, value] : *settings) {
      if (name == "session.timeout.ms") value = std::to_string(sessionTimeout_.count());
    }
  }

  // Every reader is created before anything starts, so that a setting the
  // client refuses ends Run at once, with nothing left running.
  auto failed = [this](const groupReader& reader, const core::Error& err) { fetchFailed(reader, err); };
  std::vector<std::unique_ptr<Task>> readers;
  for (int64_t n = 1; n <= cfg_.ConsumerCount; ++n) {
    const int number = static_cast<int>(n);
    readers.push_back(std::make_unique<Task>(number, lag_.get(), failed));
    if (auto err = readers.back()->reader.open(*settings, KafkaMemberSettings(cfg_, number), cfg_.Topic)) {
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
    tasks.emplace_back([&, runCtx = runCtx, task = r.get()] {
      runTask("Kafka consume task", task->reader.number, [&] { consume(runCtx, *task); });
      task->reader.close();
    });
  }
  runCtx.Wait();
  for (auto& t : tasks) t.join();
  readers.clear();
  lag_->Clear();  // this instance reads no partition any more

  core::Error first = failure.Get();
  core::WriterLock lock(statusMu_);
  status_.Connected = false;
  status_.CheckedAt = core::Time::Now();
  // A record fetched by another reader meanwhile may have cleared it.
  if (first) status_.LastError = first.message();
  return first;
}

void KafkaConsumer::fetchFailed(const groupReader& reader, const core::Error& err) {
  setKafkaStatus(false, err);
  core::LogError("Kafka fetch failed", {{"consumer", reader.number}, {"error", err}});
}

void KafkaConsumer::consume(const core::Context& ctx, Task& task) {
  groupReader& reader = task.reader;
  while (!ctx.Done()) {
    // Polled before every record, also while the backlog is worked off, so
    // that a rebalance is served at once and the poll interval never runs
    // out. One poll takes at most one record: the backlog does not grow.
    const bool idle = reader.backlog.empty() && reader.finished.empty();
    reader.poll(ctx, idle ? kPollSlice : core::Clock::duration::zero());
    if (reader.backlog.empty()) {
      // Nothing more fetched: what is finished is committed now.
      if (!reader.finished.empty()) commitFinished(ctx, reader, nullptr);
      continue;
    }
    fetchedRecord rec = std::move(reader.backlog.front());
    reader.backlog.pop_front();
    if (!rec.again) setFetched();
    if (!handle(ctx, task, rec)) continue;
    const auto now = core::Clock::now();
    if (reader.finished.empty()) reader.finishedSince = now;
    reader.finished.push_back(std::move(rec));
    if (reader.finished.size() >= kCommitBatch || now - reader.finishedSince >= kCommitDelay) {
      commitFinished(ctx, reader, nullptr);
    }
  }
  // Finished before the stop: committed within the commit's grace.
  if (!reader.finished.empty()) commitFinished(ctx, reader, nullptr);
}

bool KafkaConsumer::commitFinished(const core::Context& ctx, groupReader& reader, const fetchedRecord* waiting) {
  core::Error err = reader.commit(ctx, reader.finished);
  if (err.ok()) {
    commits_.Add(reader.finished.size());
    markSuccess();
    reader.finished.clear();
    return true;
  }
  if (ctx.Done()) {
    reader.finished.clear();  // stopping: left for the group to hand out again
    return false;
  }
  commitFailures_.Add();
  setKafkaStatus(false, err);
  // One line per partition, with the last record the commit was to cover.
  for (size_t i = 0; i < reader.finished.size(); ++i) {
    const fetchedRecord& rec = reader.finished[i];
    bool last = true;
    for (size_t j = i + 1; j < reader.finished.size() && last; ++j) {
      last = reader.finished[j].partition != rec.partition || reader.finished[j].topic != rec.topic;
    }
    if (!last) continue;
    core::LogError("Kafka commit failed",
                   {{"consumer", reader.number}, {"partition", rec.partition}, {"offset", rec.offset}, {"error", err}});
  }
  // Every record the commit was to cover is handled again before the next
  // commit, in its order and ahead of what was fetched after it (`waiting`,
  // the record whose retry asked for the commit, comes right after them).
  if (waiting != nullptr) {
    reader.backlog.push_front(*waiting);
    reader.backlog.front().again = true;
  }
  for (auto it = reader.finished.rbegin(); it != reader.finished.rend(); ++it) {
    it->again = true;
    reader.backlog.push_front(std::move(*it));
  }
  reader.finished.clear();
  // A refused commit most often means the group is rebalancing. The member
  // must give up its partitions inside its poll and rejoin before the group
  // can settle; handling the records again at once would spin on the same
  // refusal, publishing their replies each time. So serve the poll until the
  // rebalance has reached this member or the pause is over: a partition taken
  // away leaves its records to their next owner.
  reader.pauseFor(ctx, kCommitRetryPause, true);
  return false;
}

bool KafkaConsumer::handle(const core::Context& ctx, Task& task, const fetchedRecord& rec) {
  groupReader& reader = task.reader;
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
      outcome = process(ctx, task, *topic, rec, threw);
      if (reader.currentLost) return false;  // its next owner handles it again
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
      return true;
    }

    if (ctx.Done()) return false;  // cut short by the stop: left for the group to hand out again
    recordsRetry_.Add();
    core::LogError(
        "Kafka message processing will retry",
        {{"consumer", reader.number}, {"partition", rec.partition}, {"offset", rec.offset}, {"error", outcome}});
    // What is finished is committed before the pause, not held back by this
    // record's retries; a refused commit hands this record back behind them.
    if (!reader.finished.empty() && !commitFinished(ctx, reader, &rec)) return false;
    if (!reader.pauseFor(ctx, kRetryPause, false)) return false;
  }
  return false;
}

// Process runs on the reader's own thread. librdkafka takes a member out of
// the group when its poll is not called within max.poll.interval.ms, and
// rebalances are served only inside the poll: once a call has taken longer
// than a slice, the keeper serves the poll meanwhile (see keep). The reader
// still handles one record at a time: its partitions are paused during such
// a call, as during a retry pause, and a partition taken away ends the call
// early (its next owner handles the record). A call that ends within a slice
// costs the consumer nothing beyond two atomic stores and one uncontended lock.
core::Error KafkaConsumer::process(const core::Context& ctx, Task& task, const std::string& topic,
                                   const fetchedRecord& rec, bool& threw) {
  auto [callCtx, cancel] = core::WithTimeout(ctx, kProcessLimit);
  core::ScopeExit cancelAtEnd([cancel = cancel] { cancel(); });
  core::Error outcome;
  task.callCancel = cancel;
  task.callSince.store(core::Clock::now().time_since_epoch().count(), std::memory_order_release);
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
    core::MutexLock lock(task.keepMu);
    task.callSince.store(0, std::memory_order_relaxed);
    resume = std::exchange(task.keeperPaused, false);
  }
  task.callCancel = core::CancelFunc();
  if (resume) {
    task.reader.waiting = false;
    task.reader.setPaused(false);
  }
  return outcome;
}

// One turn of the keeper at a reader: when the reader's Process call has run
// for a slice or longer, pauses the reader's partitions (once per call) and
// serves its poll once, cancelling the call when its record's partition has
// been taken away.
void KafkaConsumer::keep(const core::Context& ctx, Task& task) {
  auto longCall = [&task] {
    const int64_t since = task.callSince.load(std::memory_order_acquire);
    return since != 0 && core::Clock::now() - core::Clock::time_point(core::Clock::duration(since)) >= kPollSlice;
  };
  if (!longCall()) return;
  core::MutexLock lock(task.keepMu);
  if (!longCall()) return;  // that call ended; the task's thread has the reader back
  if (!task.keeperPaused) {
    task.keeperPaused = true;
    task.reader.waiting = true;
    task.reader.setPaused(true);
  }
  task.reader.poll(ctx, core::Clock::duration::zero());
  if (task.reader.currentLost) task.callCancel();
}

void KafkaConsumer::healthLoop(const core::Context& ctx, const std::vector<KafkaProperty>& connection) {
  do {
    core::Error err = checkKafka(ctx, cfg_, connection);
    if (ctx.Done()) return;  // a check cut short says nothing about the cluster
    setKafkaStatus(err.ok(), err);
  } while (!ctx.WaitFor(kHealthInterval));
}

}  // namespace kafka
