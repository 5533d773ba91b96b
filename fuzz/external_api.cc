// The external API's routes through their handlers: the device in the path,
// the idempotency key and the publication body.
//
// Input: [flags][path DeviceID "\n"][Idempotency-Key "\n"][body]
//   flags & 3: 0 POST .../downstream, 1 GET .../online, 2 GET /api/v1/runtime,
//              3 POST .../downstream with the body as it would be sent twice;
//   0x04: the body is the frame itself, wrapped as {"payload_base64": ...};
//   0x08: a wrong token; 0x10: the publication fails; 0x20: the body was cut.
#include "api/external_api.h"

#include <cstdint>
#include <memory>
#include <string>

#include "core/json.h"
#include "fuzz_world.h"
#include "http/server/http.h"
#include "support/fake_publisher.h"
#include "upstream/metrics.h"

namespace {

using namespace fuzzing;

config::ExternalAPIConfig apiConfig() {
  config::ExternalAPIConfig c;
  c.Enabled = true;
  c.Token = kAPIToken;
  c.MaxPayloadBytes = 4096;
  c.IdempotencyTTL = std::chrono::minutes(10);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadedCache();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeBroker broker;
  static auto metrics = upstream::NewMetrics();
  testsupport::FakePublisher publisher;
  auto handlers = api::NewExternalAPI(apiConfig(), LoadedCache(), publisher, *metrics, broker, Workers());
  httpserver::Router router;
  if (auto err = handlers->Register(router)) std::abort();

  Input in(data, size);
  const uint8_t flags = in.Byte();
  const std::string_view pathID = in.Until('\n');
  const std::string_view key = in.Until('\n');
  std::string body(in.Rest());
  if (flags & 0x04) body = core::json::EncodeCompact(core::json::Value{{"payload_base64", Base64(body)}});

  std::string method = "POST", target = "/api/v1/devices/" + std::string(pathID) + "/downstream";
  if ((flags & 3) == 1) method = "GET", target = "/api/v1/devices/" + std::string(pathID) + "/online";
  if ((flags & 3) == 2) method = "GET", target = "/api/v1/runtime";

  if (flags & 0x10) publisher.Queue(core::Error::New("mqtt: not connected"));
  const int times = (flags & 3) == 3 ? 2 : 1;
  for (int i = 0; i < times; ++i) {
    httpserver::Request req(method, target);
    req.AddHeader("Authorization", (flags & 0x08) ? "Bearer wrong" : "Bearer " + kAPIToken);
    req.AddHeader("Idempotency-Key", key);
    req.SetBody(body);
    req.SetBodyTruncated((flags & 0x20) != 0);
    httpserver::Response res;
    router.Serve(req, res);
    Require(res.Status() != 500, "no internal error");
    if (res.Status() == 202) Require(!publisher.Delivered().empty(), "an accepted frame was published");
  }
  return 0;
}
