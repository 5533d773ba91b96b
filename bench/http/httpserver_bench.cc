// Requests per second of the HTTP server with a trivial handler, against a
// floor measured in the same run: a minimal raw-socket responder (one thread
// per connection, no parsing beyond finding the end of each head, one canned
// answer per request). The counters show both rates and their ratio.
//
// Load: 8 kept-alive connections (as the broker keeps), each either pipelining
// 100 requests at a time or sending one request and waiting for its answer.
// HTTP_BENCH_THREADS=n overrides the server's thread count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server/http.h"

namespace {

// Each benchmark drives two servers in one process over loopback, the raw responder and the real
// HTTP server, with identical client loads, and turns the summed wall times into request rates.
// Both servers sit in one static built on first use, while each benchmark run makes its own pair
// of loads. A load's threads wait at a start barrier, exchange a fixed number of requests with
// their server and meet at an end barrier, so a round's time covers its slowest connection.
constexpr int kConnections = 8;
constexpr int kDepth = 100;  // requests per connection and round
constexpr int kRounds = 5;   // rounds per benchmark iteration

// The zeroed address asks for port 0, so the kernel picks a free port; getsockname reads back
// which one, and ntohs gives it to the caller in host order.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 128);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, Nagle's algorithm could hold back a small request until earlier data is
  // acknowledged, and that wait would count as server time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One send may take only part of the bytes, so the view shrinks until it is empty. MSG_NOSIGNAL
// makes a write to a closed peer return an error instead of raising SIGPIPE, which would end the
// benchmark.
bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The floor: answers every request head it sees with a canned response.
class RawResponder {
 public:
  // The socket listens before the constructor returns, so the port is known at once and clients
  // can connect before the acceptor thread first runs.
  RawResponder() {
    lfd_ = listenLoopback(port_);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  ~RawResponder() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    // The acceptor is joined first because it is the one that adds to conns_. Each connection
    // thread then ends once its client has closed, so the loads must be gone by now.
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  static void serve(int fd) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\n"
        "Content-Length: 2\r\n\r\nok";
    std::string in, out;
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t pos = 0, end;
      out.clear();
      // The benchmark's GET requests have no body, so each blank line ends one request. The
      // answers to all heads of a read go out together, and a head cut off by the end of the read
      // stays in the buffer for the next one.
      while ((end = in.find("\r\n\r\n", pos)) != std::string::npos) {
        out += answer;
        pos = end + 4;
      }
      in.erase(0, pos);
      if (!out.empty() && !sendAll(fd, out)) break;
    }
    ::close(fd);
  }

  int lfd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// Counts complete responses in a stream (head, then Content-Length bytes).
class ResponseCounter {
 public:
  // Feeds bytes; returns how many responses completed.
  int Feed(const char* data, size_t n) {
    buf_.append(data, n);
    int done = 0;
    size_t pos = 0;
    while (true) {
      size_t end = buf_.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      size_t cl = buf_.find("Content-Length: ", pos);
      size_t len = 0;
      // A match beyond this head's end belongs to a later response, so the length stays 0.
      if (cl != std::string::npos && cl < end) {
        // 16 is the length of the searched text, so p points at the first digit.
        const char* p = buf_.data() + cl + 16;
        std::from_chars(p, buf_.data() + end, len);
      }
      // The body is not complete yet, so the whole response is kept for the next call. With a
      // length of 2, a response ends 6 bytes after the start of its blank line.
      if (buf_.size() < end + 4 + len) break;
      pos = end + 4 + len;
      ++done;
    }
    buf_.erase(0, pos);
    return done;
  }

 private:
  std::string buf_;
};

// kConnections client threads, each with its own kept-alive connection.
class Load {
 public:
  // Both barriers count the client threads and the caller of Round, 8 + 1 = 9. The batch is
  // finished before the first thread starts and does not change afterwards, so the threads read it
  // without a lock.
  Load(int port, bool pipelined) : pipelined_(pipelined), start_(kConnections + 1), end_(kConnections + 1) {
    std::string req = "GET /ping HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
    for (int i = 0; i < (pipelined ? kDepth : 1); ++i) batch_ += req;
    for (int i = 0; i < kConnections; ++i) {
      int fd = dialLoopback(port);
      threads_.emplace_back([this, fd] { client(fd); });
    }
  }
  // The flag is set before arriving, so the released threads see it and leave without touching the
  // end barrier. Without this arrival they would stay blocked at the start and the joins would
  // never return.
  ~Load() {
    stop_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  // One round on every connection; returns the wall time.
  std::chrono::nanoseconds Round() {
    auto t0 = std::chrono::steady_clock::now();
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    return std::chrono::steady_clock::now() - t0;
  }
  bool failed() const { return failed_.load(); }

 private:
  void client(int fd) {
    ResponseCounter counter;
    char buf[65536];
    while (true) {
      start_.arrive_and_wait();
      if (stop_) break;
      // Pipelined, one pass sends all 100 requests and ends the round; otherwise it takes 100
      // passes of one request each.
      for (int sent = 0; sent < kDepth && fd >= 0;) {
        if (!sendAll(fd, batch_)) {
          failed_ = true;
          break;
        }
        int want = pipelined_ ? kDepth : 1, got = 0;
        while (got < want) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) {
            failed_ = true;
            break;
          }
          got += counter.Feed(buf, static_cast<size_t>(n));
        }
        // After a failed receive the thread gives up the round but still arrives at the end
        // barrier, as Round would otherwise wait forever.
        if (got < want) break;
        sent += want;
      }
      end_.arrive_and_wait();
    }
    if (fd >= 0) ::close(fd);
  }

  bool pipelined_;
  std::string batch_;
  std::barrier<> start_, end_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::vector<std::thread> threads_;
};

struct Servers {
  Servers() {
    httpserver::ServerOptions o;
    o.address = "127.0.0.1:0";
    if (const char* t = std::getenv("HTTP_BENCH_THREADS")) o.threads = std::atoi(t);
    server = std::make_unique<httpserver::Server>(o, [](const httpserver::Request&, httpserver::Response& res) {
      res.SetHeader("Content-Type", "text/plain");
      res.Body() = "ok";
    });
    serving = std::thread([this] { (void)server->ListenAndServe(); });
    std::string addr = server->BoundAddress();
    serverPort = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~Servers() {
    (void)server->Shutdown(core::Context());
    serving.join();
  }
  RawResponder floor;
  std::unique_ptr<httpserver::Server> server;
  std::thread serving;
  int serverPort = 0;
};

// Both benchmarks and all their repeated runs share these servers, which keeps server start-up out
// of the measured rounds.
Servers& servers() {
  static Servers s;
  return s;
}

void run(benchmark::State& state, bool pipelined) {
  Servers& s = servers();
  Load floorLoad(s.floor.port(), pipelined), serverLoad(s.serverPort, pipelined);
  std::chrono::nanoseconds floorTime{0}, serverTime{0};
  for (auto _ : state) {
    // Interleaved, so that both see the same machine load.
    for (int r = 0; r < kRounds; ++r) {
      floorTime += floorLoad.Round();
      serverTime += serverLoad.Round();
    }
  }
  if (floorLoad.failed() || serverLoad.failed()) state.SkipWithError("a connection failed");
  // One iteration sends 5 * 8 * 100 = 4000 requests to each server. Each rate uses that server's
  // own summed time, since the iteration time of the library covers both.
  double requests = static_cast<double>(state.iterations()) * kRounds * kConnections * kDepth;
  double floorRate = requests / std::chrono::duration<double>(floorTime).count();
  double serverRate = requests / std::chrono::duration<double>(serverTime).count();
  state.counters["server_req_per_s"] = serverRate;
  state.counters["floor_req_per_s"] = floorRate;
  state.counters["server_vs_floor"] = serverRate / floorRate;
}

void BM_Pipelined8x100(benchmark::State& state) { run(state, true); }
void BM_KeepAliveNoPipelining8(benchmark::State& state) { run(state, false); }

// The work is done by other threads, so wall time rather than this thread's CPU time has to decide
// how many iterations run.
BENCHMARK(BM_Pipelined8x100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_KeepAliveNoPipelining8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
