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
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "core/cli.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/json.h"
#include "core/log.h"
#include "core/signals.h"
#include "device/frames.h"
#include "device/simulator.h"
#include "slotdev/identities.h"

namespace {

bool parseCount(const std::string& v, unsigned long max, size_t& out) {
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || n > max) return false;
  out = n;
  return true;
}

bool parseDuration(const std::string& v, std::chrono::milliseconds& out) {
  auto d = core::ParseDuration(v);
  if (!d || d->count() < 0) return false;
  out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  devicesim::Options opts;
  std::string identities, ivText;
  size_t devices = 0;
  bool json = false;
  if (const char* iv = std::getenv("TMX3_FIXED_IV")) ivText = iv;

  core::CommandLine cli(argc, argv,
                        "tmx3-device: simulated TMX3 devices on the broker. Connects the first N identities\n"
                        "of the development slot service's identity file as their devices, sends\n"
                        "registration frames and checks every reply's decryption and numbering. A live line\n"
                        "goes to standard error, the summary follows as one line (or as JSON on standard\n"
                        "output with --json).");
  cli.App().footer(
      "Durations are written like 500ms, 30s or 2m. The misbehaviour options make that many\n"
      "devices, taken from the end of the list, misbehave. Exit status: 0 when every device did\n"
      "what its behaviour expects, 1 when not, 2 for bad usage.");
  // Values are kept as given and checked together once the line is read.
  std::map<std::string, std::string> given;
  auto value = [&](std::string name, std::string type, std::string help) {
    cli.App()
        .add_option_function<std::string>(
            name, [&given, name](const std::string& v) { given[name] = v; }, std::move(help))
        ->type_name(std::move(type));
  };
  value("--identities", "FILE", "identity file of the development slot service (required)");
  value("--devices", "N", "devices to run, the first N of the file (default: all)");
  value("--broker", "URL", "broker to connect to (default " + opts.brokerURL + ")");
  value("--iv", "HEX", "the fixed IV, 32 hexadecimal digits, as the server's (default: TMX3_FIXED_IV)");
  value("--rate", "R", "frames per second and device, above 0 and up to 1000 (default 1)");
  value("--duration", "D", "how long to send (default: until SIGINT or SIGTERM)");
  value("--reply-timeout", "D", "how long a frame waits for its reply before it is sent again (default 5s)");
  value("--drain", "D", "how long to wait for the last replies after sending ends (default 15s)");
  value("--first-frame", "N", "frame number of each device's first frame (default 1)");
  // Each misbehaviour takes its devices from the end of the list, in the
  // order the options are given.
  struct Misbehaviour {
    std::string option;
    devicesim::Behaviour behaviour;
    std::string value;
  };
  std::vector<Misbehaviour> misbehaviourGiven;
  auto misbehaviour = [&](std::string name, devicesim::Behaviour b, std::string help) {
    cli.App()
        .add_option_function<std::string>(
            name,
            [&misbehaviourGiven, name, b](const std::string& v) {
              misbehaviourGiven.push_back({name, b, v});
            },
            std::move(help))
        ->type_name("N")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->trigger_on_parse();
  };
  misbehaviour("--wrong-password", devicesim::Behaviour::WrongPassword, "devices that connect with a wrong password");
  misbehaviour("--wrong-key", devicesim::Behaviour::WrongKey, "devices that encrypt with a wrong key");
  misbehaviour("--malformed", devicesim::Behaviour::Malformed, "devices that send frames that do not decode");
  misbehaviour("--repeat", devicesim::Behaviour::Repeat, "devices that send each frame twice");
  misbehaviour("--skip", devicesim::Behaviour::Skip, "devices that leave gaps in their frame numbers");
  cli.App().add_flag("--json", json, "write the summary as JSON on standard output");
  if (auto status = cli.Parse()) return *status;
  core::SignalWatcher::BlockSignals();

  for (const auto& [a, v] : given) {
    size_t n = 0;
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
      good = parseDuration(v, opts.duration);
    } else if (a == "--reply-timeout") {
      good = parseDuration(v, opts.replyTimeout) && opts.replyTimeout.count() > 0;
    } else if (a == "--drain") {
      good = parseDuration(v, opts.drainTimeout);
    } else if (a == "--first-frame") {
      good = parseCount(v, 0xFFFFFFFEul, n) && n > 0;
      opts.firstFrame = static_cast<uint32_t>(n);
    }
    if (!good) return cli.Usage("bad value for " + a + ": " + v);
  }
  std::vector<std::pair<devicesim::Behaviour, size_t>> misbehaving;
  for (const auto& m : misbehaviourGiven) {
    size_t n = 0;
    if (!parseCount(m.value, 1000000, n)) return cli.Usage("bad value for " + m.option + ": " + m.value);
    misbehaving.emplace_back(m.behaviour, n);
  }
  if (identities.empty()) return cli.Usage("--identities is required");
  auto iv = devicesim::ParseHex16(ivText);
  if (!iv) return cli.Usage("the IV (--iv or TMX3_FIXED_IV) must be 32 hexadecimal digits");
  opts.iv = *iv;

  auto snapshot = slotdev::LoadIdentities(identities);
  if (!snapshot) {
    core::LogError("load identities", {{"error", snapshot.error()}});
    return 1;
  }
  if (devices == 0) devices = snapshot->Devices.size();
  if (devices > snapshot->Devices.size()) {
    return cli.Usage(std::to_string(devices) + " devices asked for, the identity file holds " +
                     std::to_string(snapshot->Devices.size()));
  }
  opts.devices.assign(snapshot->Devices.begin(), snapshot->Devices.begin() + static_cast<std::ptrdiff_t>(devices));
  // Misbehaving devices are taken from the end of the list.
  opts.behaviours.assign(devices, devicesim::Behaviour::Normal);
  size_t at = devices;
  for (auto [b, n] : misbehaving) {
    if (n > at) return cli.Usage("more misbehaving devices than devices");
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
