// The broker hooks' bodies: decodeEMQXRequest over JSON and form bodies, then
// the same request through the real authentication and authorization hooks.
// Every JSON body is also read by the general reader alone, which must agree
// with the one scan that takes plain bodies.
//
// Input: [flags][query "\n" when flags & 0x08][body]
//   flags & 3: Content-Type "application/json", form, none, or
//              "Application/JSON; charset=utf-8";
//   0x04: the authorization hook, else authentication;
//   0x10: a wrong bearer token; 0x20: the body was cut at the route's limit.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_world.h"
#include "hooks/emqx_auth.h"
#include "http/server/http.h"

namespace {

using namespace fuzzing;

struct Hooks {
  std::unique_ptr<hooks::EMQXAuth> auth = hooks::NewEMQXAuth(LoadedCache(), kHookToken, ServerAccount());
  httpserver::Router router;
  Hooks() {
    if (auto err = auth->Register(router)) std::abort();
  }
};

Hooks& theHooks() {
  static Hooks* h = new Hooks;
  return *h;
}

constexpr std::string_view kContentTypes[] = {"application/json", "application/x-www-form-urlencoded", "",
                                              "Application/JSON; charset=utf-8"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  theHooks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.Byte();
  std::string target = (flags & 0x04) ? "/api/emqx/authz" : "/api/emqx/authn";
  if (flags & 0x08) target.append("?").append(in.Until('\n'));
  const std::string_view body = in.Rest();

  httpserver::Request req("POST", target);
  if (std::string_view ct = kContentTypes[flags & 3]; !ct.empty()) req.AddHeader("Content-Type", ct);
  req.AddHeader("Authorization", (flags & 0x10) ? "Bearer not-the-token" : "Bearer " + kHookToken);
  req.SetBody(std::string(body.substr(0, hooks::kMaxHookBodyBytes)));
  req.SetBodyTruncated((flags & 0x20) != 0 || body.size() > hooks::kMaxHookBodyBytes);

  auto decoded = hooks::decodeEMQXRequest(req);
  if (decoded) {
    (void)hooks::qosValue(decoded->QoS);
    (void)hooks::retainValue(decoded->Retain);
  }
  // A plain body is read in one scan, any other by the general reader: the
  // two must agree on every JSON body.
  if (req.Header("Content-Type").find("application/json") != std::string_view::npos) {
    auto full = hooks::decodeJSONRequestInFull(req);
    Require(decoded.has_value() == full.has_value(), "the plain scan and the general reader agree on success");
    if (decoded) {
      Require(decoded->Username == full->Username && decoded->Password == full->Password &&
                  decoded->ClientID == full->ClientID && decoded->Action == full->Action &&
                  decoded->Topic == full->Topic && decoded->QoS.type() == full->QoS.type() &&
                  decoded->QoS == full->QoS && decoded->Retain.type() == full->Retain.type() &&
                  decoded->Retain == full->Retain,
              "the plain scan and the general reader give the same request");
    } else {
      Require(decoded.error().message() == full.error().message(), "the plain scan and the general reader fail alike");
    }
  }

  httpserver::Response res;
  theHooks().router.Serve(req, res);
  Require(res.Status() == 200 || res.Status() == 400 || res.Status() == 401, "hooks answer 200, 400 or 401");
  return 0;
}
