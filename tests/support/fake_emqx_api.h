// A stand-in for the broker's REST management API: an HTTP/1.1 server on
// 127.0.0.1 that answers "GET /api/v5/clients/{clientid}" behind HTTP Basic
// credentials (401 when they are wrong), scriptable per client id or for all
// clients, recording every request it receives. Each connection is served on
// a thread of its own, so many slow answers can hang at once; Stop (or the
// destructor) cuts every delay short.
//
//   testsupport::FakeEMQXAPI api;  // key kKey, secret kSecret
//   api.SetAnswer("dev-1", FakeEMQXAPI::Record("dev-1", true));
//   api.SetDefault({500, "{}"});                     // every other client
//   api.SetDefault({200, "{}", std::chrono::seconds(30)});  // slow
//   ... cfg.APIBaseURL = api.BaseURL(), cfg.APIKey = kKey, ...
//   auto reqs = api.Requests();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "support/fake_http_server.h"

namespace testsupport {

using EMQXAnswer = FakeAnswer;

struct EMQXRequest : RecordedRequest {
  // The percent-decoded segment after "/api/v5/clients/"; nullopt when the
  // path is not exactly that prefix and one segment.
  std::optional<std::string> clientID;
  bool authorized = false;  // the Basic credentials matched
};

class FakeEMQXAPI {
 public:
  static constexpr std::string_view kKey = "emqx-api-key";
  static constexpr std::string_view kSecret = "emqx-api-secret";

  // Listens at once on an ephemeral port of 127.0.0.1.
  explicit FakeEMQXAPI(std::string key = std::string(kKey), std::string secret = std::string(kSecret));
  FakeEMQXAPI(const FakeEMQXAPI&) = delete;
  FakeEMQXAPI& operator=(const FakeEMQXAPI&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const { return server_.BaseURL(); }
  uint16_t Port() const { return server_.Port(); }

  // The answer for one client id (as decoded from the path), in place of the default.
  void SetAnswer(std::string clientID, EMQXAnswer a);
  void ClearAnswer(const std::string& clientID);
  // The answer for every client without one of its own; NotFound() at first.
  void SetDefault(EMQXAnswer a);

  std::vector<EMQXRequest> Requests() const;
  // TCP connections accepted so far.
  int ConnectionCount() const { return server_.ConnectionCount(); }
  // Waits until at least n requests have arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Closes the listener and every open connection and joins all threads.
  // Idempotent; the destructor calls it.
  void Stop() { server_.Stop(); }

  // The broker's record of one client, with some keys the server does not read.
  static std::string RecordBody(std::string_view clientID, bool connected);
  static EMQXAnswer Record(std::string_view clientID, bool connected) { return {200, RecordBody(clientID, connected)}; }
  // The broker's answer for a client it does not know.
  static EMQXAnswer NotFound();
  // The "Authorization" value of HTTP Basic authentication.
  static std::string BasicAuthorization(std::string_view user, std::string_view password);

 private:
  FakeAnswer answer(const RecordedRequest& r) EXCLUDES(mu_);
  EMQXAnswer answerFor(const EMQXRequest& r) const REQUIRES(mu_);

  const std::string authorization_;  // secret

  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  EMQXAnswer default_ GUARDED_BY(mu_);
  std::map<std::string, EMQXAnswer, std::less<>> answers_ GUARDED_BY(mu_);
  std::vector<EMQXRequest> requests_ GUARDED_BY(mu_);
  // Last: it stops first, while what its responder uses still exists.
  FakeHTTPServer server_;
};

}  // namespace testsupport
