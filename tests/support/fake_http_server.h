// The loopback HTTP/1.1 server under the fakes of the server's peers: it
// listens on an ephemeral port of 127.0.0.1, serves each connection on a
// thread of its own (so many slow answers can hang at once) and asks a
// responder for every request. Stop (or the destructor) cuts every delay
// short and joins all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace testsupport {

struct FakeAnswer {
  int status = 200;
  std::string body;
  // Wait this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  std::string contentType = "application/json";
  // Close the connection after the head and this many bytes of the body; the
  // head still announces the whole body (a peer that dies mid-answer).
  std::optional<size_t> cutBodyAt = std::nullopt;
  // With cutBodyAt: hold the connection this long after those bytes before
  // closing it (a peer that stalls mid-answer; cut short when the fake stops).
  std::chrono::milliseconds stallAfterCut{0};
  // When set, the body served instead of `body`: shared, not copied for each
  // answer (a snapshot of a large fleet, served again and again).
  std::shared_ptr<const std::string> sharedBody = nullptr;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;                        // 1 for the first TCP connection accepted, 2 for the next, ...
  std::chrono::steady_clock::time_point at;  // when the whole request had arrived

  // The value of the first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeHTTPServer {
 public:
  // Called on the connection's thread for every request.
  using Responder = std::function<FakeAnswer(const RecordedRequest&)>;

  // Listens at once.
  explicit FakeHTTPServer(Responder responder);
  ~FakeHTTPServer();
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  uint16_t Port() const { return port_; }
  // TCP connections accepted so far.
  int ConnectionCount() const;

  // Closes the listener and every open connection and joins all threads. Idempotent.
  void Stop();

 private:
  struct Listener;
  struct Conn;
  void acceptLoop();
  void serve(std::unique_ptr<Conn> c);

  const Responder responder_;
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;

  mutable core::Mutex mu_;
  core::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int connections_ GUARDED_BY(mu_) = 0;
  std::set<int> openFds_ GUARDED_BY(mu_);
  // Added by the acceptor under mu_; joined by Stop once the acceptor ended.
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
