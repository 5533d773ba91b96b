#include "support/fake_slot_service.h"

#include "core/json.h"
#include "core/text.h"

namespace testsupport {

FakeSlotService::FakeSlotService() : server_([this](const RecordedRequest& r) { return answer(r); }) {
  defaults_[Endpoint::Snapshot] = {200, SnapshotBody({})};
  defaults_[Endpoint::Versions] = {200, VersionsBody({})};
  defaults_[Endpoint::Register] = {200, "{}"};
  defaults_[Endpoint::Other] = {404, ErrorBody("not found")};
}

void FakeSlotService::SetDefault(Endpoint e, FakeAnswer a) {
  std::lock_guard lock(mu_);
  defaults_[e] = std::move(a);
}

void FakeSlotService::Enqueue(Endpoint e, FakeAnswer a) {
  std::lock_guard lock(mu_);
  queues_[e].push_back(std::move(a));
}

std::vector<RecordedRequest> FakeSlotService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeSlotService::Requests(Endpoint e) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (EndpointOf(r.target) == e) out.push_back(r);
  }
  return out;
}

bool FakeSlotService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

FakeSlotService::Endpoint FakeSlotService::EndpointOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/slot/v1/iot/auth-snapshot") return Endpoint::Snapshot;
  if (path == "/api/slot/v1/iot/auth-versions") return Endpoint::Versions;
  if (path == "/api/slot/v1/iot/register") return Endpoint::Register;
  return Endpoint::Other;
}

FakeAnswer FakeSlotService::next(Endpoint e) {
  auto& q = queues_[e];
  if (q.empty()) return defaults_[e];
  FakeAnswer a = std::move(q.front());
  q.pop_front();
  return a;
}

FakeAnswer FakeSlotService::answer(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  FakeAnswer a = next(EndpointOf(r.target));
  requests_.push_back(r);
  cv_.notify_all();
  return a;
}

std::string FakeSlotService::SnapshotBody(const iotauth::Snapshot& s) {
  using core::json::Value;
  Value versions = Value::object();
  for (const auto& [k, v] : s.Versions) versions[k] = v;
  Value devices = Value::array();
  for (const auto& d : s.Devices) {
    Value o = Value::object();
    o["identity_id"] = d.IdentityID;
    o["device_id"] = d.DeviceID;
    o["device_id_hex"] = d.DeviceIDHex;
    o["iot_type"] = d.IotType;
    o["iot_type_hex"] = d.IotTypeHex;
    o["username"] = d.Username;
    o["secret_hex"] = d.SecretHex;
    o["key_hex"] = d.KeyHex;
    o["lifecycle"] = d.Lifecycle;
    o["platform"] = d.Platform;
    o["uuid_hex"] = d.UUIDHex;
    o["credential_version"] = d.CredentialVersion;
    o["enabled"] = d.Enabled;
    devices.push_back(std::move(o));
  }
  Value data = Value::object();
  data["versions"] = std::move(versions);
  data["devices"] = std::move(devices);
  Value top = Value::object();
  top["data"] = std::move(data);
  return core::json::EncodeCompact(top);
}

std::string FakeSlotService::VersionsBody(const iotauth::VersionMap& v) {
  using core::json::Value;
  Value versions = Value::object();
  for (const auto& [k, n] : v) versions[k] = n;
  Value data = Value::object();
  data["versions"] = std::move(versions);
  Value top = Value::object();
  top["data"] = std::move(data);
  return core::json::EncodeCompact(top);
}

std::string FakeSlotService::ErrorBody(std::string_view message) {
  core::json::Value top = core::json::Value::object();
  top["message"] = std::string(message);
  return core::json::EncodeCompact(top);
}

}  // namespace testsupport
