// What the end-to-end tests of the real binary share: the test devices
// (support/test_device.h), replies decrypted as a device would, and an MQTT
// subscriber watching every downstream topic.
#pragma once

#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/text.h"
#include "iotauth/device.h"
#include "support/accounts.h"
#include "support/eventually.h"
#include "support/frames.h"
#include "support/http_test_client.h"
#include "support/mosquitto.h"
#include "support/test_device.h"
#include "support/web_devices.h"
#include "wire/codec.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace e2e {

using namespace std::chrono_literals;
namespace v1 = qen::tmx3::v1;

using testsupport::kObserverPassword;
using testsupport::kObserverUser;
using testsupport::kServerPassword;
using testsupport::kServerUser;

using testsupport::Base64;  // as callers of the external API send frames
using testsupport::DeviceOf;
using testsupport::Eventually;
using testsupport::kIV;
using testsupport::kIVHex;
using testsupport::RegistrationFrame;

// mosquitto with the server's account and the observer's.
inline core::Result<std::unique_ptr<testsupport::Mosquitto>> startBroker() {
  return testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kObserverUser, kObserverPassword}});
}

// A fresh, empty directory for the running test case.
inline std::filesystem::path caseDir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// What every server under test is given: its address and record store, the
// slot service, the MQTT broker with the server's account, and the fixed IV.
inline std::map<std::string, std::string> serverEnv(const std::string& addr, const std::filesystem::path& dataDir,
                                                    const std::string& slotURL, const std::string& brokerURL) {
  return {
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", dataDir.string()},
      {"SLOT_BASE_URL", slotURL},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", brokerURL},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_PASSWORD", kServerPassword},
      {"TMX3_FIXED_IV", kIVHex},
      {"SHUTDOWN_TIMEOUT", "5s"},
  };
}

struct Reply {
  uint32_t device = 0;
  v1::Envelope env;
  v1::RegisterResp resp;
};

inline Reply decodeReply(const std::string& topic, const std::string& payload) {
  Reply r;
  auto t = wire::ParseTopic(topic);
  EXPECT_TRUE(t.has_value()) << topic;
  if (!t) return r;
  r.device = t->DeviceID;
  EXPECT_TRUE(r.env.ParseFromString(payload));
  auto plain = wire::DecryptContent(testsupport::KeyOf(r.device), r.env.encrypted_response(), kIV);
  EXPECT_TRUE(plain.has_value());
  v1::Response resp;
  EXPECT_TRUE(resp.ParseFromString(plain.value_or("")));
  r.resp = resp.register_resp();
  return r;
}

// Watches every downstream topic, as the devices would.
class Observer {
 public:
  explicit Observer(const std::string& url) : cli_(url, "observer-" + std::to_string(++count), nullptr) {
    auto opts = mqtt::connect_options_builder()
                    .user_name(kObserverUser)
                    .password(kObserverPassword)
                    .clean_session(true)
                    .finalize();
    cli_.start_consuming();
    cli_.connect(opts)->wait();
    cli_.subscribe("iot/0001/+/downstream", 0)->wait();
  }
  ~Observer() {
    try {
      disconnect_ = cli_.disconnect();
      disconnect_->wait_for(2s);
    } catch (...) {
    }
  }
  // The next reply of the server, decrypted.
  std::optional<Reply> Next(std::chrono::milliseconds limit) {
    auto m = NextRaw(limit);
    if (!m) return std::nullopt;
    return decodeReply(m->first, m->second);
  }
  // The next message as it arrived: topic and payload.
  std::optional<std::pair<std::string, std::string>> NextRaw(std::chrono::milliseconds limit) {
    mqtt::const_message_ptr m;
    if (!cli_.try_consume_message_for(&m, limit) || !m) return std::nullopt;
    return std::make_pair(m->get_topic(), m->get_payload_str());
  }

 private:
  static inline std::atomic<int> count{0};
  mqtt::token_ptr disconnect_;
  mqtt::async_client cli_;
};

// The bytes of base64url text without padding, as session tokens carry them.
inline std::string fromBase64URL(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  size_t unpadded = text.size();
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - (text.size() - unpadded));
  return out;
}

// The value of the console's session cookie set by an answer, "" when none.
inline std::string cookieValue(const testsupport::HttpResponse& r) {
  std::string h = r.header("Set-Cookie");
  const std::string prefix = "logical_admin=";
  if (h.rfind(prefix, 0) != 0) return {};
  return h.substr(prefix.size(), h.find(';') - prefix.size());
}

// A registration request as a caller might send it.
inline v1::Request sampleRequest() {
  v1::Register r;
  r.set_model_no("TMX3-R1");
  return testsupport::RegisterRequest(std::move(r));
}

// A caller's ready-made frame for the device: a request encrypted with its key.
inline std::string callerFrame(uint32_t id, const v1::Request& req = sampleRequest()) {
  return testsupport::RequestFrame{.deviceID = id, .frame = 7}.Sealed(req, testsupport::KeyOf(id), kIV);
}

}  // namespace e2e
