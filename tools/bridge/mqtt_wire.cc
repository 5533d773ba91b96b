/*
 * Converts between MQTT packets and bytes. Each encoder assembles a body and lets packet() put the
 * type byte and the length in front. Incoming bytes collect in PacketReader, whose Next cuts off
 * one whole Packet at a time; the caller picks the parser by the packet's type. ParsePublish does
 * not check that type itself, while ParseConnack and ParseSuback do.
 */
#include "bridge/mqtt_wire.h"

namespace bridge::mqtt {

namespace {

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void putString(std::string& out, std::string_view s) {
  putU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

std::string packet(uint8_t firstByte, std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(firstByte));
  size_t n = body.size();
  // Seven bits go into each byte, lowest first, with 0x80 meaning that more follow: 321 is 65 + 2
  // * 128 and becomes C1 02. The test at the end lets an empty body still produce its single 00
  // byte.
  do {
    uint8_t digit = n % 128;
    n /= 128;
    if (n > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (n > 0);
  out.append(body);
  return out;
}

uint16_t getU16(std::string_view s, size_t at) {
  // The casts matter where char is signed, as bytes from 0x80 up would otherwise sign-extend and
  // spoil the upper half. Callers check that at + 1 is inside s.
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

std::string EncodeConnect(const ConnectOptions& o) {
  std::string body;
  putString(body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  uint8_t flags = o.cleanSession ? 0x02 : 0x00;
  if (!o.username.empty()) flags |= 0x80;
  if (!o.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  putU16(body, o.keepAliveSeconds);
  // The order client identifier, username, password is fixed by the protocol, and the flags above
  // must announce exactly the strings that follow.
  putString(body, o.clientID);
  if (!o.username.empty()) putString(body, o.username);
  if (!o.password.empty()) putString(body, o.password);
  return packet(CONNECT << 4, body);
}

std::string EncodeSubscribe(uint16_t packetID, std::string_view filter, uint8_t qos) {
  std::string body;
  putU16(body, packetID);
  putString(body, filter);
  body.push_back(static_cast<char>(qos));
  // The protocol fixes the lower four bits of SUBSCRIBE at 0010; a broker must close the
  // connection on any other value.
  return packet((SUBSCRIBE << 4) | 0x02, body);
}

std::string EncodePuback(uint16_t packetID) {
  std::string body;
  putU16(body, packetID);
  return packet(PUBACK << 4, body);
}

std::string EncodePingreq() { return packet(PINGREQ << 4, ""); }
std::string EncodeDisconnect() { return packet(DISCONNECT << 4, ""); }

core::Result<std::optional<Packet>> PacketReader::Next() {
  if (buf_.size() < 2) return std::nullopt;
  size_t length = 0, multiplier = 1, at = 1;
  while (true) {
    if (at >= buf_.size()) return std::nullopt;
    // The length takes at most four bytes, at indexes 1 to 4, so needing one at index 5 means the
    // stream is malformed.
    if (at > 4) return core::Fail(core::Error::New("malformed MQTT remaining length"));
    uint8_t digit = static_cast<uint8_t>(buf_[at++]);
    length += (digit & 0x7F) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  // Tested before the body has arrived, so an oversized packet fails on its header instead of
  // being buffered first.
  if (length > max_) {
    return core::Fail(core::Error::New("MQTT packet of " + std::to_string(length) + " bytes exceeds the limit of " +
                                       std::to_string(max_)));
  }
  // Nothing has been consumed yet, so the next call decodes the same header again with more bytes
  // behind it.
  if (buf_.size() - at < length) return std::nullopt;
  Packet p;
  p.type = static_cast<uint8_t>(buf_[0]) >> 4;
  p.flags = static_cast<uint8_t>(buf_[0]) & 0x0F;
  p.body = buf_.substr(at, length);
  // Bytes of following packets stay in the buffer; one Append may therefore yield several packets,
  // and Next has to be called until it returns nullopt.
  buf_.erase(0, at + length);
  return p;
}

core::Result<Publish> ParsePublish(const Packet& p) {
  Publish m;
  m.dup = (p.flags & 0x08) != 0;
  m.qos = (p.flags >> 1) & 0x03;
  m.retain = (p.flags & 0x01) != 0;
  if (m.qos > 2) return core::Fail(core::Error::New("PUBLISH with QoS 3"));
  std::string_view b = p.body;
  if (b.size() < 2) return core::Fail(core::Error::New("PUBLISH too short"));
  size_t topicLen = getU16(b, 0);
  size_t at = 2 + topicLen;
  // A 5-byte topic at QoS 1 needs 2 + 5 + 2 = 9 bytes. An empty payload is valid.
  if (b.size() < at + (m.qos > 0 ? 2 : 0)) return core::Fail(core::Error::New("PUBLISH too short"));
  m.topic = std::string(b.substr(2, topicLen));
  if (m.qos > 0) {
    m.packetID = getU16(b, at);
    at += 2;
    if (m.packetID == 0) return core::Fail(core::Error::New("PUBLISH without packet identifier"));
  }
  m.payload = std::string(b.substr(at));
  return m;
}

core::Result<uint8_t> ParseConnack(const Packet& p) {
  if (p.type != CONNACK || p.body.size() != 2) return core::Fail(core::Error::New("malformed CONNACK"));
  return static_cast<uint8_t>(p.body[1]);
}

core::Result<std::pair<uint16_t, uint8_t>> ParseSuback(const Packet& p) {
  if (p.type != SUBACK || p.body.size() < 3) return core::Fail(core::Error::New("malformed SUBACK"));
  return std::make_pair(getU16(p.body, 0), static_cast<uint8_t>(p.body[2]));
}

}  // namespace bridge::mqtt
