#include "mqtt/broker_url.h"

#include "core/json.h"
#include "core/text.h"

namespace mqttpub {

core::Result<std::string> NormalizeBrokerURL(std::string_view address) {
  size_t sep = address.find("://");
  if (sep == std::string_view::npos) {
    std::string hostPort(address);
    if (hostPort.starts_with(":")) hostPort = "127.0.0.1" + hostPort;
    return "tcp://" + hostPort;
  }
  std::string scheme = core::ToLowerASCII(address.substr(0, sep));
  std::string_view rest = address.substr(sep);  // "://host:port..."
  // The client knows tcp, mqtt, ssl, mqtts, ws and wss; the other TLS
  // spellings operators use mean the same as ssl.
  if (scheme == "tls" || scheme == "tcps" || scheme == "mqtt+ssl") scheme = "ssl";
  if (scheme != "tcp" && scheme != "mqtt" && scheme != "ssl" && scheme != "mqtts" && scheme != "ws" &&
      scheme != "wss") {
    std::string msg = "unsupported MQTT broker URL scheme ";
    core::json::AppendString(msg, address.substr(0, sep));
    return core::Fail(core::Error::New(std::move(msg)));
  }
  return scheme + std::string(rest);
}

bool IsTLSBrokerURL(std::string_view normalized) {
  return normalized.starts_with("ssl://") || normalized.starts_with("mqtts://") || normalized.starts_with("wss://");
}

}  // namespace mqttpub
