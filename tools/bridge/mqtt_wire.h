// The few MQTT 3.1.1 packets the bridge exchanges with the broker, as bytes:
// CONNECT, SUBSCRIBE, PUBACK, PINGREQ and DISCONNECT out; CONNACK, SUBACK,
// PUBLISH and PINGRESP in. The bridge speaks the protocol itself because it
// acknowledges each message only once Kafka has its record, which the MQTT
// client libraries at hand do not allow (they acknowledge on receipt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bridge::mqtt {

enum PacketType : uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  SUBSCRIBE = 8,
  SUBACK = 9,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

struct ConnectOptions {
  std::string clientID;
  std::string username;  // sent when not empty
  std::string password;  // sent when not empty; secret
  bool cleanSession = false;
  uint16_t keepAliveSeconds = 30;
};

std::string EncodeConnect(const ConnectOptions& o);
std::string EncodeSubscribe(uint16_t packetID, std::string_view filter, uint8_t qos);
std::string EncodePuback(uint16_t packetID);
std::string EncodePingreq();
std::string EncodeDisconnect();

// One whole packet as it came in.
struct Packet {
  uint8_t type = 0;   // the upper four bits of the first byte
  uint8_t flags = 0;  // the lower four bits
  std::string body;   // variable header and payload
};

// Cuts the incoming byte stream into packets. Packets larger than the
// reader's limit, and malformed lengths, are errors; after one the stream is
// unusable.
class PacketReader {
 public:
  explicit PacketReader(size_t maxPacketBytes) : max_(maxPacketBytes) {}
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole packet, nullopt while more bytes are needed.
  core::Result<std::optional<Packet>> Next();

 private:
  size_t max_;
  std::string buf_;
};

struct Publish {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
  uint16_t packetID = 0;  // QoS 1 and 2 only
};

core::Result<Publish> ParsePublish(const Packet& p);
// The CONNACK return code (0 accepted, 1..5 refused).
core::Result<uint8_t> ParseConnack(const Packet& p);
// The packet identifier and the first granted QoS (0x80: refused).
core::Result<std::pair<uint16_t, uint8_t>> ParseSuback(const Packet& p);

}  // namespace bridge::mqtt
