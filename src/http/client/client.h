// HTTP client for the server's calls to its peers (the slot service, the
// broker's management API), on libcurl.
//
// One Client is built at start and shared by every thread. Each call borrows
// a pooled transfer whose open connections serve the calls after it; DNS
// answers and TLS sessions are shared by all transfers. Only http and https
// URLs are taken, redirects are not followed, the path goes out as given
// ("." and ".." segments included), and a context that ends stops its call at
// once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"

namespace httpclient {

// Initialises libcurl for the process. The Client constructor calls it; call
// it earlier yourself if other threads might be using libcurl already.
void GlobalInit();

struct Options {
  // Whole-request limit: connecting, sending, headers and body together.
  // Zero or below means none.
  core::Duration timeout{};
  // Idle transfers (each with its open connections) kept for reuse.
  size_t maxIdle = 8;
  // The most of a response body that is read; the rest is not.
  size_t maxBodyBytes = 4 << 20;
};

struct BasicAuth {
  std::string user;
  std::string password;  // secret
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. libcurl adds only Host, Content-Length with a body, and
  // Authorization for `basic`.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body; must stay valid during the call.
  std::optional<std::string_view> body;
  std::optional<BasicAuth> basic;
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // the body went on past maxBodyBytes
};

// An answer whose body is read while it arrives (Client::Open). The transfer
// moves on only inside Next, on the caller's thread, under the same time
// limit, cancellation and body cap as Do. Destroying the reader before the
// body's end stops the transfer there and closes its connection; read to the
// end, the connection is kept for the calls after it.
class BodyReader {
 public:
  BodyReader(BodyReader&&) noexcept;
  BodyReader& operator=(BodyReader&&) noexcept;
  ~BodyReader();

  int Status() const;
  // The next piece of the body, valid until the next call; an empty piece at
  // the body's end, which is also where a body stops when it goes on past
  // maxBodyBytes (Truncated then says so). Failures read as Do's: "METHOD
  // URL: cause", after cancellation the cause is ctx.Err(); once failed,
  // every later call fails the same way.
  core::Result<std::string_view> Next();
  // The body went on past maxBodyBytes; known once Next returned its end.
  bool Truncated() const;

 private:
  friend class Client;
  struct Exchange;
  explicit BodyReader(std::unique_ptr<Exchange> x);
  std::unique_ptr<Exchange> x_;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange, any status. A bad method, URL or header fails before
  // anything is sent. Transport failures, the time limit and cancellation
  // read "METHOD URL: cause", the URL without its password; after
  // cancellation the cause is ctx.Err(). Safe to call from any thread.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;

  // The same exchange with its body read piece by piece: returns once the
  // answer's status is known (its first piece of body has arrived, or the
  // answer has ended), with the failures of Do. The reader keeps a copy of
  // ctx; it must not outlive the Client.
  core::Result<BodyReader> Open(const core::Context& ctx, const Request& req) const;

 private:
  friend struct BodyReader::Exchange;
  struct Transfer;
  struct Pool;

  const Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace httpclient
