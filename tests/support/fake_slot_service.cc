#include "support/fake_slot_service.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.h"
#include "core/text.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeSlotService::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct FakeSlotService::Conn {
  Conn(tcp::socket s, int i) : socket(std::move(s)), id(i), fd(socket.native_handle()) {}
  tcp::socket socket;
  int id;
  int fd;
};

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

FakeSlotService::FakeSlotService() : listener_(std::make_unique<Listener>()) {
  auto& acc = listener_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  port_ = acc.local_endpoint().port();

  defaults_[Endpoint::Snapshot] = {200, SnapshotBody({})};
  defaults_[Endpoint::Versions] = {200, VersionsBody({})};
  defaults_[Endpoint::Register] = {200, "{}"};
  defaults_[Endpoint::Other] = {404, ErrorBody("not found")};

  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeSlotService::~FakeSlotService() { Stop(); }

std::string FakeSlotService::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSlotService::SetDefault(Endpoint e, FakeAnswer a) {
  std::lock_guard lock(mu_);
  defaults_[e] = std::move(a);
}

void FakeSlotService::Enqueue(Endpoint e, FakeAnswer a) {
  std::lock_guard lock(mu_);
  queues_[e].push_back(std::move(a));
}

std::vector<RecordedRequest> FakeSlotService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeSlotService::Requests(Endpoint e) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (EndpointOf(r.target) == e) out.push_back(r);
  }
  return out;
}

int FakeSlotService::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeSlotService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeSlotService::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) {
    // Wakes the blocked accept; the loop then sees stopping_.
    ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
    acceptor_.join();
  }
  // No new workers can appear once the acceptor has ended.
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  workers_.clear();
  boost::system::error_code ec;
  listener_->acceptor.close(ec);
}

FakeSlotService::Endpoint FakeSlotService::EndpointOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/api/slot/v1/iot/auth-snapshot") return Endpoint::Snapshot;
  if (path == "/api/slot/v1/iot/auth-versions") return Endpoint::Versions;
  if (path == "/api/slot/v1/iot/register") return Endpoint::Register;
  return Endpoint::Other;
}

FakeAnswer FakeSlotService::next(Endpoint e) {
  auto& q = queues_[e];
  if (q.empty()) return defaults_[e];
  FakeAnswer a = std::move(q.front());
  q.pop_front();
  return a;
}

void FakeSlotService::acceptLoop() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s(listener_->io);
    listener_->acceptor.accept(s, ec);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return;
    }
    auto c = std::make_unique<Conn>(std::move(s), ++connections_);
    openFds_.insert(c->fd);
    workers_.emplace_back([this, c = std::move(c)]() mutable { serve(std::move(c)); });
  }
}

void FakeSlotService::serve(std::unique_ptr<Conn> c) {
  beast::flat_buffer buf;
  while (true) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(c->socket, buf, parser, ec);
    if (ec) break;
    const auto& req = parser.get();

    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.connection = c->id;

    FakeAnswer a;
    {
      std::unique_lock lock(mu_);
      a = next(EndpointOf(rec.target));
      requests_.push_back(std::move(rec));
      cv_.notify_all();
      if (a.delay.count() > 0 && cv_.wait_for(lock, a.delay, [&] { return stopping_; })) break;
      if (stopping_) break;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(a.status));
    if (!a.body.empty() && !a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(c->socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  {
    std::lock_guard lock(mu_);
    openFds_.erase(c->fd);
  }
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

std::string FakeSlotService::SnapshotBody(const iotauth::Snapshot& s) {
  using core::json::Value;
  Value versions = Value::object();
  for (const auto& [k, v] : s.Versions) versions[k] = v;
  Value devices = Value::array();
  for (const auto& d : s.Devices) {
    Value o = Value::object();
    o["identity_id"] = d.IdentityID;
    o["device_id"] = d.DeviceID;
    o["device_id_hex"] = d.DeviceIDHex;
    o["iot_type"] = d.IotType;
    o["iot_type_hex"] = d.IotTypeHex;
    o["username"] = d.Username;
    o["secret_hex"] = d.SecretHex;
    o["key_hex"] = d.KeyHex;
    o["lifecycle"] = d.Lifecycle;
    o["platform"] = d.Platform;
    o["uuid_hex"] = d.UUIDHex;
    o["credential_version"] = d.CredentialVersion;
    o["enabled"] = d.Enabled;
    devices.push_back(std::move(o));
  }
  Value data = Value::object();
  data["versions"] = std::move(versions);
  data["devices"] = std::move(devices);
  Value top = Value::object();
  top["data"] = std::move(data);
  return core::json::EncodeCompact(top);
}

std::string FakeSlotService::VersionsBody(const iotauth::VersionMap& v) {
  using core::json::Value;
  Value versions = Value::object();
  for (const auto& [k, n] : v) versions[k] = n;
  Value data = Value::object();
  data["versions"] = std::move(versions);
  Value top = Value::object();
  top["data"] = std::move(data);
  return core::json::EncodeCompact(top);
}

std::string FakeSlotService::ErrorBody(std::string_view message) {
  core::json::Value top = core::json::Value::object();
  top["message"] = std::string(message);
  return core::json::EncodeCompact(top);
}

}  // namespace testsupport
