// The device protocol's codec: DeviceID text, MQTT topics, content keys, the
// content cipher, and the two composite steps between MQTT payloads and
// decrypted commands.
//
// Everything here is a pure function of its inputs and safe to call from any
// number of threads. The fixed IV is a deployment setting shared with the
// device firmware, so it is passed in by the caller (normally Config::FixedIV).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace wire {

namespace tmx3v1 = ::qen::tmx3::v1;

// A device's AES-128 content key.
using Key = std::array<uint8_t, 16>;
// The initial counter block of every content encryption and decryption.
using IV = std::array<uint8_t, 16>;

// The device class this server serves, and the two topic directions.
inline constexpr uint16_t kIotType = 1;
inline constexpr std::string_view kUpstream = "upstream";
inline constexpr std::string_view kDownstream = "downstream";

// A parsed MQTT topic "iot/<IotType>/<DeviceID>/<Direction>".
struct Topic {
  uint16_t IotType = 0;
  uint32_t DeviceID = 0;
  std::string Direction;  // kUpstream or kDownstream
};

// Parses a topic of any IotType and either direction; identifiers must be
// fixed-width upper-case hexadecimal, and DeviceID 0 and 0xFFFFFFFF are refused.
core::Result<Topic> ParseTopic(std::string_view topic);

// "iot/0001/%08X/upstream" and "iot/0001/%08X/downstream".
std::string UpstreamTopic(uint32_t deviceID);
std::string DownstreamTopic(uint32_t deviceID);

// The same texts written into a caller's buffer, for the broker hooks'
// comparisons on every publish and subscribe: no allocation. The view lives
// as long as the buffer.
using TopicBuffer = std::array<char, 32>;
std::string_view UpstreamTopic(uint32_t deviceID, TopicBuffer& buf);
std::string_view DownstreamTopic(uint32_t deviceID, TopicBuffer& buf);

// The eight upper-case hexadecimal digits of a DeviceID ("%08X") into out.
void PutDeviceIDHex(uint32_t deviceID, char* out);

// Decodes a key text of exactly 32 upper-case hexadecimal digits.
core::Result<Key> DecodeKey(std::string_view keyHex);

// Strict standard Base64 as the devices and their peers use it: "+" and "/",
// "=" padding required, carriage returns and line feeds skipped, nothing else
// tolerated ("illegal base64 data at input byte N").
core::Result<std::string> DecodeBase64(std::string_view text);

// Base64 text of `plain`, encrypted with AES-128-CTR under `key` from `fixedIV`.
// The result has exactly the length of the Base64 text. `key` must be 16 bytes.
core::Result<std::string> EncryptContent(std::span<const uint8_t> key, std::string_view plain, const IV& fixedIV);
// The inverse of EncryptContent: decrypts and decodes strict, padded Base64
// (carriage returns and line feeds are skipped).
core::Result<std::string> DecryptContent(std::span<const uint8_t> key, std::string_view encrypted, const IV& fixedIV);

// The outcome of DecodeRequest. Envelope is set whenever the payload decoded as
// an envelope, even when a later step failed, so callers can still read its
// frame numbers; Request is set only on success.
struct DecodedRequest {
  std::optional<tmx3v1::Envelope> Envelope;
  std::optional<tmx3v1::Request> Request;
  core::Error Err;
};

// Decodes an upstream payload and decrypts its encrypted_request.
DecodedRequest DecodeRequest(std::string_view payload, std::span<const uint8_t> key, const IV& fixedIV);

// Encrypts `response` into `envelope` as its encrypted_response (replacing any
// content the envelope had: the caller's envelope is changed) and returns the
// encoded envelope. The caller fills the outer fields beforehand.
core::Result<std::string> EncodeResponse(tmx3v1::Envelope& envelope, const tmx3v1::Response& response,
                                         std::span<const uint8_t> key, const IV& fixedIV);

}  // namespace wire
