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
#include <optional>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "support/accounts.h"
#include "support/fake_emqx_api.h"
#include "support/fake_slot_service.h"
#include "support/frames.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/test_device.h"

namespace {

using testsupport::DeviceOf;
using testsupport::FakeEMQXAPI;
using testsupport::FakeSlotService;

using testsupport::kServerPassword;
using testsupport::kServerUser;
constexpr char kTopic[] = "tmx3.upstream";
constexpr char kSlotToken[] = "slot-token";

// Enabled devices; the broker knows only the first one as connected.
constexpr uint32_t kDevices[] = {0x0000ABCD, 0x1234ABCD, 0x8000BEEF};

// The bytes of hexadecimal text; nullopt for text that is none.
std::optional<std::string> unhex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  if (!core::DecodeHex(hex, {reinterpret_cast<uint8_t*>(out.data()), out.size()})) return std::nullopt;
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
  for (auto id : kDevices) snap.Devices.push_back(DeviceOf(id));
  slot.ServeSnapshot(snap);

  FakeEMQXAPI emqx;
  emqx.SetAnswer(DeviceOf(kDevices[0]).Username, FakeEMQXAPI::Record(DeviceOf(kDevices[0]).Username, true));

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
      {"TMX3_FIXED_IV", testsupport::kIVHex},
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
      auto payload = testsupport::RegistrationFrame(static_cast<uint32_t>(std::stoul(id, nullptr, 16)), frame, seq);
      std::cout << answer(kafka.Produce(id, payload)) << std::endl;
    } else if (command == "record") {
      std::string key, hex;
      in >> key >> hex;
      auto value = unhex(hex);
      std::cout << (value ? answer(kafka.Produce(key, *value)) : "error bad hexadecimal value") << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}
