// The bridge's reader of the broker's byte stream and its parsers of the
// packets that come in (CONNACK, SUBACK, PUBLISH). The stream is cut into
// packets twice, once as it came and once fed in pieces, and both cuts must
// agree packet for packet and end the same way; every packet and every
// parsed PUBLISH must account for exactly the bytes it came from.
//
// Input: a byte of the reader's limit (0..255 bytes, so that oversized
// packets are reached), a byte that sets the pieces' sizes, then the stream.
#include "bridge/mqtt_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/connack.h"

namespace {

namespace mqtt = bridge::mqtt;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mqtt_wire: %s\n", what);
  std::abort();
}

// Every packet the stream holds, and whether the reader failed on it.
struct Cut {
  std::vector<mqtt::Packet> packets;
  bool failed = false;
};

// Feeds the stream in pieces of 1..maxPiece bytes (the whole stream when
// maxPiece is 0), taking every packet out after each piece.
Cut cut(std::string_view stream, size_t limit, size_t maxPiece) {
  Cut out;
  mqtt::PacketReader reader(limit);
  size_t at = 0, step = 0;
  while (at < stream.size() && !out.failed) {
    size_t n = maxPiece == 0 ? stream.size() : 1 + (step++ * 7 + at) % maxPiece;
    n = std::min(n, stream.size() - at);
    reader.Append(stream.substr(at, n));
    at += n;
    while (true) {
      auto next = reader.Next();
      if (!next) {
        out.failed = true;
        break;
      }
      if (!*next) break;
      require((*next)->body.size() <= limit, "a packet is no larger than the reader's limit");
      out.packets.push_back(std::move(**next));
    }
  }
  return out;
}

void checkParsers(const mqtt::Packet& p) {
  auto connack = mqtt::ParseConnack(p);
  require(connack.has_value() == (p.type == mqtt::CONNACK && p.body.size() == 2), "CONNACK is a two-byte body");
  if (connack) require(*connack == static_cast<uint8_t>(p.body[1]), "the CONNACK code is its second byte");
  (void)mqttpub::ConnackMeaning(connack.value_or(0));

  auto suback = mqtt::ParseSuback(p);
  require(suback.has_value() == (p.type == mqtt::SUBACK && p.body.size() >= 3), "SUBACK has an identifier and a QoS");

  auto pub = mqtt::ParsePublish(p);
  if (!pub) return;
  require(pub->qos <= 2, "a PUBLISH has QoS 0, 1 or 2");
  require(pub->qos == ((p.flags >> 1) & 0x03), "the QoS comes from the flags");
  require(pub->qos == 0 ? pub->packetID == 0 : pub->packetID != 0, "only QoS 1 and 2 carry a packet identifier");
  const size_t header = 2 + pub->topic.size() + (pub->qos > 0 ? 2 : 0);
  require(header + pub->payload.size() == p.body.size(), "topic, identifier and payload are the whole body");
  require(std::string_view(p.body).substr(2, pub->topic.size()) == pub->topic, "the topic is the body's");
  require(std::string_view(p.body).substr(header) == pub->payload, "the payload is the rest of the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0];
  const size_t maxPiece = 1 + data[1] % 16;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Cut whole = cut(stream, limit, 0);
  const Cut pieces = cut(stream, limit, maxPiece);
  require(whole.failed == pieces.failed, "a stream fails the same way whatever its pieces");
  require(whole.packets.size() == pieces.packets.size(), "a stream holds the same packets whatever its pieces");
  // Each packet is the next stretch of the stream: its first byte, its
  // remaining length (read here again, digit by digit) and that many bytes.
  size_t off = 0;
  for (size_t i = 0; i < whole.packets.size(); ++i) {
    const auto &a = whole.packets[i], &b = pieces.packets[i];
    require(a.type == b.type && a.flags == b.flags && a.body == b.body, "the same packets whatever the pieces");
    require(off < stream.size(), "a packet starts within the stream");
    require(a.type == static_cast<uint8_t>(stream[off]) >> 4, "the type is the first byte's upper half");
    require(a.flags == (static_cast<uint8_t>(stream[off]) & 0x0F), "the flags are its lower half");
    size_t at = off + 1, length = 0, multiplier = 1;
    while (true) {
      require(at < off + 5 && at < stream.size(), "the remaining length has one to four bytes");
      const uint8_t digit = static_cast<uint8_t>(stream[at++]);
      length += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      if ((digit & 0x80) == 0) break;
    }
    require(length == a.body.size() && stream.substr(at, length) == a.body, "the body is the next `length` bytes");
    off = at + length;
    checkParsers(a);
  }
  // What is left is a packet not yet whole, or the one the reader refused.
  mqtt::PacketReader rest(limit);
  rest.Append(stream.substr(off));
  auto next = rest.Next();
  require(next.has_value() != whole.failed, "the reader fails exactly on the rest it failed on");
  require(!next || !*next, "no whole packet is left behind");
  return 0;
}
