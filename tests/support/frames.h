// Request frames for the tests, benchmarks, trials and fuzz seeds: an
// envelope carrying a Request, as a device sends it upstream or a caller of
// the external API hands it over for the device, sealed with the device's
// key; and the Register commands sent in them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace testsupport {

// A request frame, built from its envelope's header:
//
//   RequestFrame{.deviceID = id, .frame = 2}.Sealed(RegisterRequest(r), key, iv)
//
// A zero field is left out of the encoding (the schema's implicit presence),
// so a zero timestamp or TTL is one the device did not send.
struct RequestFrame {
  uint32_t deviceID = 0;
  uint32_t frame = 1;
  uint32_t seq = 1;
  uint32_t protocol = 1;
  uint64_t timestamp = 0;
  uint32_t ttl = 0;

  // The envelope without content.
  wire::tmx3v1::Envelope Header() const {
    wire::tmx3v1::Envelope env;
    env.set_protocol(protocol);
    env.set_device_id(deviceID);
    env.set_frame(frame);
    env.set_timestamp(timestamp);
    env.set_ttl(ttl);
    env.set_seq(seq);
    return env;
  }

  // The envelope with `content` as its encrypted_request, as given: a
  // command in the clear, ciphertext or junk.
  wire::tmx3v1::Envelope Envelope(std::string_view content) const {
    wire::tmx3v1::Envelope env = Header();
    env.set_encrypted_request(std::string(content));
    return env;
  }

  // Envelope(content), serialized.
  std::string Clear(std::string_view content) const { return Envelope(content).SerializeAsString(); }

  // The frame as a device sends it: `command` (a serialized Request, or any
  // bytes) encrypted with `key` under `iv`.
  std::string Sealed(std::string_view command, std::span<const uint8_t> key, const wire::IV& iv) const {
    return Clear(wire::EncryptContent(key, command, iv).value());
  }
  std::string Sealed(const wire::tmx3v1::Request& req, std::span<const uint8_t> key, const wire::IV& iv) const {
    return Sealed(std::string_view(req.SerializeAsString()), key, iv);
  }
};

// The Request that carries `r`.
inline wire::tmx3v1::Request RegisterRequest(wire::tmx3v1::Register r) {
  wire::tmx3v1::Request req;
  *req.mutable_register_() = std::move(r);
  return req;
}

// The test devices' registration: every field a device fills in, the product
// string in GBK.
inline wire::tmx3v1::Request RegistrationRequest() {
  wire::tmx3v1::Register r;
  r.set_iot_type(1);
  r.set_model_no("TMX3-R1");
  r.set_vendor_id(0x1234);
  r.set_product_id(0x0002);
  r.set_version(7);
  r.set_product_string("\xD6\xD0\xCE\xC4");  // 中文 in GBK
  r.set_platform(3);
  r.set_uuid(std::string("\x01\xAB\xFF", 3));
  r.set_firmware_ver("1.2.3");
  r.set_launcher_ver("4.5");
  r.set_config_ver(9);
  r.set_ip(0x0A000001);
  r.set_server_ip(0x0A0000FE);
  return RegisterRequest(std::move(r));
}

// RegistrationRequest() of the test device `id` in the given frame and
// sequence, encrypted with its key under kIV.
inline std::string RegistrationFrame(uint32_t id, uint32_t frame, uint32_t seq) {
  return RequestFrame{.deviceID = id, .frame = frame, .seq = seq, .timestamp = 1'700'000'000'000}.Sealed(
      RegistrationRequest(), KeyOf(id), kIV);
}

// A room controller's registration with every field of the schema set, the
// product string in GBK: the frame the codec and processor benchmarks handle.
inline wire::tmx3v1::Register RoomControllerRegister() {
  wire::tmx3v1::Register r;
  r.set_iot_type(1);
  r.set_model_no("TMX3-RC-2000");
  r.set_vendor_id(0x1234);
  r.set_product_id(0x5678);
  r.set_version(3);
  r.set_product_string("\xB7\xBF\xBC\xE4\xBF\xD8\xD6\xC6\xC6\xF7");  // 房间控制器
  r.set_platform(2);
  r.set_uuid(std::string(16, '\x5A'));
  r.set_firmware_ver("1.2.3");
  r.set_launcher_ver("4.5.6");
  r.set_config_ver(9);
  r.set_ip(0x0A000001);
  r.set_netmask(0xFFFFFF00);
  r.set_gateway(0x0A0000FE);
  r.set_dns(0x08080808);
  r.set_server_ip(0xC0A80001);
  return r;
}

// The registration of the data-path benchmarks: the test devices' one
// without platform, UUID, launcher and configuration versions and server
// address, so that what the server sends the slot service for it is
// SlotRegistrationOf() (support/slot_registration.h).
inline wire::tmx3v1::Register DataPathRegister() {
  wire::tmx3v1::Register r = RegistrationRequest().register_();
  r.clear_platform();
  r.clear_uuid();
  r.clear_launcher_ver();
  r.clear_config_ver();
  r.clear_server_ip();
  return r;
}

}  // namespace testsupport
