// Device identities as the slot service hands them out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace iotauth {

// The slot service's version counters; opaque here, only compared as a whole.
using VersionMap = std::map<std::string, int64_t>;

// One identity, fields in the order the slot service delivers them.
struct Device {
  std::string IdentityID;
  uint32_t DeviceID = 0;
  std::string DeviceIDHex;
  uint16_t IotType = 0;
  std::string IotTypeHex;
  std::string Username;
  std::string SecretHex;  // the device's MQTT password, as text
  std::string KeyHex;     // the device's content key, 32 hexadecimal digits
  std::string Lifecycle;
  uint16_t Platform = 0;
  std::string UUIDHex;
  int64_t CredentialVersion = 0;
  bool Enabled = false;
};

// What the slot service delivers in one piece.
struct Snapshot {
  VersionMap Versions;
  std::vector<Device> Devices;
};

// Takes the devices of a snapshot one at a time, in the order the slot
// service lists them, while the answer is still arriving. The device passed
// in is valid only during the call.
class DeviceSink {
 public:
  virtual ~DeviceSink() = default;
  virtual void Add(const Device& d) = 0;
};

// What the cache refresher needs from the slot service.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Hands every device of the full snapshot to `devices` as it is decoded and
  // returns the snapshot's version map. On failure `devices` may have been
  // given some of the devices already; they are to be thrown away.
  virtual core::Result<VersionMap> Snapshot(const core::Context& ctx, DeviceSink& devices) = 0;
  virtual core::Result<VersionMap> Versions(const core::Context& ctx) = 0;
};

// A sink that keeps every device it is given, in order.
class DeviceList final : public DeviceSink {
 public:
  void Add(const Device& d) override { devices.push_back(d); }
  std::vector<Device> devices;
};

}  // namespace iotauth
