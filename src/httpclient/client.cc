#include "httpclient/client.h"

#include <curl/curl.h>

#include <array>
#include <chrono>

#include "core/mutex.h"
#include "core/text.h"

namespace httpclient {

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

// A method or header name is an HTTP token; anything else could break the
// request line or start a header of its own.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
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

bool hasHeader(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (core::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

struct Sink {
  size_t max = 0;
  std::string body;
  bool capped = false;  // more than max arrived; the rest was not read
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->body.size();
  if (len > room) {
    sink->body.append(data, room);
    sink->capped = true;
    return 0;  // ends the transfer here
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

void GlobalInit() {
  std::call_once(globalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

// DNS answers and TLS sessions are shared among all transfers. The connection
// cache is not: libcurl's shared connection cache is not safe across threads
// (curl issue 4915), so each pooled Transfer keeps its own connections instead.
struct Client::Pool {
  CURLSH* share = nullptr;
  std::array<core::Mutex, CURL_LOCK_DATA_LAST> locks;  // libcurl's shared data, one lock per kind
  core::Mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle GUARDED_BY(mu);

  Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    idle.clear();  // every easy handle leaves the share before it goes
    if (share != nullptr) curl_share_cleanup(share);
  }

  // libcurl takes a share lock in one callback and gives it back in another,
  // which the analysis cannot pair up.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].Lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].Unlock();
  }

  std::unique_ptr<Transfer> acquire() {
    {
      core::MutexLock l(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void release(std::unique_ptr<Transfer> t, size_t maxIdle) {
    core::MutexLock l(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(t));
  }
};

Client::Client(Options options) : options_(options) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  auto shown = checkedURL(req.url);
  if (!shown) return core::Fail(shown.error());
  if (!validToken(req.method)) return core::Fail(Error::New("invalid method " + core::Quote(req.method)));
  for (const auto& [name, value] : req.headers) {
    if (!validToken(name)) return core::Fail(Error::New("invalid header field name " + core::Quote(name)));
    if (!validHeaderValue(value)) return core::Fail(Error::New("invalid header field value for " + core::Quote(name)));
  }
  std::string what = req.method + " " + *shown;
  if (ctx.Done()) return core::Fail(Error::Wrap(what, ctx.Err()));

  auto t = pool_->acquire();
  if (!t->ok()) return core::Fail(Error::Wrap(what, Error::New("cannot create transfer")));
  CURL* h = t->easy;

  // Beside the request's own headers only Host, Content-Length and
  // Authorization (for Basic) come from libcurl.
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) lines.push_back(name + ": " + value);
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(req, name)) lines.push_back(std::string(name) + ":");
  }
  struct curl_slist* headers = nullptr;
  for (const auto& line : lines) {
    struct curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      pool_->release(std::move(t), options_.maxIdle);
      return core::Fail(Error::Wrap(what, Error::New("out of memory")));
    }
    headers = grown;
  }

  // Rounded up: a limit below a millisecond must not become "none".
  long timeoutMS = 0;
  if (options_.timeout > core::Duration::zero()) {
    timeoutMS = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count());
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = options_.maxBodyBytes;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // "." and ".." segments are sent as given, not squashed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMS);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (pool_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != (req.body ? "POST" : "GET")) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (req.basic) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basic->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic->password.c_str());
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
  // The pooled handle must keep no pointers into this frame and no
  // credentials; its connections, DNS and TLS caches survive the reset.
  curl_easy_reset(h);
  curl_slist_free_all(headers);
  pool_->release(std::move(t), options_.maxIdle);

  if (cancelled || (ctx.Done() && !(finished && result == CURLE_OK))) return core::Fail(Error::Wrap(what, ctx.Err()));
  if (mc != CURLM_OK) return core::Fail(Error::Wrap(what, Error::New(curl_multi_strerror(mc))));
  if (!finished) return core::Fail(Error::Wrap(what, Error::New("transfer ended without a result")));
  // Stopping at the cap shows up as a write error; the body read so far stands.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    return core::Fail(Error::Wrap(what, Error::New(curlText(result, errbuf))));
  }
  return Response{.status = static_cast<int>(status), .body = std::move(sink.body), .truncated = sink.capped};
}

}  // namespace httpclient
