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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// One misbehaviour option as given.
struct Misbehaviour {
  std::string option;
  devicesim::Behaviour behaviour;
  std::string value;
};

// The command line as given: values are kept as text and checked together
// once the line is read.
struct Given {
  std::map<std::string, std::string> values;  // by option name
  // Each misbehaviour takes its devices from the end of the list, in the
  // order the options are given.
  std::vector<Misbehaviour> misbehaviours;
  bool json = false;
};

// What the checked command line asks for.
struct Request {
  devicesim::Options opts;
  std::string identities;
  std::string ivText;
  size_t devices = 0;  // 0: every identity of the file
  std::vector<std::pair<devicesim::Behaviour, size_t>> misbehaving;
};

// Declares the options; what the command line gives lands in `given`.
void declareOptions(core::CommandLine& cli, Given& given, const std::string& defaultBroker) {
  auto value = [&](std::string name, std::string type, std::string help) {
    cli.App()
        .add_option_function<std::string>(
            name, [&given, name](const std::string& v) { given.values[name] = v; }, std::move(help))
        ->type_name(std::move(type));
  };
  value("--identities", "FILE", "identity file of the development slot service (required)");
  value("--devices", "N", "devices to run, the first N of the file (default: all)");
  value("--broker", "URL", "broker to connect to (default " + defaultBroker + ")");
  value("--iv", "HEX", "the fixed IV, 32 hexadecimal digits, as the server's (default: TMX3_FIXED_IV)");
  value("--rate", "R", "frames per second and device, above 0 and up to 1000 (default 1)");
  value("--duration", "D", "how long to send (default: until SIGINT or SIGTERM)");
  value("--reply-timeout", "D", "how long a frame waits for its reply before it is sent again (default 5s)");
  value("--drain", "D", "how long to wait for the last replies after sending ends (default 15s)");
  value("--first-frame", "N", "frame number of each device's first frame (default 1)");
  auto misbehaviour = [&](std::string name, devicesim::Behaviour b, std::string help) {
    cli.App()
        .add_option_function<std::string>(
            name,
            [&given, name, b](const std::string& v) {
              given.misbehaviours.push_back({name, b, v});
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
  cli.App().add_flag("--json", given.json, "write the summary as JSON on standard output");
}

// Checks every value given into `req`; the first bad one's usage message.
std::optional<std::string> checkValues(const Given& given, Request& req) {
  devicesim::Options& opts = req.opts;
  for (const auto& [a, v] : given.values) {
    size_t n = 0;
    bool good = true;
    if (a == "--identities") {
      req.identities = v;
    } else if (a == "--devices") {
      good = parseCount(v, 1000000, req.devices) && req.devices > 0;
    } else if (a == "--broker") {
      opts.brokerURL = v;
    } else if (a == "--iv") {
      req.ivText = v;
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
    if (!good) return "bad value for " + a + ": " + v;
  }
  for (const auto& m : given.misbehaviours) {
    size_t n = 0;
    if (!parseCount(m.value, 1000000, n)) return "bad value for " + m.option + ": " + m.value;
    req.misbehaving.emplace_back(m.behaviour, n);
  }
  if (req.identities.empty()) return "--identities is required";
  auto iv = devicesim::ParseHex16(req.ivText);
  if (!iv) return "the IV (--iv or TMX3_FIXED_IV) must be 32 hexadecimal digits";
  opts.iv = *iv;
  return std::nullopt;
}

// Takes the devices asked for from the identities, misbehaving ones from the
// end of the list; the usage message when the file holds too few.
std::optional<std::string> chooseDevices(const iotauth::Snapshot& snapshot, Request& req) {
  size_t devices = req.devices == 0 ? snapshot.Devices.size() : req.devices;
  if (devices > snapshot.Devices.size()) {
    return std::to_string(devices) + " devices asked for, the identity file holds " +
           std::to_string(snapshot.Devices.size());
  }
  devicesim::Options& opts = req.opts;
  opts.devices.assign(snapshot.Devices.begin(), snapshot.Devices.begin() + static_cast<std::ptrdiff_t>(devices));
  opts.behaviours.assign(devices, devicesim::Behaviour::Normal);
  size_t at = devices;
  for (auto [b, n] : req.misbehaving) {
    if (n > at) return "more misbehaving devices than devices";
    for (size_t k = 0; k < n; ++k) opts.behaviours[--at] = b;
  }
  return std::nullopt;
}

// The live line of figures on standard error until ctx ends: on a terminal
// rewritten every second, elsewhere a line every five seconds.
void showProgress(const core::Context& ctx, const devicesim::Simulator& sim) {
  bool tty = isatty(STDERR_FILENO) == 1;
  auto every = tty ? std::chrono::seconds(1) : std::chrono::seconds(5);
  while (!ctx.WaitFor(every)) {
    std::string line = sim.Progress().Line(false);
    if (tty) {
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
    } else {
      std::fprintf(stderr, "tmx3-device: %s\n", line.c_str());
    }
    std::fflush(stderr);
  }
  if (tty) std::fprintf(stderr, "\r\033[K");
}

// Runs the devices until the run ends or SIGINT or SIGTERM stops it, with the
// live line, then writes the summary; returns the exit status.
int simulate(const devicesim::Options& opts, bool json) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  core::SignalWatcher signals(cancel);
  devicesim::Simulator sim(opts);
  auto [progressCtx, stopProgress] = core::WithCancel(core::Context());
  std::thread progress([&sim, pctx = progressCtx] { showProgress(pctx, sim); });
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

}  // namespace

int main(int argc, char** argv) {
  Request req;
  if (const char* iv = std::getenv("TMX3_FIXED_IV")) req.ivText = iv;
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
  Given given;
  declareOptions(cli, given, req.opts.brokerURL);
  if (auto status = cli.Parse()) return *status;
  core::SignalWatcher::BlockSignals();
  if (auto bad = checkValues(given, req)) return cli.Usage(*bad);

  auto snapshot = slotdev::LoadIdentities(req.identities);
  if (!snapshot) {
    core::LogError("load identities", {{"error", snapshot.error()}});
    return 1;
  }
  if (auto bad = chooseDevices(*snapshot, req)) return cli.Usage(*bad);
  return simulate(req.opts, given.json);
}
