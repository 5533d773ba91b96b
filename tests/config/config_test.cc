/*
 * Checks how environment variables become a Config: defaults, trimming, number and duration
 * syntax, bounds, rules between settings, and the exact text of each refusal. Most tests build an
 * EnvMap, wrap it with From and hand it to LoadFrom, so they leave the real environment alone;
 * only the last one sets a process variable and calls Load. Loading goes through durations,
 * integers, secrets, plain values, the IV and then the rules of validate, and returns the first
 * error it meets. Many cases hold several faults at once to pin down that order. Secrets may also
 * come from files, which SecretFileTest creates in a temporary directory.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/log.h"

namespace config {
namespace {

using testenv::EnvMap;
using testenv::From;
using testenv::k32;
// One byte short of the 32 that the MQTT password, the session secret, the hook token and the API
// token need. k32 is its valid counterpart.
const std::string k31(31, 'x');
// 32 hexadecimal digits, which decode to the 16 bytes of FixedIV.
const std::string kIV = "00112233445566778899AABBCCDDEEFF";

// A working Kafka + MQTT set-up to which single cases add or change one thing.
EnvMap DataPath() {
  // Meets the rules for Kafka and MQTT together. MQTT_CLIENT_ID is not among the entries, as its
  // default already satisfies the rule that asks for one. A new rule on the data path needs its
  // variable added here, or the cases built on this map fail for the wrong reason.
  return {{"KAFKA_ENABLED", "true"},         {"KAFKA_BROKERS", "k1:9092"}, {"SLOT_BASE_URL", "http://slot"},
          {"SLOT_IOT_SERVICE_TOKEN", "tok"}, {"MQTT_ENABLED", "1"},        {"MQTT_BROKER_URL", "tcp://emqx:1883"},
          {"MQTT_USERNAME", "server"},       {"MQTT_PASSWORD", k32},       {"TMX3_FIXED_IV", kIV}};
}

// base is taken by value, so the caller's map stays as it was. A key can be added or replaced, but
// not removed.
EnvMap With(EnvMap base, const EnvMap& extra) {
  // Assignment through the index overwrites an existing entry. insert would keep the old one, and
  // the changed setting would never reach the loader.
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// One row of the table: an environment and either the refusal it must cause or a check on the
// loaded result.
struct Case {
  std::string name;
  EnvMap env;
  std::string error;                                   // expected message; empty for success
  // Must be set in each row that expects success, since calling an empty std::function throws
  // std::bad_function_call. Rows that expect an error leave it out.
  std::function<void(const Config&)> check = nullptr;  // on success
};

TEST(LoadTest, Cases) {
  using namespace std::chrono_literals;
  // Rows near a bound come in pairs, the last value accepted and the first refused: 16777216 and
  // 16777217 for the payload limit, 5m1ms just past the fetch wait's 5m. Some rows set a second
  // variable so that only the intended check can refuse: a minimum of 100000001 comes with a
  // maximum of 200000000, which rules out the complaint that the maximum is below the minimum.
  const Case cases[] = {
      {"nothing set gives the defaults",
       {},
       "",
       [](const Config& c) {
         EXPECT_FALSE(c.Kafka.Enabled);
         EXPECT_FALSE(c.MQTT.Enabled);
         EXPECT_FALSE(c.ExternalAPI.Enabled);
         EXPECT_EQ(c.HTTPAddr, ":8080");
         EXPECT_EQ(c.RBDataDir, "rb_data");
         EXPECT_EQ(c.ShutdownTimeout, 20s);
         EXPECT_EQ(c.Slot.VersionPollInterval, 2s);
         EXPECT_EQ(c.Slot.RefreshInterval, 5min);
         EXPECT_EQ(c.MQTT.ConnectLimit, 10s);
         EXPECT_EQ(c.EMQX.Timeout, 8s);
         EXPECT_EQ(c.Admin.SessionTTL, 8h);
         EXPECT_EQ(c.ExternalAPI.IdempotencyTTL, 10min);
         // The default is also the upper bound, so a configured count can only lower it.
         EXPECT_EQ(c.Kafka.ConsumerCount, 15);
         EXPECT_EQ(c.Kafka.MinBytes, 1);
         // 10 times 1024 times 1024, that is 10 MiB.
         EXPECT_EQ(c.Kafka.MaxBytes, 10485760);
         EXPECT_EQ(c.Kafka.FetchMaxWait, 1s);
         // 1 MiB. The variable may raise it to 16777216, which is 16 MiB.
         EXPECT_EQ(c.ExternalAPI.MaxPayloadBytes, 1048576);
         EXPECT_EQ(c.ExternalAPI.IdempotencyMaxKeys, 100000);
         // 4 MiB, which is also the smallest value accepted: the variable can raise this cap up to
         // 1 GiB but not lower it.
         EXPECT_EQ(c.Slot.MaxResponseBytes, 4194304);
         EXPECT_EQ(c.Kafka.SASLMechanism, "none");
         EXPECT_EQ(c.Kafka.Topic, "qen.mqtt.tmx3.upstream.v1");
         EXPECT_EQ(c.Kafka.GroupID, "tmx3-server-01-v1");
         EXPECT_EQ(c.MQTT.ClientID, "tmx3-server-01");
         // An empty broker list is accepted because Kafka is off by default. With KAFKA_ENABLED
         // the same list is refused.
         EXPECT_TRUE(c.Kafka.Brokers.empty());
         EXPECT_EQ(c.FixedIV, (std::array<uint8_t, 16>{}));
         EXPECT_EQ(c.Kafka.GroupInstanceID, "");
         EXPECT_EQ(c.MQTT.MaxReconnectInterval, 10min);
       }},
      {"empty HTTP_ADDR falls back to HEALTH_ADDR",
       {{"HTTP_ADDR", ""}, {"HEALTH_ADDR", ":9090"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, ":9090"); }},
      {"HTTP_ADDR wins over HEALTH_ADDR",
       {{"HTTP_ADDR", "127.0.0.1:8081"}, {"HEALTH_ADDR", ":9090"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.HTTPAddr, "127.0.0.1:8081"); }},
      {"durations are not trimmed",
       {{"SHUTDOWN_TIMEOUT", " 20s"}},
       R"(SHUTDOWN_TIMEOUT: time: invalid duration " 20s")"},
      {"duration without unit",
       {{"LOGICAL_API_IDEMPOTENCY_TTL", "10"}},
       R"(LOGICAL_API_IDEMPOTENCY_TTL: time: missing unit in duration "10")"},
      {"unchecked durations take zero and negative values",
       {{"SHUTDOWN_TIMEOUT", "0"}, {"MQTT_CONNECT_TIMEOUT", "-1.5s"}, {"LOGICAL_ADMIN_SESSION_TTL", "2h45m"}},
       "",
       [](const Config& c) {
         // A bare 0 is a valid duration although it has no unit, while "10" is refused for the
         // missing unit. This setting has no lower bound, unlike the polling intervals, which must
         // be positive.
         EXPECT_EQ(c.ShutdownTimeout, 0s);
         // Sign and fraction are both understood: minus 1.5 times 1000ms gives minus 1500ms.
         EXPECT_EQ(c.MQTT.ConnectLimit, -1500ms);
         // Several units in one value add up, here 120 and 45 minutes to 165.
         EXPECT_EQ(c.Admin.SessionTTL, 2h + 45min);
       }},
      {"longest reconnection pause at its floor",
       {{"MQTT_MAX_RECONNECT_INTERVAL", "1s"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.MQTT.MaxReconnectInterval, 1s); }},
      {"longest reconnection pause below 1s",
       {{"MQTT_MAX_RECONNECT_INTERVAL", "999ms"}},
       "MQTT_MAX_RECONNECT_INTERVAL must be at least 1s"},
      {"longest reconnection pause zero",
       {{"MQTT_MAX_RECONNECT_INTERVAL", "0"}},
       "MQTT_MAX_RECONNECT_INTERVAL must be at least 1s"},
      {"longest reconnection pause is not trimmed",
       {{"MQTT_MAX_RECONNECT_INTERVAL", "5s "}},
       R"(MQTT_MAX_RECONNECT_INTERVAL: time: unknown unit "s " in duration "5s ")"},
      {"fetch wait from 0 to 5m",
       {{"KAFKA_FETCH_MAX_WAIT", "10ms"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.FetchMaxWait, 10ms); }},
      {"fetch wait zero",
       {{"KAFKA_FETCH_MAX_WAIT", "0"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.FetchMaxWait, 0s); }},
      {"fetch wait over 5m", {{"KAFKA_FETCH_MAX_WAIT", "5m1ms"}}, "KAFKA_FETCH_MAX_WAIT must be between 0s and 5m"},
      {"fetch wait negative", {{"KAFKA_FETCH_MAX_WAIT", "-1ms"}}, "KAFKA_FETCH_MAX_WAIT must be between 0s and 5m"},
      {"a bad duration wins over a bad reconnection floor",
       {{"SHUTDOWN_TIMEOUT", "x"}, {"MQTT_MAX_RECONNECT_INTERVAL", "0"}},
       R"(SHUTDOWN_TIMEOUT: time: invalid duration "x")"},
      {"group instance identity trimmed",
       {{"KAFKA_GROUP_INSTANCE_ID", " logical-a.b_1 "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.GroupInstanceID, "logical-a.b_1"); }},
      {"group instance identity at its longest",
       {{"KAFKA_GROUP_INSTANCE_ID", std::string(245, 'a')}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.GroupInstanceID.size(), 245u); }},
      {"group instance identity one too long",
       {{"KAFKA_GROUP_INSTANCE_ID", std::string(246, 'a')}},
       R"(KAFKA_GROUP_INSTANCE_ID must be at most 245 letters, digits, ".", "_" or "-")"},
      {"group instance identity with a blank inside",
       {{"KAFKA_GROUP_INSTANCE_ID", "host a"}},
       R"(KAFKA_GROUP_INSTANCE_ID must be at most 245 letters, digits, ".", "_" or "-")"},
      {"integers are trimmed, Unicode blanks included",
       {{"KAFKA_CONSUMER_COUNT", " 4 "},
        {"KAFKA_MIN_BYTES", "\t+0\n"},
        {"KAFKA_MAX_BYTES",
         "\u3000"
         "0\u00a0"}},
       "",
       [](const Config& c) {
         // Integers lose the blanks around them before parsing, whereas a duration with a blank in
         // front is refused.
         EXPECT_EQ(c.Kafka.ConsumerCount, 4);
         // A plus sign in front of the digits is allowed, and tab and newline count as blanks.
         EXPECT_EQ(c.Kafka.MinBytes, 0);
         // The digit stands between an ideographic space and a no-break space, so trimming by
         // ASCII alone would leave text that does not parse. Zero passes only because the minimum
         // is 0 in this row as well; against the default minimum of 1 it would be too small.
         EXPECT_EQ(c.Kafka.MaxBytes, 0);
       }},
      {"blank integer takes the fallback",
       {{"KAFKA_CONSUMER_COUNT", "  "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.ConsumerCount, 15); }},
      {"consumer count letters", {{"KAFKA_CONSUMER_COUNT", "abc"}}, "KAFKA_CONSUMER_COUNT must be between 1 and 15"},
      {"consumer count 0", {{"KAFKA_CONSUMER_COUNT", "0"}}, "KAFKA_CONSUMER_COUNT must be between 1 and 15"},
      {"consumer count 16", {{"KAFKA_CONSUMER_COUNT", "16"}}, "KAFKA_CONSUMER_COUNT must be between 1 and 15"},
      {"consumer count 1 and 15 are the bounds",
       {{"KAFKA_CONSUMER_COUNT", "+15"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.ConsumerCount, 15); }},
      {"min bytes letters",
       {{"KAFKA_MIN_BYTES", "abc"}},
       R"(KAFKA_MIN_BYTES: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"min bytes a sign alone",
       {{"KAFKA_MIN_BYTES", "-"}},
       R"(KAFKA_MIN_BYTES: strconv.ParseInt: parsing "-": invalid syntax)"},
      {"min bytes beyond 64 bits",
       {{"KAFKA_MIN_BYTES", "9223372036854775808"}},
       R"(KAFKA_MIN_BYTES: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"min bytes negative", {{"KAFKA_MIN_BYTES", "-1"}}, "KAFKA_MIN_BYTES must be between 0 and 100000000"},
      {"min bytes beyond the client's range",
       {{"KAFKA_MIN_BYTES", "100000001"}, {"KAFKA_MAX_BYTES", "200000000"}},
       "KAFKA_MIN_BYTES must be between 0 and 100000000"},
      {"max bytes letters", {{"KAFKA_MAX_BYTES", "abc"}}, "KAFKA_MAX_BYTES must be >= KAFKA_MIN_BYTES"},
      {"max bytes below min",
       {{"KAFKA_MIN_BYTES", "100"}, {"KAFKA_MAX_BYTES", "99"}},
       "KAFKA_MAX_BYTES must be >= KAFKA_MIN_BYTES"},
      {"fetch sizes at the client's upper bounds",
       {{"KAFKA_MIN_BYTES", "100000000"}, {"KAFKA_MAX_BYTES", "1000000000"}},
       "",
       [](const Config& c) {
         // The largest minimum accepted. 100000001 is refused in a row above.
         EXPECT_EQ(c.Kafka.MinBytes, 100000000);
         // The largest maximum accepted. A row below goes one higher and is refused, and another
         // tries the largest 64-bit value, which must end in the same message and not in an
         // overflow.
         EXPECT_EQ(c.Kafka.MaxBytes, 1000000000);
       }},
      {"max bytes equal to min",
       {{"KAFKA_MIN_BYTES", "512"}, {"KAFKA_MAX_BYTES", "512"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.MaxBytes, 512); }},
      {"max bytes beyond the client's range",
       {{"KAFKA_MAX_BYTES", "1000000001"}},
       "KAFKA_MAX_BYTES must be at most 1000000000"},
      {"max bytes at the 64-bit maximum",
       {{"KAFKA_MAX_BYTES", "9223372036854775807"}},
       "KAFKA_MAX_BYTES must be at most 1000000000"},
      {"payload limit at the maximum",
       {{"LOGICAL_API_MAX_PAYLOAD_BYTES", "16777216"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.ExternalAPI.MaxPayloadBytes, 16777216); }},
      {"payload limit one above",
       {{"LOGICAL_API_MAX_PAYLOAD_BYTES", "16777217"}},
       "LOGICAL_API_MAX_PAYLOAD_BYTES must be between 1 and 16777216"},
      {"payload limit 0",
       {{"LOGICAL_API_MAX_PAYLOAD_BYTES", "0"}},
       "LOGICAL_API_MAX_PAYLOAD_BYTES must be between 1 and 16777216"},
      {"payload limit letters",
       {{"LOGICAL_API_MAX_PAYLOAD_BYTES", "1MiB"}},
       "LOGICAL_API_MAX_PAYLOAD_BYTES must be between 1 and 16777216"},
      {"idempotency bound of one key",
       {{"LOGICAL_API_IDEMPOTENCY_MAX_KEYS", "1"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.ExternalAPI.IdempotencyMaxKeys, 1); }},
      {"idempotency bound 0",
       {{"LOGICAL_API_IDEMPOTENCY_MAX_KEYS", "0"}},
       "LOGICAL_API_IDEMPOTENCY_MAX_KEYS must be a positive integer"},
      {"idempotency bound letters",
       {{"LOGICAL_API_IDEMPOTENCY_MAX_KEYS", "100k"}},
       "LOGICAL_API_IDEMPOTENCY_MAX_KEYS must be a positive integer"},
      {"slot response cap at the minimum, trimmed",
       {{"SLOT_MAX_RESPONSE_BYTES", " 4194304 "}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Slot.MaxResponseBytes, 4194304); }},
      {"slot response cap at the maximum",
       {{"SLOT_MAX_RESPONSE_BYTES", "1073741824"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Slot.MaxResponseBytes, 1073741824); }},
      {"slot response cap below the default",
       {{"SLOT_MAX_RESPONSE_BYTES", "4194303"}},
       "SLOT_MAX_RESPONSE_BYTES must be between 4194304 and 1073741824"},
      {"slot response cap one above",
       {{"SLOT_MAX_RESPONSE_BYTES", "1073741825"}},
       "SLOT_MAX_RESPONSE_BYTES must be between 4194304 and 1073741824"},
      {"slot response cap letters",
       {{"SLOT_MAX_RESPONSE_BYTES", "64MiB"}},
       "SLOT_MAX_RESPONSE_BYTES must be between 4194304 and 1073741824"},
      {"booleans: yes is false, known words trimmed",
       {{"KAFKA_ENABLED", "yes"}, {"KAFKA_TLS", " True "}, {"MQTT_TLS_INSECURE", "T"}, {"LOGICAL_API_ENABLED", "on"}},
       "",
       [](const Config& c) {
         // "yes" is none of the accepted words and reads as false. Were it true, loading would
         // fail instead, because this row gives no brokers.
         EXPECT_FALSE(c.Kafka.Enabled);
         // Blanks around the word are dropped, and the spelling with a capital first letter is
         // accepted.
         EXPECT_TRUE(c.Kafka.TLS);
         EXPECT_TRUE(c.MQTT.TLSInsecure);
         // "on" is not an accepted word either. Read as true it would demand an API token of 32
         // characters, which this row does not set.
         EXPECT_FALSE(c.ExternalAPI.Enabled);
       }},
      {"broker list trimmed, empty pieces dropped",
       {{"KAFKA_BROKERS", " k1:9092 , ,k2:9092,"}},
       "",
       [](const Config& c) {
         // The three commas cut the text into four pieces. After trimming, the second and the
         // fourth are empty and fall away, and the other two keep their order.
         EXPECT_EQ(c.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
       }},
      {"base URLs lose every trailing slash",
       {{"SLOT_BASE_URL", "http://slot:8080///"}, {"EMQX_API_BASE_URL", "http://emqx:18083/api/v5/"}},
       "",
       [](const Config& c) {
         // All three slashes go, not just the last one. A URL made of slashes alone thus ends up
         // empty, which is why the row for rule 3 with "//" is refused.
         EXPECT_EQ(c.Slot.BaseURL, "http://slot:8080");
         // Only slashes at the end are cut, so those inside the path stay.
         EXPECT_EQ(c.EMQX.APIBaseURL, "http://emqx:18083/api/v5");
       }},
      {"plain texts kept raw",
       {{"MQTT_USERNAME", " server "}, {"LOGICAL_ADMIN_EMAIL", ""}, {"KAFKA_TOPIC", " t "}},
       "",
       [](const Config& c) {
         // User name and topic keep their blanks, unlike secrets, numbers and booleans. Trimming
         // them would change which user or topic is meant.
         EXPECT_EQ(c.MQTT.Username, " server ");
         EXPECT_EQ(c.Kafka.Topic, " t ");
       }},
      {"secrets trimmed",
       {{"LOGICAL_API_TOKEN", "  tok\n"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.ExternalAPI.Token, "tok"); }},
      {"SASL mechanism lower-cased",
       {{"KAFKA_SASL_MECHANISM", "SCRAM-SHA-512"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Kafka.SASLMechanism, "scram-sha-512"); }},
      {"unknown SASL mechanism with Kafka disabled",
       {{"KAFKA_SASL_MECHANISM", "GSSAPI"}},
       R"(unsupported KAFKA_SASL_MECHANISM "gssapi")"},
      {"SASL mechanism not trimmed",
       {{"KAFKA_SASL_MECHANISM", " plain"}},
       R"(unsupported KAFKA_SASL_MECHANISM " plain")"},
      {"SASL mechanism lower-cased beyond ASCII",
       {{"KAFKA_SASL_MECHANISM", "\xc3\x89\n"}},
       R"(unsupported KAFKA_SASL_MECHANISM "é\n")"},
      // validate, rule by rule
      {"rule 2: poll interval zero",
       {{"SLOT_VERSION_POLL_INTERVAL", "0"}},
       "SLOT_VERSION_POLL_INTERVAL and SLOT_REFRESH_INTERVAL must be positive"},
      {"rule 2: refresh interval negative",
       {{"SLOT_REFRESH_INTERVAL", "-1s"}},
       "SLOT_VERSION_POLL_INTERVAL and SLOT_REFRESH_INTERVAL must be positive"},
      {"whole data path valid", DataPath(), "",
       [](const Config& c) {
         // Proves that the shared map is valid as it stands. Without this row, a case that changes
         // one entry could be refused because of some other entry.
         EXPECT_TRUE(c.Kafka.Enabled);
         EXPECT_TRUE(c.MQTT.Enabled);
         // Exactly 32 characters are enough for the MQTT password; the row with k31 shows that 31
         // are not.
         EXPECT_EQ(c.MQTT.Password, k32);
       }},
      {"rule 3: no brokers", With(DataPath(), {{"KAFKA_BROKERS", " , "}}),
       "KAFKA_ENABLED requires KAFKA_BROKERS, SLOT_BASE_URL and SLOT_IOT_SERVICE_TOKEN"},
      {"rule 3: slot URL only slashes", With(DataPath(), {{"SLOT_BASE_URL", "//"}}),
       "KAFKA_ENABLED requires KAFKA_BROKERS, SLOT_BASE_URL and SLOT_IOT_SERVICE_TOKEN"},
      {"rule 3: blank token", With(DataPath(), {{"SLOT_IOT_SERVICE_TOKEN", " "}}),
       "KAFKA_ENABLED requires KAFKA_BROKERS, SLOT_BASE_URL and SLOT_IOT_SERVICE_TOKEN"},
      {"rule 5: SASL without password", With(DataPath(), {{"KAFKA_SASL_MECHANISM", "plain"}, {"KAFKA_USERNAME", "u"}}),
       "Kafka SASL requires KAFKA_USERNAME and KAFKA_PASSWORD"},
      {"rule 5: SASL with both",
       With(DataPath(), {{"KAFKA_SASL_MECHANISM", "Scram-Sha-256"}, {"KAFKA_USERNAME", "u"}, {"KAFKA_PASSWORD", "p"}}),
       "", [](const Config& c) { EXPECT_EQ(c.Kafka.SASLMechanism, "scram-sha-256"); }},
      {"rule 6: MQTT without broker URL", {{"MQTT_ENABLED", "true"}}, "MQTT_ENABLED requires MQTT_BROKER_URL"},
      {"rule 7: 31-byte MQTT password", With(DataPath(), {{"MQTT_PASSWORD", k31}}),
       "MQTT_ENABLED requires a dedicated server Username, ClientID and password of at least 32 characters"},
      {"rule 7: no MQTT user name", With(DataPath(), {{"MQTT_USERNAME", ""}}),
       "MQTT_ENABLED requires a dedicated server Username, ClientID and password of at least 32 characters"},
      {"rule 8: Kafka without MQTT", With(DataPath(), {{"MQTT_ENABLED", "false"}}),
       "KAFKA_ENABLED requires MQTT_ENABLED so application ACKs can be published"},
      {"rule 9: admin with 12-byte password is valid",
       {{"LOGICAL_ADMIN_EMAIL", "a@b.c"},
        {"LOGICAL_ADMIN_PASSWORD", "123456789012"},
        {"LOGICAL_ADMIN_SESSION_SECRET", k32}},
       "",
       [](const Config& c) { EXPECT_EQ(c.Admin.Password, "123456789012"); }},
      {"rule 9: 11-byte admin password",
       {{"LOGICAL_ADMIN_EMAIL", "a@b.c"},
        {"LOGICAL_ADMIN_PASSWORD", "12345678901"},
        {"LOGICAL_ADMIN_SESSION_SECRET", k32}},
       "Logical admin bootstrap requires email, password of at least 12 characters, and a 32-character session "
       "secret"},
      {"rule 9: password without email",
       {{"LOGICAL_ADMIN_PASSWORD", "123456789012"}, {"LOGICAL_ADMIN_SESSION_SECRET", k32}},
       "Logical admin bootstrap requires email, password of at least 12 characters, and a 32-character session "
       "secret"},
      {"rule 10: short session secret alone",
       {{"LOGICAL_ADMIN_SESSION_SECRET", k31}},
       "LOGICAL_ADMIN_SESSION_SECRET must be at least 32 characters"},
      {"rule 11: 31-byte hook token",
       {{"EMQX_HTTP_AUTH_TOKEN", k31}},
       "EMQX_HTTP_AUTH_TOKEN must be at least 32 characters"},
      {"rule 11: empty hook token is valid",
       {{"EMQX_HTTP_AUTH_TOKEN", ""}},
       "",
       [](const Config& c) { EXPECT_EQ(c.EMQX.HTTPAuthToken, ""); }},
      {"rule 12: API enabled with short token",
       {{"LOGICAL_API_ENABLED", "1"}, {"LOGICAL_API_TOKEN", k31}},
       "LOGICAL_API_ENABLED requires LOGICAL_API_TOKEN of at least 32 characters"},
      {"rule 13: idempotency TTL zero",
       {{"LOGICAL_API_IDEMPOTENCY_TTL", "0s"}},
       "LOGICAL_API_IDEMPOTENCY_TTL must be positive"},
      // The fixed IV is never guessed where frames are decrypted or encrypted.
      {"IV required with Kafka", With(DataPath(), {{"TMX3_FIXED_IV", ""}}),
       "TMX3_FIXED_IV is required when KAFKA_ENABLED or MQTT_ENABLED is true"},
      {"IV required with MQTT alone", With(DataPath(), {{"KAFKA_ENABLED", "false"}, {"TMX3_FIXED_IV", ""}}),
       "TMX3_FIXED_IV is required when KAFKA_ENABLED or MQTT_ENABLED is true"},
      {"IV rule after the other rules",
       With(DataPath(), {{"TMX3_FIXED_IV", ""}, {"LOGICAL_API_IDEMPOTENCY_TTL", "0s"}}),
       "LOGICAL_API_IDEMPOTENCY_TTL must be positive"},
      {"IV format checked before the rules", With(DataPath(), {{"TMX3_FIXED_IV", "00"}, {"MQTT_PASSWORD", ""}}),
       "TMX3_FIXED_IV must be 32 hexadecimal characters"},
      // Reading stops at the first refusal, step by step and row by row.
      {"durations before integers",
       {{"KAFKA_FETCH_MAX_WAIT", "6m"}, {"KAFKA_CONSUMER_COUNT", "0"}},
       "KAFKA_FETCH_MAX_WAIT must be between 0s and 5m"},
      {"integers in their order",
       {{"KAFKA_MIN_BYTES", "100"}, {"KAFKA_MAX_BYTES", "99"}, {"LOGICAL_API_MAX_PAYLOAD_BYTES", "0"}},
       "KAFKA_MAX_BYTES must be >= KAFKA_MIN_BYTES"},
      {"integers before secrets",
       {{"SLOT_MAX_RESPONSE_BYTES", "1"}, {"KAFKA_PASSWORD_FILE", "/nonexistent/kafka-password"}},
       "SLOT_MAX_RESPONSE_BYTES must be between 4194304 and 1073741824"},
      {"secrets before plain values",
       {{"KAFKA_PASSWORD_FILE", "/nonexistent/kafka-password"}, {"LOG_FORMAT", "xml"}},
       "KAFKA_PASSWORD_FILE: open /nonexistent/kafka-password: no such file or directory"},
      {"plain values before the IV",
       {{"LOG_FORMAT", "xml"}, {"TMX3_FIXED_IV", "00"}},
       "unsupported LOG_FORMAT \"xml\""},
      {"explicit all-zero IV with MQTT",
       With(DataPath(), {{"KAFKA_ENABLED", "false"}, {"TMX3_FIXED_IV", std::string(32, '0')}}), "",
       [](const Config& c) { EXPECT_EQ(c.FixedIV, (std::array<uint8_t, 16>{})); }},
  };
  for (const auto& tc : cases) {
    // Adds the row's name to each failure reported below, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(tc.name);
    auto got = LoadFrom(From(tc.env));
    if (tc.error.empty()) {
      // A failing ASSERT leaves the whole test, so the rows after it do not run. It has to come
      // before the check, which dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      tc.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      // Compares the whole message, not a part of it. Changing the wording of an error in the
      // loader therefore means changing the rows here as well.
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

// A boolean word that is none of the accepted forms reads as false, and says so.
TEST(LoadTest, UnknownBooleanWordIsFalseWithAWarning) {
  std::vector<std::string> lines;
  // The sink is shared by the whole process and holds a reference to the local vector.
  core::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  auto got = LoadFrom(From({{"KAFKA_ENABLED", "yes"}, {"KAFKA_TLS", " false "}, {"MQTT_ENABLED", "0"}}));
  // Has to happen before the assertions, which may return early: a sink left in place would write
  // into a vector that no longer exists.
  core::SetLogSink(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->Kafka.Enabled);
  // One line for three booleans: " false " after trimming and "0" are accepted words and cause no
  // warning, only "yes" does.
  ASSERT_EQ(lines.size(), 1u);
  // The list of accepted words is quoted because it contains blanks, while the single word yes is
  // not. The blank in front of WARN separates it from the timestamp.
  EXPECT_NE(lines[0].find(" WARN boolean setting not understood; read as false variable=KAFKA_ENABLED value=yes "
                          "accepted=\"1 t T TRUE true True 0 f F FALSE false False\"\n"),
            std::string::npos)
      << lines[0];
}

TEST(LoadTest, WrappedCauseStaysAttached) {
  // Blanks inside a duration are not skipped, so the unit is read as a blank followed by s, which
  // is unknown.
  auto got = LoadFrom(From({{"EMQX_API_TIMEOUT", "8 s"}}));
  ASSERT_FALSE(got.has_value());
  // The outer message is the variable's name, a colon and the text of the cause.
  EXPECT_EQ(got.error().message(), R"(EMQX_API_TIMEOUT: time: unknown unit " s" in duration "8 s")");
  // The cause is kept as an error of its own, without the variable's name, so a caller can look at
  // it separately.
  EXPECT_EQ(got.error().cause().message(), R"(time: unknown unit " s" in duration "8 s")");
}

TEST(ValidateTest, EmptyDataDirComesFirst) {
  // Load always fills RBDataDir, so the rule is reachable only directly.
  Config c;  // every interval zero too, which is rule 2
  // This object breaks at least two rules, and validate reports only the first of them in its
  // fixed order.
  EXPECT_EQ(c.validate().message(), "RB_DATA_DIR is required");
  auto loaded = LoadFrom(From({}));
  ASSERT_TRUE(loaded.has_value());
  // What LoadFrom returns has to pass validate once more when it is called directly.
  EXPECT_TRUE(loaded->validate().ok());
}

// Provides a temporary directory for secret files, links and pipes. The variables with the suffix
// _FILE point into it.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no test writes its files to a
    // wrong place.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not follow it, so links made by the tests
  // can point anywhere.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready to be used as the value of a _FILE variable.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is returned. Binary mode keeps line ends such as "\r\n" exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(SecretFileTest, FileWinsAndIsTrimmed) {
  // The newline at the end must be removed, or the password would be 33 bytes long and differ from
  // k32.
  std::string path = Write("mqtt", k32 + "\n");
  // The direct value is set as well and has only 7 characters, so taking it would break the length
  // rule and fail the load. The path carries a blank and a tab, which must be trimmed before the
  // file is opened.
  auto got =
      LoadFrom(From(With(DataPath(), {{"MQTT_PASSWORD", "ignored"}, {"MQTT_PASSWORD_FILE", " " + path + "\t"}})));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->MQTT.Password, k32);
}

TEST_F(SecretFileTest, EveryCompanionIsRead) {
  // An admin password without an email is refused by the rules, so the address is needed although
  // this test is about the secrets.
  EnvMap env{{"LOGICAL_ADMIN_EMAIL", "admin@example.com"}};
  // The settings that can be read from a file. A new one needs an entry here and a comparison
  // below.
  const char* names[] = {"SLOT_IOT_SERVICE_TOKEN",
                         "KAFKA_PASSWORD",
                         "MQTT_PASSWORD",
                         "EMQX_API_SECRET",
                         "EMQX_HTTP_AUTH_TOKEN",
                         "LOGICAL_ADMIN_PASSWORD",
                         "LOGICAL_ADMIN_SESSION_SECRET",
                         "LOGICAL_API_TOKEN"};
  // Each file holds the variable's own name in front of k32, so every value is different and a
  // secret stored in the wrong field shows up. The suffix also makes each value long enough for
  // the rules.
  for (const char* n : names) env[std::string(n) + "_FILE"] = Write(n, std::string(n) + "-" + k32 + "\r\n");
  auto got = LoadFrom(From(env));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Slot.Token, "SLOT_IOT_SERVICE_TOKEN-" + k32);
  EXPECT_EQ(got->Kafka.Password, "KAFKA_PASSWORD-" + k32);
  EXPECT_EQ(got->MQTT.Password, "MQTT_PASSWORD-" + k32);
  EXPECT_EQ(got->EMQX.APISecret, "EMQX_API_SECRET-" + k32);
  EXPECT_EQ(got->EMQX.HTTPAuthToken, "EMQX_HTTP_AUTH_TOKEN-" + k32);
  EXPECT_EQ(got->Admin.Password, "LOGICAL_ADMIN_PASSWORD-" + k32);
  EXPECT_EQ(got->Admin.SessionSecret, "LOGICAL_ADMIN_SESSION_SECRET-" + k32);
  EXPECT_EQ(got->ExternalAPI.Token, "LOGICAL_API_TOKEN-" + k32);
}

TEST_F(SecretFileTest, FileAtTheLimitAndLinkToAFileAreRead) {
  // 64 times 1024 is 65536, less 2 for the line end, so the file has exactly 65536 bytes. The
  // limit counts the bytes in the file, not those left after trimming.
  const std::string secret((64 << 10) - 2, 's');
  std::string path = Write("limit", secret + "\r\n");
  std::string linked = (dir_ / "mounted").string();
  // A link is judged by its target: one that leads to a regular file is read like the file itself.
  std::filesystem::create_symlink(path, linked);
  auto got = LoadFrom(From({{"EMQX_API_SECRET_FILE", path}, {"MQTT_PASSWORD_FILE", linked}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->EMQX.APISecret, secret);
  EXPECT_EQ(got->MQTT.Password, secret);
}

TEST_F(SecretFileTest, BlankFileVariableFallsBackToValue) {
  // A _FILE variable with nothing but blanks counts as not set, so no file is opened. The direct
  // value is used and trimmed like the content of a file.
  auto got = LoadFrom(From({{"KAFKA_PASSWORD", " pw "}, {"KAFKA_PASSWORD_FILE", "  "}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Kafka.Password, "pw");
}

TEST_F(SecretFileTest, UnreadableFileNamesTheFileVariable) {
  std::string missing = (dir_ / "missing").string();
  // Refused without waiting for a writer.
  std::string fifo = (dir_ / "fifo").string();
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a loader that simply opened it would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Refused without reading it whole; one at the limit is read.
  std::string large = Write("large", std::string((64 << 10) + 1, 'k'));
  // The link leads to the pipe, so a check on the link itself would miss it. The message must
  // still name the link, which is the path that was configured.
  std::string linked = (dir_ / "link-to-fifo").string();
  std::filesystem::create_symlink(fifo, linked);
  // Only the missing file fails with "open"; the directory, the device, the pipe and the large
  // file are reported as failures to read. /dev/zero never ends, so it has to be refused by its
  // type and not after reading. In the last row the second path gets a "2" appended, which shows
  // which of the two files was reported.
  const std::pair<EnvMap, std::string> cases[] = {
      {{{"KAFKA_PASSWORD", "pw"}, {"KAFKA_PASSWORD_FILE", missing}},
       "KAFKA_PASSWORD_FILE: open " + missing + ": no such file or directory"},
      {{{"LOGICAL_API_TOKEN_FILE", dir_.string()}},
       "LOGICAL_API_TOKEN_FILE: read " + dir_.string() + ": is a directory"},
      {{{"LOGICAL_API_TOKEN_FILE", "/dev/zero"}}, "LOGICAL_API_TOKEN_FILE: read /dev/zero: not a regular file"},
      {{{"MQTT_PASSWORD_FILE", fifo}}, "MQTT_PASSWORD_FILE: read " + fifo + ": not a regular file"},
      {{{"MQTT_PASSWORD_FILE", linked}}, "MQTT_PASSWORD_FILE: read " + linked + ": not a regular file"},
      {{{"EMQX_API_SECRET_FILE", large}}, "EMQX_API_SECRET_FILE: read " + large + ": larger than 65536 bytes"},
      // The first unreadable file in the fixed order is the one reported.
      {{{"LOGICAL_API_TOKEN_FILE", missing}, {"SLOT_IOT_SERVICE_TOKEN_FILE", missing + "2"}},
       "SLOT_IOT_SERVICE_TOKEN_FILE: open " + missing + "2: no such file or directory"},
  };
  for (const auto& [env, want] : cases) {
    SCOPED_TRACE(want);
    auto got = LoadFrom(From(env));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
    // Refusals over a file carry the underlying error as their cause, not just its text.
    EXPECT_FALSE(got.error().cause().ok());
  }
}

// Covers the order in which faults are reported. Each environment holds two or more, and the text
// must be that of the one met first, so moving a step in the loader breaks a row here.
TEST_F(SecretFileTest, FailuresReportOnlyTheEarliest) {
  std::string missing = (dir_ / "missing").string();
  // The fourth row is typical: an unreadable secret, an unknown SASL mechanism and a bad IV
  // together give the message about the secret, because secrets are read before the other two.
  const std::pair<EnvMap, std::string> cases[] = {
      {{{"SHUTDOWN_TIMEOUT", "x"}, {"KAFKA_CONSUMER_COUNT", "0"}}, R"(SHUTDOWN_TIMEOUT: time: invalid duration "x")"},
      {{{"KAFKA_CONSUMER_COUNT", "0"}, {"KAFKA_MIN_BYTES", "x"}}, "KAFKA_CONSUMER_COUNT must be between 1 and 15"},
      {{{"KAFKA_CONSUMER_COUNT", "0"}, {"MQTT_PASSWORD_FILE", missing}},
       "KAFKA_CONSUMER_COUNT must be between 1 and 15"},
      {{{"MQTT_PASSWORD_FILE", missing}, {"KAFKA_SASL_MECHANISM", "x"}, {"TMX3_FIXED_IV", "00"}},
       "MQTT_PASSWORD_FILE: open " + missing + ": no such file or directory"},
      {{{"TMX3_FIXED_IV", "00"}, {"RB_DATA_DIR", ""}, {"SLOT_REFRESH_INTERVAL", "0s"}},
       "TMX3_FIXED_IV must be 32 hexadecimal characters"},
      // Among the rules the lower number wins.
      {{{"KAFKA_ENABLED", "1"}, {"KAFKA_SASL_MECHANISM", "x"}},
       "KAFKA_ENABLED requires KAFKA_BROKERS, SLOT_BASE_URL and SLOT_IOT_SERVICE_TOKEN"},
      {{{"EMQX_HTTP_AUTH_TOKEN", "short"}, {"LOGICAL_API_IDEMPOTENCY_TTL", "-1m"}},
       "EMQX_HTTP_AUTH_TOKEN must be at least 32 characters"},
  };
  for (const auto& [env, want] : cases) {
    SCOPED_TRACE(want);
    auto got = LoadFrom(From(env));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(FixedIVTest, Cases) {
  // The digits are shifted by one against the byte boundary, so the two halves of most bytes
  // differ. A decoder that swapped them would turn 12 into 21 and fail.
  const std::string lower = "0112233445566778899aabbccddeeff0";
  std::array<uint8_t, 16> want{0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
                               0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0};
  std::string upper = lower;
  // toupper is undefined for negative values, hence the cast to unsigned char. Digits come back
  // unchanged, so only a to f are altered.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Pairs a value with the bytes it must decode to. The bad values are one digit too short, one
  // too long, or contain a character that is not hexadecimal. The one with a leading blank still
  // has 32 characters, so length alone would not catch it.
  struct {
    // nullopt leaves the variable out of the environment altogether, which is a different input
    // from a variable that is set but empty.
    std::optional<std::string> value;
    std::optional<std::array<uint8_t, 16>> iv;  // nullopt: loading fails
  } cases[] = {
      {std::nullopt, std::array<uint8_t, 16>{}},
      {"", std::array<uint8_t, 16>{}},
      {lower, want},
      {upper, want},
      {lower.substr(0, 31), std::nullopt},
      {lower + "0", std::nullopt},
      {lower.substr(0, 31) + "g", std::nullopt},
      {" " + lower.substr(1), std::nullopt},  // not trimmed
      {lower.substr(0, 30) + "\n", std::nullopt},
  };
  for (const auto& tc : cases) {
    // Labels the failure with the value under test, or with a placeholder when there is none.
    SCOPED_TRACE(tc.value.value_or("<unset>"));
    EnvMap env;
    if (tc.value) env["TMX3_FIXED_IV"] = *tc.value;
    auto got = LoadFrom(From(env));
    if (tc.iv) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->FixedIV, *tc.iv);
    } else {
      ASSERT_FALSE(got.has_value());
      // A wrong length and a wrong character share one message, so a single text serves all the
      // failing rows.
      EXPECT_EQ(got.error().message(), "TMX3_FIXED_IV must be 32 hexadecimal characters");
    }
  }
}

TEST(LoadTest, ReadsTheProcessEnvironment) {
  // 7 lies within 1 to 15 and differs from the default of 15, so finding it in the result proves
  // that the variable was really read.
  ASSERT_EQ(setenv("KAFKA_CONSUMER_COUNT", "7", 1), 0);
  auto got = Load();
  // Cleared right after loading and before the assertions, which may return early. Otherwise the
  // value would stay set for tests that run later in this process.
  unsetenv("KAFKA_CONSUMER_COUNT");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Kafka.ConsumerCount, 7);
}

}  // namespace
}  // namespace config
