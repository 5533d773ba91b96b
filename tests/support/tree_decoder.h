// The decoder of the slot service's success envelopes as it was before the
// answers were decoded while they arrive: the whole body parsed into a
// document, then read member by member with core::json's readers. Kept as
// the reference the streaming decoder is held against, in the tests (same
// results) and in the benchmarks (its speed and memory).
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "iotauth/device.h"

namespace testsupport::tree {

namespace detail {

using core::Error;
using core::json::ObjectReader;
using core::json::Value;

// The whole body must be one JSON value (trailing bytes other than white
// space are an error, as they would be for any strict decoder).
inline core::Result<Value> parseWhole(std::string_view body) {
  Value v = Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return v;
  // Only for the error text: tells truncation from bad syntax.
  auto first = core::json::DecodeFirst(body, body.size());
  if (!first) return core::Fail(first.error());
  return core::Fail(Error::New("invalid character after top-level value"));
}

inline Error decodeVersionMap(const Value* v, iotauth::VersionMap& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::json::TypeError(*v, "field \"versions\"", "map[string]int64");
  for (const auto& [key, val] : v->items()) {
    int64_t n = 0;
    if (auto err = core::json::ReadInt64(val, "versions value " + core::Quote(key), n)) return err;
    out[key] = n;  // null stores the zero value under its key
  }
  return {};
}

inline Error decodeDevice(const Value& v, iotauth::Device& d) {
  auto r = ObjectReader::From(v);
  if (!r) return r.error();
  if (auto e = r->String("identity_id", d.IdentityID)) return e;
  if (auto e = r->Uint32("device_id", d.DeviceID)) return e;
  if (auto e = r->String("device_id_hex", d.DeviceIDHex)) return e;
  if (auto e = r->Uint16("iot_type", d.IotType)) return e;
  if (auto e = r->String("iot_type_hex", d.IotTypeHex)) return e;
  if (auto e = r->String("username", d.Username)) return e;
  if (auto e = r->String("secret_hex", d.SecretHex)) return e;
  if (auto e = r->String("key_hex", d.KeyHex)) return e;
  if (auto e = r->String("lifecycle", d.Lifecycle)) return e;
  if (auto e = r->Uint16("platform", d.Platform)) return e;
  if (auto e = r->String("uuid_hex", d.UUIDHex)) return e;
  if (auto e = r->Int64("credential_version", d.CredentialVersion)) return e;
  if (auto e = r->Bool("enabled", d.Enabled)) return e;
  return {};
}

inline Error decodeDevices(const Value* v, std::vector<iotauth::Device>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::json::TypeError(*v, "field \"devices\"", "array");
  out.reserve(v->size());
  for (const auto& item : *v) {
    iotauth::Device d;
    if (auto err = decodeDevice(item, d)) return err;
    out.push_back(std::move(d));
  }
  return {};
}

// The object under "data" of the envelope; nullptr when absent or null.
inline core::Result<const Value*> dataOf(const Value& top) {
  auto r = ObjectReader::From(top);
  if (!r) return core::Fail(r.error());
  const Value* data = r->Find("data");
  if (data == nullptr || data->is_null()) return nullptr;
  if (!data->is_object()) return core::Fail(core::json::TypeError(*data, "field \"data\"", "object"));
  return data;
}

}  // namespace detail

inline core::Result<iotauth::Snapshot> DecodeSnapshotResponse(std::string_view body) {
  using namespace detail;
  auto top = parseWhole(body);
  if (!top) return core::Fail(top.error());
  auto data = dataOf(*top);
  if (!data) return core::Fail(data.error());
  iotauth::Snapshot out;
  if (*data == nullptr) return out;
  auto r = ObjectReader::From(**data);
  if (!r) return core::Fail(r.error());
  if (auto err = decodeVersionMap(r->Find("versions"), out.Versions)) return core::Fail(err);
  if (auto err = decodeDevices(r->Find("devices"), out.Devices)) return core::Fail(err);
  return out;
}

inline core::Result<iotauth::VersionMap> DecodeVersionsResponse(std::string_view body) {
  using namespace detail;
  auto top = parseWhole(body);
  if (!top) return core::Fail(top.error());
  auto data = dataOf(*top);
  if (!data) return core::Fail(data.error());
  iotauth::VersionMap out;
  if (*data == nullptr) return out;
  auto r = ObjectReader::From(**data);
  if (!r) return core::Fail(r.error());
  if (auto err = decodeVersionMap(r->Find("versions"), out)) return core::Fail(err);
  return out;
}

}  // namespace testsupport::tree
