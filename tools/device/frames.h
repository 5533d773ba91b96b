// A simulated device's side of the protocol: the registration frames it
// sends, and the checks it makes on every reply (decryption with its own key,
// the reply's frame and sequence numbering, the frame it answers).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "iotauth/device.h"
#include "wire/codec.h"

namespace devicesim {

// The serialized Register command of `device`, as its firmware fills it.
std::string RegisterCommand(const iotauth::Device& device);

// One upstream envelope of `device` carrying its registration, encrypted with
// `key` (the device's own, or a wrong one on purpose).
core::Result<std::string> RegistrationFrame(const iotauth::Device& device, uint32_t frame, uint32_t seq,
                                            const wire::Key& key, const wire::IV& iv, uint64_t unixMillis);

// Parses hexadecimal text (either letter case) of exactly 16 bytes.
core::Result<wire::Key> ParseHex16(std::string_view text);

// What one reply turned out to be.
struct ReplyOutcome {
  core::Error Err;          // set: the reply is wrong (undecryptable, misnumbered)
  uint32_t ReplyFrame = 0;  // the upstream frame it answers
  int32_t Status = 0;       // RegisterResp status
  std::string Message;      // RegisterResp message
  bool Repeat = false;      // a repeated reply (same downstream frame, next seq)
  // A correctly numbered new reply to a frame the device is not waiting for
  // (a test reply from the console, a frame it gave up on): a real device
  // ignores it; its numbering still counts.
  bool Unsolicited = false;
};

// The checks of one device on the replies it receives. Not thread-safe: the
// caller serialises Sent and Check per device.
//
// Numbering, as the server numbers its replies: a new reply opens the next
// downstream frame (the previous one plus 1, 1 after 0xFFFFFFFF) at sequence
// 1 and answers a frame the device is still waiting for; a repeated reply
// stays in the current downstream frame with the next sequence number and
// answers the same frame as the reply it repeats. The first reply a device
// sees may open any frame (the server may have numbered earlier replies), but
// always at sequence 1. A new reply that answers a frame the device is not
// waiting for is unsolicited, not wrong.
class ReplyChecker {
 public:
  ReplyChecker(uint32_t deviceID, const wire::Key& key, const wire::IV& iv) : deviceID_(deviceID), key_(key), iv_(iv) {}

  // The device sent upstream frame `frame` (first time or again) and awaits its reply.
  void Sent(uint32_t frame) { awaiting_.insert(frame); }
  // Frames sent but not answered yet.
  size_t Awaiting() const { return awaiting_.size(); }
  bool IsAwaiting(uint32_t frame) const { return awaiting_.count(frame) != 0; }
  // The device gives up waiting for `frame`; a late reply to it is unsolicited.
  void GiveUp(uint32_t frame) { awaiting_.erase(frame); }

  // Checks one downstream payload; a correct reply advances the numbering
  // and settles the frame it answers.
  ReplyOutcome Check(std::string_view payload);

 private:
  const uint32_t deviceID_;
  const wire::Key key_;
  const wire::IV iv_;
  std::set<uint32_t> awaiting_;
  uint32_t lastFrame_ = 0;  // downstream numbering of the last correct reply
  uint32_t lastSeq_ = 0;
  uint32_t lastReplyFrame_ = 0;  // the upstream frame the last new reply answered
};

}  // namespace devicesim
