/*
 * Turns each request handed over by the loopback HTTP server into a recorded entry and a scripted
 * answer. The path and credentials are checked first; the answer is then chosen and the request
 * recorded under one lock. The setters take the same lock, so a test may change answers while
 * connections are being served. Sockets, delays and threads belong to the HTTP server underneath.
 */
#include "support/fake_emqx_api.h"

#include <openssl/evp.h>

#include "core/json.h"
#include "core/text.h"

namespace testsupport {

namespace {

constexpr std::string_view kClientsPrefix = "/api/v5/clients/";

// The client id of a "/api/v5/clients/{id}" target: exactly one non-empty
// segment, percent-decoded; nullopt for any other path or a bad escape.
std::optional<std::string> clientIDOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(kClientsPrefix)) return std::nullopt;
  std::string_view seg = path.substr(kClientsPrefix.size());
  // Looks for a slash before decoding, so an escaped one may be part of an id: "a%2Fb" gives
  // "a/b", while "a/b" is refused.
  if (seg.empty() || seg.find('/') != std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      out += seg[i];
      continue;
    }
    // Both hex digits must lie inside the segment: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    // "%41" passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= seg.size()) return std::nullopt;
    int hi = core::HexDigitValue(seg[i + 1]), lo = core::HexDigitValue(seg[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string errorBody(std::string_view code, std::string_view message) {
  core::json::Value v = core::json::Value::object();
  v["code"] = std::string(code);
  v["message"] = std::string(message);
  return core::json::EncodeCompact(v);
}

}  // namespace

// The server accepts connections as soon as it is constructed, so it is initialized after
// everything answer() reads.
FakeEMQXAPI::FakeEMQXAPI(std::string key, std::string secret)
    : authorization_(BasicAuthorization(key, secret)),
      default_(NotFound()),
      server_([this](const RecordedRequest& r) { return answer(r); }) {}

void FakeEMQXAPI::SetAnswer(std::string clientID, EMQXAnswer a) {
  core::MutexLock lock(mu_);
  answers_[std::move(clientID)] = std::move(a);
}

void FakeEMQXAPI::ClearAnswer(const std::string& clientID) {
  core::MutexLock lock(mu_);
  answers_.erase(clientID);
}

void FakeEMQXAPI::SetDefault(EMQXAnswer a) {
  core::MutexLock lock(mu_);
  default_ = std::move(a);
}

std::vector<EMQXRequest> FakeEMQXAPI::Requests() const {
  core::MutexLock lock(mu_);
  return requests_;
}

bool FakeEMQXAPI::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  core::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return requests_.size() >= n; });
}

EMQXAnswer FakeEMQXAPI::answerFor(const EMQXRequest& r) const {
  // The order decides which error wins: wrong credentials give 401 even on an unknown path, and an
  // unknown path gives 404 whatever the method.
  if (!r.authorized) return {401, errorBody("BAD_API_KEY_OR_SECRET", "Check api_key/api_secret")};
  if (!r.clientID) return {404, errorBody("NOT_FOUND", "Request Path Not Found")};
  if (r.method != "GET") return {405, errorBody("METHOD_NOT_ALLOWED", "Method Not Allowed")};
  auto it = answers_.find(*r.clientID);
  return it != answers_.end() ? it->second : default_;
}

FakeAnswer FakeEMQXAPI::answer(const RecordedRequest& r) {
  EMQXRequest rec;
  static_cast<RecordedRequest&>(rec) = r;
  rec.clientID = clientIDOf(rec.target);
  auto auth = rec.Header("Authorization");
  rec.authorized = auth && core::ConstantTimeEqual(*auth, authorization_);
  core::MutexLock lock(mu_);
  // Chosen before the record is moved away. The request is recorded before its answer goes out, so
  // a client holding a reply finds its request in Requests(); a scripted delay runs later, without
  // this lock.
  FakeAnswer a = answerFor(rec);
  requests_.push_back(std::move(rec));
  cv_.NotifyAll();
  return a;
}

std::string FakeEMQXAPI::RecordBody(std::string_view clientID, bool connected) {
  core::json::Value v = core::json::Value::object();
  v["clientid"] = std::string(clientID);
  v["username"] = std::string(clientID);
  v["connected"] = connected;
  v["ip_address"] = "10.1.2.3";
  v["port"] = 53122;
  v["connected_at"] = "2024-05-06T07:08:09.123+08:00";
  if (!connected) v["disconnected_at"] = "2024-05-06T08:00:00.456+08:00";
  v["node"] = "emqx@10.0.0.5";
  v["proto_name"] = "MQTT";
  v["proto_ver"] = 4;
  v["keepalive"] = 60;
  v["clean_start"] = false;
  v["subscriptions_cnt"] = 1;
  v["mountpoint"] = nullptr;
  return core::json::EncodeCompact(v);
}

EMQXAnswer FakeEMQXAPI::NotFound() { return {404, errorBody("CLIENTID_NOT_FOUND", "Client ID not found")}; }

std::string FakeEMQXAPI::BasicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL: 4 bytes need
  // 8 + 1. The returned length leaves the NUL out, so the resize drops it.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace testsupport
