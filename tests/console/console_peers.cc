// The peers of the server for the console's browser test, as one process:
// the fake slot service with a few devices, the fake broker management API,
// a real mosquitto and librdkafka's mock cluster.
//
//   console_peers
//
// prints one JSON line with their addresses, the devices and the settings the
// server needs, then reads commands from standard input, one a line, and
// answers each with one line ("ok ..." or "error ..."):
//
//   frame <DeviceID> <frame> <seq>   a device's registration, through Kafka
//   record <key> <hex value>         any Kafka record, e.g. one to be refused
//
// It ends when standard input closes.
#include <iostream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "protocol/codec.h"
#include "protocol/tmx3/v1/tmx3_test.pb.h"
#include "support/fake_emqx_api.h"
#include "support/fake_slot_service.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"

namespace {

namespace v1 = qen::tmx3::v1;
using testsupport::FakeEMQXAPI;
using testsupport::FakeSlotService;

constexpr char kServerUser[] = "logical-server";
constexpr char kServerPassword[] = "server-password-0123456789abcdefghij";
constexpr char kIVHex[] = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
constexpr char kTopic[] = "tmx3.upstream";
constexpr char kSlotToken[] = "slot-token";

// Enabled devices; the broker knows only the first one as connected.
constexpr uint32_t kDevices[] = {0x0000ABCD, 0x1234ABCD, 0x8000BEEF};

std::string keyHexOf(uint32_t id) {
  std::string h = core::Hex08(id ^ 0x5A5A5A5A);
  return h + h + h + h;
}

iotauth::Device deviceOf(uint32_t id) {
  iotauth::Device d;
  d.IdentityID = "identity-" + core::Hex08(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-" + core::Hex08(id);
  d.SecretHex = "00112233445566778899AABBCCDDEEFF";
  d.KeyHex = keyHexOf(id);
  d.Enabled = true;
  return d;
}

core::Result<std::string> registrationFrame(uint32_t id, uint32_t frame, uint32_t seq) {
  v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  r->set_model_no("TMX3-R1");
  r->set_vendor_id(0x1234);
  r->set_product_id(2);
  r->set_version(7);
  r->set_product_string("\xD6\xD0\xCE\xC4");  // 中文 in GBK
  r->set_firmware_ver("1.2.3");
  auto key = protocol::DecodeKey(keyHexOf(id));
  if (!key) return core::Fail(key.error());
  auto iv = protocol::IV{};
  for (size_t i = 0; i < iv.size(); ++i)
    iv[i] = static_cast<uint8_t>(std::stoi(std::string(kIVHex + 2 * i, 2), nullptr, 16));
  auto content = protocol::EncryptContent(*key, req.SerializeAsString(), iv);
  if (!content) return core::Fail(content.error());
  v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(id);
  env.set_frame(frame);
  env.set_seq(seq);
  env.set_timestamp(1'700'000'000'000);
  env.set_encrypted_request(*content);
  return env.SerializeAsString();
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string answer(const core::Result<testsupport::KafkaRecordAt>& at) {
  if (!at) return "error " + at.error().message();
  return "ok " + std::to_string(at->partition) + "@" + std::to_string(at->offset);
}

}  // namespace

int main() {
  FakeSlotService slot;
  iotauth::Snapshot snap;
  // A version key with markup: the console must show it as text.
  snap.Versions = {{"devices", 3}, {"<b>x</b>", 1}};
  for (auto id : kDevices) snap.Devices.push_back(deviceOf(id));
  slot.SetDefault(FakeSlotService::Endpoint::Snapshot, {200, FakeSlotService::SnapshotBody(snap)});
  slot.SetDefault(FakeSlotService::Endpoint::Versions, {200, FakeSlotService::VersionsBody(snap.Versions)});

  FakeEMQXAPI emqx;
  emqx.SetAnswer(deviceOf(kDevices[0]).Username, FakeEMQXAPI::Record(deviceOf(kDevices[0]).Username, true));

  auto broker = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}});
  if (!broker) {
    std::cerr << "mosquitto: " << broker.error().message() << "\n";
    return 1;
  }
  testsupport::KafkaMockCluster kafka(kTopic, 1);

  nlohmann::json devices = nlohmann::json::array();
  for (auto id : kDevices) devices.push_back(core::Hex08(id));
  nlohmann::json env = {
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", kSlotToken},
      {"EMQX_API_BASE_URL", emqx.BaseURL()},
      {"EMQX_API_KEY", std::string(FakeEMQXAPI::kKey)},
      {"EMQX_API_SECRET", std::string(FakeEMQXAPI::kSecret)},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", (*broker)->URL()},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_PASSWORD", kServerPassword},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", kafka.Bootstrap()},
      {"KAFKA_TOPIC", kTopic},
      {"KAFKA_CONSUMER_COUNT", "1"},
      {"TMX3_FIXED_IV", kIVHex},
  };
  std::cout << nlohmann::json{{"env", env}, {"devices", devices}}.dump() << std::endl;

  std::string text;
  while (std::getline(std::cin, text)) {
    std::istringstream in(text);
    std::string command;
    in >> command;
    if (command == "frame") {
      std::string id;
      uint32_t frame = 0, seq = 0;
      in >> id >> frame >> seq;
      auto payload = registrationFrame(static_cast<uint32_t>(std::stoul(id, nullptr, 16)), frame, seq);
      std::cout << (payload ? answer(kafka.Produce(id, *payload)) : "error " + payload.error().message()) << std::endl;
    } else if (command == "record") {
      std::string key, hex;
      in >> key >> hex;
      std::cout << answer(kafka.Produce(key, unhex(hex))) << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
