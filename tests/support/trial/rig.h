// What the data-path trials of the real binary share: a fleet of devices with
// their keys, a paced producer of their registration frames (each device
// numbering its frames upwards, keyed by DeviceID), a slot service that counts
// every registration and names the server process that sent it, an observer
// that decrypts every reply on the downstream topics, the server process and
// samples of its resources.
//
// The cluster, the broker, the slot service and the producer live in the
// trial program, so they outlast any server process the trial stops or kills.
#pragma once

#include <librdkafka/rdkafka.h>
#include <mqtt/async_client.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/fake_slot_service.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace trial {

using Clock = std::chrono::steady_clock;

inline constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
inline constexpr char kGroup[] = "tmx3-server-01-v1";
inline constexpr char kServerUser[] = "logical-server";
inline constexpr char kServerPassword[] = "server-password-0123456789abcdefghij";
inline constexpr char kObserverUser[] = "observer";
inline constexpr char kObserverPassword[] = "observer-password";
inline constexpr char kHookToken[] = "hook-token-0123456789abcdefghijklmnopqrstuv";

// One produced frame: a device and its frame number.
struct FrameID {
  uint32_t device = 0;
  uint32_t frame = 0;
  auto operator<=>(const FrameID&) const = default;
};

double secondsBetween(Clock::time_point from, Clock::time_point to);

// The value of `--name=value` when `arg` is that flag (name given with its
// "--" and "="), else nullptr.
const char* flagValue(const std::string& arg, const char* name);

// The devices of the trial: DeviceIDs, keys, and their registration frames.
class Fleet {
 public:
  explicit Fleet(int devices);
  const std::vector<uint32_t>& Devices() const { return ids_; }
  // The slot service's snapshot of the fleet, as its HTTP body.
  std::string SnapshotBody() const;
  std::string VersionsBody() const;
  // Serves the fleet's snapshot and versions from `slot` by default.
  void Serve(testsupport::FakeSlotService& slot) const;
  // The device's frame, as the device publishes it: a Register command
  // encrypted with the device's key, sequence 1.
  std::string Frame(uint32_t id, uint32_t frame) const;
  // The reply's frame and status, or nullopt when it cannot be decrypted.
  struct Reply {
    uint32_t device = 0;
    uint32_t replyFrame = 0;
    int status = -1;
  };
  std::optional<Reply> Decode(const std::string& topic, const std::string& payload) const;

 private:
  std::vector<uint32_t> ids_;
};

// How a producer is set up. The defaults never give a record up.
struct ProducerOptions {
  int lingerMs = 50;
  int messageTimeoutMs = 0;  // 0: retried for as long as it takes
  bool idempotent = false;   // no duplicates from the producer's own retries
  // Behind its pace, it sends the missed frames in a burst instead of
  // picking up the pace from now.
  bool catchUp = false;
};

// The steady load of the long trials: an idempotent producer that keeps a
// record for up to 15 minutes and makes up for lost time after a stall.
inline constexpr ProducerOptions kSteadyLoad{
    .lingerMs = 5, .messageTimeoutMs = 900000, .idempotent = true, .catchUp = true};

// Produces the fleet's frames at a steady rate, round-robin over the devices,
// and remembers where each landed.
class Producer {
 public:
  Producer(const std::string& bootstrap, const Fleet& fleet, double perSecond, ProducerOptions options = {});
  ~Producer();
  void Start();
  // Stops producing and waits for every delivery report (or until `limit`).
  void Stop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  struct Landed {
    FrameID id;
    int32_t partition = -1;
    int64_t offset = -1;
    Clock::time_point at;  // when it was handed to the producer
  };
  std::vector<Landed> Delivered() const;
  size_t Failed() const { return failed_; }
  size_t Count() const;
  // The partition of each device that has had a record delivered.
  std::map<uint32_t, int32_t> Partitions() const;
  // Records handed to the producer, and those the cluster acknowledged:
  // frame -> when it was handed over.
  std::map<FrameID, Clock::time_point> SentAt() const;
  std::map<FrameID, Clock::time_point> DeliveredAt() const;

 private:
  static void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque);
  void loop();

  const Fleet& fleet_;
  const double perSecond_;
  const ProducerOptions options_;
  rd_kafka_t* rk_ = nullptr;
  std::vector<uint32_t> next_;  // next frame number per device index
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Landed> delivered_;                     // guarded by mu_
  std::map<uint32_t, int32_t> partitionOf_;           // guarded by mu_
  std::map<FrameID, Clock::time_point> sentAt_;       // guarded by mu_
  std::map<FrameID, Clock::time_point> deliveredAt_;  // guarded by mu_
  std::atomic<size_t> failed_{0};
};

// The slot service: answers the fleet's snapshot and versions and accepts
// every registration, counting them. Each server process presents a token of
// its own ("slot-token-<run>"), so every registration names its process.
class SlotCounter {
 public:
  explicit SlotCounter(const Fleet& fleet);
  std::string BaseURL() const { return server_.BaseURL(); }
  static std::string TokenOf(int run) { return "slot-token-" + std::to_string(run); }

  struct Registration {
    FrameID id;
    int run = 0;
    Clock::time_point at;
  };
  std::vector<Registration> Registrations() const;
  size_t Count() const;
  void Stop() { server_.Stop(); }

 private:
  testsupport::FakeAnswer answer(const testsupport::RecordedRequest& r);

  std::string snapshot_, versions_;
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;  // guarded by mu_
  size_t refused_ = 0;                       // guarded by mu_
  testsupport::FakeHTTPServer server_;       // last: stops first
};

// Every reply on the downstream topics, decrypted as the device would.
class Observer {
 public:
  Observer(const std::string& url, const Fleet& fleet);
  ~Observer();

  // Connects (again) and subscribes; false when the broker does not take
  // the connection within `limit`. Called once a stopped broker is back.
  bool Reconnect(std::chrono::milliseconds limit);

  struct Seen {
    Fleet::Reply reply;
    Clock::time_point at;
  };
  std::vector<Seen> Replies() const;
  size_t Count() const;
  // Every message received, decodable or not.
  size_t Received() const { return received_; }
  size_t Undecodable() const { return undecodable_; }
  // Replies whose status is not OK, and replies to a frame already answered.
  size_t NotOK() const { return notOK_; }
  size_t Repeats() const { return repeats_; }
  // (device, reply frame) -> when its first reply arrived.
  std::map<FrameID, Clock::time_point> Answered() const;
  // The arrival of the latest reply, or the epoch when none came.
  Clock::time_point Last() const;
  // The arrival of the latest reply per device.
  std::map<uint32_t, Clock::time_point> LastByDevice() const;

 private:
  const Fleet& fleet_;
  mqtt::async_client cli_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;                         // guarded by mu_
  std::map<uint32_t, Clock::time_point> lastOf_;   // guarded by mu_
  std::map<FrameID, Clock::time_point> answered_;  // guarded by mu_
  std::atomic<size_t> received_{0}, undecodable_{0}, notOK_{0}, repeats_{0};
};

// Starts mosquitto with the server's and the observer's accounts; prints the
// reason and returns nullptr on failure.
std::unique_ptr<testsupport::Mosquitto> StartBroker();

// A fresh directory for the logs and record stores of a trial.
std::filesystem::path TrialDir(const std::string& name);

// The shared peers of one trial: mosquitto, the mock cluster, the slot service.
struct Peers {
  std::unique_ptr<testsupport::Mosquitto> broker;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka;
  std::unique_ptr<SlotCounter> slot;
  std::filesystem::path dir;  // logs and record stores of the server processes

  // Starts them all; prints the reason and returns false on failure.
  bool Start(const Fleet& fleet, int partitions, const std::string& name);
};

// The server's environment for the whole data path.
std::map<std::string, std::string> ServerEnv(const std::string& addr, const std::filesystem::path& dataDir,
                                             const std::string& bootstrap, const std::string& slotURL,
                                             const std::string& slotToken, const std::string& mqttURL, int readers);

// The real binary with that environment, its standard error written to `log`;
// it dies with the thread that started it.
std::unique_ptr<testsupport::ChildProcess> StartServer(const std::map<std::string, std::string>& env,
                                                       const std::filesystem::path& log);

// One server process of the trial. `run` numbers the processes of a trial
// (its slot token); `instance` names its MQTT client, record store and log.
class Server {
 public:
  Server(Peers& peers, int run, const std::string& instance, int readers, int httpPort);
  ~Server();
  int Run() const { return run_; }
  void Signal(int sig) { child_->Signal(sig); }
  // The exit status (128 + signal), or nullopt when still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool WaitReady(std::chrono::milliseconds limit);
  // Writes its standard error to <dir>/<instance>-<run>.log and returns the path.
  std::string SaveLog();

 private:
  Peers& peers_;
  const int run_;
  const std::string instance_;
  const int port_;
  std::unique_ptr<testsupport::ChildProcess> child_;
};

// The outcome of a trial, record by record.
struct Tally {
  size_t produced = 0;
  size_t replies = 0;
  size_t registrations = 0;
  size_t lost = 0;          // never answered or never registered
  size_t unanswered = 0;    // no reply with the frame's number
  size_t unregistered = 0;  // never reached the slot service
  size_t wrongReplies = 0;  // status not OK, unknown frame, or undecodable
  size_t repeatedReplies = 0;
  std::vector<std::string> faults;  // the first few, described
};

// Compares what was produced, registered and answered. Repeated
// registrations are judged by the caller.
Tally Count(const std::vector<Producer::Landed>& produced, const std::vector<SlotCounter::Registration>& regs,
            const std::vector<Observer::Seen>& replies, size_t undecodable);

// The group's lag: per partition, the high watermark less the committed
// offset (a partition without a commit counts from 0).
struct Lag {
  int64_t total = 0;
  std::map<int32_t, int64_t> byPartition;
  std::string error;
};
Lag GroupLag(testsupport::KafkaMockCluster& kafka, int partitions);

// Repeated registrations of one frame: all of them, those the rule allows,
// and those beyond it.
struct Duplicates {
  size_t all = 0;
  size_t allowed = 0;
  size_t beyond = 0;
};

// Prints the records' part of a trial's report: produced, registered and
// answered records, duplicates (`allowedAs` says which ones are allowed),
// wrong replies, losses, the group's lag, the faults and notes, and where the
// server logs are.
void PrintRecords(const Tally& tally, size_t notDelivered, const Duplicates& duplicates, const char* allowedAs,
                  const Lag& lag, const std::vector<std::string>& notes, const std::filesystem::path& dir);

// The arrival of the latest reply per partition 0..partitions-1 (the epoch
// for a partition none of whose devices had a reply yet).
std::vector<Clock::time_point> LatestReplies(const Producer& producer, const Observer& observer, int partitions);

// Frames acknowledged by the cluster that have no reply.
std::vector<FrameID> Unanswered(const std::map<FrameID, Clock::time_point>& delivered,
                                const std::map<FrameID, Clock::time_point>& answered);

// Waits until every acknowledged frame is answered; false after `limit`.
bool WaitAnswered(const Producer& producer, const Observer& observer, std::chrono::milliseconds limit);

// The end of a load, once it has stopped: the frames acknowledged and those
// never answered, and the group's commits against the high watermarks.
struct Ending {
  std::map<FrameID, Clock::time_point> delivered;
  std::vector<FrameID> lost;
  std::map<int32_t, int64_t> high, committed;
  long behind = 0;  // records between the commits and the high watermarks
};
// Takes the ending once the group's commits reached the high watermarks, or
// after `limit`.
Ending WaitCommitted(const Producer& load, const Observer& observer, testsupport::KafkaMockCluster& kafka,
                     int partitions, std::chrono::milliseconds limit);
// Prints the ending: records produced, answered and lost, replies, commits.
void PrintEnding(const Ending& end, const Producer& load, const Observer& observer);

// The resources of a process, from /proc.
struct ProcSample {
  double rssMiB = 0;
  int fds = 0;
  int threads = 0;
};
ProcSample Sample(pid_t pid);

// Waits until `cond` holds, polling; false when `limit` passed first.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace trial
