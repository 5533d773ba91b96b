// How a broker address is written, for the server's sessions and the tools
// that reach the same broker with the same setting (MQTT_BROKER_URL).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mqttpub {

// The broker address as the MQTT client takes it: no "://" means "tcp://"
// (and a leading ":" gets "127.0.0.1" in front); the TLS spellings "tls",
// "tcps" and "mqtt+ssl" become "ssl". The scheme is matched without regard to
// case; anything other than tcp, mqtt, ssl, tls, mqtts, tcps, mqtt+ssl, ws and
// wss is refused.
core::Result<std::string> NormalizeBrokerURL(std::string_view address);
// True when the (normalized) address asks for TLS.
bool IsTLSBrokerURL(std::string_view normalized);

}  // namespace mqttpub
