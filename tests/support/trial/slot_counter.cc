/*
 * Plays the slot service over HTTP and records which server run registered which frame. Each
 * request passes the token check, then is routed by its target. Registrations are appended under
 * mu_, and readers get copies or counts taken under the same lock.
 */
#include "support/trial/slot_counter.h"

#include <cstdlib>

#include "core/json.h"
#include "support/fake_slot_service.h"

namespace trial {

// Both bodies are built before server_ starts, as members initialize in declaration order, so the
// handler finds them ready.
SlotCounter::SlotCounter(const Fleet& fleet)
    : snapshot_(fleet.SnapshotBody()),
      versions_(fleet.VersionsBody()),
      server_([this](const testsupport::RecordedRequest& r) { return answer(r); }) {}

testsupport::FakeAnswer SlotCounter::answer(const testsupport::RecordedRequest& r) {
  using Endpoint = testsupport::FakeSlotService::Endpoint;
  std::string auth = r.Header("Authorization").value_or("");
  const std::string prefix = "Bearer slot-token-";
  if (auth.rfind(prefix, 0) != 0) return {401, testsupport::FakeSlotService::ErrorBody("unauthorized")};
  // "Bearer slot-token-3" yields run 3.
  int run = std::atoi(auth.c_str() + prefix.size());
  switch (testsupport::FakeSlotService::EndpointOf(r.target)) {
    case Endpoint::Snapshot: return {200, snapshot_};
    case Endpoint::Versions: return {200, versions_};
    case Endpoint::Register: {
      // With exceptions off, malformed JSON comes back as a discarded value and ends in the 400
      // below.
      auto body = core::json::Value::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("device_id") || !body.contains("frame")) {
        core::MutexLock lock(mu_);
        ++refused_;
        return {400, testsupport::FakeSlotService::ErrorBody("bad registration")};
      }
      Registration reg{{body["device_id"].get<uint32_t>(), body["frame"].get<uint32_t>()}, run, Clock::now()};
      core::MutexLock lock(mu_);
      // Repeats of a frame are appended too, which lets callers count duplicates.
      registrations_.push_back(reg);
      return {200, "{}"};
    }
    default: return {404, testsupport::FakeSlotService::ErrorBody("not found")};
  }
}

std::vector<SlotCounter::Registration> SlotCounter::Registrations() const {
  core::MutexLock lock(mu_);
  return registrations_;
}

size_t SlotCounter::Count() const {
  core::MutexLock lock(mu_);
  return registrations_.size();
}

}  // namespace trial
