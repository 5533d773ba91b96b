// JSON of the slot service exchanges.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "iotauth/device.h"
#include "slot/client.h"

namespace slot {

// The registration record, keys in declared order, every key present.
std::string EncodeRegisterInput(const RegisterInput& in);

// Decoders of the success envelopes {"data": ...}: keys match in any letter
// case, unknown keys are ignored, null leaves the zero value, and a value that
// does not fit its field fails the whole decode. The body must be exactly one
// JSON value.
core::Result<iotauth::Snapshot> DecodeSnapshotResponse(std::string_view body);
core::Result<iotauth::VersionMap> DecodeVersionsResponse(std::string_view body);

// The "message" of an error body {"message": text}; empty when the body is not
// such an object.
std::string DecodeErrorMessage(std::string_view body);

}  // namespace slot
