#include "slot/client.h"

#include <functional>
#include <string>
#include <utility>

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

// A non-success answer: the service's own message, or its body, as an
// HTTPError.
Error answerError(int status, std::string body) {
  std::string message = DecodeErrorMessage(body);
  if (message.empty()) message = std::move(body);
  return MakeHTTPError(status, peerText(std::move(message)));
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
  iotauth::VersionMap versions;
  auto err = exchange(Call::Snapshot, [&] {
    return receive(ctx, kSnapshotPath, [&](const BodyPieces& body) -> Error {
      auto v = DecodeSnapshot(body, devices);
      if (!v) return v.error();
      versions = std::move(*v);
      return {};
    });
  });
  if (err) return core::Fail(err);
  return versions;
}

core::Result<iotauth::Snapshot> Client::Snapshot(const core::Context& ctx) {
  iotauth::DeviceList list;
  auto versions = Snapshot(ctx, list);
  if (!versions) return core::Fail(versions.error());
  return iotauth::Snapshot{std::move(*versions), std::move(list.devices)};
}

core::Result<iotauth::VersionMap> Client::Versions(const core::Context& ctx) {
  iotauth::VersionMap versions;
  auto err = exchange(Call::Versions, [&] {
    return receive(ctx, kVersionsPath, [&](const BodyPieces& body) -> Error {
      auto v = DecodeVersions(body);
      if (!v) return v.error();
      versions = std::move(*v);
      return {};
    });
  });
  if (err) return core::Fail(err);
  return versions;
}

Error Client::Register(const core::Context& ctx, const RegisterInput& in) {
  if (!configured()) return NotConfigured();
  std::string body = EncodeRegisterInput(in);
  return exchange(Call::Register, [&] {
    auto res = http_.Do(ctx, newRequest("POST", baseURL_ + std::string(kRegisterPath), token_, &body));
    if (!res) return res.error();
    // A success body is not read as a result.
    if (res->status >= 200 && res->status <= 299) return Error{};
    return answerError(res->status, std::move(res->body));
  });
}

CallFigures Client::Figures() const {
  CallFigures f;
  for (size_t c = 0; c < kCalls; ++c) {
    for (size_t o = 0; o < kOutcomes; ++o) f.counts[c][o] = calls_[c][o].Load();
    f.latency[c] = latency_[c].Snapshot();
  }
  return f;
}

Error Client::exchange(Call call, const std::function<Error()>& run) {
  if (!configured()) return NotConfigured();
  const auto started = core::Clock::now();
  Error err = run();
  const auto c = static_cast<size_t>(call);
  latency_[c].Observe(core::Clock::now() - started);
  const Outcome outcome = err.ok() ? Outcome::OK : IsPermanent(err) ? Outcome::Refused : Outcome::Failed;
  calls_[c][static_cast<size_t>(outcome)].Add();
  return err;
}

Error Client::receive(const core::Context& ctx, std::string_view path,
                      const std::function<Error(const BodyPieces&)>& decode) {
  auto reader = http_.Open(ctx, newRequest("GET", baseURL_ + std::string(path), token_, nullptr));
  if (!reader) return reader.error();
  const int status = reader->Status();
  if (status < 200 || status > 299) {
    // Read whole (up to the cap) for the service's message.
    std::string body;
    for (;;) {
      auto piece = reader->Next();
      if (!piece) return piece.error();
      if (piece->empty()) break;
      body.append(*piece);
    }
    return answerError(status, std::move(body));
  }

  // The body goes to the decoder as it arrives. A transport failure ends
  // the body for the decoder and is the call's outcome.
  Error transport;
  auto next = [&]() -> std::string_view {
    if (transport) return {};
    auto piece = reader->Next();
    if (!piece) {
      transport = piece.error();
      return {};
    }
    return *piece;
  };
  std::string_view first = next();
  // A success without a body is a failed call, not an empty result: every
  // real answer is a JSON document (an empty fleet is one with no devices),
  // and a body lost to a proxy or a fault of the service, taken as no
  // devices, would empty the cache.
  if (first.empty() && !transport && !reader->Truncated()) return decodeError(Error::New("empty body"));
  BodyPieces pieces = [&, first]() mutable -> std::string_view {
    if (!first.empty()) return std::exchange(first, {});
    return next();
  };
  Error err = first.empty() ? Error{} : decode(pieces);
  // As when the answer was read whole first: a failed transfer, then a body
  // beyond the cap, come before what the decoder found. The rest of the body
  // is read (not decoded) to learn which; that also keeps the connection.
  if (err) {
    while (!transport && !next().empty()) {
    }
  }
  if (transport) return transport;
  if (reader->Truncated()) {
    // A cut answer would only fail to decode; say what to change instead.
    return Error::New("slot response exceeds " + std::to_string(options_.maxResponseBytes) +
                      " bytes; raise SLOT_MAX_RESPONSE_BYTES");
  }
  if (err) return decodeError(err);
  return {};
}

}  // namespace slot
