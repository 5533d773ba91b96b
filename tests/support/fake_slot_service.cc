/*
 * Turns every incoming request into a scripted answer and a record of it. The HTTP server calls
 * answer(), which picks the outage answer or lets next() take one from the endpoint's queue or
 * default, then stores the request and wakes waiters, all under mu_. Tests change the script and
 * read the records through the same mutex, so they may do so while requests arrive.
 */
#include "support/fake_slot_service.h"

#include "slotdev/identities.h"

namespace testsupport {

FakeSlotService::FakeSlotService() : server_([this](const RecordedRequest& r) { return answer(r); }) {
  defaults_[Endpoint::Snapshot] = {200, SnapshotBody({})};
  defaults_[Endpoint::Versions] = {200, VersionsBody({})};
  defaults_[Endpoint::Register] = {200, "{}"};
  defaults_[Endpoint::Other] = {404, ErrorBody("not found")};
}

void FakeSlotService::SetDefault(Endpoint e, FakeAnswer a) {
  core::MutexLock lock(mu_);
  defaults_[e] = std::move(a);
}

// Only the defaults change: answers already queued for either endpoint still go out first.
void FakeSlotService::ServeSnapshot(const iotauth::Snapshot& s) {
  SetDefault(Endpoint::Snapshot, {200, SnapshotBody(s)});
  SetDefault(Endpoint::Versions, {200, VersionsBody(s.Versions)});
}

void FakeSlotService::Enqueue(Endpoint e, FakeAnswer a) {
  core::MutexLock lock(mu_);
  queues_[e].push_back(std::move(a));
}

void FakeSlotService::SetOutage(std::optional<FakeAnswer> a) {
  core::MutexLock lock(mu_);
  outage_ = std::move(a);
}

std::vector<RecordedRequest> FakeSlotService::Requests() const {
  core::MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeSlotService::Requests(Endpoint e) const {
  core::MutexLock lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (EndpointOf(r.target) == e) out.push_back(r);
  }
  return out;
}

bool FakeSlotService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  core::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

FakeSlotService::Endpoint FakeSlotService::EndpointOf(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target. The match is exact:
  // "/api/slot/v1/iot/register?x=1" is Register, while a trailing slash makes it Other.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/slot/v1/iot/auth-snapshot") return Endpoint::Snapshot;
  if (path == "/api/slot/v1/iot/auth-versions") return Endpoint::Versions;
  if (path == "/api/slot/v1/iot/register") return Endpoint::Register;
  return Endpoint::Other;
}

FakeAnswer FakeSlotService::next(Endpoint e) {
  auto& q = queues_[e];
  // Returned as a copy, so the default serves again; a queued answer is moved out and used up.
  if (q.empty()) return defaults_[e];
  FakeAnswer a = std::move(q.front());
  q.pop_front();
  return a;
}

FakeAnswer FakeSlotService::answer(const RecordedRequest& r) {
  core::MutexLock lock(mu_);
  // An outage bypasses next(), so queued answers wait until it ends.
  FakeAnswer a = outage_ ? *outage_ : next(EndpointOf(r.target));
  requests_.push_back(r);
  cv_.NotifyAll();
  return a;
}

std::string FakeSlotService::SnapshotBody(const iotauth::Snapshot& s) { return slotdev::SnapshotBody(s); }

std::string FakeSlotService::VersionsBody(const iotauth::VersionMap& v) { return slotdev::VersionsBody(v); }

std::string FakeSlotService::ErrorBody(std::string_view message) { return slotdev::ErrorBody(message); }

}  // namespace testsupport
