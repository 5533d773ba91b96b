// Failure kinds of the upstream road and the error text a device may see.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace upstream {

// Marks a failure that retrying cannot cure: the record is committed and
// listed as a bad packet. Found anywhere in a chain with Find<PermanentError>();
// the marked error keeps its cause's text unchanged and unwraps to it.
struct PermanentError : core::ErrorDetail {};

// `err` marked as permanent (no error stays no error).
core::Error NewPermanentError(core::Error err);

// True when the chain holds a PermanentError marker.
bool IsPermanentError(const core::Error& err);

// Marks a fault of the server's own code (an exception where none belongs),
// as opposed to a passing outage: the consumer gives such a record up after a
// few attempts instead of retrying it for ever.
struct InternalFault : core::ErrorDetail {};

// "internal error: <what>", marked as an InternalFault.
core::Error NewInternalFault(std::string_view what);

// True when the chain holds an InternalFault marker.
bool IsInternalFault(const core::Error& err);

// The error's text fit for a device's reply: valid UTF-8 (a stray byte becomes
// U+FFFD, since proto3 strings must be UTF-8) and at most 160 bytes, cut at a
// character boundary.
std::string userSafeError(const core::Error& err);

}  // namespace upstream
