// The load of a data-path trial: the fleet's registration frames produced
// into the trial's topic at a steady rate, each device numbering its frames
// upwards, keyed by DeviceID, with where each landed.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "support/trial/common.h"
#include "support/trial/fleet.h"

namespace trial {

// How a producer is set up. The defaults never give a record up.
struct ProducerOptions {
  int lingerMs = 50;
  int messageTimeoutMs = 0;  // 0: retried for as long as it takes
  bool idempotent = false;   // no duplicates from the producer's own retries
  // Behind its pace, it sends the missed frames in a burst instead of
  // picking up the pace from now.
  bool catchUp = false;
};

// The steady load of the long trials: an idempotent producer that keeps a
// record for up to 15 minutes and makes up for lost time after a stall.
inline constexpr ProducerOptions kSteadyLoad{
    .lingerMs = 5, .messageTimeoutMs = 900000, .idempotent = true, .catchUp = true};

// Produces the fleet's frames at a steady rate, round-robin over the devices,
// and remembers where each landed.
class Producer {
 public:
  Producer(const std::string& bootstrap, const Fleet& fleet, double perSecond, ProducerOptions options = {});
  ~Producer();
  void Start();
  // Stops producing and waits for every delivery report (or until `limit`).
  void Stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  struct Landed {
    FrameID id;
    int32_t partition = -1;
    int64_t offset = -1;
    Clock::time_point at;  // when it was handed to the producer
  };
  std::vector<Landed> Delivered() const EXCLUDES(mu_);
  size_t Failed() const { return failed_; }
  size_t Count() const EXCLUDES(mu_);
  // The partition of each device that has had a record delivered.
  std::map<uint32_t, int32_t> Partitions() const EXCLUDES(mu_);
  // Records handed to the producer, and those the cluster acknowledged:
  // frame -> when it was handed over.
  std::map<FrameID, Clock::time_point> SentAt() const EXCLUDES(mu_);
  std::map<FrameID, Clock::time_point> DeliveredAt() const EXCLUDES(mu_);

 private:
  static void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque);
  void loop();

  const Fleet& fleet_;
  const double perSecond_;
  const ProducerOptions options_;
  rd_kafka_t* rk_ = nullptr;
  std::vector<uint32_t> next_;  // next frame number per device index, the loop's own
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable core::Mutex mu_;
  std::vector<Landed> delivered_ GUARDED_BY(mu_);
  std::map<uint32_t, int32_t> partitionOf_ GUARDED_BY(mu_);
  std::map<FrameID, Clock::time_point> sentAt_ GUARDED_BY(mu_);
  std::map<FrameID, Clock::time_point> deliveredAt_ GUARDED_BY(mu_);
  std::atomic<size_t> failed_{0};
};

}  // namespace trial
