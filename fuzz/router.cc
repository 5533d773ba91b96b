// The router with the server's own routes (probes, broker hooks, external
// API, console, registered in the server's order) over arbitrary methods and
// targets, through Route and Serve.
//
// Input: [flags][method "\n"][target "\n"][body]
//   0x01: the hooks' bearer token; 0x02: the API's bearer token.
#include <cstdint>
#include <memory>
#include <string>

#include "api/external_api.h"
#include "console/admin.h"
#include "fuzz_world.h"
#include "hooks/emqx_auth.h"
#include "http/server/http.h"
#include "ops/health/health.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"

namespace {

using namespace fuzzing;

struct Server : Runtime {
  std::unique_ptr<hooks::EMQXAuth> hooks = hooks::NewEMQXAuth(LoadedCache(), kHookToken, ServerAccount());
  std::unique_ptr<api::ExternalAPI> api;
  // Never opened: a login finds no account and computes no hash.
  std::unique_ptr<console::Admin> admin =
      console::NewAdmin(ConsoleStore(false), AdminConfig(), LoadedCache(), *metrics, broker, *processor, Workers());
  httpserver::Router router;

  Server() {
    config::ExternalAPIConfig c;
    c.Enabled = true;
    c.Token = kAPIToken;
    c.MaxPayloadBytes = 4096;
    c.IdempotencyTTL = std::chrono::minutes(10);
    api = api::NewExternalAPI(c, LoadedCache(), publisher, *metrics, broker, Workers());
    if (health::Register(router, [] { return true; }) || hooks->Register(router) || api->Register(router) ||
        admin->Register(router)) {
      std::abort();
    }
  }
};

Server& server() {
  static Server* s = new Server;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = server();
  s.publisher.Clear();
  Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view method = in.Until('\n');
  const std::string_view target = in.Until('\n');

  httpserver::Request req(method, target);
  if (flags & 0x01) req.AddHeader("Authorization", "Bearer " + kHookToken);
  if (flags & 0x02) req.AddHeader("Authorization", "Bearer " + kAPIToken);
  req.SetBody(std::string(in.Rest()));

  const httpserver::RouteInfo info = s.router.Route(req);
  Require(!info.matched || info.options != nullptr, "a matched route has its options");
  httpserver::Response res;
  s.router.Serve(req, res);
  if (!info.matched) {
    Require(res.Status() == 400 || res.Status() == 404 || res.Status() == 405,
            "an unrouted request gets 400, 404 or 405");
  }
  if (res.Status() == 405) Require(res.HasHeader("Allow"), "405 names the allowed methods");
  return 0;
}
