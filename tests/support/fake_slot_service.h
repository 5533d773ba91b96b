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
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "iotauth/device.h"
#include "support/fake_http_server.h"

namespace testsupport {

class FakeSlotService {
 public:
  enum class Endpoint { Snapshot, Versions, Register, Other };

  // Listens at once on an ephemeral port of 127.0.0.1.
  FakeSlotService();
  FakeSlotService(const FakeSlotService&) = delete;
  FakeSlotService& operator=(const FakeSlotService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const { return server_.BaseURL(); }
  uint16_t Port() const { return server_.Port(); }

  // The answer given once the queue of an endpoint is empty. Defaults: an empty
  // snapshot, an empty version map, {} for a registration, 404 elsewhere.
  void SetDefault(Endpoint e, FakeAnswer a);
  // Answers given once each, in order, before the default.
  void Enqueue(Endpoint e, FakeAnswer a);
  // Serves `s` from now on: its devices as the snapshot, its versions as the
  // version map.
  void ServeSnapshot(const iotauth::Snapshot& s);
  // While set, every request of every endpoint gets this answer, ahead of
  // the queues and the defaults (an outage of the whole service); nullopt
  // ends it. Requests are still recorded.
  void SetOutage(std::optional<FakeAnswer> a);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Endpoint e) const;
  // TCP connections accepted so far.
  int ConnectionCount() const { return server_.ConnectionCount(); }
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every open connection and joins all threads.
  // Idempotent; the destructor calls it.
  void Stop() { server_.Stop(); }

  // Which endpoint a request target names (path only, query ignored).
  static Endpoint EndpointOf(std::string_view target);

  // Success bodies in the slot service's envelope {"data": ...}.
  static std::string SnapshotBody(const iotauth::Snapshot& s);
  static std::string VersionsBody(const iotauth::VersionMap& v);
  // {"message": text}
  static std::string ErrorBody(std::string_view message);

 private:
  FakeAnswer answer(const RecordedRequest& r) EXCLUDES(mu_);
  FakeAnswer next(Endpoint e) REQUIRES(mu_);

  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  std::map<Endpoint, FakeAnswer> defaults_ GUARDED_BY(mu_);
  std::map<Endpoint, std::deque<FakeAnswer>> queues_ GUARDED_BY(mu_);
  std::optional<FakeAnswer> outage_ GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ GUARDED_BY(mu_);
  // Last: it stops first, while what its responder uses still exists.
  FakeHTTPServer server_;
};

}  // namespace testsupport
