#include "config/secrets.h"

#include <string_view>

#include "core/text.h"

namespace config {

namespace {

// One secret: its variable, the variable naming a file that holds it, where
// it lives in the configuration, and whether a new value takes effect as soon
// as it is read again (the tokens callers present) or only at the next start
// (what the server presents to its peers, and the console's keys).
struct SecretSetting {
  std::string_view name;
  std::string_view fileName;
  std::string& (*field)(Config&);
  bool live;
};

constexpr SecretSetting kSecrets[] = {
    {"SLOT_IOT_SERVICE_TOKEN", "SLOT_IOT_SERVICE_TOKEN_FILE", [](Config& c) -> std::string& { return c.Slot.Token; },
     false},
    {"KAFKA_PASSWORD", "KAFKA_PASSWORD_FILE", [](Config& c) -> std::string& { return c.Kafka.Password; }, false},
    {"MQTT_PASSWORD", "MQTT_PASSWORD_FILE", [](Config& c) -> std::string& { return c.MQTT.Password; }, false},
    {"EMQX_API_SECRET", "EMQX_API_SECRET_FILE", [](Config& c) -> std::string& { return c.EMQX.APISecret; }, false},
    {"EMQX_HTTP_AUTH_TOKEN", "EMQX_HTTP_AUTH_TOKEN_FILE",
     [](Config& c) -> std::string& { return c.EMQX.HTTPAuthToken; }, true},
    {"EMQX_HTTP_AUTH_TOKEN_NEXT", "EMQX_HTTP_AUTH_TOKEN_NEXT_FILE",
     [](Config& c) -> std::string& { return c.EMQX.HTTPAuthTokenNext; }, true},
    {"LOGICAL_ADMIN_PASSWORD", "LOGICAL_ADMIN_PASSWORD_FILE",
     [](Config& c) -> std::string& { return c.Admin.Password; }, false},
    {"LOGICAL_ADMIN_SESSION_SECRET", "LOGICAL_ADMIN_SESSION_SECRET_FILE",
     [](Config& c) -> std::string& { return c.Admin.SessionSecret; }, false},
    {"LOGICAL_API_TOKEN", "LOGICAL_API_TOKEN_FILE", [](Config& c) -> std::string& { return c.ExternalAPI.Token; },
     true},
    {"LOGICAL_API_TOKEN_NEXT", "LOGICAL_API_TOKEN_NEXT_FILE",
     [](Config& c) -> std::string& { return c.ExternalAPI.TokenNext; }, true},
    {"METRICS_TOKEN", "METRICS_TOKEN_FILE", [](Config& c) -> std::string& { return c.Metrics.Token; }, true},
};

}  // namespace

core::Error ReadSecrets(const Env& e, Config& c) {
  for (const auto& s : kSecrets) {
    auto v = e.Secret(s.name, s.fileName);
    if (!v) return std::move(v.error());
    s.field(c) = std::move(*v);
  }
  return {};
}

core::Result<SecretReload> ReloadSecrets(const Config& running, const Lookup& lookup) {
  const Env e(lookup);
  SecretReload r{running, {}, {}};
  if (auto err = ReadSecrets(e, r.config)) return core::Fail(std::move(err));
  if (auto err = r.config.validate()) return core::Fail(std::move(err));
  Config before = running;
  for (const auto& s : kSecrets) {
    // Compared in constant time, as secrets are everywhere.
    if (core::ConstantTimeEqual(s.field(before), s.field(r.config))) continue;
    const bool fromFile = !core::TrimSpace(lookup(s.fileName).value_or(std::string())).empty();
    (s.live ? r.changedLive : r.changedAtRestart).emplace_back(fromFile ? s.fileName : s.name);
  }
  return r;
}

}  // namespace config
