// One device's identity as the cache keeps it: immutable, in a single
// allocation, shared through an intrusive reference count.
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
//       20     1  Enabled
//       21     1  wide: 0 when the texts fit in 65 535 bytes, else 1
//       24  8×w   end offset of each text, counted from the start of the
//                 texts (w = 2 bytes, or 8 when wide)
//   24+8w    ...  the texts back to back, no terminators, in the order
//                 Username, SecretHex, KeyHex (the ones lookups read, next
//                 to the header), DeviceIDHex, IotTypeHex, IdentityID,
//                 Lifecycle, UUIDHex
//
// A text of any length fits: the end offsets become 8 bytes wide when the
// texts together pass 65 535 bytes. A record is created by Make and freed
// when its last DeviceRef goes.
class DeviceRecord {
 public:
  // A new record holding every field of `d`, with one reference.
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
  bool Enabled() const { return enabled_; }

  // A plain copy of every field.
  iotauth::Device ToDevice() const;

  // The bytes this record occupies (its header and its texts).
  size_t Bytes() const;

  friend void intrusive_ptr_add_ref(const DeviceRecord* r) noexcept {
    r->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(const DeviceRecord* r) noexcept {
    if (r->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(r);
  }

 private:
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

  DeviceRecord() = default;
  ~DeviceRecord() = default;
  static void destroy(const DeviceRecord* r) noexcept;

  const unsigned char* ends() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  const char* texts() const { return reinterpret_cast<const char*>(ends() + (wide_ ? 8 : 2) * kTexts); }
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
  bool enabled_ = false;
  bool wide_ = false;
};

static_assert(sizeof(DeviceRecord) == 24 && alignof(DeviceRecord) == 8, "the layout described above");

inline size_t DeviceRecord::end(int i) const {
  if (!wide_) {
    uint16_t e;
    __builtin_memcpy(&e, ends() + 2 * i, sizeof e);
    return e;
  }
  uint64_t e;
  __builtin_memcpy(&e, ends() + 8 * i, sizeof e);
  return static_cast<size_t>(e);
}

}  // namespace iotauth
