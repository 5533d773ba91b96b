// The development slot service on an ephemeral loopback port, for tests.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/server/http.h"
#include "slotdev/service.h"

namespace testsupport {

// Puts a slot service behind a real HTTP server on a background thread for as long as the object
// lives: construction registers the service's routes and starts listening, destruction shuts the
// server down.
class ServedSlotService {
 public:
  explicit ServedSlotService(slotdev::Service& service) {
    if (auto err = service.Register(router_)) std::abort();
    httpserver::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.route = [this](const httpserver::Request& r) { return router_.Route(r); };
    server_ = std::make_unique<httpserver::Server>(
        opts, [this](const httpserver::Request& q, httpserver::Response& s) { router_.Serve(q, s); });
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    // Port 0 was requested, so the real port is known only from the bound address.
    baseURL_ = "http://" + server_->BoundAddress();
  }
  ~ServedSlotService() {
    (void)server_->Shutdown(core::Context());
    // Returns only once ListenAndServe has, hence the Shutdown first.
    thread_.join();
  }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string baseURL_;
};

}  // namespace testsupport
