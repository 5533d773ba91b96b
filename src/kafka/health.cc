#include "kafka/health.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/scope.h"
#include "core/text.h"
#include "kafka/client.h"

namespace kafka {

using namespace std::chrono_literals;

namespace {

constexpr auto kHealthLimit = 8s;

// The check's own client: remembers the last failure librdkafka reports.
struct checkClient {
  static void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* c = static_cast<checkClient*>(opaque);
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

// The check's handle: a consumer without a group, used for lookups only, and
// the topic it looks at.
struct checkHandle {
  rd_kafka_t* rk = nullptr;
  topicPtr topic;
  ~checkHandle() {
    topic.reset();
    if (rk != nullptr) rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
};

core::Result<std::unique_ptr<checkHandle>> openCheck(const std::vector<KafkaProperty>& props, const std::string& topic,
                                                     checkClient& client) {
  auto conf = buildConf(props);
  if (!conf) return core::Fail(conf.error());
  rd_kafka_conf_set_opaque(conf->get(), &client);
  rd_kafka_conf_set_error_cb(conf->get(), checkClient::onError);
  char errstr[512];
  auto h = std::make_unique<checkHandle>();
  h->rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr);
  if (h->rk == nullptr) return core::Fail(core::Error::New(errstr));
  conf->release();
  h->topic.reset(rd_kafka_topic_new(h->rk, topic.c_str(), nullptr));
  if (h->topic == nullptr) return core::Fail(kafkaError(rd_kafka_last_error()));
  return h;
}

// How a step of the check ended: done, failed with an error, or out of time.
enum class checkStep { Done, Failed, OutOfTime };

// Waits until the metadata names a leader for partition 0 of the topic.
// Each request waits in short slices so that the step ends with the context.
checkStep waitForPartitionLeader(const core::Context& ctx, checkHandle& h, const std::string& topic,
                                 const checkClient& client, rd_kafka_resp_err_t& last, core::Error& err) {
  while (!ctx.Done()) {
    const rd_kafka_metadata_t* md = nullptr;
    last = rd_kafka_metadata(h.rk, 0, h.topic.get(), &md, millis(kPollSlice * 3));
    metadataPtr hold(md);
    rd_kafka_poll(h.rk, 0);  // delivers error events to `client`
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR && md != nullptr) {
      for (int i = 0; i < md->topic_cnt; ++i) {
        const rd_kafka_metadata_topic_t& t = md->topics[i];
        if (topic != t.topic) continue;
        if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
          err = kafkaError(t.err);
          return checkStep::Failed;
        }
        for (int j = 0; j < t.partition_cnt; ++j) {
          if (t.partitions[j].id == 0 && t.partitions[j].leader >= 0) return checkStep::Done;
        }
      }
      err = core::Error::New("partition 0 of " + core::Quote(topic) + " has no leader");
      return checkStep::Failed;
    }
    if (client.hopeless()) {
      err = client.failure(last);
      return checkStep::Failed;
    }
  }
  return checkStep::OutOfTime;
}

// Asks for the partition's offsets, which only its leader answers.
checkStep queryLeaderOffsets(const core::Context& ctx, checkHandle& h, const std::string& topic,
                             const checkClient& client, rd_kafka_resp_err_t& last, core::Error& err) {
  while (!ctx.Done()) {
    int64_t low = 0, high = 0;
    last = rd_kafka_query_watermark_offsets(h.rk, topic.c_str(), 0, &low, &high, millis(kPollSlice * 3));
    rd_kafka_poll(h.rk, 0);
    if (last == RD_KAFKA_RESP_ERR_NO_ERROR) return checkStep::Done;
    if (last != RD_KAFKA_RESP_ERR__TIMED_OUT && last != RD_KAFKA_RESP_ERR__TRANSPORT &&
        last != RD_KAFKA_RESP_ERR__WAIT_COORD && last != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE &&
        last != RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION) {
      err = kafkaError(last);
      return checkStep::Failed;
    }
    if (client.hopeless()) {
      err = client.failure(last);
      return checkStep::Failed;
    }
  }
  return checkStep::OutOfTime;
}

}  // namespace

// The reachability check: the topic's partition 0 has a leader, and that
// leader answers.
core::Error checkKafka(const core::Context& parent, const config::KafkaConfig& cfg,
                       const std::vector<KafkaProperty>& connection) {
  const char* const what = "connect to Kafka partition leader";
  if (cfg.Brokers.empty()) return core::Error::Wrap(what, core::Error::New("no Kafka broker configured"));
  auto [ctx, cancel] = core::WithTimeout(parent, kHealthLimit);
  core::ScopeExit cancelAtEnd([cancel = cancel] { cancel(); });

  std::vector<KafkaProperty> props = connection;
  props.emplace_back("bootstrap.servers", cfg.Brokers.front());
  props.emplace_back("client.id", "kafka-upstream-check");
  // A check must never create the topic it looks for.
  props.emplace_back("allow.auto.create.topics", "false");
  checkClient client;
  auto handle = openCheck(props, cfg.Topic, client);
  if (!handle) return core::Error::Wrap(what, handle.error());

  rd_kafka_resp_err_t last = RD_KAFKA_RESP_ERR__TIMED_OUT;
  core::Error err;
  checkStep step = waitForPartitionLeader(ctx, **handle, cfg.Topic, client, last, err);
  if (step == checkStep::Done) step = queryLeaderOffsets(ctx, **handle, cfg.Topic, client, last, err);
  if (step == checkStep::Done) return {};
  if (step == checkStep::Failed) return core::Error::Wrap(what, err);
  // Out of time: the last failure the client reported says most.
  if (!client.lastError.empty()) return core::Error::Wrap(what, client.failure(last));
  return core::Error::Wrap(
      what, parent.Done() ? parent.Err() : core::Error::New("no answer within " + core::FormatDuration(kHealthLimit)));
}

}  // namespace kafka
