// logical: the TMX3 logical server. Configured only through the environment.
#include <cstdio>
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#include "app/app.h"
#include "config/config.h"
#include "core/log.h"
#include "core/signals.h"

namespace {

// Ends the process without running static destructors: worker and connection
// threads that are still winding down may be using them.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  core::SignalWatcher::BlockSignals();
  // Frames that fail to decode are reported through errors; the protobuf
  // library's own lines (another format, written around the process log) are dropped.
  google::protobuf::SetLogHandler(nullptr);

  auto cfg = config::Load();
  if (!cfg) {
    core::LogError("load configuration", {{"error", cfg.error()}});
    finish(1);
  }

  auto [ctx, cancel] = core::WithCancel(core::Context());
  int status = 0;
  std::unique_ptr<app::App> service;
  {
    core::SignalWatcher signals(cancel);
    service = app::App::New(std::move(*cfg));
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
