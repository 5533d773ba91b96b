// Cost of one whole "POST /api/v1/devices/{device_id}/downstream" request
// through the router and the handler (token, DeviceID, body, Base64, envelope,
// reservation, publication to a publisher that only counts, answer), with an
// empty idempotency table and with many live reservations, side by side.
//
//   downstream_bench [live reservations, default 100000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "api/external_api.h"
#include "core/text.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "ops/emqx/client.h"
#include "support/frames.h"
#include "support/web_devices.h"
#include "upstream/metrics.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::milliseconds(500);
constexpr char kToken[] = "bench-token-0123456789abcdefghijklmnopqrstu";
constexpr uint32_t kDevice = 0x0000ABCD;

class CountingPublisher final : public upstream::Publisher {
 public:
  core::Error Publish(const core::Context&, std::string_view, std::string_view) override {
    ++count;
    return {};
  }
  size_t count = 0;
};

class NoBroker final : public emqx::Client {
 public:
  bool Configured() const override { return false; }
  core::Result<emqx::Presence> Online(const core::Context&, std::string_view) const override {
    return core::Fail(emqx::ErrNotConfigured());
  }
};

// Neither worker runs.
class NoWorkers final : public worker::StatusSource {
 public:
  worker::Status Kafka() const override { return {}; }
  worker::Status MQTT() const override { return {}; }
};

std::string body() {
  std::string bytes = testsupport::RequestFrame{.deviceID = kDevice, .frame = 7}.Clear(std::string(96, 'x'));
  return R"({"payload_base64":")" + testsupport::Base64(bytes) + R"("})";
}

struct Setup {
  iotauth::Cache cache;
  std::shared_ptr<upstream::Metrics> metrics = upstream::NewMetrics();
  CountingPublisher publisher;
  NoBroker broker;
  NoWorkers workers;
  std::unique_ptr<api::ExternalAPI> api;
  httpserver::Router router;

  explicit Setup(size_t live) {
    iotauth::Device d;
    d.IdentityID = "identity";
    d.DeviceID = kDevice;
    d.DeviceIDHex = core::Hex08(kDevice);
    d.IotType = 1;
    d.IotTypeHex = "0001";
    d.Username = "tmx3-" + d.DeviceIDHex;
    d.SecretHex = "00112233445566778899AABBCCDDEEFF";
    d.KeyHex = "00112233445566778899AABBCCDDEEFF";
    d.Enabled = true;
    if (auto err = cache.Replace(iotauth::Snapshot{{{"devices", 1}}, {d}})) {
      std::fprintf(stderr, "cache: %s\n", err.message().c_str());
      std::abort();
    }
    config::ExternalAPIConfig cfg;
    cfg.Enabled = true;
    cfg.Token = kToken;
    cfg.MaxPayloadBytes = 1 << 20;
    cfg.IdempotencyTTL = std::chrono::minutes(10);
    // The prefill and every timed request stay live: the cap must not refuse
    // them, or the bench would time 503 answers.
    cfg.IdempotencyMaxKeys = std::numeric_limits<int64_t>::max();
    api = api::NewExternalAPI(cfg, cache, publisher, *metrics, broker, workers);
    if (auto err = api->Register(router)) std::abort();
    for (size_t i = 0; i < live; ++i) api->reserve("0000ABCD|prefill-" + std::to_string(i));
  }
};

// ns per request, each with a fresh Idempotency-Key.
double perRequest(Setup& s, const std::string& payload, size_t& serial) {
  size_t calls = 0;
  SteadyClock::duration spent{};
  httpserver::Response res;
  while (spent < kBudget) {
    std::vector<httpserver::Request> batch;
    for (int i = 0; i < 32; ++i) {
      httpserver::Request req("POST", "/api/v1/devices/0000ABCD/downstream");
      req.AddHeader("Authorization", std::string("Bearer ") + kToken);
      req.AddHeader("Idempotency-Key", "order-" + std::to_string(1000000 + serial++));
      req.SetBody(payload);
      batch.push_back(std::move(req));
    }
    auto start = SteadyClock::now();
    for (const auto& req : batch) {
      res.Reset();
      s.router.Serve(req, res);
      if (res.Status() != 202) {
        std::fprintf(stderr, "%d %s\n", res.Status(), res.Body().c_str());
        std::abort();
      }
    }
    spent += SteadyClock::now() - start;
    calls += batch.size();
  }
  return std::chrono::duration<double, std::nano>(spent).count() / double(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t live = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::string payload = body();
  Setup empty(0), full(live);
  size_t serial = 0;
  // Alternate three times so drift on a shared machine hits both alike.
  double e = 0, f = 0;
  for (int round = 0; round < 3; ++round) {
    e += perRequest(empty, payload, serial);
    f += perRequest(full, payload, serial);
  }
  e /= 3;
  f /= 3;
  std::printf("downstream request, ns each   empty table  %zu live   ratio\n", live);
  std::printf("                              %11.0f  %11.0f  %6.2f\n", e, f, f / e);
  return 0;
}
