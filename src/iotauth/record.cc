#include "iotauth/record.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace iotauth {

namespace {

constexpr size_t kNarrowLimit = std::numeric_limits<uint16_t>::max();

}  // namespace

DeviceRef DeviceRecord::Make(const iotauth::Device& d) {
  const std::array<const std::string*, kTexts> fields = {&d.Username,   &d.SecretHex,  &d.KeyHex,    &d.DeviceIDHex,
                                                         &d.IotTypeHex, &d.IdentityID, &d.Lifecycle, &d.UUIDHex};
  size_t total = 0;
  for (const std::string* f : fields) total += f->size();
  const bool wide = total > kNarrowLimit;
  const size_t width = wide ? 8 : 2;
  const size_t bytes = sizeof(DeviceRecord) + width * kTexts + total;

  void* block = ::operator new(bytes);
  auto* r = new (block) DeviceRecord;
  r->deviceID_ = d.DeviceID;
  r->credentialVersion_ = d.CredentialVersion;
  r->iotType_ = d.IotType;
  r->platform_ = d.Platform;
  r->enabled_ = d.Enabled;
  r->wide_ = wide;

  auto* ends = static_cast<unsigned char*>(block) + sizeof(DeviceRecord);
  char* out = reinterpret_cast<char*>(ends + width * kTexts);
  size_t at = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    const std::string& f = *fields[i];
    std::memcpy(out + at, f.data(), f.size());
    at += f.size();
    if (wide) {
      const uint64_t e = at;
      std::memcpy(ends + 8 * i, &e, sizeof e);
    } else {
      const auto e = static_cast<uint16_t>(at);
      std::memcpy(ends + 2 * i, &e, sizeof e);
    }
  }
  return DeviceRef(r, /*add_ref=*/false);
}

void DeviceRecord::destroy(const DeviceRecord* r) noexcept {
  r->~DeviceRecord();
  ::operator delete(const_cast<DeviceRecord*>(r));
}

size_t DeviceRecord::Bytes() const { return sizeof(DeviceRecord) + (wide_ ? 8 : 2) * kTexts + end(kTexts - 1); }

iotauth::Device DeviceRecord::ToDevice() const {
  iotauth::Device d;
  d.IdentityID = IdentityID();
  d.DeviceID = deviceID_;
  d.DeviceIDHex = DeviceIDHex();
  d.IotType = iotType_;
  d.IotTypeHex = IotTypeHex();
  d.Username = Username();
  d.SecretHex = SecretHex();
  d.KeyHex = KeyHex();
  d.Lifecycle = Lifecycle();
  d.Platform = platform_;
  d.UUIDHex = UUIDHex();
  d.CredentialVersion = credentialVersion_;
  d.Enabled = enabled_;
  return d;
}

}  // namespace iotauth
