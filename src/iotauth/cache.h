// The in-memory device authentication cache.
//
// The whole content is one immutable state, published (core/published.h):
// readers take no lock and write no shared memory, and a writer never frees
// a state that a reader still holds. Old states are freed by a later
// publication, or when the cache is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/published.h"
#include "core/timetext.h"
#include "iotauth/device.h"
#include "iotauth/record.h"

namespace iotauth {

// The cache's state as reported to operators.
struct Status {
  core::Time LoadedAt;    // zero until the first accepted snapshot
  std::string LastError;  // text of the last refresh failure; empty after a success
  size_t Count = 0;       // devices in the current set, disabled ones included
  VersionMap Versions;    // a copy of the current version map
};

// {"loaded_at":..., "last_error":... (only when set), "count":..., "versions":{...}}
core::json::Value StatusJSON(const Status& s);

// Whether these are the MQTT credentials of `d`: the device is enabled, the
// client identifier equals its user name and the password equals its secret
// text (compared in constant time).
bool ValidCredentials(const DeviceRecord& d, std::string_view password, std::string_view clientID);

class Cache;
struct DeviceSet;

// The device set of the next state, built one device at a time while a
// snapshot arrives: each device is checked against the snapshot rules and
// stored as it is added. The first device that breaks a rule, or repeats a
// user name or DeviceID already added, is remembered as the table's error,
// and every device after it is ignored.
class DeviceTable final : public DeviceSink {
 public:
  DeviceTable();
  ~DeviceTable() override;
  DeviceTable(DeviceTable&&) noexcept;
  DeviceTable& operator=(DeviceTable&&) noexcept;

  void Add(const iotauth::Device& d) override;

  // The first rule broken so far, or no error.
  const core::Error& Err() const { return err_; }
  // Devices added and kept.
  size_t Size() const;

 private:
  friend class Cache;
  std::shared_ptr<DeviceSet> set_;
  core::Error err_;
};

class Cache {
 public:
  // An empty cache: lookups find nothing, LoadedAt is zero.
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Publishes the table's devices with this version map as the new state; when
  // the table holds an error, returns it instead and leaves the current state
  // alone.
  core::Error Replace(DeviceTable devices, VersionMap versions);

  // The same for a snapshot held whole: validates every device and publishes
  // the snapshot as the new state; on the first invalid device returns its
  // error and leaves the current state alone.
  core::Error Replace(Snapshot snapshot);

  // Records the text of `err` as the last refresh failure (no error clears it);
  // the device set stays as it is.
  void SetError(const core::Error& err);

  // The enabled device whose MQTT credentials these are: the user name must be
  // known, the client identifier equal to it and the password equal to the
  // device's secret text (compared in constant time).
  // Nothing is copied: the record is shared with the cache's state and stays
  // alive (and unchanged) as long as the caller holds it. Null on failure.
  DeviceRef Authenticate(std::string_view username, std::string_view password, std::string_view clientID) const;

  // The enabled device with this identifier, or "device is not authorized";
  // the record is shared, not copied, as with Authenticate.
  core::Result<DeviceRef> Device(uint32_t deviceID) const;

  // The device registered under this user name, enabled or not.
  std::optional<iotauth::Device> Username(std::string_view username) const;

  // Calls f(const DeviceRecord*) with the device registered under this
  // user name, enabled or not, or with nullptr, and returns what f returns;
  // nothing is copied. The device belongs to a state that stays pinned only
  // while f runs: f must keep no pointer or reference into it, and must not
  // call this or any other cache, since a thread pins one state at a time.
  template <class F>
  std::invoke_result_t<F&, const DeviceRecord*> WithUsername(std::string_view username, F&& f) const {
    using R = std::invoke_result_t<F&, const DeviceRecord*>;
    using Fn = std::remove_reference_t<F>;
    if constexpr (std::is_void_v<R>) {
      withUsername(username, const_cast<void*>(static_cast<const void*>(&f)),
                   [](void* fn, const DeviceRecord* d) { (*static_cast<Fn*>(fn))(d); });
    } else {
      static_assert(!std::is_reference_v<R>, "a reference could outlive the pinned state");
      struct Call {
        Fn* f;
        std::optional<R> result;
      };
      Call call{&f, std::nullopt};
      withUsername(username, &call, [](void* c, const DeviceRecord* d) {
        auto* call = static_cast<Call*>(c);
        call->result.emplace((*call->f)(d));
      });
      return std::move(*call.result);
    }
  }

  iotauth::Status Status() const;

  // A fresh copy of the current version map.
  VersionMap Versions() const;

 private:
  struct State;
  using ReadGuard = core::Published<State>::Reader;

  // WithUsername without the template: `run(call, device)` under one read.
  void withUsername(std::string_view username, void* call, void (*run)(void*, const DeviceRecord*)) const;

  core::Published<State> state_;
};

}  // namespace iotauth
