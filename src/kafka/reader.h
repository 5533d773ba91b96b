// One reader of the upstream topic: a member of the consumer group with its
// own librdkafka handle. It fetches records into its backlog, serves the
// group's rebalances inside its poll, pauses its partitions while its record
// waits, and commits a finished record.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "kafka/lag.h"
#include "kafka/settings.h"

namespace kafka {

// One fetched record, copied out of librdkafka's buffers.
struct fetchedRecord {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  int64_t timestampMs = -1;  // the record's timestamp (Unix milliseconds); -1 when it has none
  std::string key;
  std::string value;
  bool again = false;  // handed back after a refused commit, not fetched anew
};

// One group member and the state its rebalance callback shares with its
// consume task. Both run on the task's thread, inside the member's poll;
// while the task's Process call has run for longer than a poll slice, the
// consumer's keeper polls in the task's stead, one at a time with it.
struct groupReader {
  // Receives the failures the poll reports: a failed fetch, and a cluster
  // lost or refusing the member.
  using FailureSink = std::function<void(const groupReader& reader, const core::Error& err)>;

  groupReader(int n, lagBoard* board, FailureSink sink) : number(n), lag(board), failed(std::move(sink)) {}
  groupReader(const groupReader&) = delete;
  groupReader& operator=(const groupReader&) = delete;
  ~groupReader() { close(); }

  // Creates the group member and subscribes it to the topic.
  core::Error open(const std::vector<KafkaProperty>& settings, const std::vector<KafkaProperty>& member,
                   const std::string& topic);
  // Leaves the group and frees the handle.
  void close();

  // Serves the poll once for up to `wait`: a record goes to the backlog, a
  // failure goes to the sink unless the context has ended; rebalances and
  // statistics are served inside.
  void poll(const core::Context& ctx, core::Clock::duration wait);
  // Waits `d` with the partitions paused, still serving the poll so that the
  // member stays in the group and takes part in rebalances; with
  // `untilAssigned` the wait also ends once the member has received a new
  // assignment. False when the context ended or the current record's
  // partition was taken away meanwhile.
  bool pauseFor(const core::Context& ctx, core::Clock::duration d, bool untilAssigned);
  // Commits, for every partition among `records`, the offset after the last
  // of them there, and waits for the answer: up to 5 s, or 1 s more once the
  // context has ended (then failing with the context's error). The poll is
  // not served meanwhile.
  core::Error commit(const core::Context& ctx, const std::vector<fetchedRecord>& records);
  // Pauses or resumes every partition assigned now.
  void setPaused(bool paused);

  const int number;
  rd_kafka_t* rk = nullptr;
  std::string topic;  // the subscribed topic
  // Records fetched while another one was being handled or waited for its
  // retry; handled in order.
  std::deque<fetchedRecord> backlog;
  // Records finished (processed, or given up as bad packets) and not yet
  // committed, in the order they were handled; since when the first of them
  // waits.
  std::vector<fetchedRecord> finished;
  core::Clock::time_point finishedSince;
  bool waiting = false;                    // holds back its partitions, new ones too
  uint64_t assignments = 0;                // assignments received so far
  const fetchedRecord* current = nullptr;  // the record being handled
  bool currentLost = false;                // its partition went to another member
  lagBoard* const lag;                     // where statistics reports go; may be null
  const FailureSink failed;
  std::string clientError;  // from onClientError, not yet reported

 private:
  static bool holds(const rd_kafka_topic_partition_list_t* parts, const fetchedRecord& r);
  // Forgets what this reader holds of partitions it no longer owns (nullptr:
  // of all of them).
  void dropRevoked(const rd_kafka_topic_partition_list_t* parts);
  static void onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque);
  static int onStatistics(rd_kafka_t*, char* json, size_t len, void* opaque);
  static void onClientError(rd_kafka_t*, int err, const char* reason, void* opaque);
};

}  // namespace kafka
