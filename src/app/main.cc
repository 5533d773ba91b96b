// logical: the TMX3 logical server. Configured only through the environment.
#include <google/protobuf/stubs/logging.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "config/config.h"
#include "core/cli.h"
#include "core/log.h"
#include "core/signals.h"

namespace {

// Ends the process without running any destructor: threads still winding
// down may be using what they would free (app/app.h says why they are not
// joined).
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Process-wide settings that keep the server within its limits.
void tuneProcess() {
  // The HTTP listener holds up to 1024 connections plus the peers' sockets:
  // the usual soft limit of 1024 descriptors would stop it short of its cap.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Request heads of up to 1 MiB come and go by the thousand under hostile
  // load; with glibc's sliding mmap threshold they would end up in the heap
  // and keep the memory after the connections are gone. A fixed threshold
  // returns large buffers to the system when they are freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  // No options of its own: --help and --version answer, anything else ends
  // the process before it binds or creates anything.
  core::CommandLine cli(argc, argv,
                        "The TMX3 logical server: answers the MQTT broker's authentication and authorization\n"
                        "hooks, consumes the devices' frames from Kafka, registers the devices at the slot\n"
                        "service and publishes their replies over MQTT; serves the external API, the admin\n"
                        "console and the health probes on one HTTP listener.");
  cli.App().footer(
      "Configured only through environment variables (HTTP_ADDR, RB_DATA_DIR, SLOT_*, KAFKA_*,\n"
      "MQTT_*, EMQX_*, LOGICAL_ADMIN_*, LOGICAL_API_*; secrets also as *_FILE); see\n"
      "docs/configuration.md. SIGINT or SIGTERM stops it. Exit status: 0 after a clean stop,\n"
      "1 after any failure, 2 for a command-line argument.");
  if (auto status = cli.Parse()) finish(*status);

  tuneProcess();
  core::SignalWatcher::BlockSignals();
  // Frames that fail to decode are reported through errors; the protobuf
  // library's own lines (another format, written around the process log) are dropped.
  google::protobuf::SetLogHandler(nullptr);
  // Every line follows LOG_FORMAT from the first on; a value that is not
  // valid stops the start below (that line is then in the text format).
  const char* logFormat = std::getenv("LOG_FORMAT");
  if (auto format = core::ParseLogFormat(logFormat != nullptr ? logFormat : "")) core::SetLogFormat(*format);

  auto cfg = config::Load();
  if (!cfg) {
    core::LogError("load configuration", {{"error", cfg.error()}});
    finish(1);
  }

  auto [ctx, cancel] = core::WithCancel(core::Context());
  int status = 0;
  std::unique_ptr<app::App> service;
  {
    // Signals that arrive while the service is built wait for the watcher.
    service = app::App::New(std::move(*cfg));
    core::SignalWatcher signals(cancel, [s = service.get()] { s->ReloadSecrets(); });
    if (auto err = service->Run(ctx)) {
      core::LogError("logical server stopped", {{"error", err}});
      status = 1;
    }
  }
  // Workers that are still running (after a failure or a listen error) are
  // told to stop and given a moment to finish cleanly.
  cancel();
  service->WaitWorkersStopped(std::chrono::seconds(5));
  finish(status);
}
