// The devices of a trial: their DeviceIDs and keys, the slot service's
// listing of them, the registration frames they send and their replies as
// they decrypt them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_slot_service.h"

namespace trial {

class Fleet {
 public:
  explicit Fleet(int devices);
  const std::vector<uint32_t>& Devices() const { return ids_; }
  // The slot service's snapshot of the fleet, as its HTTP body.
  std::string SnapshotBody() const;
  std::string VersionsBody() const;
  // Serves the fleet's snapshot and versions from `slot` by default.
  void Serve(testsupport::FakeSlotService& slot) const;
  // The device's frame, as the device publishes it: a Register command
  // encrypted with the device's key, sequence 1.
  std::string Frame(uint32_t id, uint32_t frame) const;
  // The reply's frame and status, or nullopt when it cannot be decrypted.
  struct Reply {
    uint32_t device = 0;
    uint32_t replyFrame = 0;
    int status = -1;
  };
  std::optional<Reply> Decode(const std::string& topic, const std::string& payload) const;

 private:
  std::vector<uint32_t> ids_;
};

}  // namespace trial
