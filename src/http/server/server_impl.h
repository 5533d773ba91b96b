// The state of one HTTP server: the listener, the network threads, the
// connections open, the blocking lane and the sweep that enforces time
// limits. Private to the HTTP server; connection.h is what a connection is.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "http/server/connection.h"
#include "http/server/http.h"
#include "http/server/lane.h"
#include "http/server/pool.h"

namespace httpserver {

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    if (opts.readHeaderTimeout == core::Duration::zero()) opts.readHeaderTimeout = opts.readTimeout;
    if (opts.idleTimeout == core::Duration::zero()) opts.idleTimeout = opts.readTimeout;
    if (opts.maxConnections == 0) opts.maxConnections = 1;
    acceptStrand.emplace(net::make_strand(pool.context(0)));
    // Deadlines are checked every tick: a twentieth of the shortest limit,
    // between 5ms and 100ms.
    core::Duration shortest = kLinger;
    for (auto d : {opts.readHeaderTimeout, opts.readTimeout, opts.writeTimeout, opts.idleTimeout}) {
      if (d > core::Duration::zero() && d < shortest) shortest = d;
    }
    sweepTick = std::clamp<core::Duration>(shortest / 20, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  }

  ServerOptions opts;
  Handler handler;
  blockingLane lane{static_cast<size_t>(std::max(opts.blockingThreads, 1))};
  // Parent of the contexts of blocking requests; cancelled when the server is destroyed.
  std::pair<core::Context, core::CancelFunc> base = core::WithCancel(core::Context());
  networkPool pool{opts.threads};
  size_t nextLoop = 0;  // acceptStrand's
  std::optional<net::strand<net::io_context::executor_type>> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> acceptRetry;
  core::Duration sweepTick{};
  std::thread sweeper;
  core::Mutex sweepMu;
  core::CondVar sweepCv;
  bool sweepStop GUARDED_BY(sweepMu) = false;
  std::chrono::milliseconds acceptDelay{0};
  std::string listenText;  // the address as error messages name it

  mutable core::Mutex mu;
  mutable core::CondVar cv;
  bool closed GUARDED_BY(mu) = false;   // Shutdown or destruction began
  bool serving GUARDED_BY(mu) = false;  // listening succeeded
  bool listenDone GUARDED_BY(mu) = false;
  int inServe GUARDED_BY(mu) = 0;
  std::string bound GUARDED_BY(mu);
  core::Error serveErr GUARDED_BY(mu);
  std::unordered_map<uint64_t, std::weak_ptr<connection>> conns GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 0;
  bool acceptPaused GUARDED_BY(mu) = false;
  // Connections chosen for eviction or closed, not yet gone: their places are free.
  std::atomic<size_t> leaving{0};
  bool hasRoomLocked() REQUIRES(mu) {
    return conns.size() - std::min(conns.size(), leaving.load()) < opts.maxConnections;
  }
  std::atomic<bool> shuttingDown{false};

  core::Result<tcp::endpoint> resolve();
  core::Error listen();
  // Runs the handler, turning an exception into a 500. `counted`: on a
  // network thread, where a handler that does not return stalls the loop.
  void runHandler(const Request& req, Response& res, bool counted);

  void doAccept();
  void startAccept();
  // A connection that may be given up at the cap, as one scan saw it.
  struct Evictee {
    std::shared_ptr<connection> conn;
    int64_t seen;  // its standing then
    int rank;      // 1 idle, 2 slow
    int64_t late;  // how long idle, or behind the minimum rate (ns)
  };
  std::vector<Evictee> evictionOrder();
  std::shared_ptr<connection> claimNext(std::vector<Evictee>& order, size_t& next);
  void acceptAtCap();
  bool listenQueueReady();
  void onAccept(const beast::error_code& ec, tcp::socket sock);
  bool adopt(tcp::socket sock);
  void connGone(uint64_t id);
  std::vector<std::shared_ptr<connection>> liveConns();
  void closeListener();
  void sweep();
  void sweepLoop();
  void teardown();
};

}  // namespace httpserver
