// A Server on 127.0.0.1:<free port>, serving on its own thread for the life
// of the object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "http/server/http.h"

namespace httptests {

class TestServer {
 public:
  explicit TestServer(httpserver::Handler h, const std::function<void(httpserver::ServerOptions&)>& tweak = {}) {
    httpserver::ServerOptions o;
    o.address = "127.0.0.1:0";
    if (tweak) tweak(o);
    server = std::make_unique<httpserver::Server>(o, std::move(h));
    thread_ = std::thread([this] { serveResult = server->ListenAndServe(); });
    addr = server->BoundAddress();
  }
  ~TestServer() {
    if (server) {
      auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(10));
      (void)server->Shutdown(ctx);
      cancel();
    }
    if (thread_.joinable()) thread_.join();
  }

  // Shuts down and waits for ListenAndServe to return; its result is in serveResult.
  core::Error ShutdownAndJoin(const core::Context& ctx) {
    auto err = server->Shutdown(ctx);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([] {});
    return err;
  }

  std::unique_ptr<httpserver::Server> server;
  std::string addr;
  core::Error serveResult;

 private:
  std::thread thread_;
};

}  // namespace httptests
