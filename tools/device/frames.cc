/*
 * Builds the registration frames of a simulated device and judges the replies to them.
 * RegistrationFrame serializes the Register command, encrypts it and wraps it in an envelope.
 * ReplyChecker::Check goes the other way, from envelope through decryption to the RegisterResp,
 * and then compares the numbering with the last correct reply. Sent has to be called for a frame
 * before its reply is checked, or that reply counts as unsolicited.
 */
#include "device/frames.h"

#include <span>

#include "core/text.h"
#include "wire/numbering.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace devicesim {

namespace v1 = ::qen::tmx3::v1;

namespace {

// Raw bytes of hexadecimal text; empty when it is not hexadecimal.
std::string hexBytes(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  if (!core::DecodeHex(text, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) return {};
  return out;
}

}  // namespace

core::Result<wire::Key> ParseHex16(std::string_view text) {
  wire::Key out{};
  if (!core::DecodeHex(text, out)) return std::unexpected(core::Error::New("must be 32 hexadecimal digits"));
  return out;
}

// Only the platform and the UUID come from the device; the other fields are the same for every
// simulated one. A UUIDHex that is not hexadecimal yields an empty uuid, not an error.
std::string RegisterCommand(const iotauth::Device& device) {
  v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  r->set_model_no("TMX3-SIM");
  r->set_vendor_id(0x0D01);
  r->set_product_id(0x0003);
  r->set_version(1);
  r->set_product_string("TMX3 \xC4\xA3\xC4\xE2\xC6\xF7");  // "TMX3 模拟器" in GBK
  r->set_platform(device.Platform);
  r->set_uuid(hexBytes(device.UUIDHex));
  r->set_firmware_ver("sim-1.0.0");
  r->set_launcher_ver("sim-1.0");
  r->set_config_ver(1);
  r->set_ip(0x7F000001);
  r->set_netmask(0xFF000000);
  r->set_gateway(0x7F000001);
  r->set_dns(0x7F000001);
  r->set_server_ip(0x7F000001);
  return req.SerializeAsString();
}

core::Result<std::string> RegistrationFrame(const iotauth::Device& device, uint32_t frame, uint32_t seq,
                                            const wire::Key& key, const wire::IV& iv, uint64_t unixMillis) {
  auto content = wire::EncryptContent(key, RegisterCommand(device), iv);
  if (!content) return std::unexpected(core::Error::Wrap("encrypt Register", content.error()));
  // The device id, frame, timestamp and seq stay outside the encryption; only the command itself
  // is encrypted.
  v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(device.DeviceID);
  env.set_frame(frame);
  env.set_timestamp(unixMillis);
  env.set_seq(seq);
  env.set_encrypted_request(std::move(*content));
  return env.SerializeAsString();
}

ReplyOutcome ReplyChecker::Check(std::string_view payload) {
  ReplyOutcome out;
  v1::Envelope env;
  if (!env.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    out.Err = core::Error::New("decode reply Envelope: invalid Protocol Buffers data");
    return out;
  }
  // Refusing frame 0 also keeps lastFrame_ == 0 free to mean that no correct reply has been seen
  // yet.
  if (env.protocol() != 1 || env.device_id() != deviceID_ || env.frame() == 0 || env.seq() == 0) {
    out.Err = core::Error::New(
        "reply envelope identity, protocol, frame or seq is invalid: device_id=" + std::to_string(env.device_id()) +
        " frame=" + std::to_string(env.frame()) + " seq=" + std::to_string(env.seq()));
    return out;
  }
  if (env.content_case() != v1::Envelope::kEncryptedResponse || env.encrypted_response().empty()) {
    out.Err = core::Error::New("reply does not contain encrypted_response");
    return out;
  }
  auto plain = wire::DecryptContent(key_, env.encrypted_response(), iv_);
  if (!plain) {
    out.Err = core::Error::Wrap("decrypt reply", plain.error());
    return out;
  }
  v1::Response resp;
  if (!resp.ParseFromString(*plain)) {
    out.Err = core::Error::New("decode reply Response: invalid Protocol Buffers data");
    return out;
  }
  if (resp.resp_case() != v1::Response::kRegisterResp) {
    out.Err = core::Error::New("reply is not a RegisterResp");
    return out;
  }
  // Filled in before the numbering checks, so a misnumbered reply still reports which frame it
  // answers and its status; earlier failures leave these fields at their defaults.
  const auto& rr = resp.register_resp();
  out.ReplyFrame = rr.reply_frame();
  out.Status = rr.status();
  out.Message = rr.message();

  uint32_t frame = env.frame(), seq = env.seq();
  // After frame 7 seq 1, a reply numbered 8/1 opens a frame and 7/2 repeats, while 7/1, 8/2 and
  // 9/1 are refused. As the very first reply, 9/1 is accepted.
  bool opensFrame = seq == 1 && (lastFrame_ == 0 || frame == wire::NextFrame(lastFrame_));
  // The 0xFFFFFFFF test stops lastSeq_ + 1 from wrapping to 0, so a frame at its last sequence
  // number cannot be repeated again.
  bool repeats = lastFrame_ != 0 && frame == lastFrame_ && lastSeq_ != 0xFFFFFFFFu && seq == lastSeq_ + 1;
  if (!opensFrame && !repeats) {
    out.Err = core::Error::New("reply numbering: previous frame=" + std::to_string(lastFrame_) +
                               " seq=" + std::to_string(lastSeq_) + ", reply frame=" + std::to_string(frame) +
                               " seq=" + std::to_string(seq));
    return out;
  }
  if (repeats && out.ReplyFrame != lastReplyFrame_) {
    out.Err = core::Error::New("repeated reply answers frame " + std::to_string(out.ReplyFrame) +
                               ", the reply it repeats answered " + std::to_string(lastReplyFrame_));
    return out;
  }
  // Has to be worked out before the erase below, which would make every new reply look
  // unsolicited.
  out.Unsolicited = opensFrame && !IsAwaiting(out.ReplyFrame);
  out.Repeat = repeats;
  // Reached only by correct replies: each error return above leaves the state untouched, so one
  // bad reply does not shift what the next is compared with.
  lastFrame_ = frame;
  lastSeq_ = seq;
  // A repeat settles nothing and keeps lastReplyFrame_, so a whole run of repeats is held to the
  // frame that the first reply answered.
  if (opensFrame) {
    lastReplyFrame_ = out.ReplyFrame;
    awaiting_.erase(out.ReplyFrame);
  }
  return out;
}

}  // namespace devicesim
