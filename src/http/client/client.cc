#include "http/client/client.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>

#include "core/mutex.h"
#include "core/text.h"

namespace httpclient {

namespace {

using core::Error;

std::once_flag globalOnce;

// libcurl's receive buffer for a body read while it arrives (Client::Open),
// four times its default: fewer reads for a long body. One perform reads up
// to a hundred buffers while the socket has more, so this also bounds a piece.
constexpr long kStreamBufferBytes = 64 << 10;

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

// Where the body's bytes go as they arrive: `body` holds those not yet handed
// on; `total` counts them all against the cap.
struct Sink {
  size_t max = 0;
  size_t total = 0;
  std::string body;
  bool handedOut = false;  // `body` was handed over by BodyReader::Next
  bool capped = false;     // more than max arrived; the rest was not read
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = sink->max - sink->total;
  if (len > room) {
    sink->body.append(data, room);
    sink->total += room;
    sink->capped = true;
    return 0;  // ends the transfer here
  }
  sink->body.append(data, len);
  sink->total += len;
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
//
// A Transfer also keeps what the last call built from its request, for the
// next call that asks for the same: the URL's check and the header list. A
// caller sending one kind of request (a Kafka reader registering frames)
// then builds neither again.
struct Client::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The thread that used it last; the pool gives it back to that thread
  // first, whose cache (and the memory libcurl allocated for it) is warm.
  std::thread::id lastUser;

  // The last URL that passed the check, and its form for error texts.
  std::string url;
  std::string shownURL;
  // The last request's header fields and the list sent for them.
  std::vector<std::pair<std::string, std::string>> fields;
  struct curl_slist* headers = nullptr;

  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  bool ok() const { return easy != nullptr && multi != nullptr; }

  // The URL as it may appear in an error text; fails as checkedURL does.
  core::Result<std::string_view> shown(const std::string& u) {
    // The URL may hold a password.
    if (!url.empty() && core::ConstantTimeEqual(u, url)) return std::string_view(shownURL);
    auto checked = checkedURL(u);
    if (!checked) return core::Fail(checked.error());
    url = u;
    shownURL = std::move(*checked);
    return std::string_view(shownURL);
  }

  // The header list for the request: beside its own fields only Host,
  // Content-Length and Authorization (for Basic) come from libcurl. Null
  // when out of memory.
  struct curl_slist* headerList(const Request& req) {
    if (headers != nullptr && sameFields(req.headers)) return headers;
    curl_slist_free_all(headers);
    headers = nullptr;
    fields.clear();
    struct curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      struct curl_slist* grown = curl_slist_append(list, line.c_str());
      if (grown == nullptr) return false;
      list = grown;
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : req.headers) ok = ok && add(name + ": " + value);
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!hasHeader(req, name)) ok = ok && add(std::string(name) + ":");
    }
    if (!ok) {
      curl_slist_free_all(list);
      return nullptr;
    }
    headers = list;
    fields = req.headers;
    return headers;
  }

 private:
  // Values may be secrets (a bearer token).
  bool sameFields(const std::vector<std::pair<std::string, std::string>>& other) const {
    if (other.size() != fields.size()) return false;
    bool same = true;
    for (size_t i = 0; i < fields.size(); ++i) {
      same &= other[i].first == fields[i].first && core::ConstantTimeEqual(other[i].second, fields[i].second);
    }
    return same;
  }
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

  // The idle Transfer this thread used last, else the one released last
  // (whose connections are the most likely to be still open), else a new one.
  // Handing a Transfer from thread to thread costs every call: its memory
  // then moves between caches and malloc arenas.
  std::unique_ptr<Transfer> acquire() {
    const auto me = std::this_thread::get_id();
    {
      core::MutexLock l(mu);
      if (!idle.empty()) {
        auto it = std::prev(idle.end());
        for (auto i = idle.begin(); i != idle.end(); ++i) {
          if ((*i)->lastUser == me) it = i;
        }
        auto t = std::move(*it);
        idle.erase(it);
        return t;
      }
    }
    // Joined once: curl_easy_reset leaves a handle in its share, and joining
    // takes the share's own lock, for which every caller would queue.
    auto t = std::make_unique<Transfer>();
    if (t->ok() && share != nullptr) curl_easy_setopt(t->easy, CURLOPT_SHARE, share);
    return t;
  }

  void release(std::unique_ptr<Transfer> t, size_t maxIdle) {
    if (!t->ok()) return;  // libcurl could not make it; the next call tries anew
    t->lastUser = std::this_thread::get_id();
    core::MutexLock l(mu);
    if (idle.size() < maxIdle) idle.push_back(std::move(t));
  }
};

Client::Client(Options options) : options_(options) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

// One exchange on a borrowed transfer, from the request going out until its
// answer has ended and the transfer is back in the pool. The answer's body
// collects in `sink` as it arrives; Do keeps all of it, a BodyReader hands
// it over piece by piece.
struct BodyReader::Exchange {
  const Client& client;
  const core::Context ctx;
  std::string what;  // "METHOD URL" for error texts
  std::unique_ptr<Client::Transfer> t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::optional<core::OnDone> wake;  // wakes the poll once the context ends
  bool added = false;                // the easy handle is in the multi handle
  bool ended = false;                // finished, failed or cancelled; no more bytes will come
  bool finished = false;
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  long status = 0;

  Exchange(const Client& c, const core::Context& x) : client(c), ctx(x) { sink.max = c.options_.maxBodyBytes; }
  ~Exchange() { release(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Checks the request, sets up a pooled transfer for it and starts it. A bad
  // request fails with its own text; everything after with "METHOD URL: ...".
  core::Error start(const Request& req, bool streaming);
  // Drives the transfer once: performs, then, unless `returnOnData` and bytes
  // arrived, waits for its sockets (at most a second). Sets `ended` at its end.
  void step(bool returnOnData);
  // How the exchange ended: no error for a complete answer or one stopped at
  // the cap.
  core::Error failure() const;
  // Takes the handle out of the multi handle and gives the transfer back.
  void release();
};

core::Error BodyReader::Exchange::start(const Request& req, bool streaming) {
  t = client.pool_->acquire();
  // Bad input fails before the Transfer is used; it goes back to the pool.
  auto shown = t->shown(req.url);
  if (!shown) return shown.error();
  if (!validToken(req.method)) return Error::New("invalid method " + core::Quote(req.method));
  for (const auto& [name, value] : req.headers) {
    if (!validToken(name)) return Error::New("invalid header field name " + core::Quote(name));
    if (!validHeaderValue(value)) return Error::New("invalid header field value for " + core::Quote(name));
  }
  what = req.method + " ";
  what += *shown;
  if (ctx.Done()) return Error::Wrap(what, ctx.Err());

  if (!t->ok()) return Error::Wrap(what, Error::New("cannot create transfer"));
  CURL* h = t->easy;
  struct curl_slist* headers = t->headerList(req);
  if (headers == nullptr) return Error::Wrap(what, Error::New("out of memory"));

  // Rounded up: a limit below a millisecond must not become "none".
  long timeoutMS = 0;
  if (client.options_.timeout > core::Duration::zero()) {
    timeoutMS = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(client.options_.timeout).count());
  }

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
  // A body read while it arrives may be long: fewer, larger reads.
  if (streaming) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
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

  added = true;  // removing a handle that never joined is harmless
  mc = curl_multi_add_handle(t->multi, h);
  if (mc != CURLM_OK) {
    ended = true;
    return {};
  }
  CURLM* multi = t->multi;
  wake.emplace(ctx, [multi] { curl_multi_wakeup(multi); });
  return {};
}

void BodyReader::Exchange::step(bool returnOnData) {
  if (ended) return;
  if (ctx.Done()) {
    cancelled = true;
    ended = true;
    return;
  }
  int running = 0;
  mc = curl_multi_perform(t->multi, &running);
  if (mc != CURLM_OK) {
    ended = true;
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t->multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy) {
      result = msg->data.result;
      finished = true;
    }
  }
  if (finished) {
    ended = true;
    return;
  }
  if (returnOnData && !sink.body.empty()) return;
  mc = curl_multi_poll(t->multi, nullptr, 0, 1000, nullptr);
  if (mc != CURLM_OK) ended = true;
}

core::Error BodyReader::Exchange::failure() const {
  if (cancelled || (ctx.Done() && !(finished && result == CURLE_OK))) return Error::Wrap(what, ctx.Err());
  if (mc != CURLM_OK) return Error::Wrap(what, Error::New(curl_multi_strerror(mc)));
  if (!ended) return {};
  if (!finished) return Error::Wrap(what, Error::New("transfer ended without a result"));
  // Stopping at the cap shows up as a write error; the body read so far stands.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.capped)) {
    return Error::Wrap(what, Error::New(curlText(result, errbuf)));
  }
  return {};
}

void BodyReader::Exchange::release() {
  if (!t) return;
  // `wake` goes first, before the handle leaves the multi handle.
  wake.reset();
  if (added) {
    CURL* h = t->easy;
    curl_multi_remove_handle(t->multi, h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The pooled handle must keep no pointers into this exchange and no
    // credentials; its connections, DNS and TLS caches survive the reset.
    // The header list stays with the Transfer, for a call with the same
    // fields.
    curl_easy_reset(h);
    added = false;
  }
  client.pool_->release(std::move(t), client.options_.maxIdle);
}

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  BodyReader::Exchange x(*this, ctx);
  if (auto err = x.start(req, /*streaming=*/false)) return core::Fail(err);
  while (!x.ended) x.step(/*returnOnData=*/false);
  x.release();
  if (auto err = x.failure()) return core::Fail(err);
  return Response{.status = static_cast<int>(x.status), .body = std::move(x.sink.body), .truncated = x.sink.capped};
}

core::Result<BodyReader> Client::Open(const core::Context& ctx, const Request& req) const {
  auto x = std::make_unique<BodyReader::Exchange>(*this, ctx);
  if (auto err = x->start(req, /*streaming=*/true)) return core::Fail(err);
  // The status is known once the head is in, which the first byte of body or
  // the answer's end shows.
  while (!x->ended && x->sink.body.empty()) x->step(/*returnOnData=*/true);
  if (x->ended) x->release();
  if (auto err = x->failure()) return core::Fail(err);
  if (x->t) curl_easy_getinfo(x->t->easy, CURLINFO_RESPONSE_CODE, &x->status);
  return BodyReader(std::move(x));
}

BodyReader::BodyReader(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
BodyReader::BodyReader(BodyReader&&) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&&) noexcept = default;
BodyReader::~BodyReader() = default;

int BodyReader::Status() const { return static_cast<int>(x_->status); }

bool BodyReader::Truncated() const { return x_->sink.capped; }

core::Result<std::string_view> BodyReader::Next() {
  Exchange& x = *x_;
  // What the last call handed over is done with.
  if (x.sink.handedOut) {
    x.sink.body.clear();
    x.sink.handedOut = false;
  }
  while (!x.ended && x.sink.body.empty()) x.step(/*returnOnData=*/true);
  if (x.ended) x.release();
  if (auto err = x.failure()) return core::Fail(err);
  x.sink.handedOut = true;
  return std::string_view(x.sink.body);
}

}  // namespace httpclient
