/*
 * Stores and reads back the traffic record in three separately protected parts: counters made of
 * atomic cells, device records in locked stripes, and a bounded bad-packet list under its own
 * lock. Writers reach a device record through device(), which locks one stripe, while Snapshot and
 * Devices hold all stripes through ReadAll. The readers return copies, which the JSON functions
 * then render without any lock.
 */
#include "upstream/metrics.h"

#include "core/text.h"

namespace upstream {

std::string BadPacketPayload(std::string_view value) {
  // A shorter value is taken whole. 300 bytes are cut to 256 and give 512 digits, the same bound
  // RecordBadPacket enforces on the text.
  return core::HexUpper(value.substr(0, kMaxBadPacketPayloadBytes));
}

size_t Counter::cellIndex() {
  static std::atomic<size_t> next{0};
  // Threads are numbered at their first addition and keep that cell in every Counter. The 17th
  // thread shares cell 0 with the first, which is why the cells still need atomic additions.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return mine;
}

uint64_t Counter::Load() const {
  uint64_t sum = 0;
  for (const Cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

// Every stripe locked for reading, in index order, for as long as it lives.
// The analysis follows no loop of locks: a reader asserts each stripe's lock
// (AssertReaderHeld) before it reads the stripe.
class Metrics::ReadAll {
 public:
  explicit ReadAll(const Metrics& m) NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    // Waits for every live DeviceHandle, so a thread that holds one must not call Snapshot or
    // Devices: it would wait for itself.
    for (const Stripe& st : m_.stripes_) st.mu.LockShared();
  }
  ~ReadAll() NO_THREAD_SAFETY_ANALYSIS {
    for (const Stripe& st : m_.stripes_) st.mu.UnlockShared();
  }
  ReadAll(const ReadAll&) = delete;
  ReadAll& operator=(const ReadAll&) = delete;

 private:
  const Metrics& m_;
};

MetricsSnapshot Metrics::Snapshot() const {
  // The lock serves only the device count; the counters can still move while they are summed.
  ReadAll lock(*this);
  MetricsSnapshot s;
  s.KafkaReceived = kafkaReceived.Load();
  s.Processed = processed.Load();
  s.ACKPublished = ackPublished.Load();
  s.APIPublished = apiPublished.Load();
  s.Invalid = invalid.Load();
  s.Transient = transient.Load();
  s.RegisterOK = registerOK.Load();
  s.RegisterError = registerError.Load();
  for (const Stripe& st : stripes_) {
    st.mu.AssertReaderHeld();
    s.Devices += static_cast<int64_t>(st.devices.size());
  }
  return s;
}

std::vector<DeviceState> Metrics::Devices() const {
  ReadAll lock(*this);
  size_t n = 0;
  for (const Stripe& st : stripes_) {
    st.mu.AssertReaderHeld();
    n += st.devices.size();
  }
  std::vector<DeviceState> out;
  // The stripes stay locked between the two passes, so n is exact and the copying never
  // reallocates.
  out.reserve(n);
  for (const Stripe& st : stripes_) {
    st.mu.AssertReaderHeld();
    for (const auto& [id, d] : st.devices) out.push_back(d);
  }
  return out;
}

std::vector<BadPacket> Metrics::BadPackets() const {
  core::ReaderLock lock(badMu_);
  return badPackets_;
}

void Metrics::RecordBadPacket(BadPacket p) {
  // The payload text is bounded whoever fills it in.
  if (p.Payload.size() > 2 * kMaxBadPacketPayloadBytes) p.Payload.resize(2 * kMaxBadPacketPayloadBytes);
  core::WriterLock lock(badMu_);
  if (badPackets_.size() >= kMaxBadPackets) {
    // With 200 held, this erases the first and leaves 199, so the append brings the list back to
    // 200.
    badPackets_.erase(badPackets_.begin(), badPackets_.end() - (kMaxBadPackets - 1));
  }
  badPackets_.push_back(std::move(p));
}

Metrics::DeviceHandle Metrics::device(uint32_t deviceID) {
  // Devices 1 and 65 share stripe 1, so a thread must not ask for a second handle while it holds
  // one.
  Stripe& st = stripes_[deviceID % kStripes];
  core::WriterLock lock(st.mu);
  auto [it, inserted] = st.devices.try_emplace(deviceID);
  if (inserted) {
    it->second.DeviceID = deviceID;
    it->second.DeviceIDHex = formatDeviceID(deviceID);
  }
  // The lock moves into the handle, leaving no gap between finding the record and using it.
  return DeviceHandle(std::move(lock), &it->second);
}

std::unique_ptr<Metrics> NewMetrics() { return std::make_unique<Metrics>(); }

std::string formatDeviceID(uint32_t deviceID) { return core::Hex08(deviceID); }

core::json::Value MetricsSnapshotJSON(const MetricsSnapshot& s) {
  core::json::Value v = core::json::Value::object();
  v["kafka_received"] = s.KafkaReceived;
  v["processed"] = s.Processed;
  v["ack_published"] = s.ACKPublished;
  v["api_published"] = s.APIPublished;
  v["invalid"] = s.Invalid;
  v["transient_errors"] = s.Transient;
  v["register_ok"] = s.RegisterOK;
  v["register_error"] = s.RegisterError;
  v["devices"] = s.Devices;
  return v;
}

core::json::Value DeviceStateJSON(const DeviceState& d) {
  core::json::Value v = core::json::Value::object();
  v["device_id"] = d.DeviceID;
  v["device_id_hex"] = d.DeviceIDHex;
  v["last_upstream_at"] = core::FormatRFC3339(d.LastUpstreamAt);
  v["last_upstream_frame"] = d.LastUpstreamFrame;
  v["last_upstream_seq"] = d.LastUpstreamSeq;
  v["last_downstream_frame"] = d.LastDownstreamFrame;
  v["last_downstream_seq"] = d.LastDownstreamSeq;
  v["packet_loss_count"] = d.PacketLossCount;
  v["duplicate_count"] = d.DuplicateCount;
  v["corrupt_count"] = d.CorruptCount;
  v["processed_count"] = d.ProcessedCount;
  // Empty texts leave their key out, so readers of the JSON must treat both keys as optional.
  if (!d.LastError.empty()) v["last_error"] = d.LastError;
  if (!d.LastStatus.empty()) v["last_status"] = d.LastStatus;
  return v;
}

core::json::Value BadPacketJSON(const BadPacket& p) {
  core::json::Value v = core::json::Value::object();
  v["at"] = core::FormatRFC3339(p.At);
  v["topic"] = p.Topic;
  v["partition"] = p.Partition;
  v["offset"] = p.Offset;
  v["reason"] = p.Reason;
  v["payload_hex"] = p.Payload;
  return v;
}

}  // namespace upstream
