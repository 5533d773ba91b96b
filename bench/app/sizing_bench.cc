// Memory per device of the real binary: the server started against a fake
// slot service holding N devices (default 100 000), its resident memory read
// from its own scrape once the cache holds them all, beside the same server
// with an empty cache in the same run. Also the memory right after the load,
// while the snapshot's text may still be held.
//
//   sizing_bench [devices=100000]
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "core/text.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeSlotService;

namespace {

const std::string kToken(40, 's');

// Returns the value of an unlabelled metric in the scrape text, or -1 if no line carries it. The
// space after the name must match too, so a longer metric name with the same beginning, a labelled
// series or a "# HELP" line is passed over.
double sample(const std::string& body, const std::string& name) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

// A field still at -1 was never measured: rssLoaded and loadSeconds stay so when the cache does
// not fill within the 300 s limit.
struct Figures {
  double rssLoaded = -1;   // right after the cache holds every device
  double rssSettled = -1;  // 10 s later
  double loadSeconds = -1;
};

Figures measure(int devices) {
  FakeSlotService slot;
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", devices}};
  for (int i = 0; i < devices; ++i) {
    iotauth::Device d;
    d.IdentityID = "identity-" + std::to_string(i);
    // Consecutive IDs keep every device distinct: i = 99999 (0x1869F) gives 0x0031869F, and the
    // hex form and username follow from it.
    d.DeviceID = 0x00300000u + static_cast<uint32_t>(i);
    d.DeviceIDHex = core::Hex08(d.DeviceID);
    d.IotType = 1;
    d.IotTypeHex = "0001";
    d.Username = "tmx3-" + d.DeviceIDHex;
    d.SecretHex = "00112233445566778899AABBCCDDEEFF";
    d.KeyHex = "00112233445566778899AABBCCDDEEFF";
    d.Enabled = true;
    snap.Devices.push_back(d);
  }
  slot.SetDefault(FakeSlotService::Endpoint::Snapshot, {200, FakeSlotService::SnapshotBody(snap)});
  slot.SetDefault(FakeSlotService::Endpoint::Versions, {200, FakeSlotService::VersionsBody(snap.Versions)});
  // Both answers are already rendered to text. This trims only the bench's own memory; the figures
  // come from the server process.
  snap.Devices.clear();

  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // The device count in the name keeps the empty and the loaded run of one process in separate
  // directories.
  auto dir = std::filesystem::temp_directory_path() /
             ("logical-sizing-" + std::to_string(getpid()) + "-" + std::to_string(devices));
  // The whole snapshot arrives as one response, so the size limit is raised to 1 GiB to let a
  // large device count through.
  testsupport::ChildProcess server(LOGICAL_BINARY, {{"HTTP_ADDR", addr},
                                                    {"RB_DATA_DIR", dir.string()},
                                                    {"SLOT_BASE_URL", slot.BaseURL()},
                                                    {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
                                                    {"SLOT_MAX_RESPONSE_BYTES", "1073741824"},
                                                    {"LOGICAL_API_ENABLED", "true"},
                                                    {"LOGICAL_API_TOKEN", kToken}});
  Figures f;
  const auto start = Clock::now();
  auto scrape = [&] { return testsupport::Get(addr, "/metrics", {{"Authorization", "Bearer " + kToken}}).body; };
  while (Clock::now() - start < 300s) {
    std::string body = scrape();
    // The device count alone would not do: in the empty run 0 devices is the goal, so the loaded
    // flag has to confirm it. A scrape lacking these lines yields -1 and matches neither
    // condition.
    if (sample(body, "tmx3_logical_cache_loaded") == 1 && sample(body, "tmx3_logical_cache_devices") == devices) {
      f.loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      f.rssLoaded = sample(body, "tmx3_logical_process_resident_memory_bytes");
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(10s);
  f.rssSettled = sample(scrape(), "tmx3_logical_process_resident_memory_bytes");
  // The server stops first, while its slot service and data directory still exist.
  server.Signal(SIGTERM);
  server.Wait(30s);
  slot.Stop();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 1, since the count is a divisor below; text that is no number also ends up as 1.
  const int devices = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  Figures empty = measure(0);
  Figures full = measure(devices);
  std::printf("resident memory of the server, empty cache beside %d devices\n", devices);
  std::printf("%-22s %14s %14s %16s\n", "", "empty", "loaded", "per 100000 dev.");
  auto mb = [](double b) { return b / (1024 * 1024); };
  // Subtracting the empty run removes the server's fixed cost: 50 MiB more with 50000 devices
  // prints as 100 MiB per 100000.
  std::printf("%-22s %11.1f MiB %11.1f MiB %12.1f MiB\n", "right after the load", mb(empty.rssLoaded),
              mb(full.rssLoaded), mb(full.rssLoaded - empty.rssLoaded) * 100000 / devices);
  std::printf("%-22s %11.1f MiB %11.1f MiB %12.1f MiB\n", "10 s later", mb(empty.rssSettled), mb(full.rssSettled),
              mb(full.rssSettled - empty.rssSettled) * 100000 / devices);
  std::printf("loaded/empty %.2f; cache loaded in %.1f s\n", full.rssSettled / empty.rssSettled, full.loadSeconds);
  return 0;
}
