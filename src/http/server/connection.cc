#include "http/server/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/server/server_impl.h"

namespace httpserver {

using namespace std::chrono_literals;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Pipelined answers are gathered up to this size before they are written.
constexpr size_t kMaxBatchBytes = 256 * 1024;
// While a handler runs on the blocking lane, input that arrives is kept up to
// this size (a pipelined request); beyond it reading pauses until the answer.
constexpr size_t kLaneReadAhead = 64 * 1024;
// At the cap, a connection in its head or body counts as slow when it has
// received less than kMinReceiveRate bytes per second since its request
// began, with at most kMaxCredit of time banked ahead by a burst. Each
// request starts with kFirstCredit, so that a newcomer whose request waits in
// the socket is not taken for a slow one before it is read.
constexpr uint64_t kMinReceiveRate = 8 * 1024;
constexpr auto kMaxCredit = 1s;
constexpr auto kFirstCredit = 50ms;

int64_t standingOf(TimePoint t, standingKind kind) {
  return (std::max<int64_t>(t.time_since_epoch().count(), 1) << 2) | kind;
}

// True when a comma-separated header value lists `token` (ASCII case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (core::EqualFoldASCII(core::TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// One write of what `bufs` holds without waiting, as the socket's
// write_some makes it; a single buffer (the usual answer: its head and a
// small body together) goes out with send(2), which the kernel takes with
// less work than the sendmsg(2) of a gathered write.
size_t writeNow(tcp::socket& sock, const std::vector<net::const_buffer>& bufs, beast::error_code& ec) {
  if (bufs.size() != 1) return sock.write_some(bufs, ec);
  while (true) {
    const ssize_t n = ::send(sock.native_handle(), bufs[0].data(), bufs[0].size(), MSG_NOSIGNAL);
    if (n >= 0) {
      ec.clear();
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
}

// A time limit that is zero or negative means none.
std::optional<core::Duration> limit(core::Duration d) {
  if (d > core::Duration::zero()) return d;
  return std::nullopt;
}

}  // namespace

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return out + ":" + std::to_string(ep.port());
}

connection::connection(Server::Impl& srv, tcp::socket sock, uint64_t id)
    : srv_(srv), id_(id), sock_(std::move(sock)), acceptedAt_(Clock::now()), credit_(acceptedAt_ + kFirstCredit) {
  standing_.store(standingOf(credit_, kReading), std::memory_order_relaxed);
  beast::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  req_.SetRemoteAddr(ec ? std::string() : endpointText(ep));
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.set_option(net::socket_base::keep_alive(true), ec);
  sock_.non_blocking(true, ec);  // doWrite's first attempt must not wait
}

connection::~connection() {
  if (leaving_.load(std::memory_order_relaxed)) srv_.leaving.fetch_sub(1);
  srv_.connGone(id_);
}

void connection::markLeaving() {
  if (!leaving_.exchange(true)) srv_.leaving.fetch_add(1);
}

void connection::start() {
  timePassed();
  reqStart_ = acceptedAt_;  // the first request's head is due counted from the accept
  doRead();
}

void connection::shutdownNotice() {
  if (reading_ && !parser_ && buf_.size() == 0) closeNow();
}

bool connection::claimForEviction(int64_t seen) {
  if (!standing_.compare_exchange_strong(seen, kClaimed)) return false;
  markLeaving();
  return true;
}

void connection::onDeadline() {
  int64_t d = deadlineNs();
  if (d != 0 && Clock::now().time_since_epoch().count() >= d) closeNow();
}

std::optional<TimePoint> connection::readDeadline(TimePoint now) const {
  const auto& o = srv_.opts;
  if (idle_) {
    if (auto d = limit(o.idleTimeout)) return now + *d;
    return std::nullopt;
  }
  std::optional<TimePoint> dl;
  bool headDone = parser_ && parser_->is_header_done();
  if (!headDone) {
    if (auto d = limit(o.readHeaderTimeout)) dl = reqStart_ + *d;
  }
  if (auto d = limit(o.readTimeout)) {
    TimePoint t = reqStart_ + *d;
    if (!dl || t < *dl) dl = t;
  }
  return dl;
}

void connection::doRead() {
  if (closed_) return;
  if (srv_.shuttingDown.load() && betweenRequests()) return closeNow();
  const TimePoint t = now();
  setDeadline(readDeadline(t));
  publishStanding(t);
  startRead();
}

void connection::publishStanding(TimePoint now) {
  if (idle_) {
    standing_.store(standingOf(now, served_ >= 2 ? kBusyIdle : kIdle), std::memory_order_relaxed);
    return;
  }
  uint64_t fresh = std::min<uint64_t>(rx_ - rxCredited_, uint64_t{1} << 32);
  rxCredited_ = rx_;
  credit_ += std::chrono::nanoseconds(fresh * 1'000'000'000 / kMinReceiveRate);
  credit_ = std::min<TimePoint>(credit_, now + kMaxCredit);
  standing_.store(standingOf(credit_, kReading), std::memory_order_relaxed);
}

void connection::startRead() {
  if (reading_ || closed_ || peerDone_) return;
  reading_ = true;
  sock_.async_read_some(buf_.prepare(kReadChunk),
                        [self = shared_from_this()](const beast::error_code& ec, size_t n) { self->onRead(ec, n); });
}

void connection::onRead(const beast::error_code& ec, size_t n) {
  timePassed();
  reading_ = false;
  // Busy from here on; chosen for eviction meanwhile, it goes now.
  if (standing_.exchange(0, std::memory_order_relaxed) == kClaimed) return closeNow();
  if (ec == net::error::eof && inLane_) {
    // The client sent all it will (perhaps only half-closing): the handler
    // still answers, but its outbound calls stop.
    peerDone_ = true;
    closeAfter_ = true;
    reqCancel_();
    return;
  }
  if (ec) return closeNow();  // peer gone, reset or time limit passed
  rx_ += n;
  if (draining_) {
    buf_.clear();
    return startRead();
  }
  buf_.commit(n);
  if (inLane_) {
    if (buf_.size() < kLaneReadAhead) startRead();
    return;
  }
  if (writing_) return;  // the write's completion goes on
  process();
}

void connection::startRequest() {
  if (idle_) {
    idle_ = false;
    reqStart_ = now();
    credit_ = reqStart_ + kFirstCredit;
    rxCredited_ = rx_ - buf_.size();
  }
  req_.Reset();
  parser_.emplace(req_);
  parser_->eager(true);
  if (srv_.opts.route) {
    // The route decides once the head is in; the parser itself sets no limit.
    parser_->body_limit(boost::none);
    parser_->onHead = [](void* self) { static_cast<connection*>(self)->routeHead(); };
    parser_->onHeadOwner = this;
  } else {
    parser_->body_limit(static_cast<std::uint64_t>(srv_.opts.maxBodyBytes));
  }
  blocking_ = false;
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opts.maxHeaderBytes, UINT32_MAX)));
  headChecked_ = false;
  continueSent_ = false;
}

void connection::routeHead() {
  requestParser& p = *parser_;
  p.bodyLimit = 0;
  try {
    RouteInfo info = srv_.opts.route(req_);
    if (!info.matched || info.options == nullptr) return;
    const RouteOptions& o = *info.options;
    blocking_ = o.blocking;
    if (o.readBody && !o.readBody(req_)) return;
    p.bodyLimit = o.maxBodyBytes;
  } catch (const std::exception& e) {
    core::LogError("http: route lookup failed", {{"address", req_.RemoteAddr()}, {"error", e.what()}});
  }
}

void connection::process() {
  if (inLane_ || writing_ || closed_) return;
  while (!closeAfter_ && buf_.size() > 0 && out_.size() < kMaxBatchBytes) {
    if (!parser_) startRequest();
    beast::error_code ec;
    auto in = buf_.data();
    parser_->inBegin = static_cast<const char*>(in.data());
    parser_->inEnd = parser_->inBegin + in.size();
    parser_->inAt = now();
    size_t n = parser_->put(in, ec);
    buf_.consume(n);
    if (ec == bhttp::error::body_limit && parser_->truncated) {
      if (!headChecked_) {
        headChecked_ = true;
        if (!checkHead()) break;
      }
      if (dispatchCut()) return;
      break;
    }
    if (ec && ec != bhttp::error::need_more) {
      failRequest(ec);
      break;
    }
    if (parser_->is_header_done() && !headChecked_) {
      headChecked_ = true;
      if (!checkHead()) break;
      // Nothing of the body is wanted: answer now, leave the body unread.
      if (parser_->bodyLimit == 0 && !parser_->is_done()) {
        if (dispatchCut()) return;
        break;
      }
    }
    if (parser_->is_done()) {
      if (dispatch()) return;
      continue;
    }
    // Past the head only a chunk line or the trailers are ever left unread;
    // they are held to the head's limit.
    if (parser_->is_header_done() && buf_.size() >= srv_.opts.maxHeaderBytes) {
      refuseChunkLine();
      break;
    }
    if (ec == bhttp::error::need_more) break;
  }
  if (!closeAfter_ && parser_ && headChecked_ && !parser_->is_done()) maybeContinue();
  if (!out_.empty()) return doWrite();
  if (closeAfter_) return finish();
  doRead();
}

bool connection::checkHead() {
  const requestParser& p = *parser_;
  reqWriteDeadline_.reset();
  if (auto d = limit(srv_.opts.writeTimeout)) {
    reqWriteDeadline_ = p.headerDone + *d;
    extendWriteDeadline(*reqWriteDeadline_);
  }
  const headRefusal refused = p.refusal();
  if (refused.status == 0) return true;
  queueError(refused.status, refused.body);
  return false;
}

void connection::maybeContinue() {
  if (continueSent_ || !parser_->expectContinue || req_.Version() < 11) return;
  continueSent_ = true;
  out_.addContinue();
  if (auto dl = readDeadline(Clock::now())) extendWriteDeadline(*dl);
}

void connection::refuseChunkLine() {
  std::string_view b(static_cast<const char*>(buf_.data().data()), buf_.size());
  if (b.starts_with("\r\n")) b.remove_prefix(2);  // the end of the chunk before
  size_t eol = b.find("\r\n");
  std::string_view size = b.substr(0, std::min(eol, b.find(';')));
  if (eol != std::string_view::npos && !size.empty() && size.find_first_not_of('0') == std::string_view::npos) {
    queueError(431, "431 Request Header Fields Too Large");  // the last chunk's trailers
  } else {
    queueError(400, "400 Bad Request: chunk line too long");
  }
  buf_.clear();
}

void connection::failRequest(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    queueError(413, "413 Request Entity Too Large");
  } else if (ec == bhttp::error::header_limit) {
    queueError(431, "431 Request Header Fields Too Large");
  } else {
    queueError(400, "400 Bad Request");
  }
}

void connection::queueError(int status, std::string_view body) {
  if (auto d = limit(srv_.opts.writeTimeout)) extendWriteDeadline(Clock::now() + *d);
  out_.addError(status, body);
  closeAfter_ = true;
  lingerAfter_ = true;
}

bool connection::dispatchCut() {
  req_.SetBodyTruncated(true);
  closeAfter_ = true;
  lingerAfter_ = true;
  return dispatch();
}

bool connection::dispatch() {
  res_.Reset();
  if (req_.Target() == "*") {
    // "OPTIONS *" asks about the server itself; nothing to route.
    setSecurityHeaders(res_);
    res_.SetHeader("Content-Length", "0");
  } else if (blocking_) {
    startLane();
    return true;
  } else {
    srv_.runHandler(req_, res_, true);
    timePassed();
  }
  completeDispatch();
  return false;
}

void connection::completeDispatch() {
  bool head = req_.Method() == "HEAD";
  // Checked after the handler: a shutdown that began meanwhile ends the connection too.
  bool closing =
      closeAfter_ || !parser_->keep_alive() || srv_.shuttingDown.load() || hasToken(res_.Header("Connection"), "close");
  out_.addResponse(res_, head, closing, req_.Version());
  parser_.reset();
  idle_ = true;
  ++served_;
  if (closing) closeAfter_ = true;
  // A large body would otherwise stay reserved for the life of the connection.
  if (req_.MutableBody().capacity() > 64 * 1024) req_.MutableBody() = std::string();
}

void connection::startLane() {
  auto [ctx, cancel] = core::WithCancel(srv_.base.first);
  req_.SetContext(std::move(ctx));
  reqCancel_ = std::move(cancel);
  inLane_ = true;
  // The handler's time counts against the answer's write limit.
  setDeadline(writeDeadline_);
  if (!closeAfter_) startRead();  // to notice the client leaving
  srv_.lane.Submit([self = shared_from_this()] {
    self->srv_.runHandler(self->req_, self->res_, false);
    auto ex = self->executor();
    net::post(ex, [self = std::move(self)] { self->afterLane(); });
  });
}

void connection::afterLane() {
  timePassed();
  inLane_ = false;
  reqCancel_();
  reqCancel_ = core::CancelFunc();
  req_.SetContext(core::Context());
  if (closed_) return;
  completeDispatch();
  process();
}

void connection::setDeadline(std::optional<TimePoint> t) {
  deadline_.store(t ? std::max<int64_t>(1, t->time_since_epoch().count()) : 0, std::memory_order_relaxed);
}

void connection::extendWriteDeadline(TimePoint t) {
  if (!writeDeadline_ || t > *writeDeadline_) writeDeadline_ = t;
}

void connection::doWrite() {
  std::vector<net::const_buffer>& bufs = out_.gather();
  if (writeDeadline_) {
    // The answer is already too late (a handler overran the write limit).
    if (*writeDeadline_ <= now()) return closeNow();
  }
  setDeadline(writeDeadline_);
  // Most answers fit in the socket's send buffer: they are written here at
  // once, with no completion to wait for; only a remainder goes through the
  // event loop.
  beast::error_code ec;
  const size_t total = net::buffer_size(bufs);
  size_t n = writeNow(sock_, bufs, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec.clear();
    n = 0;
  }
  if (ec || n == total) return wrote(ec);
  size_t first = 0;
  while (n >= bufs[first].size()) n -= bufs[first++].size();
  bufs.erase(bufs.begin(), bufs.begin() + static_cast<ptrdiff_t>(first));
  bufs.front() += n;
  writing_ = true;
  net::async_write(sock_, bufs, [self = shared_from_this()](const beast::error_code& wec, size_t) {
    self->timePassed();
    self->writing_ = false;
    self->wrote(wec);
  });
}

void connection::wrote(const beast::error_code& ec) {
  out_.clear();
  // A request whose head is in (its body follows "100 Continue", or it
  // came in the same batch) keeps its own limit for the answer still due.
  writeDeadline_.reset();
  if (parser_ && headChecked_) writeDeadline_ = reqWriteDeadline_;
  if (ec) return closeNow();
  if (closeAfter_) return finish();
  process();
}

void connection::finish() {
  if (closed_) return;
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if ((!lingerAfter_ && buf_.size() == 0) || peerDone_) return closeNow();
  buf_.clear();
  setDeadline(Clock::now() + kLinger);
  draining_ = true;
  startRead();
}

void connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  markLeaving();
  if (inLane_) reqCancel_();
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace httpserver
