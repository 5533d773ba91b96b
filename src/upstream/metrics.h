// The data path's in-memory record since start: counters, per-device frame
// state and the most recent upstream messages given up for good.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/mutex.h"
#include "core/timetext.h"

namespace upstream {

// The counters as seen at one moment (read one by one, not one cut).
struct MetricsSnapshot {
  uint64_t KafkaReceived = 0;
  uint64_t Processed = 0;
  uint64_t ACKPublished = 0;
  uint64_t APIPublished = 0;
  uint64_t Invalid = 0;
  uint64_t Transient = 0;
  uint64_t RegisterOK = 0;
  uint64_t RegisterError = 0;
  int64_t Devices = 0;
};

// What the server knows about one device's traffic.
struct DeviceState {
  uint32_t DeviceID = 0;
  std::string DeviceIDHex;
  core::Time LastUpstreamAt;
  uint32_t LastUpstreamFrame = 0;  // 0: no frame yet
  uint32_t LastUpstreamSeq = 0;
  uint32_t LastDownstreamFrame = 0;  // 0: no reply yet
  uint32_t LastDownstreamSeq = 0;
  uint64_t PacketLossCount = 0;
  uint64_t DuplicateCount = 0;
  uint64_t CorruptCount = 0;
  uint64_t ProcessedCount = 0;
  std::string LastError;
  std::string LastStatus;
  // The last reply on record; internal, never rendered.
  uint32_t lastReplyFrame = 0;  // 0: none
  int32_t lastReplyStatus = 0;
  std::string lastReplyMessage;
};

// One upstream message given up for good.
struct BadPacket {
  core::Time At;
  std::string Topic;
  int Partition = 0;
  int64_t Offset = 0;
  std::string Reason;
  std::string Payload;  // upper-case hexadecimal of the first 256 bytes
};

// The bounds of the bad-packet list.
inline constexpr size_t kMaxBadPackets = 200;
inline constexpr size_t kMaxBadPacketPayloadBytes = 256;

// The `Payload` text of a bad packet: its first 256 bytes at most, in hexadecimal.
std::string BadPacketPayload(std::string_view value);

// A counter that only grows, added to from many threads at once. Each thread
// adds to a cell of its own, on a cache line of its own, so that concurrent
// additions do not contend; a read sums the cells (each addition is atomic,
// and the sum seen by one reader never goes down).
class Counter {
 public:
  void Add(uint64_t n = 1) { cells_[cellIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Load() const;

 private:
  static constexpr size_t kCells = 16;
  struct alignas(64) Cell {
    std::atomic<uint64_t> v{0};
  };
  static size_t cellIndex();
  std::array<Cell, kCells> cells_;
};

class Metrics {
 public:
  // Exclusive access to one device's record, created on first need. Holds
  // the record's write lock until it goes away, so keep it short-lived and
  // never hold it across a network call.
  class DeviceHandle {
   public:
    DeviceState& operator*() const { return *st_; }
    DeviceState* operator->() const { return st_; }

   private:
    friend class Metrics;
    DeviceHandle(core::WriterLock l, DeviceState* st) : lock_(std::move(l)), st_(st) {}
    core::WriterLock lock_;
    DeviceState* st_;
  };

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  MetricsSnapshot Snapshot() const;
  // Copies of every device's state, in no particular order.
  std::vector<DeviceState> Devices() const;
  // A copy of the bad-packet list, oldest first.
  std::vector<BadPacket> BadPackets() const;
  // Appends, dropping the oldest entry once 200 are held.
  void RecordBadPacket(BadPacket p);
  void RecordAPIPublished() { apiPublished.Add(); }

  // The device's state with its write lock held, `DeviceID` and
  // `DeviceIDHex` set and everything else zero when it is new. A device's
  // own processing lock is always taken before this one.
  DeviceHandle device(uint32_t deviceID);

  // Counters: only ever grow, changed atomically without a lock.
  Counter kafkaReceived;
  Counter processed;
  Counter ackPublished;
  Counter apiPublished;
  Counter invalid;
  Counter transient;
  Counter registerOK;
  Counter registerError;

 private:
  // The device records are guarded by one reader/writer lock split into
  // stripes by DeviceID: a writer locks only its device's stripe, so
  // distinct devices do not contend, and a reader locks every stripe (in
  // index order) for one consistent view of all records.
  static constexpr size_t kStripes = 64;
  struct alignas(64) Stripe {
    mutable core::SharedMutex mu;
    // Node-based: references to records stay valid as the map grows.
    std::unordered_map<uint32_t, DeviceState> devices GUARDED_BY(mu);
  };
  class ReadAll;

  std::array<Stripe, kStripes> stripes_;
  mutable core::SharedMutex badMu_;
  std::vector<BadPacket> badPackets_ GUARDED_BY(badMu_);  // oldest first
};

std::unique_ptr<Metrics> NewMetrics();

// The DeviceID's eight upper-case hexadecimal digits.
std::string formatDeviceID(uint32_t deviceID);

// JSON forms, keys in their fixed order; internal fields are never rendered.
core::json::Value MetricsSnapshotJSON(const MetricsSnapshot& s);
core::json::Value DeviceStateJSON(const DeviceState& d);
core::json::Value BadPacketJSON(const BadPacket& p);

}  // namespace upstream
