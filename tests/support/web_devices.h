// The devices of the web layer's tests and fuzz targets, as the slot service
// would list them: a broker user name and password derived from the
// identifier and one shared key; and Base64 as the callers of the external
// API write it, built here from the alphabet rather than by the server's own
// library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "iotauth/device.h"

namespace testsupport {

// Two enabled devices and a disabled one, and one known to nobody.
inline constexpr uint32_t kDeviceA = 0x0000ABCD;
inline constexpr uint32_t kDeviceB = 0x00005678;
inline constexpr uint32_t kDisabled = 0x00001234;
inline constexpr uint32_t kUnknown = 0x00009999;

inline constexpr std::string_view kDeviceKeyHex = "00112233445566778899AABBCCDDEEFF";

inline std::string DeviceUsername(uint32_t id) { return "tmx3-" + core::Hex08(id); }
inline std::string DeviceSecret(uint32_t id) { return core::Hex08(id) + "5EC12E75EC12E75EC12E7000"; }

inline iotauth::Device CacheDevice(uint32_t id, bool enabled, std::string_view keyHex = kDeviceKeyHex) {
  iotauth::Device d;
  d.IdentityID = "identity-" + core::Hex08(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = DeviceUsername(id);
  d.SecretHex = DeviceSecret(id);
  d.KeyHex = std::string(keyHex);
  d.Lifecycle = enabled ? "active" : "revoked";
  d.UUIDHex = "00112233445566778899AABBCCDDEEFF";
  d.CredentialVersion = 1;
  d.Enabled = enabled;
  return d;
}

// Standard Base64 with padding.
inline std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace testsupport
