// The server's configuration: read once from the environment at start,
// validated as a whole, then shared read-only for the life of the process.
//
// Secret fields (tokens, passwords, session secrets) are plain strings here;
// nothing in this library prints them, and callers must not log them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"

namespace config {

// Client of the slot service.
struct SlotConfig {
  std::string BaseURL;  // trailing "/" removed
  std::string Token;    // secret
  core::Duration VersionPollInterval{};
  core::Duration RefreshInterval{};
  int64_t MaxResponseBytes = 4194304;  // 4194304..1073741824
};

// Upstream Kafka consumer.
struct KafkaConfig {
  bool Enabled = false;
  std::vector<std::string> Brokers;
  std::string Topic;
  std::string GroupID;
  int64_t ConsumerCount = 0;  // 1..15
  int64_t MinBytes = 0;       // >= 0
  int64_t MaxBytes = 0;       // >= MinBytes
  // Longest time the broker holds a fetch that finds fewer than MinBytes;
  // 0 to 5 minutes.
  core::Duration FetchMaxWait = std::chrono::seconds(1);
  std::string Username;
  std::string Password;       // secret
  std::string SASLMechanism;  // "none", "plain", "scram-sha-256" or "scram-sha-512"
  bool TLS = false;
  // Static group membership: each reader presents "<GroupInstanceID>-<n>"
  // (n its number, from 1), so a restarted instance takes its partitions
  // straight back. Empty: dynamic membership. Trimmed.
  std::string GroupInstanceID;
};

// Downstream MQTT publisher; the broker hooks recognise the same account.
struct MQTTConfig {
  bool Enabled = false;
  std::string BrokerURL;
  std::string ClientID;
  std::string Username;
  std::string Password;  // secret
  bool TLSInsecure = false;
  core::Duration ConnectLimit{};
  // Longest pause between reconnection attempts after a lost connection; at
  // least 1 s.
  core::Duration MaxReconnectInterval = std::chrono::minutes(10);
};

// Broker management API client and the broker hooks' token.
struct EMQXConfig {
  std::string APIBaseURL;  // trailing "/" removed
  std::string APIKey;
  std::string APISecret;      // secret
  std::string HTTPAuthToken;  // secret
  // Accepted beside HTTPAuthToken while the broker's token is rotated.
  std::string HTTPAuthTokenNext;  // secret
  core::Duration Timeout{};
};

// Console superuser bootstrap and session signing.
struct AdminConfig {
  std::string Email;
  std::string Password;       // secret
  std::string SessionSecret;  // secret
  core::Duration SessionTTL{};
};

// The most live idempotency keys of the external API unless configured.
inline constexpr int64_t kDefaultIdempotencyMaxKeys = 100000;

// External device API.
struct ExternalAPIConfig {
  bool Enabled = false;
  std::string Token;            // secret
  std::string TokenNext;        // secret; accepted beside Token while it is rotated
  int64_t MaxPayloadBytes = 0;  // 1..16777216
  core::Duration IdempotencyTTL{};
  int64_t IdempotencyMaxKeys = kDefaultIdempotencyMaxKeys;  // at least 1
};

// The operators' scrape without the external API.
struct MetricsConfig {
  // A listener of its own serving only "GET /metrics"; empty: none.
  std::string Addr;
  // Admits the scrape on the main listener without the external API, and is
  // required on the scrape's own listener when set. At least 32 bytes.
  std::string Token;  // secret
};

struct Config {
  std::string HTTPAddr;
  std::string RBDataDir;
  core::Duration ShutdownTimeout{};
  SlotConfig Slot;
  KafkaConfig Kafka;
  MQTTConfig MQTT;
  EMQXConfig EMQX;
  AdminConfig Admin;
  ExternalAPIConfig ExternalAPI;
  MetricsConfig Metrics;
  // How log lines are written (LOG_FORMAT: "text", the default, or "json").
  core::LogFormat LogFormat = core::LogFormat::Text;
  // Fixed initialisation vector of the content cipher (TMX3_FIXED_IV).
  std::array<uint8_t, 16> FixedIV{};

  // The cross-field rules; reads nothing from the environment.
  core::Error validate() const;
};

// Looks a variable up: its value, or nullopt when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The readers used by LoadFrom, one per kind of value; each takes the
// variable's name. "Unset or empty" counts as absent throughout.
class Env {
 public:
  explicit Env(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The raw value, or the fallback when unset or empty. Not trimmed.
  std::string Text(std::string_view name, std::string_view fallback) const;
  // The raw value (or the fallback text) parsed as a duration. Not trimmed.
  core::Result<core::Duration> Duration(std::string_view name, std::string_view fallback) const;
  // The trimmed value as a base-10 signed 64-bit integer; empty gives the fallback.
  core::Result<int64_t> Integer(std::string_view name, int64_t fallback) const;
  // The trimmed value as a boolean; empty gives the fallback, unknown text
  // false with a WARN line naming the variable and the accepted words.
  bool Boolean(std::string_view name, bool fallback) const;
  // The raw value split at ",", pieces trimmed, empty pieces dropped.
  std::vector<std::string> CSV(std::string_view name) const;
  // The secret from the file named by `fileName` when that is set, else the
  // value of `valueName`; trimmed either way. Fails when the file is unreadable.
  core::Result<std::string> Secret(std::string_view valueName, std::string_view fileName) const;

 private:
  std::string raw(std::string_view name) const;
  Lookup lookup_;
};

// The process environment as a Lookup.
Lookup ProcessEnvironment();
// Loads and validates the configuration from the process environment.
core::Result<Config> Load();
// Loads and validates the configuration from the given lookup; logs nothing.
core::Result<Config> LoadFrom(const Lookup& lookup);

}  // namespace config
