// What an MQTT 3.1/3.1.1 broker's CONNACK refusal codes mean, for the
// server's sessions and the tools that speak to the same broker. The client
// libraries report only the number (or, in libmosquitto's case, other words).
#pragma once

#include <string_view>

namespace mqttpub {

// The meaning of a CONNACK refusal code; empty for 0 (accepted) and for any
// code the protocol does not define.
constexpr std::string_view ConnackMeaning(int rc) {
  switch (rc) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorized";
    default: return "";
  }
}

}  // namespace mqttpub
