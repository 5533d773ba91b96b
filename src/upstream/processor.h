// The upstream processor: one device frame in, a registration at the slot
// service and a numbered, encrypted reply out, with counters and per-device
// state kept in Metrics. It never logs; its callers do.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "iotauth/cache.h"
#include "slot/client.h"
#include "upstream/errors.h"
#include "upstream/frames.h"
#include "upstream/metrics.h"
#include "upstream/publisher.h"
#include "wire/codec.h"

namespace upstream {

// What the Kafka consumer hands each upstream message to.
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  // No error: done. A PermanentError: failed for good (commit, record a bad
  // packet). Any other error: try the same message again later.
  virtual core::Error Process(const core::Context& ctx, std::string_view topic, std::string_view payload) = 0;
};

class Processor final : public MessageProcessor {
 public:
  Processor(iotauth::Cache& cache, slot::Registrar& registrar, Publisher& publisher, Metrics& metrics,
            const wire::IV& fixedIV);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  core::Error Process(const core::Context& ctx, std::string_view topic, std::string_view payload) override;

  // Sends a hand-made registration reply in a new downstream frame. Records
  // no reply and changes no counter but ackPublished.
  core::Error PublishTestACK(const core::Context& ctx, uint32_t deviceID, uint32_t replyFrame, int32_t status,
                             std::string_view message);

 private:
  // One device's lock, held across that device's registration and reply. A
  // waiter gives up when its context ends.
  class DeviceLock {
   public:
    core::Error Lock(const core::Context& ctx) EXCLUDES(mu_);
    void Unlock() EXCLUDES(mu_);

   private:
    core::Mutex mu_;
    core::CondVar cv_;
    bool held_ GUARDED_BY(mu_) = false;
  };
  class DeviceGuard;

  // A frame that passed decoding and the envelope checks.
  struct Upstream {
    uint32_t deviceID = 0;
    wire::Key key{};
    wire::tmx3v1::Envelope env;
    wire::tmx3v1::Request req;
  };

  // What was answered to a frame before.
  struct StoredReply {
    int32_t status = 0;
    std::string message;
  };

  core::Error process(const core::Context& ctx, std::string_view topic, std::string_view payload);
  core::Result<Upstream> decodeUpstream(std::string_view topic, std::string_view payload);
  core::Result<std::optional<StoredReply>> applyFrameRules(const Upstream& up);
  core::Error registerAndReply(const core::Context& ctx, const Upstream& up);
  core::Error publishTestACK(const core::Context& ctx, uint32_t deviceID, uint32_t replyFrame, int32_t status,
                             std::string_view message);
  core::Error sendRegisterResponse(const core::Context& ctx, uint32_t deviceID, const wire::tmx3v1::Envelope& upstream,
                                   const wire::Key& key, int32_t status, const std::string& message, bool repeat);
  core::Result<std::string> encodeRegisterResp(uint32_t deviceID, const ReplyNumbers& numbers, uint32_t replyFrame,
                                               int32_t status, std::string_view message, const wire::Key& key) const;
  core::Error permanent(uint32_t deviceID, core::Error err);
  void setError(uint32_t deviceID, const core::Error& err);
  DeviceLock& deviceLock(uint32_t deviceID);

  iotauth::Cache& cache_;
  slot::Registrar& registrar_;
  Publisher& publisher_;
  Metrics& metrics_;
  const wire::IV fixedIV_;
  // One lock per device, created on first need and never removed. The map is
  // split into stripes by DeviceID, each guarded by its own mutex, so that
  // distinct devices do not meet on one lock.
  static constexpr size_t kLockStripes = 64;
  struct alignas(64) LockStripe {
    core::Mutex mu;
    std::unordered_map<uint32_t, std::unique_ptr<DeviceLock>> byDevice GUARDED_BY(mu);
  };
  std::array<LockStripe, kLockStripes> locks_;
};

std::unique_ptr<Processor> NewProcessor(iotauth::Cache& cache, slot::Registrar& registrar, Publisher& publisher,
                                        Metrics& metrics, const wire::IV& fixedIV);

}  // namespace upstream
