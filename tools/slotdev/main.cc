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
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "core/cli.h"
#include "core/context.h"
#include "core/log.h"
#include "core/signals.h"
#include "http/server/http.h"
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

// The service token, read as the server reads its secrets: the file named by
// SLOT_IOT_SERVICE_TOKEN_FILE when that is set, else SLOT_IOT_SERVICE_TOKEN.
core::Result<std::string> serviceToken() {
  auto token =
      config::Env(config::ProcessEnvironment()).Secret("SLOT_IOT_SERVICE_TOKEN", "SLOT_IOT_SERVICE_TOKEN_FILE");
  if (!token) return token;
  if (token->empty()) return core::Fail(core::Error::New("SLOT_IOT_SERVICE_TOKEN is required"));
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  core::CommandLine cli(argc, argv,
                        "tmx3-slotdev: a development slot service on one machine. Serves the snapshot,\n"
                        "version and registration endpoints that the server's slot client calls, from an\n"
                        "identity file it creates when missing. The service token comes from\n"
                        "SLOT_IOT_SERVICE_TOKEN or the file named by SLOT_IOT_SERVICE_TOKEN_FILE.\n"
                        "POST /api/slot/v1/dev/bump-version rereads the identity file and raises the versions.");
  auto& app = cli.App();
  app.add_option("--identities", args.identities, "identity file to serve, created when missing")
      ->type_name("FILE")
      ->required();
  app.add_option("--generate", args.generate,
                 "identities to create when the file is missing, 1 to 1000000 (default 20)")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{1000000}).description(""));
  app.add_option("--registrations", args.registrations, "keep the registrations in FILE")->type_name("FILE");
  app.add_option("--listen", args.listen, "address to listen on (default " + args.listen + ")")->type_name("ADDR");
  app.add_option("--address-file", args.addressFile, "write the bound address into FILE once listening")
      ->type_name("FILE");
  if (auto status = cli.Parse()) return *status;
  core::SignalWatcher::BlockSignals();
  if (args.identities.empty()) return cli.Usage("--identities must not be empty");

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
