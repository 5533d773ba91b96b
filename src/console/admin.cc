// The console's routes, its page and its data routes.
#include "console/admin.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "console/assets.h"
#include "api/external_api.h"
#include "http/server/json_writer.h"

namespace console {

namespace {

using core::json::Map;
using core::json::Value;

constexpr size_t kTestACKBodyLimit = 32768;

constexpr std::string_view kNotInCache = "设备不在认证缓存";
constexpr std::string_view kBadBody = "请求格式错误";
constexpr std::string_view kBadParams = "参数无效";

// A worker that is not running.
Value absentWorker() { return Map({{"connected", false}, {"enabled", false}}); }

// The test-reply request; each member keeps its zero value when absent or null.
struct testReply {
  std::string DeviceID;
  uint32_t ReplyFrame = 0;
  int32_t Status = 0;
  std::string Message;
};

core::Result<testReply> decodeTestReply(const httpserver::Request& req) {
  if (req.BodyTruncated()) return core::Fail(core::Error::New("http: request body too large"));
  auto body = core::json::DecodeFirst(req.Body(), kTestACKBodyLimit);
  if (!body) return core::Fail(body.error());
  auto reader = core::json::ObjectReader::From(*body);
  if (!reader) return core::Fail(reader.error());
  testReply r;
  for (auto err : {reader->String("device_id", r.DeviceID), reader->Uint32("reply_frame", r.ReplyFrame),
                   reader->Int32("status", r.Status), reader->String("message", r.Message)}) {
    if (err) return core::Fail(err);
  }
  return r;
}

}  // namespace

Admin::Admin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache, upstream::Metrics& metrics,
             const emqx::Client& emqx, upstream::Processor& processor, const mqttpub::MQTTPublisher* mqtt,
             const kafka::KafkaConsumer* kafka, AdminClock now)
    : app_(app),
      cfg_(std::move(cfg)),
      cache_(cache),
      metrics_(metrics),
      emqx_(emqx),
      processor_(processor),
      mqtt_(mqtt),
      kafka_(kafka),
      now_(std::move(now)) {}

std::unique_ptr<Admin> NewAdmin(recordstore::Store& app, config::AdminConfig cfg, const iotauth::Cache& cache,
                                upstream::Metrics& metrics, const emqx::Client& emqx, upstream::Processor& processor,
                                const mqttpub::MQTTPublisher* mqtt, const kafka::KafkaConsumer* kafka,
                                AdminClock now) {
  return std::unique_ptr<Admin>(
      new Admin(app, std::move(cfg), cache, metrics, emqx, processor, mqtt, kafka, std::move(now)));
}

core::Error Admin::Register(httpserver::Router& router) {
  auto handle = [this](Method m) {
    return [this, m](const httpserver::Request& req, httpserver::Response& res) { (this->*m)(req, res); };
  };
  // Login hashes a password: it waits on the blocking lane, not on a network thread.
  httpserver::RouteOptions loginOpts;
  loginOpts.maxBodyBytes = kLoginBodyLimit;
  loginOpts.blocking = true;
  // These two wait on the broker's API or on MQTT; a test reply without a
  // valid session is refused without reading its body.
  httpserver::RouteOptions onlineOpts;
  onlineOpts.blocking = true;
  httpserver::RouteOptions testACKOpts;
  testACKOpts.maxBodyBytes = kTestACKBodyLimit;
  testACKOpts.blocking = true;
  testACKOpts.readBody = [this](const httpserver::Request& req) { return sessionLooksValid(req); };

  struct Route {
    std::string_view pattern;
    httpserver::Handler handler;
    httpserver::RouteOptions options;
  };
  const Route routes[] = {
      {"GET /", handle(&Admin::index), {}},
      {"POST /api/admin/login", handle(&Admin::login), loginOpts},
      {"POST /api/admin/logout", handle(&Admin::logout), {}},
      {"GET /api/admin/overview", require(&Admin::overview), {}},
      {"GET /api/admin/devices", require(&Admin::devices), {}},
      {"GET /api/admin/bad-packets", require(&Admin::badPackets), {}},
      {"GET /api/admin/online/{device_id}", require(&Admin::online), onlineOpts},
      {"POST /api/admin/downlink/register-response", require(&Admin::testACK), testACKOpts},
  };
  for (const auto& r : routes) {
    if (auto err = router.Handle(r.pattern, r.handler, r.options)) return err;
  }
  return {};
}

kafka::KafkaStatus Admin::KafkaStatus() const {
  return kafka_ != nullptr ? kafka_->Status() : kafka::KafkaStatus{};
}

mqttpub::MQTTStatus Admin::MQTTStatus() const { return mqtt_ != nullptr ? mqtt_->Status() : mqttpub::MQTTStatus{}; }

void Admin::index(const httpserver::Request&, httpserver::Response& res) {
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.SetStatus(200);
  res.Body().assign(adminAsset("static/index.html"));
}

void Admin::overview(const httpserver::Request&, httpserver::Response& res) {
  Value services = Map({
      {"kafka", kafka_ != nullptr ? kafka::KafkaStatusJSON(kafka_->Status()) : absentWorker()},
      {"mqtt", mqtt_ != nullptr ? mqttpub::MQTTStatusJSON(mqtt_->Status()) : absentWorker()},
  });
  httpserver::writeJSON(res, 200,
            Map({
                {"cache", iotauth::StatusJSON(cache_.Status())},
                {"emqx_api_configured", emqx_.Configured()},
                {"metrics", upstream::MetricsSnapshotJSON(metrics_.Snapshot())},
                {"services", std::move(services)},
            }));
}

void Admin::devices(const httpserver::Request&, httpserver::Response& res) {
  std::vector<upstream::DeviceState> list = metrics_.Devices();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });
  Value data = Value::array();
  for (const auto& d : list) data.push_back(upstream::DeviceStateJSON(d));
  httpserver::writeJSON(res, 200, Map({{"data", std::move(data)}}));
}

void Admin::badPackets(const httpserver::Request&, httpserver::Response& res) {
  Value data = Value::array();
  for (const auto& p : metrics_.BadPackets()) data.push_back(upstream::BadPacketJSON(p));
  httpserver::writeJSON(res, 200, Map({{"data", std::move(data)}}));
}

void Admin::online(const httpserver::Request& req, httpserver::Response& res) {
  api::answerOnline(cache_, emqx_, req, res, kNotInCache);
}

void Admin::testACK(const httpserver::Request& req, httpserver::Response& res) {
  auto in = decodeTestReply(req);
  if (!in) return httpserver::writeError(res, 400, kBadBody);
  auto deviceID = api::parseDeviceHex(in->DeviceID);
  if (!deviceID || in->Status < 0 || in->Status > 255) return httpserver::writeError(res, 400, kBadParams);
  if (auto err = processor_.PublishTestACK(req.Context(), *deviceID, in->ReplyFrame, in->Status, in->Message)) {
    return httpserver::writeError(res, 502, err.message());
  }
  httpserver::writeJSON(res, 200, Map({{"ok", true}}));
}

}  // namespace console
