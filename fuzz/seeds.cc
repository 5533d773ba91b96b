// Writes the seed inputs of every fuzz target, made with the server's own
// codec: fuzz_seeds <corpus dir>. Each file goes to <dir>/<target>/<name>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/session.h"
#include "core/json.h"
#include "fuzz_world.h"
#include "support/frames.h"
#include "support/test_device.h"

namespace {

using namespace fuzzing;
namespace v1 = wire::tmx3v1;
namespace fs = std::filesystem;
using core::json::Value;

// Set once by main before a seed function runs; seed() builds its paths on it, so a call made
// earlier would write relative to the current directory.
fs::path root;

// Makes the target's directory if needed and replaces a file of the same name, so a rerun
// refreshes the corpus in place. Files under names no longer used here stay behind.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  // Binary mode keeps "\r\n", NUL and high bytes as they are; the string_view carries its own
  // length, so a zero byte does not end the output.
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

// A string rather than a char, so that + joins it to what follows. The count constructor keeps a
// zero byte: byte(0) has length 1, where a string made from the literal "\0" would be empty.
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// An envelope around `inner` (plain or encrypted, as the caller wants).
std::string envelope(uint32_t device, uint32_t frame, uint32_t seq, const std::string& inner) {
  // The timestamp is a constant, not the clock, so that a rerun does not change the seeds.
  return testsupport::RequestFrame{
      .deviceID = device, .frame = frame, .seq = seq, .timestamp = 1700000000000, .ttl = 30}
      .Clear(inner);
}

// Uses the fixture's key and IV rather than random ones, so the same plain text gives the same
// seed.
std::string encrypted(const std::string& plain) {
  const wire::Key key = Key();
  return wire::EncryptContent(std::span<const uint8_t>(key.data(), key.size()), plain, kIV).value();
}

// A frame as the device sends it.
std::string frame(uint32_t device, uint32_t frame, uint32_t seq,
                  const v1::Request& req = testsupport::RegistrationRequest()) {
  // The request is serialized, then encrypted, then wrapped: the device number, frame and seq stay
  // readable outside the encrypted part.
  return envelope(device, frame, seq, encrypted(req.SerializeAsString()));
}

// One step of a processor input: [flags][length, low byte first, 2 bytes][bytes]. 300 bytes are
// 0x012C, written 2C 01. The length lets records follow one another without a separator, but it
// has 16 bits, so `bytes` must stay below 65536.
std::string record(uint8_t flags, std::string_view bytes) {
  std::string r = byte(flags);
  r += byte(bytes.size() & 0xFF);
  r += byte(bytes.size() >> 8 & 0xFF);
  r.append(bytes);
  return r;
}

// A signed session token. The HMAC runs over the base64url text of the claims, not over the raw
// JSON, just as the session target signs its own claims; signing the raw claims would give a token
// that fails at the signature.
std::string token(std::string_view claims) {
  const std::string payload = console::base64URLEncode(claims);
  return payload + "." + console::base64URLEncode(console::hmacSHA256(kSessionSecret, payload));
}

// The leading byte, 0 to 5, tells the kinds of input apart: whole frames, unencrypted messages,
// topics, a key, encrypted content and base64 text.
void protocolSeeds() {
  const std::string plain = testsupport::RegistrationRequest().SerializeAsString();
  seed("protocol_codec", "request", byte(0) + frame(kDeviceA, 1, 1));
  seed("protocol_codec", "request-plain", byte(1) + envelope(kDeviceA, 1, 1, plain));
  // The same leading byte as the seed before, but the request stands alone with no envelope around
  // it.
  seed("protocol_codec", "command-plain", byte(1) + plain);
  seed("protocol_codec", "no-content", byte(0) + envelope(kDeviceA, 1, 1, ""));
  seed("protocol_codec", "topic-up", byte(2) + "iot/0001/0000ABCD/upstream");
  seed("protocol_codec", "topic-down", byte(2) + "iot/0001/0000ABCD/downstream");
  // Differs from the two topics above in both parts: another class, and the all-F device number
  // that ParseDeviceHex refuses as well.
  seed("protocol_codec", "topic-reserved", byte(2) + "iot/0002/FFFFFFFF/upstream");
  seed("protocol_codec", "key", byte(3) + std::string(kDeviceKeyHex));
  seed("protocol_codec", "content", byte(4) + encrypted(plain));
  // A 26-byte plain text, with a line end added after encryption, so the CRLF belongs to the
  // encoded text and not to the content.
  seed("protocol_codec", "content-lines", byte(4) + encrypted("0123456789abcdef0123456789") + "\r\n");
  seed("protocol_codec", "base64", byte(5) + std::string(16, 'k') + Base64("hello world"));
}

// Inputs are one or more records, and their order is part of the case. The low values of the flag
// byte go with different devices or topics; 0x08, 0x10, 0x20 and 0x40 are separate bits that can
// be added to them.
void processorSeeds() {
  seed("processor", "register", record(0, frame(kDeviceA, 1, 1)));
  // The first two records are the same byte for byte; the third raises both frame and seq.
  seed("processor", "repeat-and-next",
       record(0, frame(kDeviceA, 1, 1)) + record(0, frame(kDeviceA, 1, 1)) + record(0, frame(kDeviceA, 2, 2)));
  seed("processor", "sealed",
       record(0x08, envelope(kDeviceA, 1, 1, testsupport::RegistrationRequest().SerializeAsString())));
  // 0x09 is 0x08 with the low value 1: the request is unencrypted, as in the seed before, and has
  // no envelope either.
  seed("processor", "sealed-command", record(0x09, testsupport::RegistrationRequest().SerializeAsString()));
  // Both records hold the same frame; only the 0x10 bit differs, so the second is a true resend of
  // the first.
  seed("processor", "slot-fails-then-retry", record(0x10, frame(kDeviceA, 1, 1)) + record(0, frame(kDeviceA, 1, 1)));
  seed("processor", "publish-fails", record(0x20, frame(kDeviceB, 3, 1)));
  seed("processor", "cancelled", record(0x40, frame(kDeviceA, 1, 1)));
  seed("processor", "other-devices",
       record(2, frame(kDisabled, 1, 1)) + record(3, frame(kLowerKey, 1, 1)) + record(4, frame(kUnknown, 1, 1)));
  seed("processor", "downstream-topic", record(5, frame(kDeviceA, 1, 1)));
  // The topic travels inside the record, ended by a newline, and the record's length counts it
  // together with the frame.
  seed("processor", "own-topic", record(6, "iot/0001/0000ABCD/upstream\n" + frame(kDeviceA, 1, 1)));
  // The accessor ends in an underscore because `register` is a C++ keyword. Only the class number
  // is changed, so the rest is still a normal registration.
  v1::Request foreign = testsupport::RegistrationRequest();
  foreign.mutable_register_()->set_iot_type(2);
  seed("processor", "foreign-class", record(0, frame(kDeviceA, 1, 1, foreign)));
  v1::Request badText = testsupport::RegistrationRequest();
  // 0xFF cannot start a GBK character, so this text has no valid decoding.
  badText.mutable_register_()->set_model_no("\xFF\xFF");
  seed("processor", "bad-gbk", record(0, frame(kDeviceA, 1, 1, badText)));
  // The explicit length 6 is needed: the literal begins with a NUL, and without a length the
  // string would be empty. With "ok" the record holds 8 bytes.
  seed("processor", "test-ack", record(7, std::string("\x00\x07\x00\x00\x00\x00", 6) + "ok"));
}

// Bit 0x04 of the leading byte is set in the authz seeds and clear in the authn ones. For a device
// the client id equals the username, so one string fills both fields.
void hookSeeds() {
  const std::string dev = core::Hex08(kDeviceA);
  const std::string user = DeviceUsername(kDeviceA);
  seed("emqx_hooks", "authn-json",
       byte(0) + core::json::EncodeCompact(
                     Value{{"username", user}, {"password", DeviceSecret(kDeviceA)}, {"clientid", user}}));
  seed("emqx_hooks", "authn-form",
       byte(1) + "username=" + user + "&password=" + DeviceSecret(kDeviceA) + "&clientid=" + user);
  seed("emqx_hooks", "authn-server",
       byte(3) + core::json::EncodeCompact(
                     Value{{"username", kServerUser}, {"password", kServerPassword}, {"clientid", kServerClient}}));
  seed("emqx_hooks", "authz-json",
       byte(4) + core::json::EncodeCompact(Value{{"username", user},
                                                 {"clientid", user},
                                                 {"action", "publish"},
                                                 {"topic", "iot/0001/" + dev + "/upstream"},
                                                 {"qos", 0},
                                                 {"retain", false}}));
  // The slashes are written as %2F, so the topic comes out right only after form decoding; retain
  // is 0 here and a word in other seeds.
  seed("emqx_hooks", "authz-form",
       byte(5) + "username=" + user + "&clientid=" + user + "&action=subscribe&topic=iot%2F0001%2F" + dev +
           "%2Fdownstream&qos=0&retain=0");
  // The fields are split at the newline: username and action before it, topic, qos and retain
  // after it.
  seed("emqx_hooks", "authz-query",
       byte(0x0D) + "username=" + user + "&action=publish\n" + "topic=iot/0001/" + dev + "/upstream&qos=1&retain=true");
  // Written by hand because the encoder would not produce it: an upper-case name, numbers and
  // booleans as strings, and text after the object.
  seed("emqx_hooks", "authz-text-qos",
       byte(4) + R"({"USERNAME":"tmx3-0000ABCD","clientid":"tmx3-0000ABCD","action":"publish",)" +
           R"("topic":"iot/0001/0000ABCD/upstream","qos":"0","retain":"false"} trailing)");
  // Two malformed spots in one form: a bare ';' and a percent sign with no hex digits behind it.
  seed("emqx_hooks", "bad-form", byte(1) + "username=a;b&password=%zz");
}

// Layout: [flags][device "\n"][idempotency key "\n"][body]; a seed that has no use for a line
// leaves it empty. Keys such as "key-0001" have 8 characters, exactly the shortest length
// ExternalAPI takes.
void apiSeeds() {
  const std::string dev = core::Hex08(kDeviceA);
  // Frame and seq are non-zero and the device matches the path, as envelopeFits asks. The content
  // is not decrypted there, so plain words will do.
  const std::string down = envelope(kDeviceA, 7, 3, "ciphertext-bytes");
  seed("external_api", "downstream",
       byte(0) + dev + "\nkey-0001\n" + core::json::EncodeCompact(Value{{"payload_base64", Base64(down)}}));
  // Seeds with bit 0x04 carry the raw envelope instead of JSON with base64, so a mutation reaches
  // the envelope's own bytes.
  seed("external_api", "downstream-wrapped", byte(4) + dev + "\nkey-0002\n" + down);
  seed("external_api", "downstream-twice", byte(7) + dev + "\nkey-0003\n" + down);
  seed("external_api", "downstream-fails", byte(0x14) + dev + "\nkey-0004\n" + down);
  seed("external_api", "online", byte(1) + dev + "\n\n");
  seed("external_api", "online-offline", byte(1) + core::Hex08(kDeviceB) + "\n\n");
  seed("external_api", "runtime", byte(2) + "\n\n");
  seed("external_api", "bad-token", byte(0x08) + dev + "\nkey-0005\n{}");
}

// Layout: [flags][line "\n"][body]. The line is empty, a device number or a Cookie value,
// depending on the seed.
void adminSeeds() {
  seed("admin", "test-reply",
       byte(0) + "\n" +
           core::json::EncodeCompact(
               Value{{"device_id", core::Hex08(kDeviceA)}, {"reply_frame", 7}, {"status", 0}, {"message", "成功"}}));
  seed("admin", "test-reply-fails",
       byte(0x08) + "\n" + R"({"device_id":" 00005678 ","reply_frame":1,"status":255,"message":""})");
  seed("admin", "login",
       byte(1) + "\n" + core::json::EncodeCompact(Value{{"email", kAdminEmail}, {"password", kAdminPassword}}));
  seed("admin", "login-https", byte(5) + "\n" + R"({"EMAIL":" admin@example.com ","Password":"x"})");
  seed("admin", "online", byte(2) + core::Hex08(kDeviceA) + "\n");
  // The session cookie comes second and in quotes, so a reader must skip one cookie and strip the
  // quotes to find the token.
  seed("admin", "cookie",
       byte(3) + "a=b; logical_admin=\"" + token(R"({"sub":"x","email":"","exp":4102444800})") + "\"\n" +
           R"({"device_id":"0000ABCD","reply_frame":1,"status":1,"message":"m"})");
}

// The leading byte is the session target's mode. The expiry 4102444800 is the start of 2100 in
// UTC, so these tokens stay valid for the corpus; 1700000000 lies in 2023, and that token is
// signed correctly so that expiry alone can refuse it.
void sessionSeeds() {
  const std::string claims = R"({"sub":"abcdefghij12345","email":"admin@example.com","exp":4102444800})";
  seed("session", "token", byte(0) + token(claims));
  seed("session", "token-expired", byte(0) + token(R"({"sub":"x","email":"","exp":1700000000})"));
  // Left unsigned, since the target signs the claims itself in this mode.
  seed("session", "claims", byte(1) + claims);
  seed("session", "claims-odd", byte(1) + R"({"SUB":"x","exp":4102444800.5,"email":null})");
  seed("session", "base64url", byte(2) + console::base64URLEncode("any bytes \xFF\xFE"));
  seed("session", "cookies", byte(3) + "theme=dark; logical_admin=" + token(claims) + "\nlogical_admin=\"quoted\"");
}

// Layout: [flags][method "\n"][target "\n"][body]. The last entries are odd on purpose: a method
// the route lacks, an escaped digit (%30 is "0"), an absolute target with "..", and "*".
void routerSeeds() {
  const std::string dev = core::Hex08(kDeviceA);
  const std::string routes[] = {
      "GET\n/healthz",
      "HEAD\n/readyz",
      "GET\n/internal/migration/items",
      "POST\n/api/emqx/authn\n{}",
      "POST\n/api/emqx/authz?username=x",
      "GET\n/api/v1/runtime",
      "GET\n/api/v1/devices/" + dev + "/online",
      "POST\n/api/v1/devices/" + dev + "/downstream",
      "GET\n/",
      "GET\n/index.html",
      "POST\n/api/admin/login\n{}",
      "POST\n/api/admin/logout",
      "GET\n/api/admin/overview",
      "GET\n/api/admin/devices",
      "GET\n/api/admin/bad-packets",
      "GET\n/api/admin/online/" + dev,
      "POST\n/api/admin/downlink/register-response",
      "DELETE\n/api/v1/runtime",
      "GET\n/api/v1/devices/%30000ABCD/online",
      "GET\nhttp://host/api/admin/../admin/overview?x=1",
      "OPTIONS\n*",
  };
  for (size_t i = 0; i < std::size(routes); ++i) {
    // The index gives both the file name and the flags, which run 1, 2, 3, 0 and repeat: entry 4
    // (authz) gets 1, the hooks' token, and entry 5 (runtime) gets 2, the API's. Inserting in the
    // middle therefore renames later seeds and changes their tokens; add at the end.
    seed("router", "route-" + std::to_string(i), byte(static_cast<uint8_t>((i + 1) % 4)) + routes[i]);
  }
}

void configSeeds() {
  seed("config", "defaults", "RB_DATA_DIR=rb\n");
  // The broker list has a space after one comma and ends in another, so trimming and an empty last
  // item are covered too.
  seed("config", "everything",
       "HTTP_ADDR=:8080\nRB_DATA_DIR=/var/lib/logical\nSHUTDOWN_TIMEOUT=20s\nSLOT_BASE_URL=http://slot:8080/\n"
       "SLOT_IOT_SERVICE_TOKEN=slot-token\nSLOT_VERSION_POLL_INTERVAL=2s\nSLOT_REFRESH_INTERVAL=5m\n"
       "KAFKA_ENABLED=true\nKAFKA_BROKERS=a:9092, b:9092,\nKAFKA_CONSUMER_COUNT=3\nKAFKA_SASL_MECHANISM=SCRAM-SHA-512\n"
       "KAFKA_USERNAME=u\nKAFKA_PASSWORD=p\nKAFKA_MIN_BYTES=1\nKAFKA_MAX_BYTES=1048576\nMQTT_ENABLED=1\n"
       "MQTT_BROKER_URL=tcp://broker:1883\nMQTT_USERNAME=tmx3-server\nMQTT_PASSWORD=" +
           kServerPassword +
           "\nTMX3_FIXED_IV=F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\nLOGICAL_API_ENABLED=true\nLOGICAL_API_TOKEN=" +
           kAPIToken + "\nLOGICAL_API_IDEMPOTENCY_TTL=1h30m\nLOGICAL_ADMIN_EMAIL=" + kAdminEmail +
           "\nLOGICAL_ADMIN_PASSWORD=" + kAdminPassword + "\nLOGICAL_ADMIN_SESSION_SECRET=" + kSessionSecret +
           "\nEMQX_HTTP_AUTH_TOKEN=" + kHookToken + "\n");
  seed("config", "secret-files",
       "RB_DATA_DIR=rb\nLOGICAL_API_ENABLED=on\nLOGICAL_API_TOKEN_FILE=  " + kAPIToken +
           "  \n\nEMQX_API_SECRET_FILE=!\n");
  // A negative duration with a fraction, a number padded with spaces, and one too large for 64
  // bits.
  seed("config", "bad-values",
       "RB_DATA_DIR=rb\nSHUTDOWN_TIMEOUT=-1.5h\nKAFKA_CONSUMER_COUNT= 16 \nKAFKA_MAX_BYTES=99999999999999999999\n");
  // The IV has 4 hex digits where the full configuration above gives 32, and the duration's unit
  // is not ASCII.
  seed("config", "bad-iv", "RB_DATA_DIR=rb\nTMX3_FIXED_IV=f0f1\nEMQX_API_TIMEOUT=1.5µs\n");
}

void slotSeeds() {
  // Number and hex text come from the same id, and lifecycle and enabled from the same flag, so a
  // record cannot contradict itself. The secret must be the device's own, because the target tries
  // each login after loading the snapshot.
  auto device = [](uint32_t id, bool enabled) {
    return Value{{"identity_id", "identity-" + core::Hex08(id)},
                 {"device_id", id},
                 {"device_id_hex", core::Hex08(id)},
                 {"iot_type", 1},
                 {"iot_type_hex", "0001"},
                 {"username", DeviceUsername(id)},
                 {"secret_hex", DeviceSecret(id)},
                 {"key_hex", kDeviceKeyHex},
                 {"lifecycle", enabled ? "active" : "revoked"},
                 {"platform", 3},
                 {"uuid_hex", "00112233445566778899AABBCCDDEEFF"},
                 {"credential_version", 1},
                 {"enabled", enabled}};
  };
  const Value snapshot{
      {"data",
       {{"versions", {{"devices", 7}, {"keys", 2}}},
        {"devices", Value::array({device(kDeviceA, true), device(kDeviceB, true), device(kDisabled, false)})}}}};
  seed("slot_codec", "snapshot", byte(0) + core::json::EncodeCompact(snapshot));
  // Mixed-case names, a null version, the largest 32-bit device number, null fields and a null
  // list entry.
  seed("slot_codec", "snapshot-odd",
       byte(0) +
           R"({"DATA":{"Versions":{"devices":7,"gone":null},"devices":[{"DEVICE_ID":4294967295,"enabled":true},)" +
           R"({"device_id":null,"username":null},null]},"message":"ignored"})");
  // The versions sit directly under "data" here, one level higher than in a snapshot.
  seed("slot_codec", "versions", byte(1) + R"({"data":{"devices":7,"keys":-2}})");
  seed("slot_codec", "error", byte(2) + R"({"message":"设备不存在"})");
}

// Answers of the broker's management API for one client, as EMQX 5 writes
// them (many keys this server ignores) and in odd forms.
void emqxClientSeeds() {
  // The input is the bare answer, with no mode byte in front.
  seed("emqx_client", "online",
       R"({"clientid":"tmx3-0000ABCD","username":"tmx3-0000ABCD","connected":true,"ip_address":"10.0.0.1",)"
       R"("port":52144,"connected_at":"2024-05-01T08:00:00.123+08:00","created_at":"2024-05-01T08:00:00.120+08:00",)"
       R"("node":"emqx@10.0.0.10","proto_name":"MQTT","proto_ver":4,"clean_start":false,"keepalive":60,)"
       R"("is_bridge":false,"mountpoint":null,"recv_msg":12,"send_msg":3,"subscriptions_cnt":1,)"
       R"("mqueue_len":0,"heap_size":376,"inflight_max":32,"expiry_interval":7200,"listener":"tcp:default"})");
  seed("emqx_client", "offline",
       R"({"clientid":"tmx3-0000ABCD","connected":false,"disconnected_at":"2024-05-01T09:00:00+08:00",)"
       R"("proto_ver":5,"proto_name":"MQTT"})");
  seed("emqx_client", "odd-case-nulls",
       R"({"ClientID":"c/1 \u00e9","USERNAME":null,"Connected":null,)"
       R"("IP_Address":"::1","proto_VER":-3,"node":"\ud83d\ude00"} trailing)");
  seed("emqx_client", "wrong-type", R"({"clientid":"c","ip_address":167772161,"proto_ver":4.5})");
  seed("emqx_client", "not-object", R"(["clientid","c"])");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus dir>\n");
    return 2;
  }
  // Must come before the calls below, which may run in any order since each fills its own target's
  // directories.
  root = argv[1];
  protocolSeeds();
  processorSeeds();
  hookSeeds();
  apiSeeds();
  adminSeeds();
  sessionSeeds();
  routerSeeds();
  configSeeds();
  slotSeeds();
  emqxClientSeeds();
  return 0;
}
