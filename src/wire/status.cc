/*
 * Maps reply status numbers to names; unlisted numbers come back as decimal text, so 3 gives "3".
 */
#include "wire/status.h"

namespace wire {

std::string StatusName(int32_t status) {
  switch (status) {
    case 0: return "OK";
    case 1: return "ERR_PARAM";
    case 2: return "ERR_NOT_READY";
    case 7: return "ERR_UNSUPPORTED";
    case 8: return "ERR_TIME_EXPIRED";
    case 255: return "ERR_UNKNOWN";
    default: return std::to_string(status);
  }
}

}  // namespace wire
