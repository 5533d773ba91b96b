// Durations in the familiar text form: "300ms", "1.5s", "2h45m".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more number+unit pairs (units ns, us, µs,
// ms, s, m, h); "0" needs no unit. No white space is allowed. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "x"` or
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// The shortest exact form: "0s", "300ms", "1.5s", "2m0s", "1h30m0s".
std::string FormatDuration(Duration d);

}  // namespace core
