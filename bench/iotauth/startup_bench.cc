// The device cache at fleet scale, in the whole binary: the server starts
// against the fake slot service serving a snapshot of N devices (with
// SLOT_MAX_RESPONSE_BYTES raised to fit it), and is timed from start until
// "GET /readyz" answers 200 (snapshot fetched, parsed, validated and cached,
// Kafka and MQTT connected). Its resident memory is read from /proc: at
// peak (VmHWM, the whole load included) and once loaded (VmRSS, 2 s after
// ready). Beside it, in the same run, the same server with an empty snapshot
// gives the fixed base, and the identities' raw bytes (the text and numbers
// of every field) give the floor the steady state is held against. In this
// process, on the same body, the load's steps are timed one by one: the
// streaming decoder against the document decoder the server used before,
// the filling of the device table, and its publication.
//
//   iotauth_startup_bench [devices...]   (default 100000 1000000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "iotauth/cache.h"
#include "slot/codec.h"
#include "support/accounts.h"
#include "support/fake_slot_service.h"
#include "support/fleet_device.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/tree_decoder.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::kServerPassword;
using testsupport::kServerUser;

// The identity's own bytes: every text's length and every number's width.
size_t rawBytes(const iotauth::Device& d) {
  return d.IdentityID.size() + sizeof d.DeviceID + d.DeviceIDHex.size() + sizeof d.IotType + d.IotTypeHex.size() +
         d.Username.size() + d.SecretHex.size() + d.KeyHex.size() + d.Lifecycle.size() + sizeof d.Platform +
         d.UUIDHex.size() + sizeof d.CredentialVersion + sizeof d.Enabled;
}

struct Run {
  double readySecs = 0;
  double peakMB = 0, steadyMB = 0;
  bool ready = false;
};

Run startServer(testsupport::FakeSlotService& slot, testsupport::Mosquitto& broker,
                testsupport::KafkaMockCluster& kafka, size_t bodyBytes, int index) {
  int port = testsupport::FreePort();
  auto dir = std::filesystem::temp_directory_path() /
             ("logical-startup-bench-" + std::to_string(getpid()) + "-" + std::to_string(index));
  std::map<std::string, std::string> env = {
      {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"RB_DATA_DIR", dir.string()},
      {"KAFKA_ENABLED", "true"},
      {"KAFKA_BROKERS", kafka.Bootstrap()},
      {"KAFKA_TOPIC", "bench.startup"},
      {"KAFKA_GROUP_ID", "bench-startup-" + std::to_string(index)},
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
      {"SLOT_MAX_RESPONSE_BYTES", std::to_string(std::max<size_t>(4 << 20, bodyBytes + (1 << 20)))},
      {"MQTT_ENABLED", "true"},
      {"MQTT_BROKER_URL", broker.URL()},
      {"MQTT_USERNAME", kServerUser},
      {"MQTT_PASSWORD", kServerPassword},
      {"TMX3_FIXED_IV", std::string(32, '0')},
  };
  Run r;
  auto start = Clock::now();
  testsupport::ChildProcess p(LOGICAL_BINARY, env);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  while (Clock::now() - start < 120s) {
    if (testsupport::Get(addr, "/readyz").status == 200) {
      r.ready = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.readySecs = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  // The pid is the child's; /proc is read while it runs.
  pid_t pid = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env("/proc/" + name + "/environ");
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find("logical-startup-bench-" + std::to_string(getpid()) + "-" + std::to_string(index) + '\0') !=
        std::string::npos) {
      pid = static_cast<pid_t>(std::atol(name.c_str()));
      break;
    }
  }
  r.steadyMB = testsupport::ProcStatus(pid, "VmRSS") / 1024.0;
  r.peakMB = testsupport::ProcStatus(pid, "VmHWM") / 1024.0;
  p.Signal(SIGTERM);
  p.Wait(30s);
  if (!r.ready) std::fprintf(stderr, "the server did not become ready:\n%s\n", p.Stderr().c_str());
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {100000, 1000000};

  auto broker = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  testsupport::KafkaMockCluster kafka("bench.startup", 1);
  testsupport::FakeSlotService slot;

  // The load's own steps in this process, on the same body: the decoding of
  // the answer by the document decoder the server used before and by the
  // streaming decoder (the body handed over in pieces of 64 KiB, into a sink
  // that only counts), the streaming decoder filling the next device table
  // as the server does, and publishing that table.
  struct Steps {
    double treeSecs = 0, streamSecs = 0, tableSecs = 0, replaceSecs = 0;
  };
  auto steps = [](const std::string& body) {
    Steps st;
    auto start = Clock::now();
    {
      auto snap = testsupport::tree::DecodeSnapshotResponse(body);
      st.treeSecs = std::chrono::duration<double>(Clock::now() - start).count();
      if (!snap) std::fprintf(stderr, "tree decoder: %s\n", snap.error().message().c_str());
    }
    auto pieces = [&body] {
      return [&body, at = size_t{0}]() mutable -> std::string_view {
        std::string_view piece = std::string_view(body).substr(at, std::min<size_t>(64 << 10, body.size() - at));
        at += piece.size();
        return piece;
      };
    };
    struct Counter final : iotauth::DeviceSink {
      size_t n = 0;
      void Add(const iotauth::Device&) override { ++n; }
    } counter;
    start = Clock::now();
    auto versions = slot::DecodeSnapshot(pieces(), counter);
    st.streamSecs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!versions) std::fprintf(stderr, "streaming decoder: %s\n", versions.error().message().c_str());
    iotauth::DeviceTable table;
    start = Clock::now();
    versions = slot::DecodeSnapshot(pieces(), table);
    st.tableSecs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!versions) return st;
    iotauth::Cache cache;
    start = Clock::now();
    (void)cache.Replace(std::move(table), std::move(*versions));
    st.replaceSecs = std::chrono::duration<double>(Clock::now() - start).count();
    return st;
  };
  std::shared_ptr<const std::string> lastBody;

  auto serve = [&](uint32_t n, size_t& raw) {
    iotauth::Snapshot snap;
    snap.Versions = {{"identity", 1}};
    snap.Devices.reserve(n);
    raw = 0;
    for (uint32_t i = 1; i <= n; ++i) {
      snap.Devices.push_back(testsupport::FleetDevice(i));
      raw += rawBytes(snap.Devices.back());
    }
    auto body = std::make_shared<const std::string>(testsupport::FakeSlotService::SnapshotBody(snap));
    size_t bytes = body->size();
    lastBody = body;
    // Shared with the fake, which then copies nothing for its answer.
    testsupport::FakeAnswer answer{200, ""};
    answer.sharedBody = body;
    slot.SetDefault(testsupport::FakeSlotService::Endpoint::Snapshot, std::move(answer));
    slot.SetDefault(testsupport::FakeSlotService::Endpoint::Versions,
                    {200, testsupport::FakeSlotService::VersionsBody(snap.Versions)});
    return bytes;
  };

  size_t raw = 0;
  serve(0, raw);
  Run base = startServer(slot, **broker, kafka, 0, 0);
  std::printf("empty cache: ready after %.2f s, resident %.1f MB (the base), peak %.1f MB\n", base.readySecs,
              base.steadyMB, base.peakMB);
  std::printf("%-9s %10s %10s %10s %12s %10s %14s %12s\n", "devices", "JSON MB", "raw MB", "steady MB", "(st-base)/raw",
              "peak MB", "peak/steady", "ready s");
  int index = 1;
  for (uint32_t n : sizes) {
    size_t bodyBytes = serve(n, raw);
    Run r = startServer(slot, **broker, kafka, bodyBytes, index++);
    const double rawMB = static_cast<double>(raw) / (1 << 20);
    Steps st = steps(*lastBody);
    lastBody.reset();
    std::printf("%-9u %10.1f %10.1f %10.1f %12.2f %10.1f %14.2f %12.2f%s\n", n, bodyBytes / double(1 << 20), rawMB,
                r.steadyMB, (r.steadyMB - base.steadyMB) / rawMB, r.peakMB, r.peakMB / r.steadyMB, r.readySecs,
                r.ready ? "" : " (not ready)");
    std::printf(
        "          in-process: decode by document %.2f s, streaming %.2f s (%.1fx as fast); "
        "streaming into the device table %.2f s; Replace %.2f s\n",
        st.treeSecs, st.streamSecs, st.streamSecs > 0 ? st.treeSecs / st.streamSecs : 0.0, st.tableSecs,
        st.replaceSecs);
    std::fflush(stdout);
  }
  slot.Stop();
  return 0;
}
