// Client of the slot service, the sibling service that owns device identities:
// the identity snapshot, its version counters, and device registration.
//
// One Client is built at start and shared by every thread for the life of the
// process. It keeps no state between calls beyond the HTTP client's connection,
// DNS and TLS session caches, so a failure affects only its own call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/client/client.h"
#include "iotauth/device.h"
#include "ops/metrics/instruments.h"

namespace slot {

// The registration record sent to the slot service; encoded with every key
// present, in this order.
struct RegisterInput {
  uint32_t DeviceID = 0;
  uint16_t IotType = 0;
  std::string ModelNo;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  uint32_t Version = 0;
  std::string ProductString;
  uint16_t Platform = 0;
  std::string UUIDHex;
  std::string FirmwareVer;
  std::string LauncherVer;
  uint32_t ConfigVer = 0;
  uint32_t Protocol = 0;
  uint32_t Frame = 0;
};

// Where the upstream processor sends registrations.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual core::Error Register(const core::Context& ctx, const RegisterInput& in) = 0;
};

// A non-success answer of the slot service, attached to the error it returns
// ("slot HTTP %d: %s"); found anywhere in a chain with core::Error::Find.
struct HTTPError : core::ErrorDetail {
  HTTPError(int status, std::string message) : Status(status), Message(std::move(message)) {}
  int Status = 0;
  std::string Message;
};

// Builds the error value for a non-success answer.
core::Error MakeHTTPError(int status, std::string message);

// True when retrying cannot help: an HTTPError in the chain with a status of
// 400..499 other than 429.
bool IsPermanent(const core::Error& err);

// "slot client is not configured": base URL or token missing.
const core::Error& NotConfigured();

// Initialises libcurl for the process (httpclient::GlobalInit). Called by the
// Client constructor; call it earlier yourself if other threads might be using
// libcurl already.
void GlobalInit();

inline constexpr std::string_view kSnapshotPath = "/api/slot/v1/iot/auth-snapshot?iot_type=1";
inline constexpr std::string_view kVersionsPath = "/api/slot/v1/iot/auth-versions";
inline constexpr std::string_view kRegisterPath = "/api/slot/v1/iot/register";

// The most of a response body that is read unless SLOT_MAX_RESPONSE_BYTES
// says otherwise; also the least that setting accepts.
inline constexpr size_t kMaxBodyBytes = 4 << 20;

struct ClientOptions {
  // Whole-request limit: connecting, sending, headers and body together.
  // Fixed at 10 seconds in service; shorter only in tests.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Idle transfer handles (each with its open connections) kept for reuse:
  // one for each of the most Kafka readers (15) that register at once, and
  // one for the refresher, so that no caller opens a new connection for a
  // call that could have used a kept one.
  size_t maxIdle = 16;
  // The most of an answer that is read (SLOT_MAX_RESPONSE_BYTES). A longer
  // snapshot or version map fails with "slot response exceeds N bytes; raise
  // SLOT_MAX_RESPONSE_BYTES"; an error answer is cut here.
  size_t maxResponseBytes = kMaxBodyBytes;
};

// The slot service's three calls and how each exchange ended: answered with
// success, refused for good (a 4xx answer), or failed otherwise (network,
// time limit, 5xx).
enum class Call { Snapshot, Versions, Register };
enum class Outcome { OK, Refused, Failed };
inline constexpr size_t kCalls = 3, kOutcomes = 3;

// What the client has done since start, for the operators' scrape.
struct CallFigures {
  std::array<std::array<uint64_t, kOutcomes>, kCalls> counts{};  // [Call][Outcome]
  std::array<metrics::HistogramSnapshot, kCalls> latency{};      // whole exchange
};

class Client final : public iotauth::SnapshotSource, public Registrar {
 public:
  // Built even when either value is empty; every call then fails with
  // NotConfigured() without network traffic. Trailing slashes of the base URL
  // are dropped.
  Client(std::string baseURL, std::string token, ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET the snapshot of all class-1 identities, taken from "data": its
  // devices go to `devices` as they are decoded, its version map is returned.
  // A success answer without a body fails ("decode slot response: empty
  // body"), for Versions too.
  core::Result<iotauth::VersionMap> Snapshot(const core::Context& ctx, iotauth::DeviceSink& devices) override;
  // The same snapshot held whole.
  core::Result<iotauth::Snapshot> Snapshot(const core::Context& ctx);
  // GET the version map, taken from "data" then "versions".
  core::Result<iotauth::VersionMap> Versions(const core::Context& ctx) override;
  // POST the registration; a success body is not read.
  core::Error Register(const core::Context& ctx, const RegisterInput& in) override;

  // Counts and latencies of the exchanges so far; takes no lock.
  CallFigures Figures() const;

 private:
  bool configured() const { return !baseURL_.empty() && !token_.empty(); }
  // One exchange of `call`, done by `run`, counted and timed.
  core::Error exchange(Call call, const std::function<core::Error()>& run);
  // GET `path`; a success answer's body goes to `decode` as it arrives, a
  // non-success answer becomes its HTTPError.
  core::Error receive(const core::Context& ctx, std::string_view path,
                      const std::function<core::Error(const std::function<std::string_view()>&)>& decode);

  const std::string baseURL_;
  const std::string token_;
  const ClientOptions options_;
  httpclient::Client http_;
  std::array<std::array<metrics::Count, kOutcomes>, kCalls> calls_;
  std::array<metrics::Histogram, kCalls> latency_;
};

// The Client with the fixed 10-second limit, reading answers of up to
// maxResponseBytes.
std::unique_ptr<Client> New(std::string baseURL, std::string token, size_t maxResponseBytes = kMaxBodyBytes);

}  // namespace slot
