// Device identities for development: generated once into a private file that
// the development slot service serves and the device simulator connects with.
//
// The file holds the slot service's snapshot as it travels under "data":
//   {"versions": {...}, "devices": [{"identity_id": ..., "device_id": ...}, ...]}
// and is read back strictly: exactly one JSON value, member names in any
// ASCII letter case (the last of several wins), unknown members ignored, null
// leaving a field at its zero value, and a value that does not fit its field
// failing the whole file, as the server reads the real service's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "iotauth/device.h"

namespace slotdev {

// The DeviceID of the first generated device; the others follow it.
inline constexpr uint32_t kFirstDeviceID = 0x00D00001;

// `count` enabled class-1 identities with DeviceIDs from `firstID` upwards,
// user names "tmx3-%08X", and fresh random secrets and keys (32 upper-case
// hexadecimal digits each). Versions start at {"identities": 1}.
core::Result<iotauth::Snapshot> GenerateIdentities(size_t count, uint32_t firstID = kFirstDeviceID);

// The snapshot as the slot service sends it under "data".
core::json::Value SnapshotData(const iotauth::Snapshot& s);

// Whole answers of the slot service: {"data": snapshot}, {"data":
// {"versions": ...}} and {"message": text}.
std::string SnapshotBody(const iotauth::Snapshot& s);
std::string VersionsBody(const iotauth::VersionMap& v);
std::string ErrorBody(std::string_view message);

// The identity file's text, and its strict reading.
std::string EncodeIdentities(const iotauth::Snapshot& s);
core::Result<iotauth::Snapshot> DecodeIdentities(std::string_view text);

// Reads the identity file.
core::Result<iotauth::Snapshot> LoadIdentities(const std::string& path);
// Reads the identity file, or creates it with `count` fresh identities when
// it does not exist yet.
core::Result<iotauth::Snapshot> LoadOrGenerateIdentities(const std::string& path, size_t count);

// Replaces a file with `content` through a private temporary file beside it
// (mode 0600) and a rename, so a reader sees the old or the new text whole.
core::Error WritePrivateFile(const std::string& path, std::string_view content);
// The whole content of a file.
core::Result<std::string> ReadFile(const std::string& path);

}  // namespace slotdev
