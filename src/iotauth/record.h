// One device's identity as the cache keeps it: immutable, in one compact
// block, shared through an intrusive reference count.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iotauth/device.h"

namespace iotauth {

class DeviceRecord;

// A shared, immutable device record: one pointer, null when nothing was found.
using DeviceRef = boost::intrusive_ptr<const DeviceRecord>;

// The fields of an iotauth::Device, packed into one block:
//
//   offset  size  field
//        0     4  reference count (atomic)
//        4     4  DeviceID
//        8     8  CredentialVersion
//       16     2  IotType
//       18     2  Platform
//       20     4  bit 0: Enabled; bit 1: wide (the texts together pass
//                 65 535 bytes); bits 2-31: the distance back to the start
//                 of the chunk the record lives in, in 8-byte units
//       24  8×w   end offset of each text, counted from the start of the
//                 texts (w = 2 bytes, or 8 when wide)
//   24+8w    ...  the texts back to back, no terminators, in the order
//                 Username, SecretHex, KeyHex (the ones lookups read, next
//                 to the header), DeviceIDHex, IotTypeHex, IdentityID,
//                 Lifecycle, UUIDHex
//
// A text of any length fits: the end offsets become 8 bytes wide when the
// texts need it. Records live in chunks (a RecordArena's, 8-byte aligned, one
// after the other, or one of their own from Make); a chunk counts the
// records in it that are still referenced and goes with the last of them.
class DeviceRecord {
 public:
  // A new record holding every field of `d`, with one reference, in a chunk
  // of its own.
  static DeviceRef Make(const iotauth::Device& d);

  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  std::string_view IdentityID() const { return text(kIdentityID); }
  uint32_t DeviceID() const { return deviceID_; }
  std::string_view DeviceIDHex() const { return text(kDeviceIDHex); }
  uint16_t IotType() const { return iotType_; }
  std::string_view IotTypeHex() const { return text(kIotTypeHex); }
  std::string_view Username() const { return text(kUsername); }
  std::string_view SecretHex() const { return text(kSecretHex); }  // the device's MQTT password, as text
  std::string_view KeyHex() const { return text(kKeyHex); }        // the device's content key, 32 hexadecimal digits
  std::string_view Lifecycle() const { return text(kLifecycle); }
  uint16_t Platform() const { return platform_; }
  std::string_view UUIDHex() const { return text(kUUIDHex); }
  int64_t CredentialVersion() const { return credentialVersion_; }
  bool Enabled() const { return (bits_ & kEnabledBit) != 0; }

  // A plain copy of every field.
  iotauth::Device ToDevice() const;

  // The bytes this record occupies (its header and its texts).
  size_t Bytes() const { return sizeof(DeviceRecord) + width() * kTexts + end(kTexts - 1); }

  friend void intrusive_ptr_add_ref(const DeviceRecord* r) noexcept {
    r->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(const DeviceRecord* r) noexcept {
    if (r->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) r->died();
  }

 private:
  friend class RecordArena;

  // The texts in their stored order.
  enum TextIndex {
    kUsername,
    kSecretHex,
    kKeyHex,
    kDeviceIDHex,
    kIotTypeHex,
    kIdentityID,
    kLifecycle,
    kUUIDHex,
    kTexts
  };
  static constexpr uint32_t kEnabledBit = 1, kWideBit = 2, kChunkShift = 2;

  DeviceRecord() = default;
  ~DeviceRecord() = default;

  // The bytes a record of `d` needs.
  static size_t bytesFor(const iotauth::Device& d);
  // Writes the record of `d` into `at` (bytesFor(d) bytes, 8-byte aligned,
  // `chunkOffset` bytes past the start of its chunk).
  static DeviceRecord* build(void* at, size_t chunkOffset, const iotauth::Device& d);
  // Gives the record's place in its chunk back, the last reference gone.
  void died() const noexcept;

  size_t width() const { return (bits_ & kWideBit) != 0 ? 8 : 2; }
  const unsigned char* ends() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  const char* texts() const { return reinterpret_cast<const char*>(ends() + width() * kTexts); }
  size_t end(int i) const;
  std::string_view text(int i) const {
    const size_t begin = i == 0 ? 0 : end(i - 1);
    return std::string_view(texts() + begin, end(i) - begin);
  }

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t deviceID_ = 0;
  int64_t credentialVersion_ = 0;
  uint16_t iotType_ = 0;
  uint16_t platform_ = 0;
  uint32_t bits_ = 0;
};

static_assert(sizeof(DeviceRecord) == 24 && alignof(DeviceRecord) == 8, "the layout described above");

inline size_t DeviceRecord::end(int i) const {
  if ((bits_ & kWideBit) == 0) {
    uint16_t e;
    __builtin_memcpy(&e, ends() + 2 * i, sizeof e);
    return e;
  }
  uint64_t e;
  __builtin_memcpy(&e, ends() + 8 * i, sizeof e);
  return static_cast<size_t>(e);
}

// Many records built one after the other into large chunks (2 MiB, on huge
// pages where the system offers them): less memory than one allocation per
// record, and few pages for lookups to walk. The arena holds one reference
// to each record it built and gives them all back when it goes; a chunk
// stays as long as a record in it is referenced.
class RecordArena {
 public:
  RecordArena() = default;
  ~RecordArena();
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  // A new record holding every field of `d`; the reference is the arena's.
  const DeviceRecord* Add(const iotauth::Device& d);

  struct Chunk;

 private:
  Chunk* chunks_ = nullptr;  // the one being filled first
};

}  // namespace iotauth
