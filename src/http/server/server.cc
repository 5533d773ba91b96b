// The HTTP/1.1 server on Boost.Asio/Beast.
//
// Threading: a small pool of network threads, each running an event loop
// (io_context) of its own; accepted connections are dealt out to the loops in
// turn, so threads never contend for one loop's queue. Handlers run inline on
// the thread that parsed the request, so a pipelined burst is parsed,
// answered and written without any hand-off between threads. Routes
// marked blocking (peer calls of several seconds, password hashing) run on a
// separate lane of a bounded number of threads instead; their connection
// waits, reading ahead only to notice the client leaving, and the network
// threads go on serving everyone else. As a safety net for an inline handler
// that blocks anyway, each connection lives on its own strand, and a loop
// whose threads are all stuck in handlers gets one more thread (pool.h).
//
// The pieces, each in its own file: connection.h (one client connection),
// request_parser.h (reading a request), answers.h (writing the answers),
// lane.h (the blocking lane), pool.h (the network threads); server_impl.h
// holds the state this file works on: listening, accepting and eviction at
// the cap, the sweep, shutdown.

#include <poll.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "http/server/answers.h"
#include "http/server/connection.h"
#include "http/server/http.h"
#include "http/server/server_impl.h"

namespace httpserver {

using namespace std::chrono_literals;

namespace {

// A kept-alive connection that has served two requests or more and has been
// idle less than this long is a caller at work and is never given up.
constexpr auto kBusyIdleTime = 1s;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// ---- listening -------------------------------------------------------------

core::Result<tcp::endpoint> Server::Impl::resolve() {
  const std::string& a = opts.address.empty() ? std::string(":80") : opts.address;
  auto fail = [&](const std::string& why) {
    return core::Fail(core::Error::New("listen tcp: address " + a + ": " + why));
  };
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = a.substr(0, colon), port = a.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  uint16_t portNum = 0;
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec == std::errc() && end == port.data() + port.size()) {
      if (v > 65535) return fail("invalid port");
      portNum = static_cast<uint16_t>(v);
    } else {
      // A service name such as "http".
      tcp::resolver r(pool.context(0));
      beast::error_code rec;
      auto res = r.resolve("", port, tcp::resolver::passive, rec);
      if (rec || res.empty()) return core::Fail(core::Error::New("listen tcp: lookup port " + port + ": unknown port"));
      portNum = res.begin()->endpoint().port();
    }
  }
  if (host.empty()) {
    listenText = ":" + std::to_string(portNum);
    return tcp::endpoint(tcp::v6(), portNum);
  }
  beast::error_code aec;
  auto addr = net::ip::make_address(host, aec);
  if (!aec) {
    tcp::endpoint ep(addr, portNum);
    listenText = endpointText(ep);
    return ep;
  }
  tcp::resolver r(pool.context(0));
  beast::error_code rec;
  auto res = r.resolve(host, "", rec);
  if (rec || res.empty()) {
    return core::Fail(core::Error::New("listen tcp: lookup " + host + ": no such host"));
  }
  // Like Go, a name listens on its first IPv4 address when it has one.
  std::optional<tcp::endpoint> pick;
  for (const auto& e : res) {
    if (e.endpoint().address().is_v4()) {
      pick = e.endpoint();
      break;
    }
  }
  if (!pick) pick = res.begin()->endpoint();
  pick->port(portNum);
  listenText = endpointText(*pick);
  return *pick;
}

core::Error Server::Impl::listen() {
  auto ep = resolve();
  if (!ep) return ep.error();
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    acceptor.reset();
    return core::Error::Wrap("listen tcp " + listenText,
                             core::Error::Wrap(op, core::Error::New(lowerFirst(ec.message()))));
  };
  bool wildcard6 = ep->address().is_v6() && ep->address().is_unspecified();
  acceptor.emplace(*acceptStrand);
  beast::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (ec && wildcard6) {
    // No IPv6 on this host: all IPv4 interfaces instead.
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    wildcard6 = false;
    ec.clear();
    acceptor->open(ep->protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  if (wildcard6) {
    acceptor->set_option(net::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", ec);
  }
  acceptor->bind(*ep, ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  acceptor->non_blocking(true, ec);  // for the accepts at the cap, made when the queue is known to hold one
  if (ec) return fail("setsockopt", ec);
  auto local = acceptor->local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  // A shutdown meanwhile wakes BoundAddress, which may read it at once.
  std::string text = endpointText(local);
  core::MutexLock lock(mu);
  bound = std::move(text);
  return {};
}

// ---- handlers ----------------------------------------------------------------

void Server::Impl::runHandler(const Request& req, Response& res, bool counted) {
  networkPool::loop* loop = counted ? networkPool::current() : nullptr;
  if (loop != nullptr) loop->busy.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> failure;
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (loop != nullptr) {
    loop->busy.fetch_sub(1, std::memory_order_relaxed);
    loop->handlersDone.fetch_add(1, std::memory_order_relaxed);
  }
  if (failure) {
    core::LogError("http: handler failed", {{"address", req.RemoteAddr()}, {"error", *failure}});
    setInternalError(res);
  }
}

// ---- accepting ---------------------------------------------------------------

// At the cap, a newcomer waiting in the listen queue takes the place of an
// open connection, so that about a thousand sockets from anyone cannot keep
// the broker's hooks and the probes out. In this order: the longest idle
// kept-alive connection, then the one furthest below the minimum receive
// rate in its head or body (one that has sent nothing counts from its
// accept). A caller at work (two requests or more, idle under a second) and a
// connection in a handler or writing its answer are never chosen; with none
// to choose accepting pauses until one closes or, at the next sweep, becomes
// idle or slow.
void Server::Impl::doAccept() {
  if (shuttingDown.load() || !acceptor || !acceptor->is_open()) return;
  {
    core::MutexLock lock(mu);
    if (hasRoomLocked()) return startAccept();
  }
  acceptor->async_wait(tcp::acceptor::wait_read, [this](const beast::error_code& ec) {
    if (ec || shuttingDown.load()) return;
    acceptAtCap();
  });
}

// Every newcomer waiting in the listen queue now, up to a batch, takes the
// place of a connection given up, in the order of one scan for the lot: a
// flood of them is accepted as fast as it arrives, and a well-behaved
// newcomer behind it does not wait for a scan per connection ahead of it.
void Server::Impl::acceptAtCap() {
  constexpr size_t kBatch = 256;
  std::vector<Evictee> order = evictionOrder();
  size_t next = 0;
  for (size_t n = 0; n < kBatch; ++n) {
    if (n > 0 && !listenQueueReady()) return doAccept();
    std::shared_ptr<connection> victim = claimNext(order, next);
    if (!victim) {
      order = evictionOrder();  // the scan is stale: every one of it got busy
      next = 0;
      victim = claimNext(order, next);
    }
    if (!victim) {
      core::MutexLock lock(mu);
      // A connection may have gone while nothing was locked.
      if (hasRoomLocked()) return startAccept();
      acceptPaused = true;  // resumed by connGone or the sweep
      return;
    }
    net::post(victim->executor(), [victim] { victim->forceClose(); });
    tcp::socket sock(net::make_strand(pool.context(nextLoop++ % pool.size())));
    beast::error_code ec;
    acceptor->accept(sock, ec);  // non-blocking: the newcomer may have left meanwhile
    if (ec == net::error::would_block || ec == net::error::try_again) return doAccept();
    if (ec) return onAccept(ec, std::move(sock));
    if (!adopt(std::move(sock))) return;
  }
  net::post(*acceptStrand, [this] { doAccept(); });  // other work on the strand goes first
}

bool Server::Impl::listenQueueReady() {
  pollfd p{acceptor->native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

std::vector<Server::Impl::Evictee> Server::Impl::evictionOrder() {
  std::vector<std::shared_ptr<connection>> all = liveConns();
  std::vector<Evictee> order;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t busyIdle = std::chrono::nanoseconds(kBusyIdleTime).count();
  for (auto& c : all) {
    int64_t seen = c->standing();
    if (seen <= 0) continue;
    int64_t late = now - (seen >> 2);
    int rank = 1;  // idle
    switch (seen & 3) {
      case kReading:
        if (late <= 0) continue;  // at the minimum rate or above
        rank = 2;
        break;
      case kBusyIdle:
        if (late < busyIdle) continue;  // a caller at work
        break;
      default: break;
    }
    order.push_back(Evictee{std::move(c), seen, rank, late});
  }
  all.clear();  // outside the lock: a last reference may end a connection, which takes the lock
  std::sort(order.begin(), order.end(),
            [](const Evictee& a, const Evictee& b) { return a.rank != b.rank ? a.rank < b.rank : a.late > b.late; });
  return order;
}

// Claims the next connection of the order whose standing is still the one
// scanned: another may have got busy meanwhile.
std::shared_ptr<connection> Server::Impl::claimNext(std::vector<Evictee>& order, size_t& next) {
  while (next < order.size()) {
    Evictee& e = order[next++];
    if (e.conn->claimForEviction(e.seen)) return std::move(e.conn);
  }
  return nullptr;
}

void Server::Impl::startAccept() {
  // Connections are dealt out to the loops in turn.
  net::io_context& ioc = pool.context(nextLoop++ % pool.size());
  acceptor->async_accept(net::make_strand(ioc),
                         [this](const beast::error_code& ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket sock) {
  if (ec == net::error::operation_aborted || shuttingDown.load()) return;
  if (ec) {
    int v = ec.value();
    if (ec.category() == net::error::get_system_category() &&
        (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM)) {
      // Out of descriptors or memory: back off, as the descriptors free up.
      acceptDelay = acceptDelay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(acceptDelay * 2, 1000ms);
      core::LogWarn("http: accept failed", {{"error", lowerFirst(ec.message())}, {"retry_in", acceptDelay}});
      if (!acceptRetry) acceptRetry.emplace(*acceptStrand);
      acceptRetry->expires_after(acceptDelay);
      acceptRetry->async_wait([this](const beast::error_code& wec) {
        if (!wec) doAccept();
      });
      return;
    }
    if (v == ECONNABORTED || v == EPROTO || v == EPERM || v == EINTR || v == EAGAIN) return doAccept();
    core::MutexLock lock(mu);
    serveErr = core::Error::Wrap("accept tcp " + bound, core::Error::New(lowerFirst(ec.message())));
    cv.NotifyAll();
    return;
  }
  if (adopt(std::move(sock))) doAccept();
}

// False once shutdown began: the socket is dropped.
bool Server::Impl::adopt(tcp::socket sock) {
  acceptDelay = 0ms;
  std::shared_ptr<connection> c;
  {
    core::MutexLock lock(mu);
    if (shuttingDown.load()) return false;
    uint64_t id = nextID++;
    c = std::make_shared<connection>(*this, std::move(sock), id);
    conns.emplace(id, c);
  }
  net::post(c->executor(), [c] { c->start(); });
  return true;
}

void Server::Impl::connGone(uint64_t id) {
  core::MutexLock lock(mu);
  conns.erase(id);
  if (acceptPaused && hasRoomLocked() && !shuttingDown.load()) {
    acceptPaused = false;
    net::post(*acceptStrand, [this] { doAccept(); });
  }
  cv.NotifyAll();
}

std::vector<std::shared_ptr<connection>> Server::Impl::liveConns() {
  std::vector<std::shared_ptr<connection>> out;
  core::MutexLock lock(mu);
  for (auto& [id, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Server::Impl::closeListener() {
  net::post(*acceptStrand, [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
  });
}

void Server::Impl::sweep() {
  std::vector<std::shared_ptr<connection>> all;
  {
    core::MutexLock lock(mu);
    all.reserve(conns.size());
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) all.push_back(std::move(c));
    }
  }
  int64_t now = Clock::now().time_since_epoch().count();
  for (auto& c : all) {
    int64_t d = c->deadlineNs();
    if (d != 0 && d <= now) net::post(c->executor(), [c] { c->onDeadline(); });
  }
  all.clear();  // outside the lock: a last reference may end a connection, which takes the lock
  // A paused accept looks again: a connection may have become idle or slow.
  core::MutexLock lock(mu);
  if (acceptPaused && !shuttingDown.load()) {
    acceptPaused = false;
    net::post(*acceptStrand, [this] { doAccept(); });
  }
}

// Its own thread, so that it runs even while every pool thread is blocked.
void Server::Impl::sweepLoop() {
  constexpr auto kWatch = 10ms;
  auto nextSweep = Clock::now();
  core::MutexLock lock(sweepMu);
  while (!sweepCv.WaitFor(sweepMu, kWatch, [&]() REQUIRES(sweepMu) { return sweepStop; })) {
    lock.Unlock();
    pool.watch(kWatch);
    if (Clock::now() >= nextSweep) {
      sweep();
      nextSweep = Clock::now() + sweepTick;
    }
    lock.Lock();
  }
}

void Server::Impl::teardown() {
  {
    core::MutexLock lock(mu);
    closed = true;
    shuttingDown.store(true);
    cv.NotifyAll();
    cv.Wait(mu, [&]() REQUIRES(mu) { return inServe == 0; });
  }
  if (sweeper.joinable()) {
    {
      core::MutexLock lock(sweepMu);
      sweepStop = true;
    }
    sweepCv.NotifyAll();
    sweeper.join();
  }
  // Blocking handlers still running see their context end; the lane is
  // joined while connections and the loop still exist.
  base.second();
  lane.Stop();
  pool.stop();
  // No thread runs the loop any more: drop what is left while the rest of
  // this object (which connections report to) still exists.
  acceptRetry.reset();
  acceptor.reset();
  acceptStrand.reset();
  // Destroying the loop destroys its pending handlers and with them the last
  // references to the connections.
  pool.dropLoops();
}

// ---- Server ------------------------------------------------------------------

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { impl_->teardown(); }

const core::Error& Server::ErrServerClosed() {
  static const core::Error e = core::Error::New("http: Server closed");
  return e;
}

core::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    core::MutexLock lock(s.mu);
    if (s.closed) return ErrServerClosed();
    if (s.inServe > 0 || s.serving) return core::Error::New("http: Server already serving");
    ++s.inServe;
  }
  core::Error err = s.listen();
  core::MutexLock lock(s.mu);
  s.listenDone = true;
  auto leave = [&](core::Error e) REQUIRES(s.mu) {
    --s.inServe;
    s.cv.NotifyAll();
    return e;
  };
  if (err) return leave(err);
  if (s.closed) {
    s.acceptor.reset();
    s.bound.clear();
    return leave(ErrServerClosed());
  }
  s.serving = true;
  s.pool.start();
  s.sweeper = std::thread([&s] { s.sweepLoop(); });
  net::post(*s.acceptStrand, [&s] { s.doAccept(); });
  s.cv.NotifyAll();
  s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.closed || !s.serveErr.ok(); });
  return leave(s.closed ? ErrServerClosed() : s.serveErr);
}

core::Error Server::Shutdown(const core::Context& ctx) {
  Impl& s = *impl_;
  {
    core::MutexLock lock(s.mu);
    s.closed = true;
    s.cv.NotifyAll();
    if (!s.serving) return {};
    s.shuttingDown.store(true);
  }
  s.closeListener();
  for (auto& c : s.liveConns()) {
    net::post(c->executor(), [c] { c->shutdownNotice(); });
  }
  core::MutexLock lock(s.mu);
  if (!core::WaitUntil(ctx, s.cv, s.mu, [&]() REQUIRES(s.mu) { return s.conns.empty(); })) return ctx.Err();
  return {};
}

std::string Server::BoundAddress() const {
  core::MutexLock lock(impl_->mu);
  impl_->cv.Wait(impl_->mu, [&]() REQUIRES(impl_->mu) { return impl_->listenDone || impl_->closed; });
  return impl_->bound;
}

size_t Server::ConnectionCount() const {
  core::MutexLock lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace httpserver
