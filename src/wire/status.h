// The status of a reply (RegisterResp.status) as devices know it.
#pragma once

#include <cstdint>
#include <string>

namespace wire {

// The name of a reply status as devices know it ("OK", "ERR_PARAM", ...), or
// its decimal digits for a number the schema does not name.
std::string StatusName(int32_t status);

}  // namespace wire
