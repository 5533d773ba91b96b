// tmx3-slotdev: a development slot service on one machine.
//
//   tmx3-slotdev --identities FILE [--generate N] [--registrations FILE]
//                [--listen ADDR] [--address-file FILE]
//
// Loads the identity file, or creates it with N fresh identities (default 20)
// when it does not exist; serves the snapshot, version and registration
// endpoints that the server's slot client calls; keeps registrations in the
// registrations file. The service token comes from SLOT_IOT_SERVICE_TOKEN or
// the file named by SLOT_IOT_SERVICE_TOKEN_FILE, as for the server.
// "POST /api/slot/v1/dev/bump-version" rereads the identity file and raises
// the versions, so a running server refreshes its cache. Once listening, the
// bound address is written to the address file. SIGINT or SIGTERM stops it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "core/signals.h"
#include "core/text.h"
#include "httpserver/http.h"
#include "slotdev/identities.h"
#include "slotdev/service.h"

namespace {

struct Args {
  std::string identities;
  std::string registrations;
  std::string listen = "127.0.0.1:8090";
  std::string addressFile;
  size_t generate = 20;
};

int usage() {
  std::fprintf(stderr,
               "usage: tmx3-slotdev --identities FILE [--generate N] [--registrations FILE] [--listen ADDR] "
               "[--address-file FILE]\n");
  return 2;
}

core::Result<std::string> serviceToken() {
  if (const char* file = std::getenv("SLOT_IOT_SERVICE_TOKEN_FILE"); file && *file) {
    auto text = slotdev::ReadFile(file);
    if (!text) return std::unexpected(core::Error::Wrap("read SLOT_IOT_SERVICE_TOKEN_FILE", text.error()));
    return std::string(core::TrimSpace(*text));
  }
  const char* token = std::getenv("SLOT_IOT_SERVICE_TOKEN");
  if (!token || !*token) return std::unexpected(core::Error::New("SLOT_IOT_SERVICE_TOKEN is required"));
  return std::string(token);
}

}  // namespace

int main(int argc, char** argv) {
  core::SignalWatcher::BlockSignals();
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--identities") {
      args.identities = v;
    } else if (a == "--registrations") {
      args.registrations = v;
    } else if (a == "--listen") {
      args.listen = v;
    } else if (a == "--address-file") {
      args.addressFile = v;
    } else if (a == "--generate") {
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 1000000) return usage();
      args.generate = n;
    } else {
      return usage();
    }
  }
  if (args.identities.empty()) return usage();

  auto token = serviceToken();
  if (!token) {
    core::LogError("start slot service", {{"error", token.error()}});
    return 1;
  }
  auto identities = slotdev::LoadOrGenerateIdentities(args.identities, args.generate);
  if (!identities) {
    core::LogError("start slot service", {{"error", identities.error()}});
    return 1;
  }
  size_t count = identities->Devices.size();
  auto service = slotdev::Service::New({args.identities, args.registrations, *token}, std::move(*identities));
  if (!service) {
    core::LogError("start slot service", {{"error", service.error()}});
    return 1;
  }
  httpserver::Router router;
  if (auto err = (*service)->Register(router)) {
    core::LogError("start slot service", {{"error", err}});
    return 1;
  }
  httpserver::ServerOptions opts;
  opts.address = args.listen;
  opts.route = [&router](const httpserver::Request& req) { return router.Route(req); };
  httpserver::Server server(
      opts, [&router](const httpserver::Request& req, httpserver::Response& res) { router.Serve(req, res); });

  auto [ctx, cancel] = core::WithCancel(core::Context());
  core::Error served;
  std::thread serving([&] {
    served = server.ListenAndServe();
    cancel();
  });
  std::string bound = server.BoundAddress();
  int status = 0;
  if (!bound.empty()) {
    core::LogInfo("development slot service listening",
                  {{"address", bound}, {"devices", count}, {"identities", args.identities}});
    if (!args.addressFile.empty()) {
      if (auto err = slotdev::WritePrivateFile(args.addressFile, bound + "\n")) {
        core::LogError("write address file", {{"error", err}});
        status = 1;
        cancel();
      }
    }
  }
  {
    core::SignalWatcher signals(cancel);
    ctx.Wait();
  }
  auto [shutdownCtx, stop] = core::WithTimeout(core::Context(), std::chrono::seconds(5));
  if (auto err = server.Shutdown(shutdownCtx)) core::LogWarn("slot service shutdown", {{"error", err}});
  stop();
  serving.join();
  if (served && !served.Is(httpserver::Server::ErrServerClosed())) {
    core::LogError("development slot service stopped", {{"error", served}});
    status = 1;
  }
  return status;
}
