/*
 * Feeds the fleet's frames into Kafka at a fixed pace and records the fate of each. A thread of
 * its own runs loop(), which hands records to librdkafka and polls it; the polls run onDelivery,
 * which files the acknowledged ones. What both write is guarded by the mutex, and the getters
 * return copies. Start comes once, and Stop must end the loop before the client is destroyed.
 */
#include "support/trial/producer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/text.h"

namespace trial {

using namespace std::chrono_literals;

namespace {

// A record on its way: what the delivery report completes.
struct InFlight {
  // Allocated by loop() for each record; it belongs to the delivery report once librdkafka has
  // accepted the record.
  Producer::Landed landed;
};

}  // namespace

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
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
  rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
  // Gives onDelivery, a static function, the producer whose maps and counters it fills.
  rd_kafka_conf_set_opaque(conf, this);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) {
    std::fprintf(stderr, "producer: %s\n", err);
    std::abort();
  }
}

Producer::~Producer() {
  Stop();
  rd_kafka_destroy(rk_);
}

void Producer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  // Frees the record's entry on each way out of the callback.
  std::unique_ptr<InFlight> f(static_cast<InFlight*>(m->_private));
  auto* self = static_cast<Producer*>(opaque);
  if (!f) return;
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++self->failed_;
    std::fprintf(stderr, "produce failed: %s\n", rd_kafka_err2str(m->err));
    return;
  }
  f->landed.partition = m->partition;
  f->landed.offset = m->offset;
  core::MutexLock lock(self->mu_);
  self->delivered_.push_back(f->landed);
  self->partitionOf_[f->landed.id.device] = m->partition;
  // The time stored is that of the handover, not of the acknowledgement.
  self->deliveredAt_.emplace(f->landed.id, f->landed.at);
}

void Producer::Start() {
  thread_ = std::thread([this] { loop(); });
}

void Producer::Stop(std::optional<std::chrono::milliseconds> limit) {
  // The loop is joined before the queue is drained, so that no record joins it meanwhile. The
  // limit covers the draining only, and without one the wait lasts until the queue is empty.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  const auto until = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (rd_kafka_outq_len(rk_) > 0 && (!limit || Clock::now() < until)) rd_kafka_poll(rk_, 100);
}

void Producer::loop() {
  // The time between two records over the whole fleet, not per device: 200 per second give 5 ms.
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond_));
  auto next = Clock::now();
  size_t i = 0;
  const auto& ids = fleet_.Devices();
  while (!stop_) {
    std::this_thread::sleep_until(next);
    next += step;
    size_t d = i++ % ids.size();
    uint32_t id = ids[d];
    auto* f = new InFlight{{{id, next_[d]++}, -1, -1, Clock::now()}};
    const FrameID sent = f->landed.id;
    const Clock::time_point sentAt = f->landed.at;
    std::string key = core::Hex08(id);
    std::string value = fleet_.Frame(id, f->landed.id.frame);
    for (;;) {
      auto e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_KEY(key.data(), key.size()),
                                 RD_KAFKA_V_VALUE(value.data(), value.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                                 RD_KAFKA_V_OPAQUE(f), RD_KAFKA_V_END);
      if (e == RD_KAFKA_RESP_ERR_NO_ERROR) {
        // Released before the next poll, whose onDelivery locks the same mutex on this thread.
        core::MutexLock lock(mu_);
        sentAt_.emplace(sent, sentAt);
        break;
      }
      // Only a full queue is tried again. After another error no report will come, so the entry is
      // freed here.
      if (e != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        std::fprintf(stderr, "produce: %s\n", rd_kafka_err2str(e));
        delete f;
        ++failed_;
        break;
      }
      rd_kafka_poll(rk_, 10);
    }
    rd_kafka_poll(rk_, 0);
    // Behind by more than a second (a loaded machine): pick up the pace
    // from now instead of bursting.
    if (!options_.catchUp && Clock::now() - next > 1s) next = Clock::now();
  }
}

std::vector<Producer::Landed> Producer::Delivered() const {
  core::MutexLock lock(mu_);
  return delivered_;
}

std::map<uint32_t, int32_t> Producer::Partitions() const {
  core::MutexLock lock(mu_);
  return partitionOf_;
}

std::map<FrameID, Clock::time_point> Producer::SentAt() const {
  core::MutexLock lock(mu_);
  return sentAt_;
}

std::map<FrameID, Clock::time_point> Producer::DeliveredAt() const {
  core::MutexLock lock(mu_);
  return deliveredAt_;
}

size_t Producer::Count() const {
  core::MutexLock lock(mu_);
  return delivered_.size();
}

}  // namespace trial
