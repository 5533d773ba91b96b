// JSON of the slot service exchanges.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "iotauth/device.h"
#include "slot/client.h"

namespace slot {

// The registration record, keys in declared order, every key present.
std::string EncodeRegisterInput(const RegisterInput& in);

// Hands over a body piece by piece while it arrives: each call returns the
// next piece, valid until the next call, and an empty piece at the body's end.
using BodyPieces = std::function<std::string_view()>;

// Decoders of the success envelopes {"data": ...}, reading the body as it
// arrives and never holding it whole: keys match in any ASCII letter case
// and, of several members for one field, the last in the body wins; unknown
// keys are ignored whatever their value, null leaves the zero value, and a
// value that does not fit its field fails the whole decode. The body must be
// exactly one JSON value, valid UTF-8. A body that breaks the syntax fails
// with "unexpected EOF" when it ends too soon, "EOF" when it holds nothing
// but white space, "invalid character after top-level value" for anything
// after the value and "invalid character in JSON value" otherwise; this
// failure wins over a value that does not fit.
//
// DecodeSnapshot hands the devices of the snapshot to `devices` one at a
// time, in the body's order, while it decodes (the device passed is valid
// only during the call), and returns the version map. On failure `devices`
// may have been given some of the devices; they are to be thrown away. Since
// devices once handed on cannot be taken back, a "data" or "devices" member
// that follows one whose devices were handed on fails the decode.
core::Result<iotauth::VersionMap> DecodeSnapshot(const BodyPieces& next, iotauth::DeviceSink& devices);
core::Result<iotauth::VersionMap> DecodeVersions(const BodyPieces& next);

// The same for a body held whole.
core::Result<iotauth::Snapshot> DecodeSnapshotResponse(std::string_view body);
core::Result<iotauth::VersionMap> DecodeVersionsResponse(std::string_view body);

// The "message" of an error body {"message": text}; empty when the body is not
// such an object.
std::string DecodeErrorMessage(std::string_view body);

}  // namespace slot
