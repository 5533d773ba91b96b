// tmx3-device: simulated TMX3 devices on the broker.
//
//   tmx3-device --identities FILE [--devices N] [--broker URL] [--iv HEX]
//               [--rate R] [--duration D] [--reply-timeout D] [--drain D]
//               [--first-frame N]
//               [--wrong-password N] [--wrong-key N] [--malformed N]
//               [--repeat N] [--skip N] [--json]
//
// Takes the first N identities (default: all) of the identity file that the
// development slot service serves, connects each as its device, and sends
// registration frames at R frames per second and device (default 1) for the
// duration D (default: until SIGINT or SIGTERM), then waits up to the drain
// time (default 15s) for the last replies. Every reply is decrypted
// with the device's key and its numbering checked. The IV is --iv or
// TMX3_FIXED_IV, as the server's. The misbehaviour options make that many
// devices, taken from the end of the list, misbehave (see devicesim).
//
// A live line of figures goes to standard error; the final summary follows
// as one line, or as JSON on standard output with --json. Exit status 0 when
// every device did what its behaviour expects, 1 when not, 2 for bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/duration.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signals.h"
#include "devicesim/frames.h"
#include "devicesim/simulator.h"
#include "slotdev/identities.h"

namespace {

int usage(std::string_view why) {
  std::fprintf(stderr,
               "tmx3-device: %.*s\n"
               "usage: tmx3-device --identities FILE [--devices N] [--broker URL] [--iv HEX] [--rate R]\n"
               "                   [--duration D] [--reply-timeout D] [--drain D] [--first-frame N]\n"
               "                   [--wrong-password N] [--wrong-key N] [--malformed N] [--repeat N] [--skip N]\n"
               "                   [--json]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

bool parseCount(const std::string& v, unsigned long max, size_t& out) {
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n > max) return false;
  out = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  core::SignalWatcher::BlockSignals();
  devicesim::Options opts;
  std::string identities, ivText;
  size_t devices = 0;
  bool json = false;
  std::vector<std::pair<devicesim::Behaviour, size_t>> misbehaving;
  if (const char* iv = std::getenv("TMX3_FIXED_IV")) ivText = iv;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (i + 1 >= argc) return usage(std::string(a) + " needs a value");
    std::string v = argv[++i];
    size_t n = 0;
    auto duration = [&](std::chrono::milliseconds& out) {
      auto d = core::ParseDuration(v);
      if (!d || d->count() < 0) return false;
      out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      return true;
    };
    auto misbehave = [&](devicesim::Behaviour b) {
      if (!parseCount(v, 1000000, n)) return false;
      misbehaving.emplace_back(b, n);
      return true;
    };
    bool good = true;
    if (a == "--identities") {
      identities = v;
    } else if (a == "--devices") {
      good = parseCount(v, 1000000, devices) && devices > 0;
    } else if (a == "--broker") {
      opts.brokerURL = v;
    } else if (a == "--iv") {
      ivText = v;
    } else if (a == "--rate") {
      char* end = nullptr;
      opts.rate = std::strtod(v.c_str(), &end);
      good = !v.empty() && *end == '\0' && opts.rate > 0 && opts.rate <= 1000;
    } else if (a == "--duration") {
      good = duration(opts.duration);
    } else if (a == "--reply-timeout") {
      good = duration(opts.replyTimeout) && opts.replyTimeout.count() > 0;
    } else if (a == "--drain") {
      good = duration(opts.drainTimeout);
    } else if (a == "--first-frame") {
      good = parseCount(v, 0xFFFFFFFEul, n) && n > 0;
      opts.firstFrame = static_cast<uint32_t>(n);
    } else if (a == "--wrong-password") {
      good = misbehave(devicesim::Behaviour::WrongPassword);
    } else if (a == "--wrong-key") {
      good = misbehave(devicesim::Behaviour::WrongKey);
    } else if (a == "--malformed") {
      good = misbehave(devicesim::Behaviour::Malformed);
    } else if (a == "--repeat") {
      good = misbehave(devicesim::Behaviour::Repeat);
    } else if (a == "--skip") {
      good = misbehave(devicesim::Behaviour::Skip);
    } else {
      return usage("unknown option " + std::string(a));
    }
    if (!good) return usage("bad value for " + std::string(a) + ": " + v);
  }
  if (identities.empty()) return usage("--identities is required");
  auto iv = devicesim::ParseHex16(ivText);
  if (!iv) return usage("the IV (--iv or TMX3_FIXED_IV) must be 32 hexadecimal digits");
  opts.iv = *iv;

  auto snapshot = slotdev::LoadIdentities(identities);
  if (!snapshot) {
    core::LogError("load identities", {{"error", snapshot.error()}});
    return 1;
  }
  if (devices == 0) devices = snapshot->Devices.size();
  if (devices > snapshot->Devices.size()) {
    return usage(std::to_string(devices) + " devices asked for, the identity file holds " +
                 std::to_string(snapshot->Devices.size()));
  }
  opts.devices.assign(snapshot->Devices.begin(), snapshot->Devices.begin() + static_cast<std::ptrdiff_t>(devices));
  // Misbehaving devices are taken from the end of the list.
  opts.behaviours.assign(devices, devicesim::Behaviour::Normal);
  size_t at = devices;
  for (auto [b, n] : misbehaving) {
    if (n > at) return usage("more misbehaving devices than devices");
    for (size_t k = 0; k < n; ++k) opts.behaviours[--at] = b;
  }

  auto [ctx, cancel] = core::WithCancel(core::Context());
  core::SignalWatcher signals(cancel);
  devicesim::Simulator sim(opts);
  bool tty = isatty(STDERR_FILENO) == 1;
  auto [progressCtx, stopProgress] = core::WithCancel(core::Context());
  std::thread progress([&, pctx = progressCtx] {
    // On a terminal the line is rewritten every second; elsewhere a line
    // every five seconds.
    auto every = tty ? std::chrono::seconds(1) : std::chrono::seconds(5);
    while (!pctx.WaitFor(every)) {
      std::string line = sim.Progress().Line(false);
      if (tty) {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
      } else {
        std::fprintf(stderr, "tmx3-device: %s\n", line.c_str());
      }
      std::fflush(stderr);
    }
    if (tty) std::fprintf(stderr, "\r\033[K");
  });
  auto summary = sim.Run(ctx);
  stopProgress();
  progress.join();
  if (!summary) {
    core::LogError("device simulator", {{"error", summary.error()}});
    return 1;
  }
  std::fprintf(stderr, "tmx3-device: %s\n", summary->Line(true).c_str());
  for (const auto& f : summary->failures) std::fprintf(stderr, "tmx3-device:   %s\n", f.c_str());
  if (json) std::fputs(core::json::Encode(summary->JSON()).c_str(), stdout);
  std::fflush(nullptr);
  return summary->ok ? 0 : 1;
}
