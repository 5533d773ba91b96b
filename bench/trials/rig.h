// What the data-path trials share: the real binary run against librdkafka's
// mock cluster, a real mosquitto and the fake slot service, a steady load of
// device frames produced to Kafka, and an MQTT observer that decrypts every
// reply. The load remembers every record the cluster acknowledged and the
// observer every (device, frame) answered, so that a trial can tell at the
// end whether any record was lost.
#pragma once

#include <fcntl.h>
#include <librdkafka/rdkafka.h>
#include <mqtt/async_client.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "iotauth/device.h"
#include "protocol/codec.h"
#include "protocol/tmx3/v1/tmx3_test.pb.h"
#include "support/http_test_client.h"

namespace rig {

using namespace std::chrono_literals;
namespace v1 = qen::tmx3::v1;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr char kServerUser[] = "logical-server";
inline constexpr char kServerPassword[] = "server-password-0123456789abcdefghij";
inline constexpr char kObserverUser[] = "observer";
inline constexpr char kObserverPassword[] = "observer-password";
inline constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
inline constexpr char kGroup[] = "tmx3-server-01-v1";
inline constexpr char kHookToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";
inline const protocol::IV kIV{};  // TMX3_FIXED_IV of 32 zeros

inline double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline std::string keyHexOf(uint32_t id) {
  std::string h = core::Hex08(id ^ 0x5A5A5A5A);
  return h + h + h + h;
}

inline uint32_t deviceID(int i) { return 0x00200000u + static_cast<uint32_t>(i); }

inline iotauth::Snapshot snapshotOf(int devices) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", devices}};
  for (int i = 0; i < devices; ++i) {
    iotauth::Device d;
    d.IdentityID = "identity-" + core::Hex08(deviceID(i));
    d.DeviceID = deviceID(i);
    d.DeviceIDHex = core::Hex08(d.DeviceID);
    d.IotType = 1;
    d.IotTypeHex = "0001";
    d.Username = "tmx3-" + d.DeviceIDHex;
    d.SecretHex = "00112233445566778899AABBCCDDEEFF";
    d.KeyHex = keyHexOf(d.DeviceID);
    d.Enabled = true;
    snap.Devices.push_back(d);
  }
  return snap;
}

// A device's registration in frame `frame`, first attempt.
inline std::string frameOf(uint32_t id, uint32_t frame) {
  v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  r->set_model_no("TMX3-R1");
  r->set_vendor_id(0x1234);
  r->set_product_id(2);
  r->set_version(7);
  r->set_product_string("\xD6\xD0\xCE\xC4");
  r->set_firmware_ver("1.2.3");
  r->set_ip(0x0A000001);
  v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(id);
  env.set_frame(frame);
  env.set_seq(1);
  auto key = protocol::DecodeKey(keyHexOf(id)).value();
  env.set_encrypted_request(protocol::EncryptContent(key, req.SerializeAsString(), kIV).value());
  return env.SerializeAsString();
}

using RecordKey = std::pair<uint32_t, uint32_t>;  // device, frame

// Frames produced at a steady rate, round-robin over the devices, each
// device's frames numbered upwards. The producer keeps retrying while the
// cluster is away (a record counts once the cluster has acknowledged it).
class Load {
 public:
  Load(const std::string& bootstrap, int devices, int rate) : devices_(devices), rate_(rate) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    auto set = [&](const char* k, const char* v) { rd_kafka_conf_set(conf, k, v, err, sizeof err); };
    set("bootstrap.servers", bootstrap.c_str());
    set("linger.ms", "5");
    set("acks", "all");
    set("message.timeout.ms", "900000");
    set("enable.idempotence", "true");
    rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int, const char*, const char*) {});
    rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
    rd_kafka_conf_set_opaque(conf, this);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) {
      std::fprintf(stderr, "producer: %s\n", err);
      std::abort();
    }
  }
  ~Load() {
    Stop();
    rd_kafka_flush(rk_, 30000);
    rd_kafka_destroy(rk_);
  }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  // Stops producing and waits until every record sent is acknowledged (or
  // `limit` has passed).
  void Stop(std::chrono::milliseconds limit = 120s) {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    rd_kafka_flush(rk_, static_cast<int>(limit.count()));
  }

  // Records the cluster acknowledged: (device, frame) -> when it was sent.
  std::map<RecordKey, Clock::time_point> Delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // Records handed to the producer: (device, frame) -> when.
  std::map<RecordKey, Clock::time_point> Sent() const {
    std::lock_guard lock(mu_);
    return sentAt_;
  }
  size_t Failed() const { return failed_; }

  // The end offset of every partition of the topic (after the last record).
  std::map<int32_t, int64_t> HighWatermarks(int partitions) {
    std::map<int32_t, int64_t> out;
    for (int p = 0; p < partitions; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, kTopic, p, &low, &high, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out[p] = high;
      }
    }
    return out;
  }

 private:
  struct Sending {
    RecordKey key;
    Clock::time_point at;
  };

  static void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* self = static_cast<Load*>(opaque);
    std::unique_ptr<Sending> s(static_cast<Sending*>(m->_private));
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++self->failed_;
      return;
    }
    std::lock_guard lock(self->mu_);
    self->delivered_.emplace(s->key, s->at);
  }

  void run() {
    auto next = Clock::now();
    const auto gap = std::chrono::microseconds(1'000'000 / rate_);
    for (uint64_t i = 0; !stop_; ++i) {
      std::this_thread::sleep_until(next);
      next += gap;
      uint32_t id = deviceID(static_cast<int>(i % static_cast<uint64_t>(devices_)));
      uint32_t frame = static_cast<uint32_t>(i / static_cast<uint64_t>(devices_) + 1);
      std::string key = core::Hex08(id), value = frameOf(id, frame);
      auto* s = new Sending{{id, frame}, Clock::now()};
      rd_kafka_resp_err_t e;
      while ((e = rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_KEY(key.data(), key.size()),
                                    RD_KAFKA_V_VALUE(value.data(), value.size()),
                                    RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(s), RD_KAFKA_V_END)) ==
                 RD_KAFKA_RESP_ERR__QUEUE_FULL &&
             !stop_) {
        rd_kafka_poll(rk_, 10);
      }
      if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
        delete s;
        ++failed_;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        sentAt_.emplace(s->key, s->at);
      }
      rd_kafka_poll(rk_, 0);
    }
  }

  const int devices_;
  const int rate_;
  rd_kafka_t* rk_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> failed_{0};
  mutable std::mutex mu_;
  std::map<RecordKey, Clock::time_point> delivered_;  // guarded by mu_
  std::map<RecordKey, Clock::time_point> sentAt_;     // guarded by mu_
};

// Watches every downstream topic, as the devices would, and decrypts each
// reply. Reconnect() is called by a trial once a stopped broker is back.
class Observer {
 public:
  explicit Observer(const std::string& url) : cli_(url, "trial-observer", nullptr) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) { onMessage(*m); });
    Reconnect(10s);
  }
  ~Observer() {
    try {
      cli_.disconnect()->wait_for(2s);
    } catch (...) {
    }
  }

  // Connects (again) and subscribes; false when the broker does not take
  // the connection within `limit`.
  bool Reconnect(std::chrono::milliseconds limit) {
    auto opts = mqtt::connect_options_builder()
                    .user_name(kObserverUser)
                    .password(kObserverPassword)
                    .clean_session(true)
                    .connect_timeout(2s)
                    .finalize();
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      try {
        if (!cli_.is_connected()) cli_.connect(opts)->wait_for(3s);
        if (cli_.is_connected() && cli_.subscribe("iot/0001/+/downstream", 0)->wait_for(3s)) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // (device, reply_frame) -> when its first reply arrived.
  std::map<RecordKey, Clock::time_point> Answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  size_t Replies() const { return replies_; }
  size_t Repeats() const { return repeats_; }
  size_t NotOK() const { return notOK_; }
  size_t Undecodable() const { return undecodable_; }
  Clock::time_point Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void onMessage(const mqtt::message& m) {
    auto now = Clock::now();
    ++replies_;
    auto t = protocol::ParseTopic(m.get_topic());
    v1::Envelope env;
    v1::Response resp;
    if (!t || !env.ParseFromString(m.get_payload_str())) {
      ++undecodable_;
      return;
    }
    auto key = protocol::DecodeKey(keyHexOf(t->DeviceID));
    if (!key) {
      ++undecodable_;
      return;
    }
    auto plain = protocol::DecryptContent(*key, env.encrypted_response(), kIV);
    if (!plain || !resp.ParseFromString(*plain) || !resp.has_register_resp()) {
      ++undecodable_;
      return;
    }
    if (resp.register_resp().status() != v1::OK) ++notOK_;
    std::lock_guard lock(mu_);
    last_ = now;
    if (!answered_.emplace(RecordKey{t->DeviceID, resp.register_resp().reply_frame()}, now).second) ++repeats_;
  }

  mqtt::async_client cli_;
  std::atomic<size_t> replies_{0}, repeats_{0}, notOK_{0}, undecodable_{0};
  mutable std::mutex mu_;
  std::map<RecordKey, Clock::time_point> answered_;  // guarded by mu_
  Clock::time_point last_;                           // guarded by mu_
};

// The real binary, its standard error written to a file.
class Server {
 public:
  Server(const std::map<std::string, std::string>& env, const fs::path& log) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDERR_FILENO);
      close(fd);
      char* argv[] = {const_cast<char*>(LOGICAL_BINARY), nullptr};
      execve(LOGICAL_BINARY, argv, envp.data());
      _exit(127);
    }
  }
  ~Server() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once it has ended (128 + signal when killed).
  std::optional<int> Ended() {
    if (status_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::optional<int> Stop(std::chrono::seconds limit) {
    kill(pid_, SIGTERM);
    auto until = Clock::now() + limit;
    while (!Ended() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The server's environment for the whole data path.
inline std::map<std::string, std::string> serverEnv(const std::string& addr, const fs::path& dataDir,
                                                    const std::string& bootstrap, const std::string& slotURL,
                                                    const std::string& mqttURL, int readers) {
  return {
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", dataDir.string()},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", bootstrap},
      {"KAFKA_CONSUMER_COUNT", std::to_string(readers)},
      {"SLOT_BASE_URL", slotURL},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", mqttURL},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_PASSWORD", kServerPassword},
      {"TMX3_FIXED_IV", std::string(32, '0')},
      {"EMQX_HTTP_AUTH_TOKEN", kHookToken},
      {"SHUTDOWN_TIMEOUT", "5s"},
  };
}

struct ProcSample {
  double rssMiB = 0;
  int fds = 0;
  int threads = 0;
};

inline ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// Delivered records that have no reply.
inline std::vector<RecordKey> unanswered(const std::map<RecordKey, Clock::time_point>& delivered,
                                         const std::map<RecordKey, Clock::time_point>& answered) {
  std::vector<RecordKey> out;
  for (const auto& [k, at] : delivered) {
    if (!answered.contains(k)) out.push_back(k);
  }
  return out;
}

// Waits until every delivered record is answered; false after `limit`.
inline bool waitAnswered(const Load& load, const Observer& observer, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  do {
    if (unanswered(load.Delivered(), observer.Answered()).empty()) return true;
    std::this_thread::sleep_for(200ms);
  } while (Clock::now() < until);
  return false;
}

}  // namespace rig
