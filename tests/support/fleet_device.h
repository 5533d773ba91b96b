// A device of a large fleet, as the slot service would list it: an
// identity, a password and a key of its own, all derived from the DeviceID,
// for the benchmarks that load many of them.
#pragma once

#include <cstdint>

#include "core/text.h"
#include "iotauth/device.h"

namespace testsupport {

inline iotauth::Device FleetDevice(uint32_t id) {
  iotauth::Device d;
  d.IdentityID = "0190b7e2-5f0c-7a4e-9d1c-" + core::Hex08(id) + "abcd";
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-" + core::Hex08(id);
  d.SecretHex = core::Hex08(id) + core::Hex08(~id) + core::Hex08(id * 31) + core::Hex08(id * 17);
  d.KeyHex = core::Hex08(id * 7) + core::Hex08(id * 11) + core::Hex08(id * 13) + core::Hex08(id * 19);
  d.Lifecycle = "active";
  d.Platform = 2;
  d.UUIDHex = d.SecretHex;
  d.CredentialVersion = 1;
  d.Enabled = true;
  return d;
}

}  // namespace testsupport
