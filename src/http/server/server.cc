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
// that blocks anyway, each connection lives on its own strand, and when every
// thread of a loop has been asleep inside a handler for a whole watch period
// (10ms) with none finishing, the loop gets one more thread, up to a few
// extra (threads that still run or wait for a CPU count as stalled only after
// 200ms, so a loaded machine adds none). An added thread leaves once another
// thread of its loop has been free for a second: two threads on one loop
// wake each other for every event.
//
// With a route lookup (ServerOptions::route) the body limit is the matched
// route's: a longer body reaches the handler cut at the limit and the rest is
// never read; an unmatched request is answered at once without its body.
//
// Each connection alternates between reading (with the time limit of its
// phase: idle, head, body), running the handlers of every complete request in
// its buffer, and writing their answers in one gathered write. Time limits
// are deadlines that a sweep thread checks every few milliseconds.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/mutex.h"
#include "core/text.h"
#include "http/server/http.h"

namespace httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = core::Clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Pipelined answers are gathered up to this size before they are written.
constexpr size_t kMaxBatchBytes = 256 * 1024;
// Bodies up to this size are copied next to their head; larger ones are moved
// into the write as they are.
constexpr size_t kInlineBody = 8 * 1024;
// After an error answer, unread input is drained this long before the close,
// so the peer's kernel does not answer our close with a reset that drops the answer.
constexpr auto kLinger = 500ms;
// Threads added while handlers block leave after this long without work.
constexpr auto kExtraThreadIdle = 30s;
// ... or once another thread of their loop has been free this long: the
// stall they were added for is over.
constexpr auto kExtraThreadSpare = 1s;
// A stall whose threads are all blocked (asleep in a handler) gets a thread
// at the first watch; one whose threads still run or wait for a CPU (a long
// computation, or a machine so loaded that the thread was preempted inside
// a handler) only after this long, so that load alone adds no threads.
constexpr auto kRunnableStall = 200ms;
// At most this many threads are added to the network pool that way.
constexpr size_t kMaxExtraThreads = 8;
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
// A kept-alive connection that has served two requests or more and has been
// idle less than this long is a caller at work and is never given up.
constexpr auto kBusyIdleTime = 1s;

// A connection's standing for eviction at the cap, published for the
// acceptor: 0 for none (in a handler or writing), kClaimed once chosen, else
// a steady-clock time in nanoseconds shifted left by two with its kind in the
// low bits: since when it is idle, or up to when its received bytes pay for
// the time its request is taking.
enum StandingKind : int64_t { kReading = 1, kIdle = 2, kBusyIdle = 3 };
constexpr int64_t kClaimed = -1;

int64_t standingOf(TimePoint t, StandingKind kind) {
  return (std::max<int64_t>(t.time_since_epoch().count(), 1) << 2) | kind;
}

void appendSecurityHeaders(std::string& out) {
  for (const auto& [name, value] : kSecurityHeaders) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

void setSecurityHeaders(Response& res) {
  for (const auto& [name, value] : kSecurityHeaders) res.SetHeader(name, value);
}

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return out + ":" + std::to_string(ep.port());
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    last = now;
  }
  return std::string_view(buf, len);
}

// The characters of an HTTP token (RFC 9110), by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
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

// Copies a handler-supplied header value to `out`, with CR, LF and NUL
// turned into blanks so that it cannot start a new header line; eight bytes
// at a time while none of them is one of those. Returns the end of the copy.
char* putHeaderValue(char* out, std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Whether a byte of x is b (exact, whatever the other bytes are).
  auto holds = [](uint64_t x, uint8_t b) {
    const uint64_t y = x ^ (kOnes * b);
    return ((y - kOnes) & ~y & kHighs) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (holds(x, '\r') || holds(x, '\n') || holds(x, '\0')) break;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < v.size(); ++i) {
    const char c = v[i];
    out[i] = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
  }
  return out + v.size();
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Origin form with well-formed escapes, absolute form, or "*" for OPTIONS.
bool validTarget(const Request& req) {
  std::string_view t = req.Target();
  if (t == "*") return req.Method() == "OPTIONS";
  std::string_view path = req.Path();
  if (t.empty()) return false;
  if (t[0] != '/' && t.find("://") == std::string_view::npos) return false;
  if (!path.empty() && path[0] != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || core::HexDigitValue(path[i + 1]) < 0 || core::HexDigitValue(path[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return t.find('#') == std::string_view::npos;
}

// Feeds Beast's HTTP/1.x parser straight into a Request, without an
// intermediate field container.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int hostCount = 0;
  bool expectContinue = false;
  bool badExpect = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
  bool chunkedLast = false;   // the final transfer coding is chunked
  bool chunkedTwice = false;  // ... and it was applied more than once
  bool otherCoding = false;   // a coding other than chunked was named
  bool folded = false;        // a field value continued on the next line (obs-fold)
  // The input of the current put: a field value outside it was unfolded into
  // the parser's own buffer.
  const char* inBegin = nullptr;
  const char* inEnd = nullptr;
  TimePoint headerDone{};
  // Decided by onHead when the head is complete, before any body byte.
  std::function<void()> onHead;
  size_t bodyLimit = SIZE_MAX;
  bool truncated = false;  // the body went past bodyLimit

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_.SetMethod(sv(method));
    req_.SetTarget(sv(target));
    req_.SetVersion(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (is_header_done()) return;  // trailers of a chunked body are not headers
    req_.AddHeader(sv(name), sv(value));
    if (!value.empty() && (value.data() < inBegin || value.data() >= inEnd)) folded = true;
    if (f == bhttp::field::host) ++hostCount;
    if (f == bhttp::field::content_length) hasContentLength = true;
    if (f == bhttp::field::transfer_encoding) noteCodings(sv(value));
    if (f == bhttp::field::expect) {
      if (core::EqualFoldASCII(sv(value), "100-continue")) {
        expectContinue = true;
      } else {
        badExpect = true;
      }
    }
  }
  void on_header_impl(beast::error_code&) override {
    headerDone = Clock::now();
    if (onHead) onHead();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // A declared length is only a claim: reserve a little, grow with what arrives.
    if (length) req_.MutableBody().reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // The codings of one Transfer-Encoding line, in order (empty list elements
  // are allowed and skipped).
  void noteCodings(std::string_view value) {
    hasTransferEncoding = true;
    while (true) {
      size_t comma = value.find(',');
      std::string_view coding = core::TrimSpace(value.substr(0, comma));
      if (core::EqualFoldASCII(coding, "chunked")) {
        chunkedTwice = chunkedTwice || seenChunked_;
        seenChunked_ = true;
        chunkedLast = true;
      } else if (!coding.empty()) {
        otherCoding = true;
        chunkedLast = false;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }

  // Keeps the body up to the limit; past it, parsing stops (body_limit) and
  // the request goes to its handler cut.
  size_t append(beast::string_view body, beast::error_code& ec) {
    std::string& b = req_.MutableBody();
    size_t room = bodyLimit - b.size();
    if (body.size() > room) {
      b.append(body.data(), room);
      truncated = true;
      ec = bhttp::error::body_limit;
      return body.size();
    }
    b.append(body.data(), body.size());
    return body.size();
  }

  Request& req_;
  bool seenChunked_ = false;
};

// The lane for blocking handlers: up to `max` threads, started as work
// arrives and kept; tasks beyond them queue in arrival order.
class BlockingLane {
 public:
  explicit BlockingLane(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~BlockingLane() { Stop(); }

  void Submit(std::function<void()> task) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.NotifyOne();
    }
  }

  // Joins the threads after their current task; queued tasks are dropped.
  void Stop() EXCLUDES(mu_) {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
      core::MutexLock lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
      dropped.swap(queue_);
    }
    cv_.NotifyAll();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

 private:
  void loop() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    while (true) {
      ++idle_;
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();  // tasks catch their own exceptions
      task = nullptr;
      lock.Lock();
    }
  }

  const size_t max_;
  core::Mutex mu_;
  core::CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A time limit that is zero or negative means none.
std::optional<core::Duration> limit(core::Duration d) {
  if (d > core::Duration::zero()) return d;
  return std::nullopt;
}

}  // namespace

class Conn;

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)) {
    if (opts.readHeaderTimeout == core::Duration::zero()) opts.readHeaderTimeout = opts.readTimeout;
    if (opts.idleTimeout == core::Duration::zero()) opts.idleTimeout = opts.readTimeout;
    if (opts.maxConnections == 0) opts.maxConnections = 1;
    unsigned hw = std::thread::hardware_concurrency();
    // A few threads serve loopback-speed traffic best.
    baseThreads = opts.threads > 0 ? static_cast<size_t>(opts.threads) : std::clamp(hw, 2u, 4u);
    for (size_t i = 0; i < baseThreads; ++i) loops.push_back(std::make_unique<Loop>());
    acceptStrand.emplace(net::make_strand(*loops[0]->ioc));
    // Deadlines are checked every tick: a twentieth of the shortest limit,
    // between 5ms and 100ms.
    core::Duration shortest = kLinger;
    for (auto d : {opts.readHeaderTimeout, opts.readTimeout, opts.writeTimeout, opts.idleTimeout}) {
      if (d > core::Duration::zero() && d < shortest) shortest = d;
    }
    sweepTick = std::clamp<core::Duration>(shortest / 20, 5ms, 100ms);
  }

  ServerOptions opts;
  Handler handler;
  BlockingLane lane{static_cast<size_t>(std::max(opts.blockingThreads, 1))};
  // Parent of the contexts of blocking requests; cancelled when the server is destroyed.
  std::pair<core::Context, core::CancelFunc> base = core::WithCancel(core::Context());
  // One event loop per network thread. Its counters tell the watch when
  // every thread of the loop is stuck inside a handler.
  struct Loop {
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::atomic<size_t> total{0}, busy{0};
    std::atomic<uint64_t> handlersDone{0};
    uint64_t lastDone = 0;        // the watch's own
    core::Duration stalledFor{};  // ... and so is this: how long no handler has finished with every thread busy
  };
  std::vector<std::unique_ptr<Loop>> loops;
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
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> conns GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 0;
  bool acceptPaused GUARDED_BY(mu) = false;
  // Connections chosen for eviction or closed, not yet gone: their places are free.
  std::atomic<size_t> leaving{0};
  bool hasRoomLocked() REQUIRES(mu) {
    return conns.size() - std::min(conns.size(), leaving.load()) < opts.maxConnections;
  }
  std::atomic<bool> shuttingDown{false};

  // The thread pool.
  struct PoolThread {
    std::thread t;
    Loop* loop = nullptr;
    std::atomic<pid_t> tid{0};  // set by the thread itself
    bool done = false;
  };
  core::Mutex poolMu;
  std::list<PoolThread> threads GUARDED_BY(poolMu);
  bool poolStopped GUARDED_BY(poolMu) = false;
  size_t baseThreads = 2;
  size_t extraThreads GUARDED_BY(poolMu) = 0;

  core::Result<tcp::endpoint> resolve();
  core::Error listen();
  void startPool();
  void stopPool();
  void spawnLocked(Loop& loop, bool extra) REQUIRES(poolMu);
  void poolLoop(std::list<PoolThread>::iterator self, Loop& loop, bool extra);
  bool anyRunnableLocked(const Loop& loop) REQUIRES(poolMu);
  // Runs the handler, turning an exception into a 500. `counted`: on a
  // network thread, where a handler that does not return stalls the loop.
  void runHandler(const Request& req, Response& res, bool counted);

  void doAccept();
  void startAccept();
  // A connection that may be given up at the cap, as one scan saw it.
  struct Evictee {
    std::shared_ptr<Conn> conn;
    int64_t seen;  // its standing then
    int rank;      // 1 idle, 2 slow
    int64_t late;  // how long idle, or behind the minimum rate (ns)
  };
  std::vector<Evictee> evictionOrder();
  std::shared_ptr<Conn> claimNext(std::vector<Evictee>& order, size_t& next);
  void acceptAtCap();
  bool listenQueueReady();
  void onAccept(const beast::error_code& ec, tcp::socket sock);
  bool adopt(tcp::socket sock);
  void connGone(uint64_t id);
  std::vector<std::shared_ptr<Conn>> liveConns();
  void closeListener();
  void sweep();
  void sweepLoop();
  // Called every `period` by the sweep thread.
  void watchPool(core::Duration period);
  void teardown();
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock, uint64_t id)
      : srv_(srv), id_(id), sock_(std::move(sock)), acceptedAt_(Clock::now()), credit_(acceptedAt_ + kFirstCredit) {
    standing_.store(standingOf(credit_, kReading), std::memory_order_relaxed);
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    req_.SetRemoteAddr(ec ? std::string() : endpointText(ep));
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.set_option(net::socket_base::keep_alive(true), ec);
    sock_.non_blocking(true, ec);  // doWrite's first attempt must not wait
  }
  ~Conn() {
    if (leaving_.load(std::memory_order_relaxed)) srv_.leaving.fetch_sub(1);
    srv_.connGone(id_);
  }

  // The connection's place counts as free from now on (chosen for eviction or closed).
  void markLeaving() {
    if (!leaving_.exchange(true)) srv_.leaving.fetch_add(1);
  }

  auto executor() { return sock_.get_executor(); }

  void start() {
    reqStart_ = acceptedAt_;  // the first request's head is due counted from the accept
    doRead();
  }

  // Shutdown began: a connection between requests closes now; one in the
  // middle of a request finishes it and closes after the answer.
  void shutdownNotice() {
    if (reading_ && !parser_ && buf_.size() == 0) closeNow();
  }

  void forceClose() { closeNow(); }

  // Deadline of the operation under way, in steady-clock nanoseconds (0: none).
  // The server's sweep reads it from another thread.
  int64_t deadlineNs() const { return deadline_.load(std::memory_order_relaxed); }

  // The connection's standing for eviction (see standingOf), read by the
  // acceptor from another thread.
  int64_t standing() const { return standing_.load(std::memory_order_relaxed); }
  // Claims the connection for eviction once; false when its standing changed
  // meanwhile (input arrived) or it was claimed already. A claimed connection
  // closes at its next read, whatever that brings.
  bool claimForEviction(int64_t seen) {
    if (!standing_.compare_exchange_strong(seen, kClaimed)) return false;
    markLeaving();
    return true;
  }

  // Run on the connection's strand when the sweep saw the deadline pass.
  void onDeadline() {
    int64_t d = deadlineNs();
    if (d != 0 && Clock::now().time_since_epoch().count() >= d) closeNow();
  }

 private:
  struct Piece {
    size_t headEnd;  // head_ up to here goes before bodies_[body]
    size_t body;
  };

  bool betweenRequests() const { return !parser_ && buf_.size() == 0; }

  std::optional<TimePoint> readDeadline(TimePoint now) const {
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

  void doRead() {
    if (closed_) return;
    if (srv_.shuttingDown.load() && betweenRequests()) return closeNow();
    TimePoint now = Clock::now();
    setDeadline(readDeadline(now));
    publishStanding(now);
    startRead();
  }

  // Waiting for input: idle since now, or in a request whose bytes so far
  // pay for kMinReceiveRate up to credit_.
  void publishStanding(TimePoint now) {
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

  // One read at a time: the blocking lane and the final drain may find one
  // already under way, whose completion then serves them.
  void startRead() {
    if (reading_ || closed_ || peerDone_) return;
    reading_ = true;
    sock_.async_read_some(buf_.prepare(kReadChunk),
                          [self = shared_from_this()](const beast::error_code& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const beast::error_code& ec, size_t n) {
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

  void startRequest() {
    if (idle_) {
      idle_ = false;
      reqStart_ = Clock::now();
      credit_ = reqStart_ + kFirstCredit;
      rxCredited_ = rx_ - buf_.size();
    }
    req_.Reset();
    parser_.emplace(req_);
    parser_->eager(true);
    if (srv_.opts.route) {
      // The route decides once the head is in; the parser itself sets no limit.
      parser_->body_limit(boost::none);
      parser_->onHead = [this] { routeHead(); };
    } else {
      parser_->body_limit(static_cast<std::uint64_t>(srv_.opts.maxBodyBytes));
    }
    blocking_ = false;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opts.maxHeaderBytes, UINT32_MAX)));
    headChecked_ = false;
    continueSent_ = false;
  }

  // Where the body limit and the handler's thread come from: the matched
  // route, or none for a request the router will refuse (no body is read).
  void routeHead() {
    RequestParser& p = *parser_;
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

  void process() {
    if (inLane_ || writing_ || closed_) return;
    while (!closeAfter_ && buf_.size() > 0 && outBytes() < kMaxBatchBytes) {
      if (!parser_) startRequest();
      beast::error_code ec;
      auto in = buf_.data();
      parser_->inBegin = static_cast<const char*>(in.data());
      parser_->inEnd = parser_->inBegin + in.size();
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
    if (!head_.empty()) return doWrite();
    if (closeAfter_) return finish();
    doRead();
  }

  // Checks made once the head is in, before any body is read.
  bool checkHead() {
    const RequestParser& p = *parser_;
    reqWriteDeadline_.reset();
    if (auto d = limit(srv_.opts.writeTimeout)) {
      reqWriteDeadline_ = p.headerDone + *d;
      extendWriteDeadline(*reqWriteDeadline_);
    }
    if (req_.Version() >= 11 ? p.hostCount != 1 : p.hostCount > 1) {
      queueError(400, "400 Bad Request: missing required Host header");
      return false;
    }
    if (p.folded) {
      queueError(400, "400 Bad Request: obsolete line folding");
      return false;
    }
    // Framing that another reader could take differently ends here: only
    // "chunked" alone, in HTTP/1.1 and without a length, frames a body.
    if (p.hasTransferEncoding) {
      if (req_.Version() < 11 || p.hasContentLength || !p.chunkedLast || p.chunkedTwice) {
        queueError(400, "400 Bad Request: invalid Transfer-Encoding");
        return false;
      }
      if (p.otherCoding) {
        queueError(501, "501 Not Implemented: unsupported transfer coding");
        return false;
      }
    }
    if (!validTarget(req_)) {
      queueError(400, "400 Bad Request: malformed request target");
      return false;
    }
    if (p.badExpect) {
      queueError(417, "417 Expectation Failed");
      return false;
    }
    return true;
  }

  void maybeContinue() {
    if (continueSent_ || !parser_->expectContinue || req_.Version() < 11) return;
    continueSent_ = true;
    head_ += "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto dl = readDeadline(Clock::now())) extendWriteDeadline(*dl);
  }

  // A chunk line (size and extensions) or a trailer block reached the head's
  // limit without ending.
  void refuseChunkLine() {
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

  void failRequest(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      queueError(413, "413 Request Entity Too Large");
    } else if (ec == bhttp::error::header_limit) {
      queueError(431, "431 Request Header Fields Too Large");
    } else {
      queueError(400, "400 Bad Request");
    }
  }

  void queueError(int status, std::string_view body) {
    if (auto d = limit(srv_.opts.writeTimeout)) extendWriteDeadline(Clock::now() + *d);
    head_ += "HTTP/1.1 ";
    appendNumber(head_, static_cast<uint64_t>(status));
    head_ += ' ';
    head_ += sv(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
    head_ += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    appendSecurityHeaders(head_);
    head_ += "Date: ";
    head_ += httpDate();
    head_ += "\r\nContent-Length: ";
    appendNumber(head_, body.size());
    head_ += "\r\nConnection: close\r\n\r\n";
    head_ += body;
    closeAfter_ = true;
    lingerAfter_ = true;
  }

  // The request with its body cut (or not read at all): handled as it is,
  // then the connection closes, since the rest of the body is still unread.
  bool dispatchCut() {
    req_.SetBodyTruncated(true);
    closeAfter_ = true;
    lingerAfter_ = true;
    return dispatch();
  }

  // Runs the handler of a complete request inline, or hands it to the
  // blocking lane (true: the connection waits for afterLane).
  bool dispatch() {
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
    }
    completeDispatch();
    return false;
  }

  void completeDispatch() {
    bool head = req_.Method() == "HEAD";
    // Checked after the handler: a shutdown that began meanwhile ends the connection too.
    bool closing = closeAfter_ || !parser_->keep_alive() || srv_.shuttingDown.load() ||
                   hasToken(res_.Header("Connection"), "close");
    queueResponse(head, closing);
    parser_.reset();
    idle_ = true;
    ++served_;
    if (closing) closeAfter_ = true;
    // A large body would otherwise stay reserved for the life of the connection.
    if (req_.MutableBody().capacity() > 64 * 1024) req_.MutableBody() = std::string();
  }

  void startLane() {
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

  void afterLane() {
    inLane_ = false;
    reqCancel_();
    reqCancel_ = core::CancelFunc();
    req_.SetContext(core::Context());
    if (closed_) return;
    completeDispatch();
    process();
  }

  // The answer's head, and a small body after it, is written into head_ in
  // place: its size is bounded first (every header the handler set, and the
  // most the server's own lines take), head_ grows once, and each piece is
  // copied after the one before.
  void queueResponse(bool headReq, bool closing) {
    int status = res_.Status();
    if (status < 200 || status > 999) {
      res_.Reset();
      status = 500;
      res_.SetStatus(500);
      res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
      setSecurityHeaders(res_);
      res_.Body() = "Internal Server Error\n";
    }
    const bool bodyAllowed = status != 204 && status != 304;
    std::string_view reason = sv(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status))));
    if (reason == "<unknown-status>") reason = "";
    const std::string_view date = httpDate();
    std::string& body = res_.Body();
    const bool inlineBody = !headReq && bodyAllowed && !body.empty() && body.size() <= kInlineBody;
    constexpr size_t kNumber = 20;                        // the most digits of a uint64_t
    size_t bound = 9 + kNumber + 1 + reason.size() + 2 +  // "HTTP/1.1 200 OK\r\n"
                   6 + date.size() + 2 +                  // "Date: ...\r\n"
                   16 + kNumber + 2 +                     // "Content-Length: ...\r\n"
                   24 + 2;                                // "Connection: keep-alive\r\n\r\n"
    for (const auto& [name, value] : res_.Headers()) bound += name.size() + 2 + value.size() + 2;
    if (inlineBody) bound += body.size();
    const size_t start = head_.size();
    head_.resize_and_overwrite(start + bound, [&](char* out, size_t) {
      char* w = out + start;
      auto put = [&w](std::string_view s) {
        std::memcpy(w, s.data(), s.size());
        w += s.size();
      };
      auto putNumber = [&w](uint64_t v) { w = std::to_chars(w, w + kNumber, v).ptr; };
      put("HTTP/1.1 ");
      putNumber(static_cast<uint64_t>(status));
      put(" ");
      put(reason);
      put("\r\n");
      bool hasDate = false;
      std::string_view declaredLength;
      for (const auto& [name, value] : res_.Headers()) {
        if (!validHeaderName(name)) continue;
        // Framing is the server's: the body is always sent whole with its length.
        switch (name.size()) {
          case 14:
            if (core::EqualFoldASCII(name, "Content-Length")) {
              declaredLength = value;
              continue;
            }
            break;
          case 17:
            if (core::EqualFoldASCII(name, "Transfer-Encoding")) continue;
            break;
          case 10:
            if (core::EqualFoldASCII(name, "Connection")) continue;
            break;
          case 4:
            if (core::EqualFoldASCII(name, "Date")) hasDate = true;
            break;
          default: break;
        }
        put(name);
        put(": ");
        w = putHeaderValue(w, value);
        put("\r\n");
      }
      if (!hasDate) {
        put("Date: ");
        put(date);
        put("\r\n");
      }
      if (bodyAllowed) {
        put("Content-Length: ");
        uint64_t declared = 0;
        auto [end, ec] =
            std::from_chars(declaredLength.data(), declaredLength.data() + declaredLength.size(), declared);
        const bool declaredOK =
            !declaredLength.empty() && ec == std::errc() && end == declaredLength.data() + declaredLength.size();
        // A HEAD answer may state the length a GET would carry without producing the body.
        putNumber(headReq && body.empty() && declaredOK ? declared : body.size());
        put("\r\n");
      }
      if (closing) {
        put("Connection: close\r\n");
      } else if (req_.Version() < 11) {
        put("Connection: keep-alive\r\n");
      }
      put("\r\n");
      if (inlineBody) put(body);
      return static_cast<size_t>(w - out);
    });
    if (headReq || !bodyAllowed || body.empty() || inlineBody) return;
    pieces_.push_back(Piece{head_.size(), bodies_.size()});
    bodyBytes_ += body.size();
    bodies_.push_back(std::move(body));
    body = std::string();
  }

  // Time limits are enforced by the server's periodic sweep rather than a
  // timer per operation: moving a deadline is then a single store, with no
  // timer to arm and cancel (and no extra handler to run) per read and write.
  void setDeadline(std::optional<TimePoint> t) {
    deadline_.store(t ? std::max<int64_t>(1, t->time_since_epoch().count()) : 0, std::memory_order_relaxed);
  }

  size_t outBytes() const { return head_.size() + bodyBytes_; }

  void extendWriteDeadline(TimePoint t) {
    if (!writeDeadline_ || t > *writeDeadline_) writeDeadline_ = t;
  }

  void doWrite() {
    bufs_.clear();
    size_t prev = 0;
    for (const Piece& p : pieces_) {
      if (p.headEnd > prev) bufs_.emplace_back(head_.data() + prev, p.headEnd - prev);
      bufs_.emplace_back(bodies_[p.body].data(), bodies_[p.body].size());
      prev = p.headEnd;
    }
    if (head_.size() > prev) bufs_.emplace_back(head_.data() + prev, head_.size() - prev);
    if (writeDeadline_) {
      // The answer is already too late (a handler overran the write limit).
      if (*writeDeadline_ <= Clock::now()) return closeNow();
    }
    setDeadline(writeDeadline_);
    // Most answers fit in the socket's send buffer: they are written here at
    // once, with no completion to wait for; only a remainder goes through the
    // event loop.
    beast::error_code ec;
    const size_t total = net::buffer_size(bufs_);
    size_t n = sock_.write_some(bufs_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec.clear();
      n = 0;
    }
    if (ec || n == total) return wrote(ec);
    size_t first = 0;
    while (n >= bufs_[first].size()) n -= bufs_[first++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<ptrdiff_t>(first));
    bufs_.front() += n;
    writing_ = true;
    net::async_write(sock_, bufs_, [self = shared_from_this()](const beast::error_code& wec, size_t) {
      self->writing_ = false;
      self->wrote(wec);
    });
  }

  void wrote(const beast::error_code& ec) {
    head_.clear();
    pieces_.clear();
    bodies_.clear();
    bodyBytes_ = 0;
    // A request whose head is in (its body follows "100 Continue", or it
    // came in the same batch) keeps its own limit for the answer still due.
    writeDeadline_.reset();
    if (parser_ && headChecked_) writeDeadline_ = reqWriteDeadline_;
    if (ec) return closeNow();
    if (closeAfter_) return finish();
    process();
  }

  // The last answer is written: close, draining unread input first when the
  // request was refused (its body may still be on the way).
  void finish() {
    if (closed_) return;
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if ((!lingerAfter_ && buf_.size() == 0) || peerDone_) return closeNow();
    buf_.clear();
    setDeadline(Clock::now() + kLinger);
    draining_ = true;
    startRead();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    markLeaving();
    if (inLane_) reqCancel_();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  Server::Impl& srv_;
  const uint64_t id_;
  tcp::socket sock_;
  std::atomic<int64_t> deadline_{0};
  std::atomic<int64_t> standing_{0};
  std::atomic<bool> leaving_{false};
  const TimePoint acceptedAt_;
  TimePoint credit_;         // the received bytes of this request pay for its time up to here
  uint64_t rx_ = 0;          // bytes received on the connection
  uint64_t rxCredited_ = 0;  // ... of them counted in credit_
  uint64_t served_ = 0;      // answers given
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Request req_;
  Response res_;
  TimePoint reqStart_{};
  bool idle_ = false;  // between requests after an answer (not before the first)
  bool reading_ = false;
  bool headChecked_ = false;
  bool continueSent_ = false;
  bool closeAfter_ = false;
  bool lingerAfter_ = false;
  bool closed_ = false;
  bool blocking_ = false;  // the current request's handler runs on the blocking lane
  bool inLane_ = false;    // ... and is running there now
  bool writing_ = false;
  bool draining_ = false;  // the last answer is out; input is read and dropped until the close
  bool peerDone_ = false;  // the client closed its side
  core::CancelFunc reqCancel_;

  std::string head_;
  std::vector<std::string> bodies_;
  std::vector<Piece> pieces_;
  size_t bodyBytes_ = 0;
  std::vector<net::const_buffer> bufs_;
  std::optional<TimePoint> writeDeadline_;
  std::optional<TimePoint> reqWriteDeadline_;  // the current request's, once its head is in
};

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
      tcp::resolver r(*loops[0]->ioc);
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
  tcp::resolver r(*loops[0]->ioc);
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

// ---- thread pool -------------------------------------------------------------

// The loop of the network thread running now (nullptr elsewhere).
thread_local Server::Impl::Loop* currentLoop = nullptr;

void Server::Impl::startPool() {
  core::MutexLock lock(poolMu);
  for (auto& loop : loops) {
    loop->work.emplace(loop->ioc->get_executor());
    spawnLocked(*loop, false);
  }
}

void Server::Impl::spawnLocked(Loop& loop, bool extra) {
  // Reap threads that left after a quiet spell.
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done) {
      it->t.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  auto it = threads.emplace(threads.end());
  it->loop = &loop;
  loop.total.fetch_add(1);
  if (extra) ++extraThreads;
  it->t = std::thread([this, it, &loop, extra] { poolLoop(it, loop, extra); });
}

void Server::Impl::poolLoop(std::list<PoolThread>::iterator self, Loop& loop, bool extra) {
  currentLoop = &loop;
  self->tid.store(static_cast<pid_t>(::gettid()));
  net::io_context& ioc = *loop.ioc;
  auto lastWork = Clock::now();
  std::optional<TimePoint> spareSince;
  while (true) {
    try {
      if (!extra) {
        ioc.run();
        break;
      }
      if (ioc.stopped()) break;
      const auto now = Clock::now();
      if (ioc.run_for(100ms) > 0) lastWork = Clock::now();
      // Another thread of the loop outside a handler: this one is spare.
      const bool spare = loop.busy.load() + 1 < loop.total.load();
      if (!spare) {
        spareSince.reset();
      } else if (!spareSince) {
        spareSince = now;
      }
      if (Clock::now() - lastWork >= kExtraThreadIdle || (spareSince && now - *spareSince >= kExtraThreadSpare)) {
        core::MutexLock lock(poolMu);
        if (ioc.stopped() || poolStopped) break;
        loop.total.fetch_sub(1);
        --extraThreads;
        self->done = true;
        return;
      }
    } catch (const std::exception& e) {
      core::LogError("http: server loop failed", {{"error", e.what()}});
    }
  }
  core::MutexLock lock(poolMu);
  self->done = true;
}

// Whether a thread of the loop is running or waiting for a CPU ("R" in
// /proc), rather than asleep.
bool Server::Impl::anyRunnableLocked(const Loop& loop) {
  for (const PoolThread& t : threads) {
    if (t.loop != &loop || t.done) continue;
    const pid_t tid = t.tid.load();
    if (tid == 0) return true;  // just started
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const char* close = std::strrchr(buf, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'R') return true;
  }
  return false;
}

// Every thread of a loop inside a handler and none finished for a whole
// watch period: its handlers are blocking, so the loop gets one more thread.
void Server::Impl::watchPool(core::Duration period) {
  for (auto& loop : loops) {
    uint64_t done = loop->handlersDone.load(std::memory_order_relaxed);
    bool stalled = loop->busy.load() >= loop->total.load() && done == loop->lastDone;
    loop->lastDone = done;
    if (!stalled) {
      loop->stalledFor = core::Duration::zero();
      continue;
    }
    loop->stalledFor += period;
    core::MutexLock lock(poolMu);
    if (poolStopped || extraThreads >= kMaxExtraThreads) return;
    if (loop->stalledFor < kRunnableStall && anyRunnableLocked(*loop)) continue;
    loop->stalledFor = core::Duration::zero();
    spawnLocked(*loop, true);
  }
}

void Server::Impl::stopPool() {
  std::list<PoolThread> old;
  {
    core::MutexLock lock(poolMu);
    poolStopped = true;
    old.swap(threads);
  }
  for (auto& loop : loops) {
    loop->work.reset();
    loop->ioc->stop();
  }
  for (auto& t : old) {
    if (!t.t.joinable()) continue;
    if (t.t.get_id() == std::this_thread::get_id()) {
      t.t.detach();  // called from a handler: this thread ends by itself
    } else {
      t.t.join();
    }
  }
}

void Server::Impl::runHandler(const Request& req, Response& res, bool counted) {
  Loop* loop = counted ? currentLoop : nullptr;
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
    res.Reset();
    res.SetStatus(500);
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    setSecurityHeaders(res);
    res.Body() = "Internal Server Error\n";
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
    std::shared_ptr<Conn> victim = claimNext(order, next);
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
    tcp::socket sock(net::make_strand(*loops[nextLoop++ % loops.size()]->ioc));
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
  std::vector<std::shared_ptr<Conn>> all = liveConns();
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
std::shared_ptr<Conn> Server::Impl::claimNext(std::vector<Evictee>& order, size_t& next) {
  while (next < order.size()) {
    Evictee& e = order[next++];
    if (e.conn->claimForEviction(e.seen)) return std::move(e.conn);
  }
  return nullptr;
}

void Server::Impl::startAccept() {
  // Connections are dealt out to the loops in turn.
  net::io_context& ioc = *loops[nextLoop++ % loops.size()]->ioc;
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
  std::shared_ptr<Conn> c;
  {
    core::MutexLock lock(mu);
    if (shuttingDown.load()) return false;
    uint64_t id = nextID++;
    c = std::make_shared<Conn>(*this, std::move(sock), id);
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

std::vector<std::shared_ptr<Conn>> Server::Impl::liveConns() {
  std::vector<std::shared_ptr<Conn>> out;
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
  std::vector<std::shared_ptr<Conn>> all;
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
    watchPool(kWatch);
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
  stopPool();
  // No thread runs the loop any more: drop what is left while the rest of
  // this object (which connections report to) still exists.
  acceptRetry.reset();
  acceptor.reset();
  acceptStrand.reset();
  // Destroying the loop destroys its pending handlers and with them the last
  // references to the connections.
  for (auto& loop : loops) loop->ioc.reset();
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
  s.startPool();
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
