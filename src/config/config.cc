#include "config/config.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "config/secrets.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"

namespace config {
namespace {

// The operating system's message for an errno, lower-cased at the start the
// way error texts read elsewhere in the server ("no such file or directory").
std::string osMessage(int err) {
  std::string m = std::system_category().message(err);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

core::Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(osMessage(err));
  return core::Error::New(std::move(msg));
}

// The most a secret file may hold: a token or password is a few dozen
// bytes, and a file is read whole into memory.
constexpr size_t kSecretFileLimit = 64 << 10;

// A secret file: a regular file (or a link to one, as secret mounts are) of
// at most kSecretFileLimit bytes. It is opened without blocking, so that a
// FIFO is refused instead of waiting for a writer, and is never read past
// the limit, so that a device such as /dev/zero cannot exhaust memory.
core::Result<std::string> readSecretFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(pathError("open", path, errno));
  core::ScopeExit closeFile([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return core::Fail(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Error::New("read " + path + ": not a regular file"));
  const auto tooLarge = [&] {
    return core::Error::New("read " + path + ": larger than " + std::to_string(kSecretFileLimit) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > kSecretFileLimit) return core::Fail(tooLarge());
  // The size may change under the read: one byte more than the limit is
  // asked for, to tell a file at the limit from a longer one.
  std::string content(kSecretFileLimit + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kSecretFileLimit) return core::Fail(tooLarge());
  content.resize(got);
  return content;
}

core::Error numError(std::string_view text, std::string_view what) {
  return core::Error::New("strconv.ParseInt: parsing " + core::Quote(text) + ": " + std::string(what));
}

// Base-10 signed 64-bit integer: an optional sign, then decimal digits only.
core::Result<int64_t> parseInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return core::Fail(numError(s, "invalid syntax"));
  uint64_t n = 0;
  constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return core::Fail(numError(s, "invalid syntax"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (kMaxU - d) / 10) return core::Fail(numError(s, "value out of range"));
    n = n * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (n > kLimit) return core::Fail(numError(s, "value out of range"));
    return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kLimit) return core::Fail(numError(s, "value out of range"));
  return static_cast<int64_t>(n);
}

// Unicode lower-casing; invalid UTF-8 bytes become U+FFFD. Falls back to ASCII
// when no UTF-8 character-type locale is available.
std::string toLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (ascii || utf8 == locale_t{}) return core::ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = core::DecodeRune(s, i, len);
    core::AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)));
    i += len;
  }
  return out;
}

core::Result<std::array<uint8_t, 16>> fixedIV(std::string_view text) {
  std::array<uint8_t, 16> iv{};
  if (text.empty()) return iv;
  auto bad = [] { return core::Fail(core::Error::New("TMX3_FIXED_IV must be 32 hexadecimal characters")); };
  if (!core::DecodeHex(text, iv)) return bad();
  return iv;
}

bool shorter(const std::string& s, size_t n) { return s.size() < n; }

bool validGroupInstanceID(std::string_view id) {
  if (id.size() > 245) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string Env::raw(std::string_view name) const {
  if (!lookup_) return {};
  return lookup_(name).value_or(std::string());
}

std::string Env::Text(std::string_view name, std::string_view fallback) const {
  std::string v = raw(name);
  if (v.empty()) return std::string(fallback);
  return v;
}

core::Result<core::Duration> Env::Duration(std::string_view name, std::string_view fallback) const {
  std::string v = Text(name, fallback);
  auto d = core::ParseDuration(v);
  if (!d) return core::Fail(core::Error::Wrap(name, std::move(d.error())));
  return *d;
}

core::Result<int64_t> Env::Integer(std::string_view name, int64_t fallback) const {
  std::string v = raw(name);
  std::string_view t = core::TrimSpace(v);
  if (t.empty()) return fallback;
  return parseInt64(t);
}

bool Env::Boolean(std::string_view name, bool fallback) const {
  std::string v = raw(name);
  std::string_view t = core::TrimSpace(v);
  if (t.empty()) return fallback;
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  core::LogWarn("boolean setting not understood; read as false",
                {{"variable", name}, {"value", t}, {"accepted", "1 t T TRUE true True 0 f F FALSE false False"}});
  return false;
}

std::vector<std::string> Env::CSV(std::string_view name) const {
  std::string v = raw(name);
  std::vector<std::string> out;
  if (v.empty()) return out;
  std::string_view rest = v;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = core::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

core::Result<std::string> Env::Secret(std::string_view valueName, std::string_view fileName) const {
  std::string fileVar = raw(fileName);
  std::string path(core::TrimSpace(fileVar));
  if (!path.empty()) {
    auto content = readSecretFile(path);
    if (!content) return core::Fail(core::Error::Wrap(fileName, std::move(content.error())));
    return std::string(core::TrimSpace(*content));
  }
  std::string v = raw(valueName);
  return std::string(core::TrimSpace(v));
}

core::Error Config::validate() const {
  using core::Error;
  if (RBDataDir.empty()) return Error::New("RB_DATA_DIR is required");
  if (Slot.VersionPollInterval <= core::Duration::zero() || Slot.RefreshInterval <= core::Duration::zero()) {
    return Error::New("SLOT_VERSION_POLL_INTERVAL and SLOT_REFRESH_INTERVAL must be positive");
  }
  if (Kafka.Enabled && (Kafka.Brokers.empty() || Slot.BaseURL.empty() || Slot.Token.empty())) {
    return Error::New("KAFKA_ENABLED requires KAFKA_BROKERS, SLOT_BASE_URL and SLOT_IOT_SERVICE_TOKEN");
  }
  const std::string& mech = Kafka.SASLMechanism;
  if (mech != "none" && mech != "plain" && mech != "scram-sha-256" && mech != "scram-sha-512") {
    return Error::New("unsupported KAFKA_SASL_MECHANISM " + core::Quote(mech));
  }
  if (Kafka.Enabled && mech != "none" && (Kafka.Username.empty() || Kafka.Password.empty())) {
    return Error::New("Kafka SASL requires KAFKA_USERNAME and KAFKA_PASSWORD");
  }
  if (MQTT.Enabled && MQTT.BrokerURL.empty()) return Error::New("MQTT_ENABLED requires MQTT_BROKER_URL");
  if (MQTT.Enabled && (MQTT.Username.empty() || shorter(MQTT.Password, 32) || MQTT.ClientID.empty())) {
    return Error::New(
        "MQTT_ENABLED requires a dedicated server Username, ClientID and password of at least 32 characters");
  }
  if (Kafka.Enabled && !MQTT.Enabled) {
    return Error::New("KAFKA_ENABLED requires MQTT_ENABLED so application ACKs can be published");
  }
  if ((!Admin.Email.empty() || !Admin.Password.empty()) &&
      !(!Admin.Email.empty() && !shorter(Admin.Password, 12) && !shorter(Admin.SessionSecret, 32))) {
    return Error::New(
        "Logical admin bootstrap requires email, password of at least 12 characters, and a 32-character session "
        "secret");
  }
  if (!Admin.SessionSecret.empty() && shorter(Admin.SessionSecret, 32)) {
    return Error::New("LOGICAL_ADMIN_SESSION_SECRET must be at least 32 characters");
  }
  // The record store's own bound (recordstore::kMaxPasswordBytes): a longer
  // password would pass here and then stop the service at the bootstrap.
  if (Admin.Password.size() > 1024) return Error::New("LOGICAL_ADMIN_PASSWORD must be at most 1024 characters");
  if (!EMQX.HTTPAuthToken.empty() && shorter(EMQX.HTTPAuthToken, 32)) {
    return Error::New("EMQX_HTTP_AUTH_TOKEN must be at least 32 characters");
  }
  if (!EMQX.HTTPAuthTokenNext.empty() && shorter(EMQX.HTTPAuthTokenNext, 32)) {
    return Error::New("EMQX_HTTP_AUTH_TOKEN_NEXT must be at least 32 characters");
  }
  if (ExternalAPI.Enabled && shorter(ExternalAPI.Token, 32)) {
    return Error::New("LOGICAL_API_ENABLED requires LOGICAL_API_TOKEN of at least 32 characters");
  }
  if (!ExternalAPI.TokenNext.empty() && shorter(ExternalAPI.TokenNext, 32)) {
    return Error::New("LOGICAL_API_TOKEN_NEXT must be at least 32 characters");
  }
  if (!Metrics.Token.empty() && shorter(Metrics.Token, 32)) {
    return Error::New("METRICS_TOKEN must be at least 32 characters");
  }
  if (ExternalAPI.IdempotencyTTL <= core::Duration::zero()) {
    return Error::New("LOGICAL_API_IDEMPOTENCY_TTL must be positive");
  }
  return {};
}

namespace {

// The durations, not trimmed, each within what its user takes.
core::Error readDurations(const Env& e, Config& c) {
  struct DurationVar {
    std::string_view name;
    std::string_view fallback;
    core::Duration* into;
  };
  const DurationVar durations[] = {
      {"SHUTDOWN_TIMEOUT", "20s", &c.ShutdownTimeout},
      {"SLOT_VERSION_POLL_INTERVAL", "2s", &c.Slot.VersionPollInterval},
      {"SLOT_REFRESH_INTERVAL", "5m", &c.Slot.RefreshInterval},
      {"MQTT_CONNECT_TIMEOUT", "10s", &c.MQTT.ConnectLimit},
      {"EMQX_API_TIMEOUT", "8s", &c.EMQX.Timeout},
      {"LOGICAL_ADMIN_SESSION_TTL", "8h", &c.Admin.SessionTTL},
      {"LOGICAL_API_IDEMPOTENCY_TTL", "10m", &c.ExternalAPI.IdempotencyTTL},
      {"MQTT_MAX_RECONNECT_INTERVAL", "10m", &c.MQTT.MaxReconnectInterval},
      {"KAFKA_FETCH_MAX_WAIT", "1s", &c.Kafka.FetchMaxWait},
  };
  for (const auto& d : durations) {
    auto v = e.Duration(d.name, d.fallback);
    if (!v) return std::move(v.error());
    *d.into = *v;
  }
  // The MQTT client counts its pauses in whole seconds, from 1 s upwards.
  if (c.MQTT.MaxReconnectInterval < std::chrono::seconds(1)) {
    return core::Error::New("MQTT_MAX_RECONNECT_INTERVAL must be at least 1s");
  }
  // The Kafka client's range for its fetch wait, in whole milliseconds.
  if (c.Kafka.FetchMaxWait < core::Duration::zero() || c.Kafka.FetchMaxWait > std::chrono::minutes(5)) {
    return core::Error::New("KAFKA_FETCH_MAX_WAIT must be between 0s and 5m");
  }
  return {};
}

// The integers, trimmed, in table order. Text that is no integer, or a value
// outside [min, max], is refused with "<name> <rule>", unless the row says
// otherwise.
core::Error readIntegers(const Env& e, Config& c) {
  struct IntegerVar {
    std::string_view name;
    int64_t fallback;
    int64_t min;
    int64_t max;
    int64_t* into;
    std::string_view rule;
    std::string_view aboveMaxRule = {};  // when set, the refusal of a value above max
    bool namesParseError = false;        // text that is no integer: "<name>: <the parser's error>"
    const int64_t* minFrom = nullptr;    // when set, min is this setting of an earlier row
  };
  constexpr int64_t kNoMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();
  const IntegerVar integers[] = {
      {"KAFKA_CONSUMER_COUNT", 15, 1, 15, &c.Kafka.ConsumerCount, "must be between 1 and 15"},
      // The Kafka client's own ranges (0 keeps its default): a value beyond
      // them would pass here and then stop the consumer at start.
      {"KAFKA_MIN_BYTES", 1, 0, 100000000, &c.Kafka.MinBytes, "must be between 0 and 100000000", {}, true},
      {"KAFKA_MAX_BYTES", 10485760, kNoMin, 1000000000, &c.Kafka.MaxBytes, "must be >= KAFKA_MIN_BYTES",
       "must be at most 1000000000", false, &c.Kafka.MinBytes},
      {"LOGICAL_API_MAX_PAYLOAD_BYTES", 1048576, 1, 16777216, &c.ExternalAPI.MaxPayloadBytes,
       "must be between 1 and 16777216"},
      {"LOGICAL_API_IDEMPOTENCY_MAX_KEYS", kDefaultIdempotencyMaxKeys, 1, kNoMax, &c.ExternalAPI.IdempotencyMaxKeys,
       "must be a positive integer"},
      // Never below the 4 MiB the slot client always read; bounded above
      // because the snapshot answer is held whole while it is decoded.
      {"SLOT_MAX_RESPONSE_BYTES", 4194304, 4194304, 1073741824, &c.Slot.MaxResponseBytes,
       "must be between 4194304 and 1073741824"},
  };
  for (const auto& v : integers) {
    auto n = e.Integer(v.name, v.fallback);
    if (!n && v.namesParseError) return core::Error::Wrap(v.name, std::move(n.error()));
    const int64_t min = v.minFrom != nullptr ? *v.minFrom : v.min;
    const bool aboveMax = n && *n > v.max;
    if (aboveMax && !v.aboveMaxRule.empty())
      return core::Error::New(std::string(v.name) + " " + std::string(v.aboveMaxRule));
    if (!n || *n < min || aboveMax) return core::Error::New(std::string(v.name) + " " + std::string(v.rule));
    *v.into = *n;
  }
  return {};
}

// The texts, lists and switches, and the log format.
core::Error readPlainValues(const Env& e, Config& c) {
  c.HTTPAddr = e.Text("HTTP_ADDR", e.Text("HEALTH_ADDR", ":8080"));
  c.RBDataDir = e.Text("RB_DATA_DIR", "rb_data");
  c.Slot.BaseURL = std::string(core::TrimTrailingSlashes(e.Text("SLOT_BASE_URL", "")));
  c.EMQX.APIBaseURL = std::string(core::TrimTrailingSlashes(e.Text("EMQX_API_BASE_URL", "")));
  c.Kafka.Brokers = e.CSV("KAFKA_BROKERS");
  c.Kafka.Topic = e.Text("KAFKA_TOPIC", "qen.mqtt.tmx3.upstream.v1");
  c.Kafka.GroupID = e.Text("KAFKA_GROUP_ID", "tmx3-server-01-v1");
  c.Kafka.GroupInstanceID = std::string(core::TrimSpace(e.Text("KAFKA_GROUP_INSTANCE_ID", "")));
  // The cluster refuses a member identity outside Kafka's name rules (249
  // characters of letters, digits, ".", "_" and "-"), and a refused member
  // would only ever retry; each reader adds "-<n>" of up to three characters.
  if (!validGroupInstanceID(c.Kafka.GroupInstanceID)) {
    return core::Error::New("KAFKA_GROUP_INSTANCE_ID must be at most 245 letters, digits, \".\", \"_\" or \"-\"");
  }
  c.MQTT.ClientID = e.Text("MQTT_CLIENT_ID", "tmx3-server-01");
  c.Kafka.SASLMechanism = toLower(e.Text("KAFKA_SASL_MECHANISM", "none"));
  c.Kafka.Enabled = e.Boolean("KAFKA_ENABLED", false);
  c.Kafka.TLS = e.Boolean("KAFKA_TLS", false);
  c.MQTT.Enabled = e.Boolean("MQTT_ENABLED", false);
  c.MQTT.TLSInsecure = e.Boolean("MQTT_TLS_INSECURE", false);
  c.ExternalAPI.Enabled = e.Boolean("LOGICAL_API_ENABLED", false);
  c.Kafka.Username = e.Text("KAFKA_USERNAME", "");
  c.MQTT.BrokerURL = e.Text("MQTT_BROKER_URL", "");
  c.MQTT.Username = e.Text("MQTT_USERNAME", "");
  c.EMQX.APIKey = e.Text("EMQX_API_KEY", "");
  c.Admin.Email = e.Text("LOGICAL_ADMIN_EMAIL", "");
  c.Metrics.Addr = e.Text("METRICS_ADDR", "");
  auto logFormat = core::ParseLogFormat(e.Text("LOG_FORMAT", ""));
  if (!logFormat) return std::move(logFormat.error());
  c.LogFormat = *logFormat;
  return {};
}

}  // namespace

core::Result<Config> LoadFrom(const Lookup& lookup) {
  const Env e(lookup);
  Config c;
  // Each step ends loading at its first refusal.
  if (auto err = readDurations(e, c)) return core::Fail(std::move(err));
  if (auto err = readIntegers(e, c)) return core::Fail(std::move(err));
  // The secrets, read as when they are read again while running.
  if (auto err = ReadSecrets(e, c)) return core::Fail(std::move(err));
  if (auto err = readPlainValues(e, c)) return core::Fail(std::move(err));
  // The content cipher's IV: exact hexadecimal text, not trimmed.
  const std::string ivText = e.Text("TMX3_FIXED_IV", "");
  auto iv = fixedIV(ivText);
  if (!iv) return core::Fail(std::move(iv.error()));
  c.FixedIV = *iv;

  // The cross-field rules.
  if (auto err = c.validate()) return core::Fail(std::move(err));
  // A wrong IV makes every device frame fail for good (committed as a bad
  // packet), so where frames are decrypted or encrypted it is never assumed.
  if ((c.Kafka.Enabled || c.MQTT.Enabled) && ivText.empty()) {
    return core::Fail(core::Error::New("TMX3_FIXED_IV is required when KAFKA_ENABLED or MQTT_ENABLED is true"));
  }
  return c;
}

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

core::Result<Config> Load() { return LoadFrom(ProcessEnvironment()); }

}  // namespace config
