#include "slot/client.h"

#include <string>

#include "core/text.h"
#include "slot/codec.h"

namespace slot {

using core::Error;

void GlobalInit() { httpclient::GlobalInit(); }

const Error& NotConfigured() {
  static const Error e = Error::New("slot client is not configured");
  return e;
}

Error MakeHTTPError(int status, std::string message) {
  std::string text = "slot HTTP " + std::to_string(status) + ": " + message;
  return Error::WithDetail(std::move(text), std::make_shared<HTTPError>(status, std::move(message)));
}

bool IsPermanent(const Error& err) {
  const auto* h = err.Find<HTTPError>();
  return h != nullptr && h->Status >= 400 && h->Status <= 499 && h->Status != 429;
}

namespace {
// The peer's own text in an error: an answer may be megabytes long, and the
// error becomes a log line on every retry and a status field served as JSON.
constexpr size_t kPeerTextLimit = 512;

std::string peerText(std::string text) {
  if (text.size() <= kPeerTextLimit) return text;
  std::string out(core::CutUTF8(text, kPeerTextLimit));
  out += "… (truncated)";
  return out;
}

// A decoder's error may quote what the peer sent (a key, say).
Error decodeError(const Error& cause) {
  return Error::WithCause("decode slot response: " + peerText(cause.message()), cause);
}
}  // namespace

Client::Client(std::string baseURL, std::string token, ClientOptions options)
    : baseURL_(core::TrimTrailingSlashes(baseURL)),
      token_(std::move(token)),
      options_(options),
      http_({.timeout = options.timeout, .maxIdle = options.maxIdle, .maxBodyBytes = options.maxResponseBytes}) {}

Client::~Client() = default;

std::unique_ptr<Client> New(std::string baseURL, std::string token, size_t maxResponseBytes) {
  return std::make_unique<Client>(std::move(baseURL), std::move(token),
                                  ClientOptions{.maxResponseBytes = maxResponseBytes});
}

core::Result<iotauth::VersionMap> Client::Snapshot(const core::Context& ctx, iotauth::DeviceSink& devices) {
  std::string body;
  if (auto err = exchange(ctx, Call::Snapshot, "GET", kSnapshotPath, nullptr, &body)) return core::Fail(err);
  if (body.empty()) return iotauth::VersionMap{};
  auto snap = DecodeSnapshotResponse(body);
  if (!snap) return core::Fail(decodeError(snap.error()));
  for (const iotauth::Device& d : snap->Devices) devices.Add(d);
  return std::move(snap->Versions);
}

core::Result<iotauth::Snapshot> Client::Snapshot(const core::Context& ctx) {
  iotauth::DeviceList list;
  auto versions = Snapshot(ctx, list);
  if (!versions) return core::Fail(versions.error());
  return iotauth::Snapshot{std::move(*versions), std::move(list.devices)};
}

core::Result<iotauth::VersionMap> Client::Versions(const core::Context& ctx) {
  std::string body;
  if (auto err = exchange(ctx, Call::Versions, "GET", kVersionsPath, nullptr, &body)) return core::Fail(err);
  if (body.empty()) return iotauth::VersionMap{};
  auto versions = DecodeVersionsResponse(body);
  if (!versions) return core::Fail(decodeError(versions.error()));
  return versions;
}

Error Client::Register(const core::Context& ctx, const RegisterInput& in) {
  if (!configured()) return NotConfigured();
  std::string body = EncodeRegisterInput(in);
  return exchange(ctx, Call::Register, "POST", kRegisterPath, &body, nullptr);
}

namespace {

// One call to the service: its token, and a JSON body when there is one.
httpclient::Request newRequest(const char* method, std::string url, const std::string& token, const std::string* body) {
  httpclient::Request req;
  req.method = method;
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  return req;
}

// What an answer means: on 2xx its body, left in *out when out is not null;
// otherwise the service's own message (or its body) as an HTTPError.
Error readAnswer(httpclient::Response& res, size_t maxResponseBytes, std::string* out) {
  if (res.status >= 200 && res.status <= 299) {
    if (out == nullptr) return {};
    // A cut answer would only fail to decode; say what to change instead.
    if (res.truncated) {
      return Error::New("slot response exceeds " + std::to_string(maxResponseBytes) +
                        " bytes; raise SLOT_MAX_RESPONSE_BYTES");
    }
    *out = std::move(res.body);
    return {};
  }
  std::string message = DecodeErrorMessage(res.body);
  if (message.empty()) message = std::move(res.body);
  return MakeHTTPError(res.status, peerText(std::move(message)));
}

}  // namespace

CallFigures Client::Figures() const {
  CallFigures f;
  for (size_t c = 0; c < kCalls; ++c) {
    for (size_t o = 0; o < kOutcomes; ++o) f.counts[c][o] = calls_[c][o].Load();
    f.latency[c] = latency_[c].Snapshot();
  }
  return f;
}

Error Client::exchange(const core::Context& ctx, Call call, const char* method, std::string_view path,
                       const std::string* body, std::string* out) {
  if (!configured()) return NotConfigured();
  const auto started = core::Clock::now();
  Error err = send(ctx, method, path, body, out);
  const auto c = static_cast<size_t>(call);
  latency_[c].Observe(core::Clock::now() - started);
  const Outcome outcome = err.ok() ? Outcome::OK : IsPermanent(err) ? Outcome::Refused : Outcome::Failed;
  calls_[c][static_cast<size_t>(outcome)].Add();
  return err;
}

Error Client::send(const core::Context& ctx, const char* method, std::string_view path, const std::string* body,
                   std::string* out) {
  auto res = http_.Do(ctx, newRequest(method, baseURL_ + std::string(path), token_, body));
  if (!res) return res.error();
  return readAnswer(*res, options_.maxResponseBytes, out);
}

}  // namespace slot
