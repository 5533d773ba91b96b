// The test devices of the tests and tools that drive the real binary: their
// identities and keys, and the fixed IV they are served with. The frames
// they send are built with support/frames.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/text.h"
#include "iotauth/device.h"
#include "wire/codec.h"

namespace testsupport {

// TMX3_FIXED_IV of the server under test, and its bytes.
inline constexpr char kIVHex[] = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
inline const wire::IV kIV = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                             0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// A key of its own for every device.
inline std::string KeyHexOf(uint32_t id) {
  std::string h = core::Hex08(id ^ 0x5A5A5A5A);
  return h + h + h + h;
}

// KeyHexOf(id) as the codec takes it.
inline wire::Key KeyOf(uint32_t id) { return wire::DecodeKey(KeyHexOf(id)).value(); }

// An enabled class-1 device whose broker password is
// "00112233445566778899AABBCCDDEEFF".
inline iotauth::Device DeviceOf(uint32_t id) {
  iotauth::Device d;
  d.IdentityID = "identity-" + core::Hex08(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-" + core::Hex08(id);
  d.SecretHex = "00112233445566778899AABBCCDDEEFF";
  d.KeyHex = KeyHexOf(id);
  d.Enabled = true;
  return d;
}

// DeviceOf() each of `count` DeviceIDs from `first` upwards, under the
// versions {"devices": count}.
inline iotauth::Snapshot SnapshotOf(uint32_t first, int count) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", count}};
  for (int i = 0; i < count; ++i) snap.Devices.push_back(DeviceOf(first + static_cast<uint32_t>(i)));
  return snap;
}

}  // namespace testsupport
