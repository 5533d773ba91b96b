// The console's bodies and cookies through its handlers: the test reply, the
// login body and the online query, behind a real session or the fuzzer's
// cookie. Logins run with an ended context, so no password hash is computed
// and each run stays fast; everything before the hash is reached.
//
// Input: [flags][line "\n"][body]
//   flags & 3: 0 the test reply with a valid session, 1 a login,
//              2 GET /api/admin/online/<line> with a valid session,
//              3 the test reply with "Cookie: <line>";
//   0x04: "X-Forwarded-Proto: https"; 0x08: the publication fails;
//   0x10: the body was cut at the route's limit.
#include "console/admin.h"

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_world.h"
#include "http/server/http.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"

namespace {

using namespace fuzzing;

struct Console : Runtime {
  std::unique_ptr<console::Admin> admin = console::NewAdmin(ConsoleStore(true), AdminConfig(), LoadedCache(), *metrics,
                                                            broker, *processor, nullptr, nullptr);
  httpserver::Router router;
  std::string cookie;

  Console() {
    if (auto err = admin->Register(router)) std::abort();
    auto record = ConsoleStore(true).FindAuthRecordByEmail("_superusers", kAdminEmail);
    if (!record) std::abort();
    auto token = admin->signSession(record->Id(), kAdminEmail);
    if (!token) std::abort();
    cookie = "logical_admin=" + *token;
  }
};

Console& theConsole() {
  static Console* c = new Console;
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadedCache();
  theConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Console& c = theConsole();
  c.publisher.Clear();
  Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view line = in.Until('\n');
  const std::string_view body = in.Rest();

  std::string method = "POST", target = "/api/admin/downlink/register-response";
  std::string cookie = c.cookie;
  auto [ended, cancel] = core::WithCancel(core::Context());
  core::Context ctx;
  switch (flags & 3) {
    case 1:
      target = "/api/admin/login";
      cancel();
      ctx = ended;
      break;
    case 2:
      method = "GET";
      target = "/api/admin/online/" + std::string(line);
      break;
    case 3: cookie = std::string(line); break;
  }

  httpserver::Request req(method, target);
  req.AddHeader("Cookie", cookie);
  if (flags & 0x04) req.AddHeader("X-Forwarded-Proto", "https");
  req.SetBody(std::string(body));
  req.SetBodyTruncated((flags & 0x10) != 0);
  req.SetContext(ctx);
  c.publisher.SetDefault((flags & 0x08) ? core::Error::New("mqtt: not connected") : core::Error());

  httpserver::Response res;
  c.router.Serve(req, res);
  Require(res.Status() != 500, "no internal error");
  return 0;
}
