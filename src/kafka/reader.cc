#include "kafka/reader.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/duration.h"
#include "kafka/client.h"

namespace kafka {

using namespace std::chrono_literals;

namespace {

// How long a commit already sent may still finish once the service stops, so
// that a finished record is not handed out again needlessly.
constexpr auto kCommitGrace = 1s;
// Longest wait for a commit's answer. The reader does not serve its poll
// meanwhile; a commit without an answer counts as refused.
constexpr auto kCommitLimit = 5s;

}  // namespace

core::Error groupReader::open(const std::vector<KafkaProperty>& settings, const std::vector<KafkaProperty>& member,
                              const std::string& subscribed) {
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
  topic = subscribed;
  // Errors and rebalances arrive through the consumer's own poll.
  rd_kafka_poll_set_consumer(rk);
  partitionsPtr topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t e = rd_kafka_subscribe(rk, topics.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return core::Error::Wrap("subscribe to Kafka topic", kafkaError(e));
  }
  return {};
}

void groupReader::close() {
  if (rk == nullptr) return;
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  rk = nullptr;
  backlog.clear();
}

bool groupReader::holds(const rd_kafka_topic_partition_list_t* parts, const fetchedRecord& r) {
  if (parts == nullptr) return true;
  for (int i = 0; i < parts->cnt; ++i) {
    if (parts->elems[i].partition == r.partition && r.topic == parts->elems[i].topic) return true;
  }
  return false;
}

void groupReader::dropRevoked(const rd_kafka_topic_partition_list_t* parts) {
  std::erase_if(backlog, [&](const fetchedRecord& r) { return holds(parts, r); });
  std::erase_if(finished, [&](const fetchedRecord& r) { return holds(parts, r); });
  if (current != nullptr && holds(parts, *current)) currentLost = true;
}

void groupReader::setPaused(bool paused) {
  rd_kafka_topic_partition_list_t* raw = nullptr;
  if (rd_kafka_assignment(rk, &raw) != RD_KAFKA_RESP_ERR_NO_ERROR || raw == nullptr) return;
  partitionsPtr parts(raw);
  if (paused) {
    rd_kafka_pause_partitions(rk, parts.get());
  } else {
    rd_kafka_resume_partitions(rk, parts.get());
  }
}

void groupReader::onRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                              void* opaque) {
  auto* r = static_cast<groupReader*>(opaque);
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
int groupReader::onStatistics(rd_kafka_t*, char* json, size_t len, void* opaque) {
  auto* r = static_cast<groupReader*>(opaque);
  if (r->lag != nullptr) r->lag->Set(r->number, PartitionLagFromStatistics(std::string_view(json, len)));
  return 0;  // the client frees the text
}

// Called inside the reader's poll for failures outside any one fetch. Of
// these, losing every broker (or being refused by them) stops all fetches and
// is reported like a failed fetch; a single dropped connection, which
// librdkafka mends by itself, is not.
void groupReader::onClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* r = static_cast<groupReader*>(opaque);
  auto code = static_cast<rd_kafka_resp_err_t>(err);
  if (code != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN && code != RD_KAFKA_RESP_ERR__AUTHENTICATION) return;
  r->clientError = reason != nullptr && *reason != '\0' ? reason : rd_kafka_err2str(code);
}

void groupReader::poll(const core::Context& ctx, core::Clock::duration wait) {
  messagePtr m(rd_kafka_consumer_poll(rk, millis(wait)));
  if (!clientError.empty()) {
    if (!ctx.Done()) failed(*this, core::Error::New(clientError));
    clientError.clear();
  }
  if (m == nullptr) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (!ctx.Done()) failed(*this, core::Error::New(rd_kafka_message_errstr(m.get())));
    return;
  }
  fetchedRecord rec;
  rec.topic = m->rkt != nullptr ? rd_kafka_topic_name(m->rkt) : topic;
  rec.partition = m->partition;
  rec.offset = m->offset;
  rec.timestampMs = rd_kafka_message_timestamp(m.get(), nullptr);
  if (m->key != nullptr) rec.key.assign(static_cast<const char*>(m->key), m->key_len);
  if (m->payload != nullptr) rec.value.assign(static_cast<const char*>(m->payload), m->len);
  backlog.push_back(std::move(rec));
}

bool groupReader::pauseFor(const core::Context& ctx, core::Clock::duration d, bool untilAssigned) {
  waiting = true;
  setPaused(true);
  auto until = core::Clock::now() + d;
  const uint64_t before = assignments;
  while (!ctx.Done() && !currentLost) {
    if (untilAssigned && assignments != before) break;
    auto left = until - core::Clock::now();
    if (left <= core::Clock::duration::zero()) break;
    poll(ctx, std::min<core::Clock::duration>(left, kPollSlice));
  }
  waiting = false;
  setPaused(false);
  return !ctx.Done() && !currentLost;
}

core::Error groupReader::commit(const core::Context& ctx, const std::vector<fetchedRecord>& records) {
  partitionsPtr offsets(rd_kafka_topic_partition_list_new(1));
  for (const fetchedRecord& rec : records) {
    rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_find(offsets.get(), rec.topic.c_str(), rec.partition);
    if (p == nullptr) p = rd_kafka_topic_partition_list_add(offsets.get(), rec.topic.c_str(), rec.partition);
    p->offset = std::max(p->offset, rec.offset + 1);
  }
  // Sent through a queue of its own so that waiting for the answer can end
  // with the context; the call is still synchronous for the records.
  queuePtr q(rd_kafka_queue_new(rk));
  if (rd_kafka_resp_err_t e = rd_kafka_commit_queue(rk, offsets.get(), q.get(), nullptr, nullptr);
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
    eventPtr ev(rd_kafka_queue_poll(q.get(), millis(kPollSlice)));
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

}  // namespace kafka
