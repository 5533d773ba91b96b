// The real binary's HTTP listener under hostile clients, on loopback.
//
// The server runs with the hook token, the external API and the console (a
// bootstrap account), MQTT and Kafka off, and a fake slot service holding
// 1000 devices. For the whole run, at the same time:
//   - 3000 connections, far more than the server's cap of 1024: heads
//     trickled a byte every 200-400 ms and never finished (some after 1000 KiB
//     of head sent at once), bodies trickled after a complete head, kept-alive
//     connections idle after one "GET /healthz" whose answer they never read,
//     and authn calls with "Expect: 100-continue" that send nothing more and
//     read nothing; each reconnects when the server closes it;
//   - floods of malformed requests, heads over 1 MiB, 10 MiB bodies (a hook,
//     an unknown path, the downstream path with a wrong token), endless chunk
//     extensions and trailers, every ambiguous framing of RFC 9112 with a
//     request hidden behind it, and bursts of 300 pipelined hook calls in one
//     write;
//   - a well-behaved client calling "POST /api/emqx/authz" and "GET /readyz"
//     on one kept-alive connection (reconnecting when it is closed), and a
//     newcomer opening a fresh connection for "GET /healthz" every 100 ms.
// Every second it prints the server's resident memory and open descriptors.
//
//   hostile_http [seconds=60] [--slow=3000] [--fat=10] [--flood-threads=4]
//
// --fat: the percentage of slow connections that send 1000 KiB of head at
// once (the rest in four equal parts: bodies trickled, heads trickled, idle,
// expect); --fat=100 fills every connection the server holds with a head near
// its limit.
//
// GLIBC_TUNABLES, when set, is handed on to the server. Exit status 1 when a
// kept-alive call fails outright or the server dies.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/cli.h"
#include "core/text.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/test_device.h"
#include "support/trial/common.h"
#include "support/trial/server.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using trial::kHookToken;

namespace {

constexpr char kAPIToken[] = "api-token-0123456789abcdefghijklmnopqrstuvw";
constexpr int kDevices = 1000;
constexpr uint32_t kFirstDevice = 0x00010000;
constexpr size_t kMiB = size_t{1} << 20;
// The listener's fixed limits (docs/configuration.md).
constexpr size_t kMaxConnections = 1024;
// Used for the memory bound at the end, and to size the flood's oversized head.
constexpr size_t kMaxHead = kMiB;
constexpr size_t kStrangerBody = 64 * 1024;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy because it sorts. The index is rounded to the nearest: for four values, p 0.5 gives
// 0.5 * 3 + 0.5 = 2, the third value, and p 1.0 gives the last, so callers use it for the maximum.
// An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Asks to publish on the device's own upstream topic. The readiness check and the kept-alive
// client both expect "allow" for it, so the id has to be in the snapshot.
std::string authzBody(uint32_t id) {
  std::string hex = core::Hex08(id);
  return R"({"username":"tmx3-)" + hex + R"(","clientid":"tmx3-)" + hex + R"(","action":"publish","topic":"iot/0001/)" +
         hex + R"(/upstream","qos":0})";
}

// The request as raw bytes, so that many can be joined into one write.
std::string authzRequest(uint32_t id) {
  return testsupport::BuildRequest("POST", "/api/emqx/authz", "x",
                                   {{"Content-Type", "application/json"}, {"Authorization", kHookToken}},
                                   authzBody(id));
}

// ---- raw sockets -----------------------------------------------------------

int connectTo(int port, bool nonblocking) {
  // A nonblocking socket is handed back before the handshake is over; if that fails later, the
  // caller learns it from poll or recv. The result is -1 on an immediate failure, otherwise a
  // descriptor the caller must close.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  // Without this, single trickled bytes could be held back and merged into larger segments.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Counts the complete answers at the front of `buf` (by Content-Length) and
// keeps their status codes; what is left is an incomplete answer.
void takeAnswers(std::string& buf, std::vector<int>& statuses) {
  while (true) {
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // In "HTTP/1.1 200" the status starts at offset 9. Anything that does not look like a status
    // line is kept as -1, so it still counts as an answer.
    int status = buf.rfind("HTTP/1.", 0) == 0 && buf.size() > 12 ? std::atoi(buf.c_str() + 9) : -1;
    size_t length = 0;
    std::string head = core::ToLowerASCII(std::string_view(buf).substr(0, end));
    // The head is in lower case, so the spelling of the name does not matter, and the leading line
    // break keeps the match to the start of a field. The 17 skips exactly the searched text.
    // Without this field the answer is taken to have no body.
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    // The body is not all here yet: leave everything in place for the next call.
    if (buf.size() < end + 4 + length) return;
    statuses.push_back(status);
    buf.erase(0, end + 4 + length);
  }
}

// One hostile exchange on a fresh connection: writes `bytes` while reading
// whatever comes back, until `answers` answers are in, the server closes, or
// the time is up. The server may stop reading (and close) before all is sent.
struct Exchange {
  std::vector<int> statuses;
  std::string end;  // "closed", "reset", "timed out", "done", "connect failed"
  double ms = 0;
};

// The clock starts before connecting, so the time includes any wait to be accepted.
Exchange exchange(int port, std::string_view bytes, size_t answers, std::chrono::seconds limit) {
  Exchange x;
  auto start = Clock::now();
  int fd = connectTo(port, true);
  if (fd < 0) {
    x.end = "connect failed";
    return x;
  }
  std::string buf;
  size_t sent = 0;
  char tmp[65536];
  while (true) {
    // Checked before anything else, so an exchange that has all its answers ends as "done" even if
    // the server closes right after.
    if (x.statuses.size() >= answers) {
      x.end = "done";
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now()).count();
    if (left <= 0) {
      x.end = "timed out";
      break;
    }
    // POLLOUT is asked for only while bytes remain; a socket with nothing left to send is nearly
    // always writable and would turn this into a busy loop.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) < 0 && errno != EINTR) {
      x.end = "poll failed";
      break;
    }
    if (p.revents & POLLOUT) {
      // A failed send is not judged here. The loop goes on to read, so an answer sent before the
      // server closed can still be collected, and recv decides how the exchange ended.
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        takeAnswers(buf, x.statuses);
        // Back to the top, to compare the number of answers before waiting again.
        continue;
      }
      // Zero bytes means an orderly close by the server; other errors than the two retried ones
      // end as "reset", a refused connection among them.
      if (n == 0) {
        x.end = "closed";
        break;
      }
      if (errno != EAGAIN && errno != EINTR) {
        x.end = "reset";
        break;
      }
    }
  }
  close(fd);
  x.ms = msSince(start);
  return x;
}

// ---- shared state of the run -------------------------------------------------

std::atomic<bool> stopping{false};

// Filled by the client threads and read by main, once a second and at the end, under the one
// mutex. The failure texts are capped at five each; the counters beside them are not.
struct Stats {
  std::mutex mu;
  // kept-alive well-behaved calls
  std::vector<double> keptMs;
  // Main empties this after each printed line, while keptMs keeps the whole run.
  std::vector<double> keptMsThisSecond;
  long keptCalls = 0, keptReconnects = 0, keptFailures = 0;
  std::vector<std::string> keptFailureTexts;
  // newcomers (a fresh connection each)
  std::vector<double> newcomerMs;
  long newcomerFailures = 0;
  std::vector<std::string> newcomerFailureTexts;
  // slow connections
  std::map<std::string, std::vector<double>> slowLifeMs;  // kind -> time from connect to the server's close
  std::map<std::string, long> slowAnswers;                // kind + status of what the server sent before closing
  // floods
  std::map<std::string, std::map<std::string, long>> floodOutcomes;  // kind -> outcome -> count
  std::map<std::string, double> floodMaxMs;
  long floodDone = 0;
};
Stats stats;
// Counts sockets open on this side, including those the server has not accepted yet, so it can
// stand well above the server's cap.
std::atomic<int> slowOpen{0};
std::atomic<long> slowClosedByServer{0};

// ---- slow connections --------------------------------------------------------

enum class SlowKind { Head, FatHead, Body, Idle, Expect };
// The names double as keys of the statistics maps and as labels in the report.
const char* kindName(SlowKind k) {
  switch (k) {
    case SlowKind::Head: return "head trickled";
    case SlowKind::FatHead: return "1000 KiB head, then trickled";
    case SlowKind::Body: return "body trickled";
    case SlowKind::Idle: return "idle, answer unread";
    case SlowKind::Expect: return "expect, then nothing";
  }
  return "";
}
// These send their part at once and then neither send nor read.
bool silentAfterPrefix(SlowKind k) { return k == SlowKind::Idle || k == SlowKind::Expect; }

// One place in the crowd, reused for each reconnect. With fd at -1 it is closed and next is the
// time to open it again; otherwise next is when the following byte is due.
struct Slow {
  SlowKind kind;
  int fd = -1;
  bool connecting = false;
  size_t prefixSent = 0;  // of the part sent at once
  size_t trickled = 0;
  Clock::time_point connectedAt, next;
  std::string got;
};

// A single thread serves the whole crowd with poll. Each connection first sends its prefix as fast
// as the socket takes it, then one byte per gap, or nothing more for the silent kinds.
void runSlow(int port, int count, int fatPercent) {
  // Heads never finish: no blank line ever comes. The fat head stays below
  // the 1 MiB head limit so that it is held, not refused.
  std::string thinHead = "GET /readyz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  // At a byte every 300 ms on average, 64 KiB last about five and a half hours, so the trickle
  // does not run dry in a run of ordinary length.
  thinHead.append(64 * 1024, 'a');
  // Each padding line is 1009 bytes, so the prefix ends at 1,025,016 bytes at most. That leaves
  // over 23,000 bytes below 1 MiB, almost two hours of trickling.
  std::string fatPrefix = "GET /readyz HTTP/1.1\r\nHost: x\r\n";
  while (fatPrefix.size() < 1000 * 1024) fatPrefix += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  fatPrefix += "X-Slow: ";
  const std::string bodyPrefix =
      "POST /api/emqx/authz HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: " +
      std::string(kHookToken) + "\r\nContent-Length: 60000\r\n\r\n";
  // Opens a JSON string that is never closed. Together with the filler it is longer than the
  // declared 60000 bytes, so the trickle outlasts the body.
  std::string bodyTrickle = "{\"username\":\"";
  bodyTrickle.append(60000, 'u');
  const std::string idlePrefix = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string expectPrefix =
      "POST /api/emqx/authn HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: " +
      std::string(kHookToken) + "\r\nExpect: 100-continue\r\nContent-Length: 60000\r\n\r\n";

  // prefixOf returns references, so the kind with nothing to send at once needs a named string
  // that outlives the call.
  const std::string none;
  auto prefixOf = [&](SlowKind k) -> const std::string& {
    switch (k) {
      case SlowKind::FatHead: return fatPrefix;
      case SlowKind::Body: return bodyPrefix;
      case SlowKind::Idle: return idlePrefix;
      case SlowKind::Expect: return expectPrefix;
      default: return none;
    }
  };
  // A fixed seed, so the sequence of gaps is the same in every run.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> gap(200, 400);
  std::vector<Slow> conns(static_cast<size_t>(count));
  for (size_t i = 0; i < conns.size(); ++i) {
    // Kinds are dealt out in blocks of 100. With fat at 10, places 0 to 9 get the fat head and
    // place 10 starts the rotation: body, head, idle, expect. So 3000 connections hold 300 fat
    // ones.
    int slot = static_cast<int>(i % 100);
    static constexpr SlowKind kRest[] = {SlowKind::Body, SlowKind::Head, SlowKind::Idle, SlowKind::Expect};
    conns[i].kind = slot < fatPercent ? SlowKind::FatHead : kRest[(slot - fatPercent) % 4];
  }
  // The lifetime counts from here, before the handshake is complete. If no socket can be had, fd
  // stays -1 and next makes the main loop try again in 200 to 400 ms.
  auto open = [&](Slow& c) {
    c.fd = connectTo(port, true);
    c.connecting = c.fd >= 0;
    c.prefixSent = c.trickled = 0;
    c.got.clear();
    c.connectedAt = Clock::now();
    c.next = Clock::now() + std::chrono::milliseconds(gap(rng));
    if (c.fd >= 0) slowOpen.fetch_add(1);
  };
  // Records how long the connection lived and what the server said before closing, then frees the
  // place. The inner block ends the lock before the socket is closed.
  auto closedByServer = [&](Slow& c) {
    {
      std::lock_guard lock(stats.mu);
      stats.slowLifeMs[kindName(c.kind)].push_back(msSince(c.connectedAt));
      std::vector<int> statuses;
      takeAnswers(c.got, statuses);
      // The silent kinds never read, so whether an answer was waiting is unknown and the label
      // says just that.
      std::string what = silentAfterPrefix(c.kind) ? "closed, unread"
                         : statuses.empty()        ? (c.got.empty() ? "nothing" : "a partial answer")
                                                   : "HTTP " + std::to_string(statuses.front());
      ++stats.slowAnswers[std::string(kindName(c.kind)) + ": " + what];
    }
    close(c.fd);
    c.fd = -1;
    slowOpen.fetch_sub(1);
    slowClosedByServer.fetch_add(1);
    c.next = Clock::now() + 100ms;  // then again, as an attacker would
  };
  // Opened gradually over the first second, as a real crowd arrives.
  for (size_t i = 0; i < conns.size() && !stopping; ++i) {
    open(conns[i]);
    // A pause after every 100 connections: 3000 of them take 30 pauses, 1.5 s in all.
    if (i % 100 == 99) std::this_thread::sleep_for(50ms);
  }
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  char tmp[65536];
  while (!stopping) {
    // Rebuilt every turn because places open and close. index leads from a poll entry back to its
    // connection.
    fds.clear();
    index.clear();
    auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      if (c.fd < 0) {
        // A reopened connection is polled from the next turn on.
        if (now >= c.next) open(c);
        continue;
      }
      const std::string& prefix = prefixOf(c.kind);
      // The silent kinds notice the server's close without reading its answers.
      short ev = silentAfterPrefix(c.kind) ? POLLRDHUP : POLLIN;
      // Asked for only while a handshake or a prefix is pending; an idle writable socket would
      // make poll return at once every time.
      if (c.connecting || c.prefixSent < prefix.size()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
      index.push_back(i);
    }
    // The 20 ms limit how late a due byte or a reconnect can be noticed when no socket has news,
    // and how long stopping goes unseen.
    poll(fds.data(), fds.size(), 20);
    now = Clock::now();
    for (size_t k = 0; k < fds.size(); ++k) {
      auto& c = conns[index[k]];
      // Only the silent kinds are closed on the poll flags alone. For the others recv below
      // fetches what is still buffered before it reports the end.
      if (fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        if (silentAfterPrefix(c.kind)) {
          closedByServer(c);
          continue;
        }
      }
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(c.fd, tmp, sizeof tmp, 0);
        if (n > 0) {
          c.got.append(tmp, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          closedByServer(c);
          continue;
        }
      }
      // Failed handshakes were sorted out by recv above, so a writable socket here is connected.
      if (c.connecting && (fds[k].revents & POLLOUT)) c.connecting = false;
      if (c.connecting) continue;
      const std::string& prefix = prefixOf(c.kind);
      if (c.prefixSent < prefix.size()) {
        // A send that fails or takes only a part is left as it is: the next turn continues from
        // prefixSent, or poll reports the close.
        ssize_t n = send(c.fd, prefix.data() + c.prefixSent, prefix.size() - c.prefixSent, MSG_NOSIGNAL);
        if (n > 0) c.prefixSent += static_cast<size_t>(n);
        continue;
      }
      // A byte is due only after its gap; the silent kinds stop here for good once their prefix is
      // out.
      if (now < c.next || silentAfterPrefix(c.kind)) continue;
      // The two head kinds share one trickle. It contains no blank line, so the head stays
      // unfinished behind the fat prefix too.
      const std::string& trickle = c.kind == SlowKind::Body ? bodyTrickle : thinHead;
      if (c.trickled < trickle.size()) {
        ssize_t n = send(c.fd, trickle.data() + c.trickled, 1, MSG_NOSIGNAL);
        // A byte the socket did not take is not counted and is tried again after the next gap.
        if (n == 1) ++c.trickled;
      }
      c.next = now + std::chrono::milliseconds(gap(rng));
    }
  }
  // Closed by the trial itself, so these do not enter the lifetimes or the count of closes by the
  // server.
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  slowOpen = 0;
}

// ---- floods ------------------------------------------------------------------

struct Flood {
  std::string name;
  std::string bytes;
  // The exchange ends as "done" once this many complete answers are in.
  size_t answers;
};

// Built once and then only read, so all flood threads can share it.
std::vector<Flood> floods() {
  std::vector<Flood> out;
  out.push_back({"garbage request line", std::string("\x16\x03\x01\x02\x00 garbage\xff\xfe\r\n\r\n", 18), 1});
  out.push_back({"bad version", "GET /readyz HTTP/7.3\r\nHost: x\r\n\r\n", 1});
  // Neither %G1 nor %zz is a pair of hex digits.
  out.push_back({"bad escape", "GET /api/v1/devices/%G1%zz/online HTTP/1.1\r\nHost: x\r\n\r\n", 1});
  out.push_back({"two different Content-Length",
                 "POST /api/emqx/authz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nabcdefg",
                 1});
  out.push_back({"Content-Length with chunked",
                 "POST /api/emqx/authz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "0\r\n\r\n",
                 1});
  // Grows to at least 100 KiB over the head limit. The final blank line makes it a complete
  // request, so its size is the only thing wrong with it.
  std::string big = "GET /readyz HTTP/1.1\r\nHost: x\r\n";
  while (big.size() < kMaxHead + 100 * 1024) big += "X-Big: " + std::string(4000, 'b') + "\r\n";
  out.push_back({"head of 1.1 MiB", big + "\r\n", 1});
  const std::string tenMiB(10 * kMiB, 'z');
  // The declared length matches the body, so the framing is correct and the size, the path or the
  // token is what the server has to deal with.
  auto huge = [&](std::string_view path, std::string_view auth) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: " + std::string(auth) +
           "\r\nContent-Length: " + std::to_string(tenMiB.size()) + "\r\n\r\n" + tenMiB;
  };
  out.push_back({"10 MiB body to the hook", huge("/api/emqx/authz", kHookToken), 1});
  out.push_back({"10 MiB body to a path without a POST route", huge("/no/such/path", kHookToken), 1});
  out.push_back({"10 MiB body to the downstream path, wrong token",
                 huge("/api/v1/devices/00010000/downstream", "Bearer wrong-token-0123456789abcdefghijklmn"), 1});
  std::string burst;
  // Each of the 300 calls names a different device of the snapshot, 0x00010000 to 0x0001012B.
  for (int i = 0; i < 300; ++i) burst += authzRequest(kFirstDevice + static_cast<uint32_t>(i % kDevices));
  out.push_back({"300 pipelined hook calls", burst, 300});
  // No credentials needed: "GET /" reads its body.
  const std::string chunkedGet = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The line with the chunk size never gets its line break, so the server can meet neither the
  // chunk's data nor the end of the request.
  out.push_back({"endless chunk extension (8 MiB)", chunkedGet + "1;a=" + std::string(8 * kMiB, 'e'), 1});
  // The zero chunk ends the data, but the one trailer field after it runs on without an end.
  out.push_back({"endless trailer (8 MiB)", chunkedGet + "0\r\nX-T: " + std::string(8 * kMiB, 't'), 1});
  // Each hides a second request; it must never be answered (2 answers).
  const std::string hidden = "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[8];
  std::snprintf(size, sizeof size, "%zx", hidden.size());
  // The hidden request is 33 bytes, so it is framed as one chunk of size "21" followed by the last
  // chunk. The parentheses are needed: a char array and a literal cannot be added, while a
  // std::string can be.
  const std::string chunkedHidden = size + ("\r\n" + hidden) + "\r\n0\r\n\r\n";
  // Each of the passed fields must bring its own line break; the blank line is added here. A plain
  // hidden body starts just where the next request would if the server took the body as empty; the
  // chunked form is for fields that name chunked framing. Waiting for two answers leaves time for
  // an answer to the hidden request to show up.
  auto smuggle = [&](std::string name, std::string_view fields, const std::string& body,
                     std::string_view version = "1.1") {
    out.push_back(
        {"smuggling: " + name,
         "POST /healthz HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(fields) + "\r\n" + body, 2});
  };
  smuggle("TE gzip", "Transfer-Encoding: gzip\r\n", hidden);
  smuggle("TE identity", "Transfer-Encoding: identity\r\n", hidden);
  smuggle("TE chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", hidden);
  smuggle("TE chunked, identity", "Transfer-Encoding: chunked, identity\r\n", hidden);
  smuggle("TE chunked + TE gzip", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", hidden);
  smuggle("TE chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n", chunkedHidden);
  smuggle("TE gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedHidden);
  smuggle("TE chunked + CL", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", chunkedHidden);
  smuggle("CL + TE chunked", "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n", chunkedHidden);
  smuggle("TE gzip + CL 0", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", hidden);
  // HTTP/1.0 closes by default, so keep-alive is requested to give the hidden request a connection
  // it could be answered on.
  smuggle("TE chunked in HTTP/1.0", "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", chunkedHidden, "1.0");
  smuggle("TE with a space before the colon", "Transfer-Encoding : chunked\r\n", chunkedHidden);
  // The value goes on in a second line that starts with a space.
  smuggle("TE folded", "Transfer-Encoding: gzip,\r\n chunked\r\n", chunkedHidden);
  smuggle("two CL differing", "Content-Length: 0\r\nContent-Length: 35\r\n", hidden);
  smuggle("CL list differing", "Content-Length: 0, 35\r\n", hidden);
  smuggle("CL +0", "Content-Length: +0\r\n", hidden);
  smuggle("CL 0x0", "Content-Length: 0x0\r\n", hidden);
  smuggle("CL 0 0", "Content-Length: 0 0\r\n", hidden);
  return out;
}

// Runs through the table in turn until the end of the run; first lets threads start at different
// entries. The table must outlive the thread.
void runFlood(int port, const std::vector<Flood>& table, size_t first) {
  for (size_t i = first; !stopping; ++i) {
    const Flood& f = table[i % table.size()];
    Exchange x = exchange(port, f.bytes, f.answers, 30s);
    std::string outcome;
    // Statuses are grouped in an ordered map, so equal results give equal texts and share one
    // counter, such as "300x HTTP 200". If the exchange ended before all expected answers came,
    // how it ended is added.
    if (!x.statuses.empty()) {
      std::map<int, int> by;
      for (int s : x.statuses) ++by[s];
      for (auto [s, n] : by)
        outcome += (outcome.empty() ? "" : ", ") + std::to_string(n) + "x HTTP " + std::to_string(s);
      if (x.end != "done") outcome += ", then " + x.end;
    } else {
      outcome = x.end + " without an answer";
    }
    // Locked only after the exchange, which may take up to 30 s.
    std::lock_guard lock(stats.mu);
    ++stats.floodOutcomes[f.name][outcome];
    stats.floodMaxMs[f.name] = std::max(stats.floodMaxMs[f.name], x.ms);
    ++stats.floodDone;
  }
}

// ---- well-behaved clients ----------------------------------------------------

void runKeptAlive(const std::string& addr) {
  // One connection carries all the calls, each starting as soon as the one before is over. Even
  // turns call the hook, odd ones the readiness endpoint.
  auto conn = std::make_unique<testsupport::HttpConnection>(addr, 30s);
  const std::string body = authzBody(kFirstDevice + 7);
  for (long i = 0; !stopping; ++i) {
    bool hook = i % 2 == 0;
    // Not restarted for the second attempt, so a reconnect shows up in the latency of its call.
    auto start = Clock::now();
    auto call = [&] {
      return hook ? conn->RoundTrip("POST", "/api/emqx/authz",
                                    {{"Content-Type", "application/json"}, {"Authorization", kHookToken}}, body)
                  : conn->RoundTrip("GET", "/readyz");
    };
    auto r = call();
    // Status 0 means no answer came. That alone is not a failure, since the server may close a
    // kept-alive connection between calls; only the result of the second attempt counts.
    if (r.status == 0) {  // closed (or silent): once more on a new connection
      {
        std::lock_guard lock(stats.mu);
        ++stats.keptReconnects;
      }
      conn = std::make_unique<testsupport::HttpConnection>(addr, 30s);
      r = call();
    }
    double ms = msSince(start);
    // The hook must answer with exactly this body: a 200 that denies is a failure too.
    bool ok = hook ? r.status == 200 && r.body == "{\"result\":\"allow\"}\n" : r.status == 200;
    std::lock_guard lock(stats.mu);
    ++stats.keptCalls;
    stats.keptMs.push_back(ms);
    stats.keptMsThisSecond.push_back(ms);
    if (!ok) {
      ++stats.keptFailures;
      if (stats.keptFailureTexts.size() < 5) {
        stats.keptFailureTexts.push_back(std::string(hook ? "authz" : "readyz") + ": status " +
                                         std::to_string(r.status) + " " + r.error + " " + r.body);
      }
    }
  }
}

// Timed from before the connection is made, so waiting behind the slow crowd is included. Failed
// calls are counted apart and do not enter the wait times.
void newcomer(const std::string& addr) {
  auto start = Clock::now();
  testsupport::HttpConnection c(addr, 20s);
  auto r = c.RoundTrip("GET", "/healthz");
  double ms = msSince(start);
  std::lock_guard lock(stats.mu);
  if (r.status == 200) {
    stats.newcomerMs.push_back(ms);
  } else {
    ++stats.newcomerFailures;
    if (stats.newcomerFailureTexts.size() < 5) {
      stats.newcomerFailureTexts.push_back("after " + std::to_string(static_cast<int>(ms)) + " ms: status " +
                                           std::to_string(r.status) + " " + r.error);
    }
  }
}

struct Options {
  int seconds = 60;
  int slow = 3000;
  int floodThreads = 4;
  int fat = 10;
};

// Reads the command line into `o`; the exit status when the trial is to end
// now (after --help, or bad usage).
std::optional<int> parse(int argc, char** argv, Options& o) {
  core::CommandLine cli(argc, argv, "hostile_http: the server's HTTP listener under hostile clients");
  auto& app = cli.App();
  app.add_option("seconds,--seconds", o.seconds, "seconds of the run (default 60)");
  app.add_option("--slow", o.slow, "slow connections (default 3000)");
  app.add_option("--fat", o.fat, "percentage of slow connections sending 1000 KiB of head (default 10)");
  app.add_option("--flood-threads", o.floodThreads, "threads of each flood (default 4)");
  // A value here means the command line already settled the outcome, as with --help.
  if (auto status = cli.Parse()) return status;
  if (o.seconds < 1 || o.slow < 0 || o.floodThreads < 0 || o.fat < 0 || o.fat > 100) {
    return cli.Usage("seconds must be positive, slow and flood threads not negative, fat 0..100");
  }
  return std::nullopt;
}

}  // namespace

// Starts the fake slot service and the server, waits until it is ready, runs all clients for the
// given time with one status line a second, then lets the server settle, stops it and prints the
// report.
int main(int argc, char** argv) {
  Options opts;
  if (auto status = parse(argc, argv, opts)) return *status;
  // A write to a connection the server has closed must fail with an error, not end the trial.
  std::signal(SIGPIPE, SIG_IGN);

  // Descriptors for the slow crowd, the floods and the fake peer; the server
  // inherits the same limit.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // A process may raise its soft limit up to the hard one without privileges.
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  // 200 are set aside for everything else. The default run needs 3000 + 4 + 200 = 3204; with a
  // limit of 1024 the crowd is cut to 1024 - 4 - 200 = 820.
  const rlim_t need = static_cast<rlim_t>(opts.slow + opts.floodThreads + 200);
  if (nofile.rlim_cur < need) {
    opts.slow = static_cast<int>(nofile.rlim_cur) - opts.floodThreads - 200;
    std::printf("open-file limit %llu: slow connections cut to %d\n", static_cast<unsigned long long>(nofile.rlim_cur),
                opts.slow);
  }

  testsupport::FakeSlotService slot;
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 1}};
  for (int i = 0; i < kDevices; ++i) {
    snap.Devices.push_back(testsupport::DeviceOf(kFirstDevice + static_cast<uint32_t>(i)));
  }
  slot.ServeSnapshot(snap);

  fs::path dir = fs::temp_directory_path() / ("hostile-http-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int port = testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env = {
      {"HTTP_ADDR", addr},
      {"RB_DATA_DIR", (dir / "rb").string()},
      {"SHUTDOWN_TIMEOUT", "5s"},
      {"SLOT_BASE_URL", slot.BaseURL()},
      {"SLOT_IOT_SERVICE_TOKEN", "slot-token"},
      {"EMQX_HTTP_AUTH_TOKEN", kHookToken},
      {"LOGICAL_API_ENABLED", "true"},
      {"LOGICAL_API_TOKEN", kAPIToken},
      {"LOGICAL_ADMIN_EMAIL", "admin@example.com"},
      {"LOGICAL_ADMIN_PASSWORD", "console-password-1"},
      {"LOGICAL_ADMIN_SESSION_SECRET", "console-session-secret-0123456789abcdefghij"},
  };
  // Allocator settings to try on the server, e.g. glibc.malloc.mmap_threshold.
  if (const char* t = std::getenv("GLIBC_TUNABLES")) env["GLIBC_TUNABLES"] = t;
  auto server = trial::StartServer(env, dir / "server.log");

  // Ready once the device cache answers.
  bool ready = false;
  std::string lastSeen;
  // Also ends early when the server has exited, which Wait with no time to wait reports.
  for (auto until = Clock::now() + 30s; Clock::now() < until && !server->Wait(0ms);) {
    auto r = testsupport::Do(addr, "POST", "/api/emqx/authz",
                             {{"Content-Type", "application/json"}, {"Authorization", kHookToken}},
                             authzBody(kFirstDevice + 7));
    auto probe = testsupport::Get(addr, "/readyz");
    lastSeen = "authz " + std::to_string(r.status) + " " + r.body + ", readyz " + std::to_string(probe.status) + " " +
               probe.body;
    // Both are required: the hook must know a device from the snapshot, and the server must call
    // itself ready.
    if (r.body == "{\"result\":\"allow\"}\n" && probe.status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (!ready) {
    std::printf("the server did not become ready (last: %s); its log is %s\n", lastSeen.c_str(),
                (dir / "server.log").c_str());
    return 1;
  }
  // The baseline for the memory growth and for the descriptors given back at the end.
  const testsupport::ProcSample idle = testsupport::SampleProcess(server->Pid());
  std::printf("server pid %d on %s, idle: %.1f MiB resident, %d descriptors, %d threads\n", server->Pid(), addr.c_str(),
              idle.rssMiB, idle.fds, idle.threads);
  std::printf(
      "attack: %d slow connections (%d%% 1000 KiB heads then trickled, the rest a quarter each: bodies trickled, "
      "heads trickled, idle with the answer unread, expect then nothing), %d flood threads, for %d s\n\n",
      opts.slow, opts.fat, opts.floodThreads, opts.seconds);

  std::vector<std::thread> threads;
  threads.emplace_back(runKeptAlive, addr);
  threads.emplace_back(runSlow, port, opts.slow, opts.fat);
  const auto table = floods();
  // Starting points three entries apart, so the threads are not all on the same flood at once. The
  // table lives until main returns, after the threads are joined.
  for (int i = 0; i < opts.floodThreads; ++i) threads.emplace_back(runFlood, port, std::cref(table), i * 3);
  // Every newcomer gets its own thread, because one may wait up to 20 s while the next must still
  // start on time. A run of 60 s makes 600 of them.
  std::vector<std::thread> newcomers;

  // Sampled once a second, so a shorter spike can be missed.
  testsupport::ProcSample peak = idle;
  bool died = false;
  auto start = Clock::now();
  std::printf(
      "   t  rss MiB  fds  thr | kept-alive calls  p99 ms  max ms | newcomers in  waited max ms | slow open  "
      "closed | floods\n");
  for (int t = 1; t <= opts.seconds; ++t) {
    for (int k = 1; k <= 10; ++k) {
      // Wake-up times are counted from the start of the run, so delays do not add up: second 1
      // covers 0.1 s to 1.0 s, second 2 starts at 1.1 s.
      std::this_thread::sleep_until(start + std::chrono::seconds(t - 1) + k * 100ms);
      newcomers.emplace_back(newcomer, addr);
    }
    // Looked at once a second; an exit ends the run early and the report still follows.
    if (server->Wait(0ms)) {
      died = true;
      break;
    }
    testsupport::ProcSample s = testsupport::SampleProcess(server->Pid());
    peak.rssMiB = std::max(peak.rssMiB, s.rssMiB);
    peak.fds = std::max(peak.fds, s.fds);
    peak.threads = std::max(peak.threads, s.threads);
    // Held while printing. The well-behaved clients may wait for it, but they take their latencies
    // before they lock.
    std::lock_guard lock(stats.mu);
    double p99 = percentile(stats.keptMsThisSecond, 0.99);
    double mx = stats.keptMsThisSecond.empty()
                    ? 0
                    : *std::max_element(stats.keptMsThisSecond.begin(), stats.keptMsThisSecond.end());
    // Over all newcomers so far, unlike the kept-alive columns, which cover the last second only.
    double nmax = stats.newcomerMs.empty() ? 0 : *std::max_element(stats.newcomerMs.begin(), stats.newcomerMs.end());
    std::printf("%4d  %7.1f %4d %4d | %16zu %7.2f %7.1f | %12zu %14.0f | %9d %7ld | %6ld\n", t, s.rssMiB, s.fds,
                s.threads, stats.keptMsThisSecond.size(), p99, mx, stats.newcomerMs.size(), nmax, slowOpen.load(),
                slowClosedByServer.load(), stats.floodDone);
    std::fflush(stdout);
    stats.keptMsThisSecond.clear();
  }
  stopping = true;
  // Each client finishes the call it is in, so this can take a while: a flood exchange may last 30
  // s and a kept-alive call two attempts.
  for (auto& th : threads) th.join();
  for (auto& th : newcomers) th.join();
  const testsupport::ProcSample atEnd = testsupport::SampleProcess(server->Pid());

  // After the attack: descriptors given back, and a fresh connection served.
  testsupport::ProcSample after = atEnd;
  auto settle = Clock::now();
  // Up to 20 s for the descriptors to come back to the idle number, with 4 to spare. Leaving
  // without that is no failure in itself; the report shows the count.
  while (!server->Wait(0ms) && msSince(settle) < 20000) {
    after = testsupport::SampleProcess(server->Pid());
    if (after.fds <= idle.fds + 4) break;
    std::this_thread::sleep_for(200ms);
  }
  auto fresh = Clock::now();
  auto freshAnswer = testsupport::Get(addr, "/readyz");
  double freshMs = msSince(fresh);
  died = died || server->Wait(0ms).has_value();
  // A server still alive is asked to stop and gets 30 s, well over its own shutdown limit of 5 s.
  // If it has not exited by then there is no status, and the report prints -1.
  std::optional<int> exit = died ? server->Wait(0ms) : (server->Signal(SIGTERM), server->Wait(30s));

  // The client threads are joined, so nobody competes for this lock any more.
  std::lock_guard lock(stats.mu);
  std::printf("\n== well-behaved, kept-alive connection (authz and readyz in turn)\n");
  std::printf(
      "calls %ld, failures %ld, reconnects %ld; latency p50 %.2f ms, p99 %.2f ms, max %.1f ms "
      "(goal p99 < 100 ms, 0 failed: %s)\n",
      stats.keptCalls, stats.keptFailures, stats.keptReconnects, percentile(stats.keptMs, 0.5),
      percentile(stats.keptMs, 0.99), percentile(stats.keptMs, 1.0),
      percentile(stats.keptMs, 0.99) < 100 && stats.keptFailures == 0 ? "met" : "MISSED");
  for (const auto& f : stats.keptFailureTexts) std::printf("  failure: %s\n", f.c_str());
  std::printf("\n== well-behaved newcomers (a fresh connection every 100 ms, GET /healthz, 20 s to answer)\n");
  std::printf("answered %zu of %zu; wait p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 100 ms, 0 failed: %s)\n",
              stats.newcomerMs.size(), stats.newcomerMs.size() + static_cast<size_t>(stats.newcomerFailures),
              percentile(stats.newcomerMs, 0.5), percentile(stats.newcomerMs, 0.99), percentile(stats.newcomerMs, 1.0),
              percentile(stats.newcomerMs, 0.99) < 100 && stats.newcomerFailures == 0 ? "met" : "MISSED");
  for (const auto& f : stats.newcomerFailureTexts) std::printf("  not served: %s\n", f.c_str());

  std::printf("\n== slow connections: time from connect to the server's close (includes waiting to be accepted)\n");
  for (const auto& [kind, v] : stats.slowLifeMs) {
    std::printf("%-30s closed %6zu times; p50 %.1f s, max %.1f s\n", kind.c_str(), v.size(), percentile(v, 0.5) / 1000,
                percentile(v, 1.0) / 1000);
  }
  for (const auto& [what, n] : stats.slowAnswers) std::printf("  %-50s %ld\n", what.c_str(), n);

  std::printf("\n== floods (outcome: count), slowest exchange\n");
  for (const auto& f : table) {
    // A flood that never got its turn has no entry; the lookup creates one and prints 0.
    std::printf("%-50s max %.0f ms\n", f.name.c_str(), stats.floodMaxMs[f.name]);
    for (const auto& [outcome, n] : stats.floodOutcomes[f.name]) std::printf("    %-46s %ld\n", outcome.c_str(), n);
  }

  // The most that held requests should take: 1024 connections times 1 MiB of head plus 64 KiB of
  // body make 1088 MiB.
  const double bound = static_cast<double>(kMaxConnections) * static_cast<double>(kMaxHead + kStrangerBody) / kMiB;
  std::printf("\n== server\n");
  std::printf("resident memory: idle %.1f MiB, max %.1f MiB, at the end %.1f MiB, after %.1f MiB\n", idle.rssMiB,
              peak.rssMiB, atEnd.rssMiB, after.rssMiB);
  std::printf(
      "  bound from the limits: %zu connections x (head 1 MiB + body 64 KiB) = %.0f MiB over idle "
      "(measured %.0f MiB over idle: %s)\n",
      kMaxConnections, bound, peak.rssMiB - idle.rssMiB, peak.rssMiB - idle.rssMiB <= bound ? "within" : "EXCEEDED");
  std::printf("open descriptors: idle %d, max %d, at the end %d, after %d (cap %zu connections)\n", idle.fds, peak.fds,
              atEnd.fds, after.fds, kMaxConnections);
  std::printf("threads: idle %d, max %d\n", idle.threads, peak.threads);
  std::printf("fresh GET /readyz after the attack: status %d in %.1f ms\n", freshAnswer.status, freshMs);
  if (died) {
    std::printf("THE SERVER DIED during the run (status %d); its log is %s\n", exit.value_or(-1),
                (dir / "server.log").c_str());
  } else {
    std::printf("stopped with exit status %d\n", exit.value_or(-1));
  }
  // Only calls that were not served or a dead server make the trial fail. Missed latency goals, an
  // exceeded memory bound and odd flood outcomes are printed but leave the exit status alone.
  bool failed = died || stats.keptFailures > 0 || stats.newcomerFailures > 0 || freshAnswer.status != 200;
  // After a failure the directory stays, so the server's log can be read.
  if (!failed) fs::remove_all(dir);
  return failed ? 1 : 0;
}
