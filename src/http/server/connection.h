// One client connection of the HTTP server: reading requests, running their
// handlers (inline, or on the blocking lane), writing the answers, its time
// limits and its standing for eviction at the connection cap. Private to the
// HTTP server.
//
// Each connection alternates between reading (with the time limit of its
// phase: idle, head, body), running the handlers of every complete request in
// its buffer, and writing their answers in one gathered write. Its time
// limits are deadlines that the server's sweep checks every few milliseconds.
// With a route lookup (ServerOptions::route) the body limit is the matched
// route's: a longer body reaches the handler cut at the limit and the rest is
// never read; an unmatched request is answered at once without its body.
// Everything but the atomics runs on the connection's strand.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "http/server/answers.h"
#include "http/server/http.h"
#include "http/server/request_parser.h"

namespace httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = core::Clock;
using TimePoint = Clock::time_point;

// After an error answer, unread input is drained this long before the close,
// so the peer's kernel does not answer our close with a reset that drops the answer.
inline constexpr auto kLinger = std::chrono::milliseconds(500);

// A connection's standing for eviction at the cap, published for the
// acceptor: 0 for none (in a handler or writing), kClaimed once chosen, else
// a steady-clock time in nanoseconds shifted left by two with its kind in the
// low bits: since when it is idle, or up to when its received bytes pay for
// the time its request is taking.
enum standingKind : int64_t { kReading = 1, kIdle = 2, kBusyIdle = 3 };
inline constexpr int64_t kClaimed = -1;

// "ip:port", "[ip6]:port"; an IPv4-mapped IPv6 address as IPv4.
std::string endpointText(const tcp::endpoint& ep);

class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(Server::Impl& srv, tcp::socket sock, uint64_t id);
  ~connection();

  // The connection's place counts as free from now on (chosen for eviction or closed).
  void markLeaving();

  auto executor() { return sock_.get_executor(); }

  // Starts reading the first request.
  void start();

  // Shutdown began: a connection between requests closes now; one in the
  // middle of a request finishes it and closes after the answer.
  void shutdownNotice();

  // Closes at once (chosen for eviction).
  void forceClose() { closeNow(); }

  // Deadline of the operation under way, in steady-clock nanoseconds (0: none).
  // The server's sweep reads it from another thread.
  int64_t deadlineNs() const { return deadline_.load(std::memory_order_relaxed); }

  // The connection's standing for eviction (see standingKind), read by the
  // acceptor from another thread.
  int64_t standing() const { return standing_.load(std::memory_order_relaxed); }

  // Claims the connection for eviction once; false when its standing changed
  // meanwhile (input arrived) or it was claimed already. A claimed connection
  // closes at its next read, whatever that brings.
  bool claimForEviction(int64_t seen);

  // Run on the connection's strand when the sweep saw the deadline pass.
  void onDeadline();

 private:
  // The clock, read at most once between the connection's steps that may
  // take time: an event of the loop (a read, a write, the blocking lane's
  // answer) and a handler. Until the next such step, the time read stands
  // for now: what follows takes microseconds.
  TimePoint now() {
    if (!nowRead_) {
      now_ = Clock::now();
      nowRead_ = true;
    }
    return now_;
  }
  void timePassed() { nowRead_ = false; }

  // Reading.
  bool betweenRequests() const { return !parser_ && buf_.size() == 0; }
  std::optional<TimePoint> readDeadline(TimePoint now) const;
  void doRead();
  // Waiting for input: idle since now, or in a request whose bytes so far
  // pay for kMinReceiveRate up to credit_.
  void publishStanding(TimePoint now);
  // One read at a time: the blocking lane and the final drain may find one
  // already under way, whose completion then serves them.
  void startRead();
  void onRead(const beast::error_code& ec, size_t n);

  // Parsing and checking.
  void startRequest();
  // Where the body limit and the handler's thread come from: the matched
  // route, or none for a request the router will refuse (no body is read).
  void routeHead();
  void process();
  // Checks made once the head is in, before any body is read.
  bool checkHead();
  void maybeContinue();
  // A chunk line (size and extensions) or a trailer block reached the head's
  // limit without ending.
  void refuseChunkLine();
  void failRequest(const beast::error_code& ec);
  void queueError(int status, std::string_view body);

  // Handling.
  // The request with its body cut (or not read at all): handled as it is,
  // then the connection closes, since the rest of the body is still unread.
  bool dispatchCut();
  // Runs the handler of a complete request inline, or hands it to the
  // blocking lane (true: the connection waits for afterLane).
  bool dispatch();
  void completeDispatch();
  void startLane();
  void afterLane();

  // Writing and closing.
  // Time limits are enforced by the server's periodic sweep rather than a
  // timer per operation: moving a deadline is then a single store, with no
  // timer to arm and cancel (and no extra handler to run) per read and write.
  void setDeadline(std::optional<TimePoint> t);
  void extendWriteDeadline(TimePoint t);
  void doWrite();
  void wrote(const beast::error_code& ec);
  // The last answer is written: close, draining unread input first when the
  // request was refused (its body may still be on the way).
  void finish();
  void closeNow();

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
  std::optional<requestParser> parser_;
  Request req_;
  Response res_;
  TimePoint reqStart_{};
  TimePoint now_{};
  bool nowRead_ = false;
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
  answerBatch out_;
  std::optional<TimePoint> writeDeadline_;
  std::optional<TimePoint> reqWriteDeadline_;  // the current request's, once its head is in
};

}  // namespace httpserver
