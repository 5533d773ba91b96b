// A stand-in for the slot service: an HTTP/1.1 server on 127.0.0.1 with a
// scriptable answer per endpoint, recording every request it receives.
//
//   testsupport::FakeSlotService fake;
//   fake.Enqueue(FakeSlotService::Endpoint::Snapshot, {503, ""});   // once
//   fake.SetDefault(FakeSlotService::Endpoint::Snapshot,
//                   {200, FakeSlotService::SnapshotBody(snapshot)});  // then always
//   ... point the client at fake.BaseURL() ...
//   auto reqs = fake.Requests();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "iotauth/device.h"

namespace testsupport {

struct FakeAnswer {
  int status = 200;
  std::string body;
  // Wait this long before answering (cut short when the fake stops).
  std::chrono::milliseconds delay{0};
  std::string contentType = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first TCP connection accepted, 2 for the next, ...

  // The value of the first header of that name (any letter case).
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeSlotService {
 public:
  enum class Endpoint { Snapshot, Versions, Register, Other };

  // Listens at once on an ephemeral port of 127.0.0.1.
  FakeSlotService();
  ~FakeSlotService();
  FakeSlotService(const FakeSlotService&) = delete;
  FakeSlotService& operator=(const FakeSlotService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  uint16_t Port() const { return port_; }

  // The answer given once the queue of an endpoint is empty. Defaults: an empty
  // snapshot, an empty version map, {} for a registration, 404 elsewhere.
  void SetDefault(Endpoint e, FakeAnswer a);
  // Answers given once each, in order, before the default.
  void Enqueue(Endpoint e, FakeAnswer a);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Endpoint e) const;
  // TCP connections accepted so far.
  int ConnectionCount() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every open connection and joins all threads.
  // Idempotent; the destructor calls it.
  void Stop();

  // Which endpoint a request target names (path only, query ignored).
  static Endpoint EndpointOf(std::string_view target);

  // Success bodies in the slot service's envelope {"data": ...}.
  static std::string SnapshotBody(const iotauth::Snapshot& s);
  static std::string VersionsBody(const iotauth::VersionMap& v);
  // {"message": text}
  static std::string ErrorBody(std::string_view message);

 private:
  struct Listener;
  struct Conn;
  void acceptLoop();
  void serve(std::unique_ptr<Conn> c);
  FakeAnswer next(Endpoint e);

  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Endpoint, FakeAnswer> defaults_;
  std::map<Endpoint, std::deque<FakeAnswer>> queues_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  std::set<int> openFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testsupport
