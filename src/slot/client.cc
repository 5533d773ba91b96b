#include "slot/client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "slot/codec.h"

namespace slot {

namespace {

using core::Error;

std::once_flag globalOnce;

// libcurl's error text for a failed transfer, preferring the detailed buffer.
std::string curlText(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') {
    std::string s(errbuf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  return curl_easy_strerror(code);
}

// A header value may not hold control characters other than tab: a CR or LF
// would let the value start a header of its own.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The URL as it may appear in an error text: parsed, without any password.
// Fails when libcurl cannot parse it.
core::Result<std::string> checkedURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return core::Fail(Error::New("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return core::Fail(Error::New(std::string("parse URL: ") + curl_url_strerror(rc)));
  }
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::string shown = rc == CURLUE_OK && out != nullptr ? out : "";
  curl_free(out);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return core::Fail(Error::New(std::string("parse URL: ") + curl_url_strerror(rc)));
  return shown;
}

struct Sink {
  std::string body;
  bool capped = false;  // more than kMaxBodyBytes arrived; the rest was not read
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = kMaxBodyBytes - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // ends the transfer here
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

// DNS answers and TLS sessions are shared among all transfers. The connection
// cache is not: libcurl's shared connection cache is not safe across threads
// (curl issue 4915), so each pooled Transfer keeps its own connections instead.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// One easy handle inside its own multi handle. The multi handle owns the
// connection cache, so a Transfer taken from the pool by any thread reuses the
// connections of the calls before it; polling the multi handle lets a
// cancelled context wake a transfer at once.
struct Client::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool ok() const { return easy != nullptr && multi != nullptr; }
};

void GlobalInit() {
  std::call_once(globalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

Client::Client(std::string baseURL, std::string token, ClientOptions options)
    : baseURL_(withoutTrailingSlashes(std::move(baseURL))), token_(std::move(token)), options_(options) {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

std::unique_ptr<Client> New(std::string baseURL, std::string token) {
  return std::make_unique<Client>(std::move(baseURL), std::move(token));
}

std::unique_ptr<Client::Transfer> Client::acquire() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      auto t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  return std::make_unique<Transfer>();
}

void Client::release(std::unique_ptr<Transfer> t) {
  std::lock_guard lock(poolMu_);
  if (idle_.size() < options_.maxIdle) idle_.push_back(std::move(t));
}

core::Result<iotauth::Snapshot> Client::Snapshot(const core::Context& ctx) {
  std::string body;
  if (auto err = exchange(ctx, "GET", kSnapshotPath, nullptr, &body)) return core::Fail(err);
  if (body.empty()) return iotauth::Snapshot{};
  auto snap = DecodeSnapshotResponse(body);
  if (!snap) return core::Fail(Error::Wrap("decode slot response", snap.error()));
  return snap;
}

core::Result<iotauth::VersionMap> Client::Versions(const core::Context& ctx) {
  std::string body;
  if (auto err = exchange(ctx, "GET", kVersionsPath, nullptr, &body)) return core::Fail(err);
  if (body.empty()) return iotauth::VersionMap{};
  auto versions = DecodeVersionsResponse(body);
  if (!versions) return core::Fail(Error::Wrap("decode slot response", versions.error()));
  return versions;
}

Error Client::Register(const core::Context& ctx, const RegisterInput& in) {
  if (!configured()) return NotConfigured();
  std::string body = EncodeRegisterInput(in);
  return exchange(ctx, "POST", kRegisterPath, &body, nullptr);
}

Error Client::exchange(const core::Context& ctx, const char* method, std::string_view path, const std::string* body,
                       std::string* out) {
  if (!configured()) return NotConfigured();

  std::string url = baseURL_;
  url.append(path);
  auto shown = checkedURL(url);
  if (!shown) return shown.error();
  std::string what = std::string(method) + " " + *shown;
  if (!validHeaderValue(token_)) return Error::New("invalid header field value for \"Authorization\"");
  if (ctx.Done()) return Error::Wrap(what, ctx.Err());

  auto t = acquire();
  if (!t->ok()) return Error::Wrap(what, Error::New("cannot create transfer"));
  CURL* h = t->easy;

  // Only Host and Content-Length come from libcurl; its optional Accept and
  // Expect headers are dropped.
  std::vector<std::string> lines{"Authorization: Bearer " + token_};
  if (body != nullptr) lines.emplace_back("Content-Type: application/json");
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  struct curl_slist* headers = nullptr;
  for (const auto& line : lines) {
    struct curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      release(std::move(t));
      return Error::Wrap(what, Error::New("out of memory"));
    }
    headers = grown;
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  CURLMcode mc = curl_multi_add_handle(t->multi, h);
  if (mc == CURLM_OK) {
    CURLM* multi = t->multi;
    core::OnDone wake(ctx, [multi] { curl_multi_wakeup(multi); });
    while (true) {
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    // `wake` is released here, before the handle leaves the multi handle.
  }
  curl_multi_remove_handle(t->multi, h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The pooled handle must keep no pointers into this frame; its connections,
  // DNS and TLS caches survive the reset.
  curl_easy_reset(h);
  curl_slist_free_all(headers);
  release(std::move(t));

  if (cancelled || (ctx.Done() && !(finished && result == CURLE_OK))) return Error::Wrap(what, ctx.Err());
  if (mc != CURLM_OK) return Error::Wrap(what, Error::New(curl_multi_strerror(mc)));
  if (!finished) return Error::Wrap(what, Error::New("transfer ended without a result"));
  // Stopping at the cap shows up as a write error; the body read so far stands.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    return Error::Wrap(what, Error::New(curlText(result, errbuf)));
  }

  if (status >= 200 && status <= 299) {
    if (out != nullptr) *out = std::move(sink.body);
    return {};
  }
  std::string message = DecodeErrorMessage(sink.body);
  if (message.empty()) message = sink.body;
  return MakeHTTPError(static_cast<int>(status), std::move(message));
}

}  // namespace slot
