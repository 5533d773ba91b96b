// The test devices of the tests and tools that drive the real binary: their
// identities and keys, the fixed IV they are served with, and a registration
// frame as such a device sends it.
#pragma once

#include <cstdint>
#include <string>

#include "core/text.h"
#include "iotauth/device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace testsupport {

// TMX3_FIXED_IV of the server under test, and its bytes.
inline constexpr char kIVHex[] = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
inline const wire::IV kIV = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                                 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// A key of its own for every device.
inline std::string keyHexOf(uint32_t id) {
  std::string h = core::Hex08(id ^ 0x5A5A5A5A);
  return h + h + h + h;
}

// An enabled class-1 device whose broker password is
// "00112233445566778899AABBCCDDEEFF".
inline iotauth::Device deviceOf(uint32_t id) {
  iotauth::Device d;
  d.IdentityID = "identity-" + core::Hex08(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-" + core::Hex08(id);
  d.SecretHex = "00112233445566778899AABBCCDDEEFF";
  d.KeyHex = keyHexOf(id);
  d.Enabled = true;
  return d;
}

// deviceOf() each of `count` DeviceIDs from `first` upwards, under the
// versions {"devices": count}.
inline iotauth::Snapshot snapshotOf(uint32_t first, int count) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", count}};
  for (int i = 0; i < count; ++i) snap.Devices.push_back(deviceOf(first + static_cast<uint32_t>(i)));
  return snap;
}

// A registration with every field set.
inline qen::tmx3::v1::Request registrationRequest() {
  qen::tmx3::v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  r->set_model_no("TMX3-R1");
  r->set_vendor_id(0x1234);
  r->set_product_id(0x0002);
  r->set_version(7);
  r->set_product_string("\xD6\xD0\xCE\xC4");  // 中文 in GBK
  r->set_platform(3);
  r->set_uuid(std::string("\x01\xAB\xFF", 3));
  r->set_firmware_ver("1.2.3");
  r->set_launcher_ver("4.5");
  r->set_config_ver(9);
  r->set_ip(0x0A000001);
  r->set_server_ip(0x0A0000FE);
  return req;
}

// registrationRequest() of the device in the given frame and sequence,
// encrypted with its key.
inline std::string registrationFrame(uint32_t id, uint32_t frame, uint32_t seq) {
  const qen::tmx3::v1::Request req = registrationRequest();
  qen::tmx3::v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(id);
  env.set_frame(frame);
  env.set_seq(seq);
  env.set_timestamp(1'700'000'000'000);
  auto key = wire::DecodeKey(keyHexOf(id)).value();
  env.set_encrypted_request(wire::EncryptContent(key, req.SerializeAsString(), kIV).value());
  return env.SerializeAsString();
}

}  // namespace testsupport
