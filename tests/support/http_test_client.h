// A small blocking HTTP/1.1 client over a raw TCP socket, for tests that need
// to see exactly what goes over the wire: raw requests, pipelining, time
// limits, closes.
//
//   auto res = testsupport::Get("127.0.0.1:8080", "/healthz");
//   auto res = testsupport::Do(addr, "POST", "/api/x", {{"Content-Type", "application/json"}}, "{}");
//
//   testsupport::HttpConnection c(addr);           // one kept-alive connection
//   c.Send(testsupport::BuildRequest("GET", "/a", addr) + testsupport::BuildRequest("GET", "/b", addr));
//   auto first = c.ReadResponse(), second = c.ReadResponse();
//   EXPECT_TRUE(c.WaitClosed(2s));                 // the server closed it
//
// Header-only; every failure is reported in HttpResponse::error (status 0).
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0 when no complete response was read; see error
  std::string reason;
  HttpHeaders headers;
  std::string body;
  std::string error;

  // The first value of a header (name in any letter case), "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return true;
    }
    return false;
  }
  std::vector<std::string> headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) out.push_back(v);
    }
    return out;
  }

  static bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
};

// One request in wire form. Host is added unless given; Content-Length is
// added when there is a body (or for POST, PUT and PATCH) unless given.
inline std::string BuildRequest(std::string_view method, std::string_view target, std::string_view host,
                                const HttpHeaders& headers = {}, std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasLength = false;
  for (const auto& [k, v] : headers) {
    hasHost = hasHost || HttpResponse::equalFold(k, "Host");
    hasLength =
        hasLength || HttpResponse::equalFold(k, "Content-Length") || HttpResponse::equalFold(k, "Transfer-Encoding");
  }
  if (!hasHost) out.append("Host: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  bool wantsLength = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (!hasLength && wantsLength) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

class HttpConnection {
 public:
  // Connects to "host:port" ("127.0.0.1:8080", "[::1]:8080", "localhost:8080").
  explicit HttpConnection(const std::string& addr, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : addr_(addr), timeout_(timeout) {
    std::string host, port;
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      error_ = "address without port: " + addr;
      return;
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      error_ = std::string("resolve ") + addr + ": " + ::gai_strerror(rc);
      return;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      error_ = std::string("connect ") + addr + ": " + std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (fd_ >= 0) {
      error_.clear();
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~HttpConnection() { Close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& addr() const { return addr_; }
  // How long each read waits for the next bytes.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Writes raw bytes; false when the connection is gone.
  bool Send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }

  // Sends one request and reads its response.
  HttpResponse RoundTrip(std::string_view method, std::string_view target, const HttpHeaders& headers = {},
                         std::string_view body = {}) {
    if (!Send(BuildRequest(method, target, addr_, headers, body))) {
      HttpResponse r;
      r.error = fd_ < 0 ? error_ : "send failed";
      return r;
    }
    return ReadResponse(method == "HEAD");
  }

  // Reads one response: status line, headers and the body by Content-Length
  // (chunked, or up to the close when neither is given). `forHead`: the
  // response to a HEAD request, which has no body whatever its headers say.
  HttpResponse ReadResponse(bool forHead = false) {
    HttpResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(r.error)) {
        if (r.error.empty()) r.error = buf_.empty() ? "connection closed" : "connection closed inside the head";
        return r;
      }
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
      r.error = "bad status line: " + statusLine;
      return r;
    }
    r.status = std::atoi(statusLine.c_str() + 9);
    r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = next + 2;
    }
    if (forHead || r.status < 200 || r.status == 204 || r.status == 304) return r;
    std::string length = r.header("Content-Length");
    if (HttpResponse::equalFold(r.header("Transfer-Encoding"), "chunked")) {
      if (!readChunked(r)) r.status = 0;
      return r;
    }
    if (!length.empty()) {
      size_t want = std::stoul(length);
      while (buf_.size() < want) {
        if (!fill(r.error)) {
          if (r.error.empty()) r.error = "connection closed inside the body";
          r.status = 0;
          return r;
        }
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
      return r;
    }
    std::string err;
    while (fill(err)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Waits for the server to close the connection (EOF or reset) and throws away
  // anything it still sends. True when it closed within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
    return true;
  }

  // True when bytes (or a close) arrive within `timeout`, without consuming them.
  bool Readable(std::chrono::milliseconds timeout) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads more bytes into buf_; false on close, error or timeout (err set for the last two).
  bool fill(std::string& err) {
    if (fd_ < 0) {
      err = error_.empty() ? "not connected" : error_;
      return false;
    }
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        err = "timed out waiting for the response";
        return false;
      }
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = std::string("recv: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  bool readChunked(HttpResponse& r) {
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(r.error)) return false;
      }
      size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      while (buf_.size() < size + 2) {
        if (!fill(r.error)) return false;
      }
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return true;  // trailers are not expected from the servers under test
    }
  }

  std::string addr_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string error_;
  std::string buf_;
};

// One request on a fresh connection.
inline HttpResponse Do(const std::string& addr, std::string_view method, std::string_view target,
                       const HttpHeaders& headers = {}, std::string_view body = {}) {
  HttpConnection c(addr);
  if (!c.ok()) {
    HttpResponse r;
    r.error = c.error();
    return r;
  }
  return c.RoundTrip(method, target, headers, body);
}

inline HttpResponse Get(const std::string& addr, std::string_view target, const HttpHeaders& headers = {}) {
  return Do(addr, "GET", target, headers);
}

}  // namespace testsupport
