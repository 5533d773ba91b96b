// tmx3-bridge: carries device frames from the MQTT broker into Kafka.
// Configured only through the environment (docs/bridge.md).
#include <cstdio>
#include <cstdlib>

#include "bridge/bridge.h"
#include "bridge/config.h"
#include "core/cli.h"
#include "core/log.h"
#include "core/signals.h"

int main(int argc, char** argv) {
  core::CommandLine cli(argc, argv, "tmx3-bridge: carries device frames from the MQTT broker (mosquitto) into Kafka.");
  cli.App().footer(
      "Configured only through environment variables; see docs/bridge.md. SIGINT or SIGTERM\n"
      "stops it. Exit status: 0 after a clean stop, 1 after any failure, 2 for a command-line\n"
      "argument.");
  if (auto status = cli.Parse()) return *status;
  // Comes before anything that could start a thread, because a new thread inherits the signal mask
  // of the one that creates it.
  core::SignalWatcher::BlockSignals();
  auto cfg = bridge::LoadBridgeConfig([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // nullopt keeps an unset variable distinct from one that is set but empty.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (!cfg) {
    core::LogError("load configuration", {{"error", cfg.error()}});
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto [ctx, cancel] = core::WithCancel(core::Context());
  int status = 0;
  {
    // Declared before the bridge and so destroyed after it: signals can still cancel ctx for as
    // long as the bridge exists.
    core::SignalWatcher signals(cancel);
    bridge::Bridge b(std::move(*cfg));
    if (auto err = b.Run(ctx)) {
      core::LogError("bridge stopped", {{"error", err}});
      status = 1;
    } else {
      core::LogInfo("bridge stopped");
    }
  }
  // _Exit neither flushes stdio nor runs static destructors, so buffered output has to be written
  // out here first.
  std::fflush(nullptr);
  std::_Exit(status);
}
