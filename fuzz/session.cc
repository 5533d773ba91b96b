// Console session tokens and cookies: the token check, the base64url coding
// under it, and the cookie reader.
//
// Input: [mode][rest]
//   mode % 4: 0 rest is a token; 1 rest is the claims JSON, signed with the
//   session secret, so the check reaches the claims; 2 rest is base64url
//   text; 3 rest is "Cookie" header lines separated by "\n".
#include "console/session.h"

#include <cstdint>
#include <memory>
#include <string>

#include "console/admin.h"
#include "core/timetext.h"
#include "fuzz_world.h"
#include "http/server/http.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"

namespace {

using namespace fuzzing;

struct Sessions : Runtime {
  // The store is never opened: tokens are checked without it.
  std::unique_ptr<console::Admin> admin =
      console::NewAdmin(ConsoleStore(false), AdminConfig(), LoadedCache(), *metrics, broker, *processor, Workers());
};

Sessions& sessions() {
  static Sessions* s = new Sessions;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sessions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const console::Admin& admin = *sessions().admin;
  Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view rest = in.Rest();

  switch (mode % 4) {
    case 0: (void)admin.verifySession(rest); break;
    case 1: {
      const std::string payload = console::base64URLEncode(rest);
      const std::string token = payload + "." + console::base64URLEncode(console::hmacSHA256(kSessionSecret, payload));
      auto claims = admin.verifySession(token);
      if (claims) {
        Require(!claims->Subject.empty(), "a session names its superuser");
        Require(claims->Expires > core::Time::Now().Unix() - 5, "a session is not expired");
      }
      break;
    }
    case 2: {
      auto bytes = console::base64URLDecode(rest);
      if (bytes)
        Require(console::base64URLEncode(*bytes) == rest, "base64url decoding accepts only what encoding writes");
      break;
    }
    case 3: {
      httpserver::Request req("GET", "/api/admin/overview");
      Input lines(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
      for (int i = 0; i < 4 && !lines.Empty(); ++i) req.AddHeader("Cookie", lines.Until('\n'));
      auto value = console::requestCookie(req, console::kSessionCookie);
      if (value) {
        Require(value->find(';') == std::string_view::npos, "a cookie value holds no ';'");
        (void)admin.verifySession(*value);
      }
      break;
    }
  }
  return 0;
}
