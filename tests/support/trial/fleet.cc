/*
 * Derives a trial's devices from nothing but their number, and builds the slot service's listings
 * from that one list. The list is filled in the constructor and only read afterwards, so both
 * bodies and the served snapshot agree. Frame and Decode take whatever DeviceID they are given,
 * without looking it up in the list.
 */
#include "support/trial/fleet.h"

#include "iotauth/device.h"
#include "support/frames.h"
#include "support/test_device.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace trial {

namespace v1 = qen::tmx3::v1;

namespace {

constexpr uint32_t kFirstDevice = 0x00C00000;

iotauth::Snapshot snapshotOf(const std::vector<uint32_t>& ids) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", static_cast<int64_t>(ids.size())}};
  for (uint32_t id : ids) snap.Devices.push_back(testsupport::DeviceOf(id));
  return snap;
}

}  // namespace

Fleet::Fleet(int devices) {
  // The step of 7 keeps the ids distinct and the same in each run: 0x00C00001, 0x00C00008,
  // 0x00C0000F and so on.
  for (int i = 0; i < devices; ++i) ids_.push_back(kFirstDevice + static_cast<uint32_t>(i) * 7 + 1);
}

std::string Fleet::SnapshotBody() const { return testsupport::FakeSlotService::SnapshotBody(snapshotOf(ids_)); }

std::string Fleet::VersionsBody() const {
  return testsupport::FakeSlotService::VersionsBody({{"devices", static_cast<int64_t>(ids_.size())}});
}

void Fleet::Serve(testsupport::FakeSlotService& slot) const { slot.ServeSnapshot(snapshotOf(ids_)); }

std::string Fleet::Frame(uint32_t id, uint32_t frame) const { return testsupport::RegistrationFrame(id, frame, 1); }

std::optional<Fleet::Reply> Fleet::Decode(const std::string& topic, const std::string& payload) const {
  auto t = wire::ParseTopic(topic);
  if (!t) return std::nullopt;
  v1::Envelope env;
  if (!env.ParseFromString(payload)) return std::nullopt;
  auto plain = wire::DecryptContent(testsupport::KeyOf(t->DeviceID), env.encrypted_response(), testsupport::kIV);
  if (!plain) return std::nullopt;
  v1::Response resp;
  // A decrypted response without a register part counts as undecodable too.
  if (!resp.ParseFromString(*plain) || !resp.has_register_resp()) return std::nullopt;
  return Reply{t->DeviceID, resp.register_resp().reply_frame(), static_cast<int>(resp.register_resp().status())};
}

}  // namespace trial
