#include "iotauth/cache.h"

#include <array>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/text.h"
#include "iotauth/pages.h"

namespace iotauth {

namespace {

// The user name index: record pointers hashed and compared by their user
// name, looked up by a bare string_view.
struct UsernameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  size_t operator()(const DeviceRecord* r) const { return (*this)(r->Username()); }
};
struct UsernameEqual {
  using is_transparent = void;
  bool operator()(const DeviceRecord* a, const DeviceRecord* b) const { return a->Username() == b->Username(); }
  bool operator()(std::string_view name, const DeviceRecord* r) const { return name == r->Username(); }
  bool operator()(const DeviceRecord* r, std::string_view name) const { return name == r->Username(); }
};

// A DeviceID index entry: the record's address with its Enabled flag in the
// lowest bit (records are 8-byte aligned). A lookup by DeviceID decides from
// the index alone and touches the record only to count the reference it
// hands out, so the record's first line is fetched once, for writing, rather
// than read and then taken over again from the cores that counted it last.
class DeviceEntry {
 public:
  explicit DeviceEntry(const DeviceRecord* r)
      : bits_(reinterpret_cast<uintptr_t>(r) | (r->Enabled() ? uintptr_t{1} : 0)) {}
  const DeviceRecord* record() const { return reinterpret_cast<const DeviceRecord*>(bits_ & ~uintptr_t{1}); }
  bool enabled() const { return (bits_ & 1) != 0; }

 private:
  uintptr_t bits_;
};

}  // namespace

// The devices of one accepted snapshot: the records in an arena that holds
// them, and two indexes pointing straight at the records.
struct DeviceSet {
  RecordArena records;
  boost::unordered_flat_set<const DeviceRecord*, UsernameHash, UsernameEqual, PageAllocator<const DeviceRecord*>>
      byUsername;
  boost::unordered_flat_map<uint32_t, DeviceEntry, boost::hash<uint32_t>, std::equal_to<uint32_t>,
                            PageAllocator<std::pair<const uint32_t, DeviceEntry>>>
      byDeviceID;

  const DeviceRecord* findUsername(std::string_view name) const {
    auto it = byUsername.find(name);
    return it == byUsername.end() ? nullptr : *it;
  }
  const DeviceEntry* findDeviceID(uint32_t id) const {
    auto it = byDeviceID.find(id);
    return it == byDeviceID.end() ? nullptr : &it->second;
  }
};

// Never changed once published. SetError shares the device set and the
// version map of the state it copies.
struct Cache::State {
  std::shared_ptr<const DeviceSet> devices;
  std::shared_ptr<const VersionMap> versions;
  core::Time loadedAt;
  std::string lastError;
};

namespace {

// The first rule a device breaks, or no error.
core::Error checkDevice(const Device& d) {
  auto fail = [&](const char* before, const char* after) {
    return core::Error::New(before + core::Hex08(d.DeviceID) + after);
  };
  if (d.IotType != 1 || d.IotTypeHex != "0001" || d.DeviceID == 0 || d.DeviceID == 0xFFFFFFFFu) {
    return fail("invalid identity in snapshot: ", "");
  }
  if (d.SecretHex.size() != 32 || d.KeyHex.size() != 32) return fail("device ", " has invalid credential length");
  if (!core::IsHex(d.SecretHex)) return fail("device ", " has invalid Secret");
  if (!core::IsHex(d.KeyHex)) return fail("device ", " has invalid Key");
  return {};
}

}  // namespace

Cache::Cache() : state_(State{std::make_shared<const DeviceSet>(), std::make_shared<const VersionMap>(), {}, {}}) {}

// No reader may still be inside this cache.
Cache::~Cache() = default;

DeviceTable::DeviceTable() : set_(std::make_shared<DeviceSet>()) {}
DeviceTable::~DeviceTable() = default;
DeviceTable::DeviceTable(DeviceTable&&) noexcept = default;
DeviceTable& DeviceTable::operator=(DeviceTable&&) noexcept = default;

size_t DeviceTable::Size() const { return set_->byDeviceID.size(); }

void DeviceTable::Add(const iotauth::Device& d) {
  if (err_) return;
  if ((err_ = checkDevice(d))) return;
  // Stored first and indexed after, one probe per index: a duplicate leaves
  // a record behind, in a table that is never published.
  DeviceSet& set = *set_;
  const DeviceRecord* stored = set.records.Add(d);
  if (!set.byUsername.insert(stored).second) {
    err_ = core::Error::New("duplicate username " + core::Quote(d.Username));
    return;
  }
  if (!set.byDeviceID.emplace(stored->DeviceID(), DeviceEntry(stored)).second) {
    err_ = core::Error::New("duplicate DeviceID " + core::Hex08(d.DeviceID));
    return;
  }
}

core::Error Cache::Replace(Snapshot snapshot) {
  DeviceTable table;
  const size_t n = snapshot.Devices.size();
  table.set_->byUsername.reserve(n);
  table.set_->byDeviceID.reserve(n);
  for (const iotauth::Device& d : snapshot.Devices) {
    table.Add(d);
    if (table.Err()) break;
  }
  return Replace(std::move(table), std::move(snapshot.Versions));
}

core::Error Cache::Replace(DeviceTable devices, VersionMap versions) {
  if (devices.err_) return devices.err_;
  state_.Replace(State{std::move(devices.set_), std::make_shared<const VersionMap>(std::move(versions)),
                       core::Time::Now(), std::string()});
  return {};
}

void Cache::SetError(const core::Error& err) {
  state_.Update([&](const State& current) {
    State next = current;
    next.lastError = err ? err.message() : std::string();
    return next;
  });
}

bool ValidCredentials(const DeviceRecord& d, std::string_view password, std::string_view clientID) {
  return d.Enabled() && clientID == d.Username() && core::ConstantTimeEqual(password, d.SecretHex());
}

DeviceRef Cache::Authenticate(std::string_view username, std::string_view password, std::string_view clientID) const {
  ReadGuard s(state_);
  const DeviceRecord* d = s->devices->findUsername(username);
  if (d == nullptr || !ValidCredentials(*d, password, clientID)) return nullptr;
  return DeviceRef(d);
}

core::Result<DeviceRef> Cache::Device(uint32_t deviceID) const {
  {
    ReadGuard s(state_);
    const DeviceEntry* d = s->devices->findDeviceID(deviceID);
    if (d != nullptr && d->enabled()) return DeviceRef(d->record());
  }
  return core::Fail(core::Error::New("device is not authorized"));
}

std::optional<Device> Cache::Username(std::string_view username) const {
  ReadGuard s(state_);
  const DeviceRecord* d = s->devices->findUsername(username);
  if (d == nullptr) return std::nullopt;
  return d->ToDevice();
}

void Cache::withUsername(std::string_view username, void* call, void (*run)(void*, const DeviceRecord*)) const {
  ReadGuard s(state_);
  run(call, s->devices->findUsername(username));
}

Status Cache::Status() const {
  ReadGuard s(state_);
  return iotauth::Status{s->loadedAt, s->lastError, s->devices->byDeviceID.size(), *s->versions};
}

VersionMap Cache::Versions() const {
  ReadGuard s(state_);
  return *s->versions;
}

core::json::Value StatusJSON(const Status& s) {
  core::json::Value out = core::json::Value::object();
  out["loaded_at"] = core::FormatRFC3339(s.LoadedAt);
  if (!s.LastError.empty()) out["last_error"] = s.LastError;
  out["count"] = s.Count;
  std::map<std::string, core::json::Value> versions;
  for (const auto& [k, v] : s.Versions) versions.emplace(k, v);
  out["versions"] = core::json::Map(std::move(versions));
  return out;
}

}  // namespace iotauth
