/*
 * Accepts loopback connections on one thread and runs a blocking read, respond, write loop for
 * each on a worker thread. The mutex guards the stop flag, the connection count and the set of
 * open descriptors, through which Stop reaches sockets that the workers own. Stop sets the flag,
 * shuts those sockets down, wakes the delays, then joins the acceptor before the workers. The
 * responder must not call Stop, since a worker would then join itself.
 */
#include "support/fake_http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/text.h"

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeHTTPServer::Listener {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

struct FakeHTTPServer::Conn {
  // The descriptor comes from the member, not from `s`, which has been moved from by then;
  // `socket` must therefore stay declared before `fd`.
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

FakeHTTPServer::FakeHTTPServer(Responder responder)
    : responder_(std::move(responder)), listener_(std::make_unique<Listener>()) {
  auto& acc = listener_->acceptor;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  // Port 0 let the system choose, so the real port is known only after the bind. It is stored
  // before the acceptor thread starts.
  port_ = acc.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

std::string FakeHTTPServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int FakeHTTPServer::ConnectionCount() const {
  core::MutexLock lock(mu_);
  return connections_;
}

void FakeHTTPServer::Stop() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    // Shuts down without closing: blocked reads and writes return, while each worker still closes
    // its own socket.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.NotifyAll();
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

void FakeHTTPServer::acceptLoop() {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s(listener_->io);
    listener_->acceptor.accept(s, ec);
    core::MutexLock lock(mu_);
    // Checked under the lock that Stop sets the flag under. A connection is either registered in
    // time for Stop to shut it down, or dropped here without a worker.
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

void FakeHTTPServer::serve(std::unique_ptr<Conn> c) {
  // Lives across requests, because a read may take in bytes of the next request; the parser serves
  // one message and is made anew.
  beast::flat_buffer buf;
  while (true) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes; a longer body fails the read and ends the connection.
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
    rec.at = std::chrono::steady_clock::now();

    // Called without the mutex, so responders of several connections can run at once and must
    // guard their own state.
    FakeAnswer a = responder_(rec);
    {
      core::MutexLock lock(mu_);
      // A true result means the server is stopping, and the connection ends unanswered; a delay
      // that runs out goes on to the answer.
      if (a.delay.count() > 0 && cv_.WaitFor(mu_, a.delay, [&]() REQUIRES(mu_) { return stopping_; })) break;
      if (stopping_) break;
    }

    if (a.sharedBody) {
      // The head alone, then the shared bytes as they are.
      const std::string& body = *a.sharedBody;
      http::response<http::empty_body> head;
      head.version(req.version());
      head.result(static_cast<unsigned>(a.status));
      if (!body.empty() && !a.contentType.empty()) head.set(http::field::content_type, a.contentType);
      head.keep_alive(req.keep_alive());
      // Announces the full size even when the body is cut: with 1000 bytes and a cut at 300, the
      // head says 1000 and 300 follow. A cut beyond the end sends the whole body.
      head.content_length(body.size());
      http::response_serializer<http::empty_body> sr(head);
      http::write_header(c->socket, sr, ec);
      const size_t n = a.cutBodyAt ? std::min(*a.cutBodyAt, body.size()) : body.size();
      if (!ec) asio::write(c->socket, asio::buffer(body.data(), n), ec);
      if (!ec && a.cutBodyAt && a.stallAfterCut.count() > 0) {
        core::MutexLock lock(mu_);
        cv_.WaitFor(mu_, a.stallAfterCut, [&]() REQUIRES(mu_) { return stopping_; });
      }
      // A cut answer must end the connection, as the client would take the next head for the
      // missing body bytes.
      if (ec || a.cutBodyAt || !head.keep_alive()) break;
      continue;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(a.status));
    if (!a.body.empty() && !a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    // Sets the content length from the body, so it must follow the body's assignment; the cut
    // below relies on that full length.
    res.prepare_payload();
    if (a.cutBodyAt) {
      http::response_serializer<http::string_body> sr(res);
      http::write_header(c->socket, sr, ec);
      size_t n = std::min(*a.cutBodyAt, res.body().size());
      if (!ec) asio::write(c->socket, asio::buffer(res.body().data(), n), ec);
      if (!ec && a.stallAfterCut.count() > 0) {
        core::MutexLock lock(mu_);
        cv_.WaitFor(mu_, a.stallAfterCut, [&]() REQUIRES(mu_) { return stopping_; });
      }
      break;
    }
    http::write(c->socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  {
    core::MutexLock lock(mu_);
    // Removed before the socket closes: the system may reuse the number at once, and Stop would
    // then shut down a stranger's descriptor.
    openFds_.erase(c->fd);
  }
  beast::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

}  // namespace testsupport
