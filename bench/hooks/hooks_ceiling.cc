// The ceiling of a hook answer on this machine: a bare server that does only
// what no hook answer can do without, for hooks_bench to set beside the
// server and nginx in the same run.
//
// Per request: read it from a kept-alive connection, parse the HTTP head
// (request line, header lines, Content-Length), check the bearer token, take
// "username" and "topic" (authz) or "password" (authn) from the JSON body,
// look the device up in a hash map of the whole fleet and compare, and write
// a fixed answer. Nothing else: no router, no time limits, no eviction, no
// general JSON reader, no answer built per request. Its threads are as many
// as the server's network threads, each with an epoll loop of its own;
// accepted connections are dealt out to them in turn, as the server does.
//
// With --answers=server the answers take the server's own form instead, byte
// for byte but the date: its headers in its order (the four security
// headers, Content-Type, Cache-Control, Date, Content-Length) and, for an
// authentication "allow", the device's rules with its DeviceID written in.
// That shows what the answer's form alone costs, here and at the client.
//
//   hooks_ceiling --port=P --threads=N --devices=N --first-id=N [--answers=server]
//
// The broker's token comes from HOOKS_CEILING_TOKEN. It prints "ready" on
// standard output once it listens, and runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "support/fleet_device.h"

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Content-Length: ";
constexpr std::string_view kAllow = "{\"result\":\"allow\"}\n";
constexpr std::string_view kDeny = "{\"result\":\"deny\"}\n";
constexpr std::string_view kIgnore = "{\"result\":\"ignore\"}\n";

std::string answer(std::string_view body) {
  return std::string(kHead) + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct Entry {
  std::string password;
  std::string upstreamTopic;
  std::string deviceIDHex;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using Fleet = std::unordered_map<std::string, Entry, TextHash, std::equal_to<>>;

// The server's form of an answer: its head up to the date, and the bodies.
constexpr std::string_view kServerHead =
    "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: "
    "no-referrer\r\nContent-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; script-src "
    "'self' 'unsafe-inline'; connect-src 'self'\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: "
    "no-store\r\nDate: ";
// A device's "allow" from authentication; its DeviceID goes where the zeros are.
constexpr std::string_view kDeviceAllow =
    "{\"acl\":[{\"action\":\"publish\",\"permission\":\"allow\",\"qos\":[0],\"retain\":false,\"topic\":"
    "\"iot/0001/00000000/upstream\"},{\"action\":\"subscribe\",\"permission\":\"allow\",\"qos\":[0],"
    "\"topic\":\"iot/0001/00000000/downstream\"},{\"action\":\"all\",\"permission\":\"deny\",\"topic\":"
    "\"#\"}],\"is_superuser\":false,\"result\":\"allow\"}\n";
const size_t kUpDigits = kDeviceAllow.find("00000000/upstream");
const size_t kDownDigits = kDeviceAllow.find("00000000/downstream");

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

void appendServerAnswer(std::string& out, std::string_view body, const Entry* device) {
  out += kServerHead;
  out += httpDate();
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  const size_t at = out.size();
  out += body;
  if (device != nullptr) {
    out.replace(at + kUpDigits, 8, device->deviceIDHex);
    out.replace(at + kDownDigits, 8, device->deviceIDHex);
  }
}

enum class Decision { Allow, Deny, Ignore };

struct Shared {
  Fleet fleet;
  std::string token;
  bool serverForm = false;
  std::string allow = answer(kAllow), deny = answer(kDeny), ignore = answer(kIgnore);
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text of a plain JSON member `"name":"..."`, or nothing.
std::string_view member(std::string_view body, std::string_view quotedName) {
  size_t at = body.find(quotedName);
  if (at == std::string_view::npos) return {};
  at += quotedName.size();
  while (at < body.size() && (body[at] == ' ' || body[at] == ':')) ++at;
  if (at >= body.size() || body[at] != '"') return {};
  size_t end = body.find('"', ++at);
  return end == std::string_view::npos ? std::string_view() : body.substr(at, end - at);
}

struct Conn {
  int fd = -1;
  std::string in;
  size_t parsed = 0;  // in[0, parsed) is answered
  std::string out;
  size_t written = 0;
};

class Loop {
 public:
  explicit Loop(const Shared& shared) : shared_(shared), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}

  void Adopt(int fd) {
    auto* c = new Conn{};
    c->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = c;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
    }
  }

  // The listener is watched by one loop only.
  void Listen(int fd) {
    listener_ = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Run(std::vector<std::unique_ptr<Loop>>& loops, const std::atomic<bool>& stop) {
    epoll_event events[64];
    size_t next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      int n = ::epoll_wait(ep_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          while (true) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            loops[next++ % loops.size()]->Adopt(fd);
          }
          continue;
        }
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        if (!serve(*c, events[i].events)) {
          ::close(c->fd);
          delete c;
        }
      }
    }
  }

 private:
  // false: the connection is done.
  bool serve(Conn& c, uint32_t events) {
    if (events & EPOLLOUT) {
      if (!flush(c)) return false;
      if (c.written < c.out.size()) return true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return true;
    size_t have = c.in.size();
    c.in.resize(have + kReadChunk);
    ssize_t got = ::read(c.fd, c.in.data() + have, kReadChunk);
    if (got <= 0) return got < 0 && (errno == EAGAIN || errno == EINTR) ? (c.in.resize(have), true) : false;
    c.in.resize(have + static_cast<size_t>(got));
    if (!answerAll(c)) return false;
    if (!flush(c)) return false;
    if (c.written < c.out.size()) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      ev.data.ptr = &c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
    return true;
  }

  bool flush(Conn& c) {
    while (c.written < c.out.size()) {
      ssize_t n = ::write(c.fd, c.out.data() + c.written, c.out.size() - c.written);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.written += static_cast<size_t>(n);
    }
    c.out.clear();
    c.written = 0;
    return true;
  }

  // Answers every complete request in the buffer; false on a request this
  // program does not take (it closes the connection).
  bool answerAll(Conn& c) {
    while (true) {
      std::string_view rest = std::string_view(c.in).substr(c.parsed);
      size_t headEnd = rest.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) {
        if (rest.size() > kMaxHead) return false;
        break;
      }
      std::string_view head = rest.substr(0, headEnd + 2);
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      if (!line.starts_with("POST ") || !line.ends_with(" HTTP/1.1")) return false;
      std::string_view target = line.substr(5, line.size() - 5 - 9);
      size_t length = 0;
      bool tokenOK = false;
      for (size_t at = eol + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        std::string_view h = head.substr(at, end - at);
        at = end + 2;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
        if (equalFold(name, "Content-Length")) {
          length = std::strtoul(std::string(value).c_str(), nullptr, 10);
          if (length > kMaxBody) return false;
        } else if (equalFold(name, "Authorization")) {
          if (value.starts_with("Bearer ")) value = trim(value.substr(7));
          tokenOK = core::ConstantTimeEqual(value, shared_.token);
        }
      }
      if (rest.size() < headEnd + 4 + length) break;
      std::string_view body = rest.substr(headEnd + 4, length);
      c.parsed += headEnd + 4 + length;
      const Entry* device = nullptr;
      const Decision d = decide(target, body, tokenOK, device);
      if (!shared_.serverForm) {
        c.out += d == Decision::Allow ? shared_.allow : d == Decision::Deny ? shared_.deny : shared_.ignore;
      } else if (d != Decision::Allow) {
        appendServerAnswer(c.out, d == Decision::Deny ? kDeny : kIgnore, nullptr);
      } else if (device != nullptr) {
        appendServerAnswer(c.out, kDeviceAllow, device);
      } else {
        appendServerAnswer(c.out, kAllow, nullptr);
      }
    }
    if (c.parsed == c.in.size()) {
      c.in.clear();
      c.parsed = 0;
    } else if (c.parsed > kReadChunk) {
      c.in.erase(0, c.parsed);
      c.parsed = 0;
    }
    return true;
  }

  // `device` is set for an authentication "allow", whose answer carries the device's rules.
  Decision decide(std::string_view target, std::string_view body, bool tokenOK, const Entry*& device) const {
    if (!tokenOK) return Decision::Deny;
    auto it = shared_.fleet.find(member(body, "\"username\""));
    if (it == shared_.fleet.end()) return Decision::Ignore;
    if (target == "/api/emqx/authz") {
      return member(body, "\"topic\"") == it->second.upstreamTopic ? Decision::Allow : Decision::Deny;
    }
    if (!core::ConstantTimeEqual(member(body, "\"password\""), it->second.password)) return Decision::Deny;
    device = &it->second;
    return Decision::Allow;
  }

  const Shared& shared_;
  int ep_;
  int listener_ = -1;
};

std::atomic<bool> stopping{false};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, threads = 0, devices = 0;
  uint32_t firstID = 0;
  bool serverForm = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view p) { return a.starts_with(p) ? std::string(a.substr(p.size())) : std::string(); };
    if (a.starts_with("--port=")) {
      port = std::atoi(value("--port=").c_str());
    } else if (a.starts_with("--threads=")) {
      threads = std::atoi(value("--threads=").c_str());
    } else if (a.starts_with("--devices=")) {
      devices = std::atoi(value("--devices=").c_str());
    } else if (a.starts_with("--first-id=")) {
      firstID = static_cast<uint32_t>(std::strtoul(value("--first-id=").c_str(), nullptr, 0));
    } else if (a == "--answers=server") {
      serverForm = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  const char* token = std::getenv("HOOKS_CEILING_TOKEN");
  if (port <= 0 || threads < 1 || devices < 1 || firstID == 0 || token == nullptr || *token == '\0') {
    std::fprintf(stderr,
                 "usage: HOOKS_CEILING_TOKEN=... hooks_ceiling --port=P --threads=N --devices=N --first-id=N "
                 "[--answers=server]\n");
    return 2;
  }

  Shared shared;
  shared.token = token;
  shared.serverForm = serverForm;
  shared.fleet.reserve(static_cast<size_t>(devices));
  for (int i = 0; i < devices; ++i) {
    iotauth::Device d = testsupport::FleetDevice(firstID + static_cast<uint32_t>(i));
    shared.fleet.emplace(d.Username, Entry{d.SecretHex, "iot/0001/" + d.DeviceIDHex + "/upstream", d.DeviceIDHex});
  }

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1024) != 0) {
    std::perror("hooks_ceiling: listen");
    return 1;
  }

  std::signal(SIGTERM, [](int) { stopping = true; });
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(shared));
  loops[0]->Listen(lfd);
  std::vector<std::thread> running;
  for (auto& loop : loops) running.emplace_back([&, l = loop.get()] { l->Run(loops, stopping); });
  std::printf("ready\n");
  std::fflush(stdout);
  for (auto& t : running) t.join();
  return 0;
}
