// The server over real loopback connections: framing, pipelining, time
// limits, the connection cap, handler failures and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/server/http.h"
#include "http/server/test_server.h"
#include "support/http_test_client.h"

using namespace std::chrono_literals;

namespace {

using httpserver::Request;
using httpserver::Response;
using httptests::TestServer;
using testsupport::BuildRequest;
using testsupport::HttpConnection;

// Holds handlers back until opened.
class Gate {
 public:
  // Opens for good: waiters present are all woken, and a later Wait returns at once because the
  // flag stays set.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still shut at the limit, so a handler cannot hang a failing test
  // for ever. The predicate covers both spurious wakeups and an Open that came before the wait.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; goes from false to true once and never back.
  bool open_ = false;
};

// Counts handlers that have started.
struct Started {
  // Raised by handlers on the server's threads while the test thread reads it, hence atomic.
  std::atomic<int> n{0};
  // Polls until at least `want` handlers have started, or returns false at the limit. Tests call
  // it before acting, so that handlers are known to be running and not merely requested.
  bool WaitFor(int want, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (n.load() < want) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Echoes the method, the path and the body.
void echo(const Request& req, Response& res) {
  res.SetHeader("Content-Type", "text/plain");
  // The space before the body is written even when the body is empty, so a GET of /after answers
  // "GET /after " with a trailing space.
  res.Body() = std::string(req.Method()) + " " + std::string(req.Path()) + " " + req.Body();
}

core::Duration since(core::Clock::time_point t) { return core::Clock::now() - t; }

TEST(Server, AnswersCarryDateLengthAndKeepAlive) {
  TestServer s([](const Request& req, Response& res) {
    if (req.Path() == "/inject") {
      res.SetHeader("X-Note", "a\r\nSet-Cookie: evil=1");  // must not start a header line
      res.SetHeader("Bad Name", "x");
    } else if (req.Path() == "/close") {
      res.SetHeader("Connection", "close");
    } else if (req.Path() == "/empty") {
      // Returns early so that the body stays "dropped". A 204 answer has no content, and those
      // bytes on the wire would be read as the start of the next answer on this connection.
      res.SetStatus(204);
      res.Body() = "dropped";
      return;
    }
    res.Body() = "hello";
  });
  HttpConnection c(s.addr);
  auto res = c.RoundTrip("GET", "/x");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.header("Content-Length"), "5");
  EXPECT_TRUE(res.header("Date").ends_with(" GMT")) << res.header("Date");
  // The HTTP date has a fixed width: "Tue, 01 Jan 2030 00:00:00 GMT" is 29 characters.
  EXPECT_EQ(res.header("Date").size(), 29u);
  // HTTP/1.1 connections persist by default, so staying open needs no header.
  EXPECT_FALSE(res.hasHeader("Connection"));

  res = c.RoundTrip("GET", "/inject");
  ASSERT_EQ(res.status, 200);
  // CR and LF are each replaced by a space, which gives the two spaces here and keeps the rest
  // inside the value.
  EXPECT_EQ(res.header("X-Note"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(res.hasHeader("Set-Cookie"));
  // A space is not allowed in a field name, so this header is left out of the answer altogether.
  EXPECT_FALSE(res.hasHeader("Bad Name"));

  res = c.RoundTrip("GET", "/empty");
  ASSERT_EQ(res.status, 204);
  EXPECT_FALSE(res.hasHeader("Content-Length"));

  // The same connection served all of the above; a handler can still end it.
  res = c.RoundTrip("GET", "/close");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));

  // HTTP/1.0 closes unless asked to keep alive.
  HttpConnection old(s.addr);
  // HTTP/1.0 does not require a Host header, unlike 1.1, so its absence is no reason for a 400
  // here.
  old.Send("GET /x HTTP/1.0\r\n\r\n");
  res = old.ReadResponse();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(old.WaitClosed(2s));
  HttpConnection kept(s.addr);
  kept.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  res = kept.ReadResponse();
  EXPECT_EQ(res.header("Connection"), "keep-alive");
  // Being answered at all shows that the connection was kept; this second request does not ask for
  // that again.
  kept.Send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kept.ReadResponse().status, 200);
}

// The answer's head is the handler's headers in their order, but its framing
// (length, coding, connection) is the server's own.
TEST(Server, AnswerHeadsKeepHandlerHeadersAndServerFraming) {
  const std::string fatValue(1024, 'v');
  // Line breaks and NULs in a value, each alone in a run of eight bytes past
  // the first, mixed in the first, and in the last few bytes.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"12345678ab\rcdefgh", "12345678ab cdefgh"},
      {"12345678ab\ncdefgh", "12345678ab cdefgh"},
      {std::string("12345678ab\0cdefgh", 17), "12345678ab cdefgh"},
      {"1\r\nSet-Cookie: evil=1", "1  Set-Cookie: evil=1"},
      {"1234567890abcdef\nZ", "1234567890abcdef Z"},
      {"no break in twenty-four b", "no break in twenty-four b"},
  };
  // Captures fatValue and values by reference. Both are declared before the server and therefore
  // outlive it and its handler threads.
  TestServer s([&](const Request& req, Response& res) {
    if (req.Path() == "/framing") {
      res.SetHeader("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
      res.SetHeader("Transfer-Encoding", "chunked");
      // Contradicts the three-byte body on purpose: sent as it stands, it would leave the client
      // waiting for 996 bytes more.
      res.SetHeader("Content-Length", "999");
      res.Body() = "abc";
    } else if (req.Path() == "/declared") {
      res.SetHeader("Content-Length", "1234");  // what a GET would carry
    } else if (req.Path() == "/odd") {
      // A status without a standard reason phrase; the answer must still parse, with an empty
      // reason.
      res.SetStatus(299);
      res.Body() = "odd";
    } else if (req.Path() == "/fat") {
      // Forty values of 1024 bytes make a head of more than 40 KiB. The number in each name lets
      // the reader check their order.
      for (int i = 0; i < 40; ++i) res.AddHeader("X-Fat-" + std::to_string(i), fatValue);
      res.Body() = std::string(8 * 1024, 'b');  // the most that is copied beside the head
    } else if (req.Path() == "/values") {
      for (size_t i = 0; i < values.size(); ++i) res.AddHeader("X-V" + std::to_string(i), values[i].first);
    }
  });
  HttpConnection c(s.addr);
  auto res = c.RoundTrip("GET", "/framing");
  ASSERT_EQ(res.status, 200) << res.error;
  // headerValues gives every occurrence, so this also fails if the server adds a Date of its own
  // beside the handler's.
  EXPECT_EQ(res.headerValues("Date"), std::vector<std::string>{"Tue, 01 Jan 2030 00:00:00 GMT"});
  EXPECT_FALSE(res.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(res.headerValues("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_EQ(res.body, "abc");

  res = c.RoundTrip("HEAD", "/declared");
  ASSERT_EQ(res.status, 200) << res.error;
  // For HEAD with an empty body the handler's length stands, since it describes what a GET would
  // have carried.
  EXPECT_EQ(res.header("Content-Length"), "1234");
  res = c.RoundTrip("GET", "/declared");
  ASSERT_EQ(res.status, 200) << res.error;
  // The same handler under GET really sends nothing, so the declared 1234 gives way to the true
  // length.
  EXPECT_EQ(res.header("Content-Length"), "0");

  res = c.RoundTrip("GET", "/odd");
  ASSERT_EQ(res.status, 299) << res.error;
  EXPECT_EQ(res.reason, "");
  EXPECT_EQ(res.body, "odd");

  res = c.RoundTrip("GET", "/fat");
  ASSERT_EQ(res.status, 200) << res.error;
  size_t fat = 0;
  for (const auto& [name, value] : res.headers) {
    if (!name.starts_with("X-Fat-")) continue;
    // The names are compared with a running count, so a lost, doubled or reordered header shows at
    // the first place that differs.
    EXPECT_EQ(name, "X-Fat-" + std::to_string(fat));
    EXPECT_EQ(value, fatValue);
    ++fat;
  }
  EXPECT_EQ(fat, 40u);
  EXPECT_EQ(res.body, std::string(8 * 1024, 'b'));

  res = c.RoundTrip("GET", "/values");
  ASSERT_EQ(res.status, 200) << res.error;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(res.header("X-V" + std::to_string(i)), values[i].second) << i;
  EXPECT_FALSE(res.hasHeader("Set-Cookie"));
}

// Writes 300 requests in one go and reads the answers only afterwards, so the server has to find
// each boundary in one stream and keep the answers in order.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(echo);
  HttpConnection c(s.addr);
  std::string burst;
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    std::string path = "/seq/" + std::to_string(i);
    // Rotates three ways for a request to end: a Content-Length, no body at all, and chunked
    // coding. An error in finding one end spoils the request after it.
    if (i % 3 == 0) {
      burst += BuildRequest("POST", path, s.addr, {}, "body" + std::to_string(i));
    } else if (i % 3 == 1) {
      burst += BuildRequest("HEAD", path, s.addr);
    } else {
      // The body is handed over already chunk-coded: three bytes, then the zero chunk that ends
      // it.
      burst += BuildRequest("GET", path, s.addr, {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n0\r\n\r\n");
    }
  }
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < n; ++i) {
    std::string path = "/seq/" + std::to_string(i);
    // The flag tells the client that a HEAD answer is being read. Its Content-Length is not
    // followed by a body, and waiting for one would swallow the next answer.
    auto res = c.ReadResponse(i % 3 == 1);
    ASSERT_EQ(res.status, 200) << i << ": " << res.error;
    if (i % 3 == 0) {
      EXPECT_EQ(res.body, "POST " + path + " body" + std::to_string(i));
    } else if (i % 3 == 1) {
      EXPECT_EQ(res.body, "");
      // The length of the text echo built, though it is not sent: "HEAD /seq/1 " makes 12.
      EXPECT_EQ(res.header("Content-Length"), std::to_string(("HEAD " + path + " ").size()));
    } else {
      EXPECT_EQ(res.body, "GET " + path + " abc");
    }
  }
  // The connection is still good afterwards.
  EXPECT_EQ(c.RoundTrip("GET", "/after").body, "GET /after ");
}

TEST(Server, LargeBodiesPassBothWays) {
  TestServer s([](const Request& req, Response& res) { res.Body() = req.Body() + req.Body(); });
  std::string big(300 * 1024, 'x');
  // Puts a varying letter at every seventh position, so that a piece lost, repeated or moved
  // changes the content and not only the length.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  HttpConnection c(s.addr);
  // Two in one burst: the first answer is larger than one gathered write.
  ASSERT_TRUE(c.Send(BuildRequest("POST", "/a", s.addr, {}, big) + BuildRequest("POST", "/b", s.addr, {}, "yz")));
  auto first = c.ReadResponse();
  ASSERT_EQ(first.status, 200) << first.error;
  // Uses EXPECT_TRUE so that a mismatch does not print two strings of 600 KiB.
  EXPECT_TRUE(first.body == big + big);
  EXPECT_EQ(c.ReadResponse().body, "yzyz");
}

TEST(Server, RefusedRequestsGetTheirStatusAndTheConnectionCloses) {
  // Small limits let the cases below step over them by little: 1001 bytes against 1000 for the
  // body, and a 5000-byte header value against 4096 for the head.
  TestServer s(echo, [](httpserver::ServerOptions& o) {
    o.maxBodyBytes = 1000;
    o.maxHeaderBytes = 4096;
  });
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::string host = "Host: x\r\n";
  // The chunked case fills the limit exactly with its first chunk, 3e8 in hex being 1000, and the
  // single byte of the second takes it over. The total therefore has to be counted across chunks.
  const std::vector<Case> cases = {
      {"declared body too large", "POST /a HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n", 413},
      {"chunked body too large",
       "POST /a HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
           "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"head too large", "GET /a HTTP/1.1\r\n" + host + "X-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad version", "GET /a HTTP/2.7\r\n" + host + "\r\n", 400},
      {"no host", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /a HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"unknown expectation", "POST /a HTTP/1.1\r\n" + host + "Expect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(s.addr);
    // A following request must not be served on a refused connection.
    ASSERT_TRUE(c.Send(tc.raw + BuildRequest("GET", "/next", s.addr)));
    auto res = c.ReadResponse();
    EXPECT_EQ(res.status, tc.status) << res.error;
    EXPECT_EQ(res.header("Connection"), "close");
    // A refused request never reaches echo, so the server must add these headers itself.
    for (const auto& [name, value] : httpserver::kSecurityHeaders) EXPECT_EQ(res.header(name), value) << name;
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // Within the limit all is well, also with "Expect: 100-continue".
  HttpConnection c(s.addr);
  // Sent without its body: the client holds that back until the interim answer is in.
  c.Send("POST /ok HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
  auto cont = c.ReadResponse();
  EXPECT_EQ(cont.status, 100);
  // Exactly at maxBodyBytes, which is still allowed.
  c.Send(std::string(1000, 'q'));
  auto res = c.ReadResponse();
  EXPECT_EQ(res.status, 200) << res.error;
  // echo puts the nine characters of "POST /ok " before the body, so 1009 bytes are expected.
  EXPECT_EQ(res.body.size(), std::string("POST /ok ").size() + 1000);
}

// Every framing that RFC 9112 names as ambiguous is refused with the
// connection closed, so that bytes after the head are never taken for a
// request of their own; "chunked" alone, in any case and spacing, frames a body.
TEST(Server, AmbiguousFramingIsRefusedAndNothingIsSmuggled) {
  // Counts handler calls for the request hidden in the bodies. It is declared before the server
  // because the handler refers to it.
  std::atomic<int> smuggled{0};
  TestServer s([&](const Request& req, Response& res) {
    if (req.Path() == "/smuggled") smuggled++;
    echo(req, res);
  });
  const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[8];
  // A chunk size is written in hex: the inner request is 35 bytes long, so this gives "23".
  std::snprintf(size, sizeof size, "%zx", inner.size());
  // The inner request as the data of one chunk, followed by the closing zero chunk. The
  // parentheses join "\r\n" to the std::string first, as a char array and a literal cannot be
  // added to each other.
  const std::string chunkedInner = size + ("\r\n" + inner) + "\r\n0\r\n\r\n";
  // Each entry in `fields` brings its own line ending; the last "\r\n" here is the blank line that
  // closes the head.
  auto post = [](std::string_view fields) { return "POST /a HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n"; };
  struct Case {
    std::string name, raw;
    int status;  // 200: read as one chunked request
  };
  // Most cases expect 400. "gzip, chunked" gets 501 instead, because chunked comes last and the
  // framing is clear, but the inner coding is not supported. The three 200 cases differ from plain
  // "chunked" only in letter case, whitespace or an empty list element.
  const std::vector<Case> cases = {
      {"gzip", post("Transfer-Encoding: gzip\r\n") + inner, 400},
      {"identity", post("Transfer-Encoding: identity\r\n") + inner, 400},
      {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n") + inner, 400},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n") + inner, 400},
      {"chunked then gzip on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + inner,
       400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + chunkedInner, 400},
      {"chunked twice on two lines",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedInner, 400},
      {"empty", post("Transfer-Encoding: \r\n") + inner, 400},
      {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n") + chunkedInner, 400},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n") + chunkedInner, 501},
      {"chunked and a length", post("Transfer-Encoding: chunked\r\nContent-Length: 39\r\n") + chunkedInner, 400},
      {"a length and chunked", post("Content-Length: 39\r\nTransfer-Encoding: chunked\r\n") + chunkedInner, 400},
      {"gzip and a length", post("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n") + inner, 400},
      {"chunked in HTTP/1.0",
       "POST /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedInner,
       400},
      {"space before the colon", post("Transfer-Encoding : chunked\r\n") + chunkedInner, 400},
      {"folded coding", post("Transfer-Encoding: gzip,\r\n chunked\r\n") + chunkedInner, 400},
      {"folded other field", post("X-Note: a\r\n\tb\r\nContent-Length: 0\r\n") + inner, 400},
      {"two lengths", post("Content-Length: 0\r\nContent-Length: 39\r\n") + inner, 400},
      {"length list differing", post("Content-Length: 0, 39\r\n") + inner, 400},
      {"length with a sign", post("Content-Length: +0\r\n") + inner, 400},
      {"negative length", post("Content-Length: -1\r\n") + inner, 400},
      {"length in hex", post("Content-Length: 0x0\r\n") + inner, 400},
      {"length with inner space", post("Content-Length: 0 0\r\n") + inner, 400},
      {"Chunked", post("Transfer-Encoding: Chunked\r\n") + chunkedInner, 200},
      {"spaced chunked", post("Transfer-Encoding: \t chunked \t\r\n") + chunkedInner, 200},
      {"chunked after an empty element", post("Transfer-Encoding: , chunked\r\n") + chunkedInner, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(s.addr);
    ASSERT_TRUE(c.Send(tc.raw));
    auto res = c.ReadResponse();
    EXPECT_EQ(res.status, tc.status) << res.error;
    if (tc.status == 200) {
      EXPECT_EQ(res.body, "POST /a " + inner);
      // Silence after the first answer means that the inner request was taken as body data and not
      // answered by itself.
      EXPECT_FALSE(c.Readable(50ms));
    } else {
      EXPECT_EQ(res.header("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed(3s));
    }
  }
  // Checked after all cases, the accepted ones included: the inner request may appear in a body
  // but never as a path.
  EXPECT_EQ(smuggled.load(), 0);
}

// Chunk lines and trailers are held to the head's limit and data to the
// body's; a line that never ends is refused, not buffered.
TEST(Server, ChunkLinesAndTrailersAreBounded) {
  TestServer s(echo, [](httpserver::ServerOptions& o) {
    o.maxHeaderBytes = 4096;
    o.maxBodyBytes = 100;
  });
  const std::string head = "GET /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sixteen times the head's limit of 4096, and without a line ending, so the server has to give
  // up in the middle of a line.
  const std::string endless(64 * 1024, 'a');
  struct Case {
    std::string name, raw;
    int status;
  };
  // "65" is hex for 101, one byte over the body limit of 100. The status depends on where the
  // excess lies: 400 in a chunk line, 431 in the trailers, 413 in the data.
  const std::vector<Case> cases = {
      {"endless extension", head + "1;a=" + endless, 400},
      {"endless extension after a chunk", head + "1\r\nz\r\n2;a=" + endless, 400},
      {"endless size", head + std::string(64 * 1024, '1'), 400},
      {"endless trailer", head + "0\r\nX-T: " + endless, 431},
      {"many trailers",
       head + "1\r\nz\r\n0;e=1\r\n" +
           [] {
             std::string t;
             while (t.size() < 64 * 1024) t += "X-T: 1\r\n";
             return t;
           }(),
       431},
      {"data past the body limit", head + "65\r\n" + std::string(101, 'd') + "\r\n0\r\n\r\n", 413},
      {"within the limits", head + "3;x=\"y\"\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpConnection c(s.addr);
    c.Send(tc.raw);  // the server may close before taking it all
    auto res = c.ReadResponse();
    EXPECT_EQ(res.status, tc.status) << res.error;
    if (tc.status == 200) {
      // Neither the chunk extension nor the trailer field shows up in the body.
      EXPECT_EQ(res.body, "GET /c abc");
    } else {
      EXPECT_EQ(res.header("Connection"), "close");
      EXPECT_TRUE(c.WaitClosed(3s));
    }
  }
}

// The server's own answers carry the same headers as every routed one.
TEST(Server, OptionsAsteriskCarriesTheSecurityHeaders) {
  TestServer s(echo);
  HttpConnection c(s.addr);
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_EQ(res.status, 200) << res.error;
  for (const auto& [name, value] : httpserver::kSecurityHeaders) EXPECT_EQ(res.header(name), value) << name;
}

TEST(Server, HandlerExceptionBecomes500) {
  std::vector<std::string> logged;
  std::mutex logMu;
  // The sink is called from server threads, hence the mutex. It refers to locals of this test and
  // must be taken out again before they go.
  core::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  TestServer s([](const Request& req, Response& res) {
    // Set before the throw, so that a half-built answer exists and has to be discarded.
    res.SetHeader("X-Partial", "1");
    if (req.Path() == "/throw") throw std::runtime_error("boom");
    // A thrown int is not a std::exception and has no message; it must still end in a 500 and not
    // bring the process down.
    if (req.Path() == "/throw-int") throw 7;
    res.Body() = "fine";
  });
  HttpConnection c(s.addr);
  for (const char* path : {"/throw", "/throw-int"}) {
    auto res = c.RoundTrip("GET", path);
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(res.body, "Internal Server Error\n");
    EXPECT_FALSE(res.hasHeader("X-Partial"));
    for (const auto& [name, value] : httpserver::kSecurityHeaders) EXPECT_EQ(res.header(name), value) << name;
  }
  EXPECT_EQ(c.RoundTrip("GET", "/ok").body, "fine");  // same connection, still serving
  // Removes the sink before the lines are checked, and before the vector and mutex it refers to
  // are destroyed.
  core::SetLogSink({});
  std::lock_guard lock(logMu);
  // One line for each failed handler; the good request logs nothing.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("ERROR http: handler failed"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("error=boom"), std::string::npos) << logged[0];
}

TEST(Server, SlowClientsAreCutOff) {
  // The two limits are set apart so that the elapsed time shows which one closed the connection.
  TestServer s(echo, [](httpserver::ServerOptions& o) {
    o.readHeaderTimeout = 300ms;
    o.readTimeout = 600ms;
  });
  // The head must be complete 300ms after the request began, however steadily it trickles.
  {
    HttpConnection c(s.addr);
    auto start = core::Clock::now();
    std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
    bool cut = false;
    // The head is 80 bytes and each costs up to 20ms of waiting, about 1.6s in all, so it cannot
    // be complete within 300ms.
    for (char ch : head) {
      // Readable serves both as the pause between bytes and as the check for an answer or a close;
      // a failed Send also counts as cut.
      if (!c.Send(std::string(1, ch)) || c.Readable(20ms)) {
        cut = true;
        break;
      }
    }
    EXPECT_TRUE(cut || c.WaitClosed(5s));
    EXPECT_TRUE(c.WaitClosed(5s));
    // A little under the 300ms limit, to leave room for timer slack; closing much earlier would
    // mean that something else ended the connection.
    EXPECT_GE(since(start), 250ms);
    // Cut by a limit, not by the peer giving up; generous for a loaded machine.
    EXPECT_LT(since(start), 5000ms);
  }
  // The body must be complete 600ms after the request began.
  {
    HttpConnection c(s.addr);
    auto start = core::Clock::now();
    c.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    bool cut = false;
    // A hundred bytes at 20ms each would take 2s, well past the 600ms limit, although the client
    // never pauses for long.
    for (int i = 0; i < 100 && !cut; ++i) cut = !c.Send("b") || c.Readable(20ms);
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_GE(since(start), 550ms);
    EXPECT_LT(since(start), 5000ms);
  }
  // A prompt client on another connection meanwhile is unaffected.
  EXPECT_EQ(testsupport::Get(s.addr, "/fast").status, 200);
}

TEST(Server, IdleKeptAliveConnectionsClose) {
  TestServer s(echo, [](httpserver::ServerOptions& o) { o.idleTimeout = 300ms; });
  HttpConnection c(s.addr);
  // Requests within the idle limit keep the connection.
  for (int i = 0; i < 3; ++i) {
    // Three rounds with 150ms pauses last longer than the 300ms limit in total, so the limit has
    // to start afresh with each request.
    ASSERT_EQ(c.RoundTrip("GET", "/a").status, 200);
    std::this_thread::sleep_for(150ms);
  }
  auto start = core::Clock::now();
  EXPECT_TRUE(c.WaitClosed(3s));
  // About 150ms of the idle time went by in the last sleep, which leaves roughly 150ms; the lower
  // bound of 100ms allows for slack.
  EXPECT_GE(since(start), 100ms);
}

TEST(Server, HandlerOverrunningTheWriteLimitLosesTheConnection) {
  TestServer s(
      [](const Request& req, Response& res) {
        // The handler is not interrupted at 150ms; it sleeps its full 400ms, and its answer then
        // comes too late.
        if (req.Path() == "/slow") std::this_thread::sleep_for(400ms);
        res.Body() = "late";
      },
      [](httpserver::ServerOptions& o) { o.writeTimeout = 150ms; });
  HttpConnection c(s.addr);
  c.Send(BuildRequest("GET", "/slow", s.addr));
  auto res = c.ReadResponse();
  // The client reports status 0 when no answer arrived.
  EXPECT_EQ(res.status, 0);
  // Made over a new connection, as the first one is lost. Both paths answer "late", so the word
  // says nothing about timing here.
  EXPECT_EQ(testsupport::Get(s.addr, "/fast").body, "late");
}

// An answer that follows "100 Continue" keeps the write limit: a client that
// stops reading loses the connection, as one that never asked would.
TEST(Server, WriteLimitHoldsAfterContinue) {
  // Must be more than the socket buffers on both ends take in; otherwise the write would finish
  // without a reader and the limit would never come into play.
  const std::string big(32 << 20, 'x');
  TestServer s([&](const Request&, Response& res) { res.Body() = big; },
               [](httpserver::ServerOptions& o) { o.writeTimeout = 300ms; });
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "with Expect" : "plain");
    HttpConnection c(s.addr);
    if (expect) {
      // The single body byte is held back until the 100 has been read, so the large answer is
      // certain to follow an interim one.
      ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n"));
      ASSERT_EQ(c.ReadResponse().status, 100);
      ASSERT_TRUE(c.Send("b"));
    } else {
      ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"));
    }
    // Nothing more is read: the server must give up on the write.
    auto until = core::Clock::now() + 10s;
    while (s.server->ConnectionCount() > 0 && core::Clock::now() < until) std::this_thread::sleep_for(10ms);
    // The client still holds its socket open at this point, so the count can reach zero only if
    // the server closed its side.
    EXPECT_EQ(s.server->ConnectionCount(), 0u);
  }
}

TEST(Server, SlowHandlerDoesNotStallOtherConnections) {
  Gate gate;
  Started started;
  // One network thread only: the pool must grow while handlers block.
  TestServer s(
      [&](const Request& req, Response& res) {
        if (req.Path() == "/slow") {
          // Counted before the wait, so WaitFor knows when the handlers are about to block.
          started.n++;
          gate.Wait();
        }
        res.Body() = std::string(req.Path());
      },
      [](httpserver::ServerOptions& o) { o.threads = 1; });
  std::vector<std::thread> slow;
  // Sized in advance: each thread writes only its own element and the vector never reallocates, so
  // no lock is needed. The elements are read after the joins.
  std::vector<testsupport::HttpResponse> slowRes(4);
  for (int i = 0; i < 4; ++i) {
    slow.emplace_back([&, i] { slowRes[i] = testsupport::Get(s.addr, "/slow"); });
  }
  // With one configured thread, four handlers inside at the same time are possible only if the
  // pool has grown.
  ASSERT_TRUE(started.WaitFor(4));
  for (int i = 0; i < 20; ++i) {
    auto start = core::Clock::now();
    auto res = testsupport::Get(s.addr, "/fast");
    EXPECT_EQ(res.body, "/fast") << res.error;
    // Had the pool not kept a thread free, /fast would wait until a handler left the gate, which
    // takes up to 10s.
    EXPECT_LT(since(start), 2s);
  }
  // Must come before the joins, since the clients wait for handlers that wait for the gate.
  gate.Open();
  for (auto& t : slow) t.join();
  for (auto& r : slowRes) EXPECT_EQ(r.body, "/slow") << r.error;
}

// Linux lists one entry per thread under /proc/self/task. The count covers the whole process, so
// threads started by the test itself are in it.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The pool grows for handlers that block, not for one that computes (or a
// thread preempted inside a handler on a loaded machine), and a thread added
// leaves soon after the stall it was added for.
TEST(Server, PoolGrowsOnlyForBlockedHandlersAndShrinksAfter) {
  Gate gate;
  Started started;
  TestServer s(
      [&](const Request& req, Response& res) {
        if (req.Path() == "/slow") {
          started.n++;
          gate.Wait();
        } else if (req.Path() == "/compute") {
          // Spins for 100ms without sleeping, so the thread stays runnable and the pool has no
          // blocked handler to make up for.
          auto until = core::Clock::now() + 100ms;
          while (core::Clock::now() < until) {
          }
        }
        res.Body() = std::string(req.Path());
      },
      [](httpserver::ServerOptions& o) { o.threads = 1; });
  // A first full request before the baseline is taken, so that a thread it might start is already
  // counted.
  ASSERT_EQ(testsupport::Get(s.addr, "/warm").body, "/warm");
  const size_t base = threadCount();
  EXPECT_EQ(testsupport::Get(s.addr, "/compute").body, "/compute");
  EXPECT_EQ(threadCount(), base) << "a thread was added for a handler that runs";

  // The request blocks until the gate opens, so it needs a thread of its own, which counts as one
  // of the two extra threads expected below.
  std::thread slow([&] { EXPECT_EQ(testsupport::Get(s.addr, "/slow").body, "/slow"); });
  ASSERT_TRUE(started.WaitFor(1));
  auto until = core::Clock::now() + 10s;
  while (threadCount() < base + 2 && core::Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(threadCount(), base + 2) << "no thread was added for a blocked handler";  // the client's and the pool's
  gate.Open();
  slow.join();
  until = core::Clock::now() + 10s;
  while (threadCount() > base && core::Clock::now() < until) std::this_thread::sleep_for(20ms);
  // The client's thread ended with the join, so reaching the baseline again means that the pool's
  // additional thread has left as well.
  EXPECT_EQ(threadCount(), base) << "the added thread stayed";
}

TEST(Server, ConnectionCapPausesAcceptingWhileEveryConnectionIsBusy) {
  Gate gate;
  Started started;
  TestServer s(
      [&](const Request& req, Response& res) {
        if (req.Path() == "/wait") {
          started.n++;
          gate.Wait();
        }
        echo(req, res);
      },
      [](httpserver::ServerOptions& o) { o.maxConnections = 2; });
  // These two take up the whole cap of 2.
  HttpConnection a(s.addr), b(s.addr);
  ASSERT_TRUE(a.Send(BuildRequest("GET", "/wait", s.addr)));
  ASSERT_TRUE(b.Send(BuildRequest("GET", "/wait", s.addr)));
  // Waits until both are inside handlers. An idle connection could be closed to make room, and the
  // third would then be served too early.
  ASSERT_TRUE(started.WaitFor(2));
  // The third connects (the kernel queues it) but is not served while both are in handlers.
  HttpConnection third(s.addr);
  ASSERT_TRUE(third.ok());
  third.Send(BuildRequest("GET", "/c", s.addr));
  // The request is already sent, so silence for 400ms means that the server has not taken up the
  // connection.
  EXPECT_FALSE(third.Readable(400ms));
  // Once answered, the two are idle and one makes room.
  gate.Open();
  EXPECT_EQ(a.ReadResponse().status, 200);
  EXPECT_EQ(b.ReadResponse().status, 200);
  third.SetTimeout(5s);
  auto res = third.ReadResponse();
  EXPECT_EQ(res.status, 200) << res.error;
  // The answer is to the request sent while the server was full; nothing had to be sent again.
  EXPECT_EQ(res.body, "GET /c ");
}

// Whatever holds every place, a newcomer is served: idle kept-alive
// connections (their answers unread), heads and bodies that stall, and
// clients that asked for "100 Continue" and sent nothing more.
TEST(Server, ConnectionCapMakesRoomForNewcomers) {
  struct Case {
    // The bytes each holder sends before it goes quiet; empty for a client that only connects.
    std::string name, holder;
  };
  const std::vector<Case> cases = {
      {"idle kept-alive", BuildRequest("GET", "/idle", "x")},
      {"silent", ""},
      {"head unfinished", "GET /slow HTTP/1.1\r\nHo"},
      {"body unfinished", "POST /authn HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{"},
      {"expect, then nothing", "POST /authn HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"},
  };
  constexpr size_t kCap = 4;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Tells when the idle holders have been served. It is declared ahead of the server, whose
    // handler refers to it.
    std::atomic<int> idleServed{0};
    TestServer s(
        [&](const Request& req, Response& res) {
          if (req.Path() == "/idle") idleServed++;
          echo(req, res);
        },
        [](httpserver::ServerOptions& o) { o.maxConnections = kCap; });
    std::vector<std::unique_ptr<HttpConnection>> holders;
    for (size_t i = 0; i < kCap; ++i) {
      holders.push_back(std::make_unique<HttpConnection>(s.addr));
      if (!tc.holder.empty()) {
        ASSERT_TRUE(holders.back()->Send(tc.holder));
      }
    }
    auto until = core::Clock::now() + 5s;
    // Waits for all holders to be counted and, in the idle case, for their requests to have been
    // handled, so that the newcomer meets the state the case names. The other holders never
    // complete a request, so there is none to wait for.
    while ((s.server->ConnectionCount() < kCap || (tc.name == "idle kept-alive" && idleServed < int{kCap})) &&
           core::Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(s.server->ConnectionCount(), kCap);
    // Two newcomers in turn, each closed at the end of its round, so making room has to work more
    // than once.
    for (int n = 0; n < 2; ++n) {
      HttpConnection newcomer(s.addr, 5s);
      auto r = newcomer.RoundTrip("GET", "/healthz");
      EXPECT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.body, "GET /healthz ");
    }
    // Leaves a margin of one connection over the cap.
    EXPECT_LE(s.server->ConnectionCount(), kCap + 1);
  }
}

// A caller at work on a kept-alive connection keeps it while newcomers, each
// staying idle after its answer, come one after the other at the cap.
TEST(Server, ConnectionCapKeepsCallersAtWork) {
  TestServer s(echo, [](httpserver::ServerOptions& o) { o.maxConnections = 3; });
  HttpConnection caller(s.addr);
  // Two calls before the newcomers start, so that the connection has been used again after an
  // answer.
  ASSERT_EQ(caller.RoundTrip("GET", "/call").status, 200);
  ASSERT_EQ(caller.RoundTrip("GET", "/call").status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, callFailures{0};
  // A plain string is enough: the worker writes it and then ends, and the test reads it only after
  // the join.
  std::string callFailure;
  // From here until the join only this thread uses the caller's connection. Between calls it rests
  // for just 2ms, so at times the connection is idle when room is needed.
  std::thread work([&] {
    while (!stop) {
      auto r = caller.RoundTrip("GET", "/call");
      if (r.status != 200) {
        callFailure = r.error;
        callFailures++;
        return;
      }
      calls++;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::deque<std::unique_ptr<HttpConnection>> newcomers;
  for (int i = 0; i < 20; ++i) {
    // Each newcomer comes while the caller is at work.
    int before = calls.load();
    auto until = core::Clock::now() + 5s;
    // Goes on at the next finished call, at a failure of the caller, or after 5s, so a caller that
    // lost its connection does not stall the loop.
    while (calls.load() == before && callFailures.load() == 0 && core::Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    newcomers.push_back(std::make_unique<HttpConnection>(s.addr, 5s));
    auto r = newcomers.back()->RoundTrip("GET", "/new");
    EXPECT_EQ(r.status, 200) << i << ": " << r.error;
    // Keeps the last three newcomers open and idle. Together with the caller that makes four for
    // three places, so the server must keep choosing which one to close.
    if (newcomers.size() > 3) newcomers.pop_front();
  }
  stop = true;
  work.join();
  EXPECT_EQ(callFailures.load(), 0) << callFailure;
  // Each of the 20 rounds waited for at least one more call to finish.
  EXPECT_GE(calls.load(), 20);
}

TEST(Server, GracefulShutdownLetsActiveRequestsFinish) {
  Gate gate;
  Started started;
  TestServer s([&](const Request& req, Response& res) {
    if (req.Path() == "/slow") {
      started.n++;
      gate.Wait();
    }
    res.Body() = "done";
  });
  HttpConnection idle(s.addr);
  // Answered once and then left open, so it is idle and not new when the shutdown begins.
  ASSERT_EQ(idle.RoundTrip("GET", "/warm").status, 200);
  HttpConnection active(s.addr);
  active.Send(BuildRequest("GET", "/slow", s.addr));
  // The shutdown may start only once this handler is running; before that, the request might not
  // count as active.
  ASSERT_TRUE(started.WaitFor(1));

  // Written on the stopper thread and read after its join, so it needs no lock; the flag beside it
  // is read earlier and is therefore atomic.
  core::Error shutdownErr;
  std::atomic<bool> shutdownDone{false};
  // Shutting down waits for the active request, and this thread is the one that opens the gate, so
  // the call needs a thread of its own.
  std::thread stopper([&] {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), 10s);
    shutdownErr = s.ShutdownAndJoin(ctx);
    cancel();
    shutdownDone = true;
  });
  // The idle connection goes at once; nothing new is accepted; the active request goes on.
  EXPECT_TRUE(idle.WaitClosed(2s));
  // Gives a shutdown that does not wait for the handler time to return and set the flag.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shutdownDone.load());
  HttpConnection late(s.addr);
  // Either the connection fails or it gets no 200; which of the two happens is left open.
  EXPECT_FALSE(late.ok() && late.RoundTrip("GET", "/late").status == 200);

  gate.Open();
  auto res = active.ReadResponse();
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "done");
  // The client is told that the connection ends with this answer, although it never asked for
  // that.
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(active.WaitClosed(2s));
  stopper.join();
  EXPECT_TRUE(shutdownErr.ok()) << shutdownErr.message();
  // An orderly end is reported as this particular error and not as success, so callers of the
  // serving function have to tell it from a real failure.
  EXPECT_TRUE(s.serveResult.Is(httpserver::Server::ErrServerClosed()));
  EXPECT_EQ(s.serveResult.message(), "http: Server closed");
}

TEST(Server, ShutdownReportsRequestsStillActiveAtTheDeadline) {
  Gate gate;
  Started started;
  // Held by pointer so that the test can destroy the server at a point of its choosing, after the
  // late answer has been read.
  auto s = std::make_unique<TestServer>([&](const Request&, Response& res) {
    started.n++;
    gate.Wait();
    res.Body() = "finally";
  });
  HttpConnection active(s->addr);
  active.Send(BuildRequest("GET", "/slow", s->addr));
  ASSERT_TRUE(started.WaitFor(1));
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 150ms);
  auto start = core::Clock::now();
  // Can be called on this thread because the deadline, not the gate, brings it back: the gate
  // opens only afterwards.
  core::Error err = s->ShutdownAndJoin(ctx);
  cancel();
  EXPECT_TRUE(err.Is(core::DeadlineExceeded())) << err.message();
  // Far below the 10s after which the handler would leave the gate by itself, so the return is due
  // to the deadline.
  EXPECT_LT(since(start), 2s);
  // The request was not cut off by the expiry; it still gets its answer.
  gate.Open();
  auto res = active.ReadResponse();
  EXPECT_EQ(res.body, "finally") << res.error;
  s.reset();
}

TEST(Server, ListenFailuresAndLifecycle) {
  TestServer first(echo);
  ASSERT_FALSE(first.addr.empty());
  httpserver::ServerOptions o;
  // The address of a server that is already listening, so the bind has to fail.
  o.address = first.addr;
  httpserver::Server clash(o, echo);
  EXPECT_EQ(clash.ListenAndServe().message(), "listen tcp " + first.addr + ": bind: address already in use");
  // A failed start leaves the address empty instead of naming the one that was asked for.
  EXPECT_EQ(clash.BoundAddress(), "");

  // One case for each way an address can be wrong: no port, an IPv6 address without brackets,
  // whose colons make the port unclear, and a port above 65535.
  for (const auto& [addr, msg] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
           {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
           {"127.0.0.1:70000", "listen tcp: address 127.0.0.1:70000: invalid port"}}) {
    httpserver::ServerOptions bad;
    bad.address = addr;
    httpserver::Server srv(bad, echo);
    EXPECT_EQ(srv.ListenAndServe().message(), msg);
  }

  // Shut down before serving: serving then reports the closed server at once.
  httpserver::ServerOptions neverOpts;
  // Port 0 lets the system pick a free port, so the same options can serve every server below
  // without a clash.
  neverOpts.address = "127.0.0.1:0";
  httpserver::Server never(neverOpts, echo);
  EXPECT_TRUE(never.Shutdown(core::Context()).ok());
  // The shutdown is remembered: a server closed before it ever listened cannot be started
  // afterwards.
  EXPECT_TRUE(never.ListenAndServe().Is(httpserver::Server::ErrServerClosed()));

  // Shut down while listening, with a caller waiting for the address (the
  // shutdown a little later each round, to fall within listening): the
  // address is written and read under the server's lock (a data race under
  // ThreadSanitizer otherwise), and serving reports the closed server.
  for (int i = 0; i < 40; ++i) {
    httpserver::Server srv(neverOpts, echo);
    core::Error served;
    std::string bound;
    // May begin to ask before the server listens. If the shutdown comes first, the call still has
    // to return, or the join below would never end.
    std::thread asking([&] { bound = srv.BoundAddress(); });
    std::thread serving([&] { served = srv.ListenAndServe(); });
    // Delays the shutdown by 100 more yields each round, from none in the first to 3900 in the
    // last.
    for (int spin = 0; spin < i * 100; ++spin) std::this_thread::yield();
    EXPECT_TRUE(srv.Shutdown(core::Context()).ok());
    // Both threads must have ended before served and bound are read, as neither is locked.
    serving.join();
    asking.join();
    EXPECT_TRUE(served.Is(httpserver::Server::ErrServerClosed())) << served.message();
    // Both outcomes are valid, depending on whether the shutdown came before or after the bind;
    // only something in between would be wrong.
    EXPECT_TRUE(bound.empty() || bound.starts_with("127.0.0.1:")) << bound;
  }

  // IPv6 loopback and names resolve like Go's listeners.
  TestServer local(echo, [](httpserver::ServerOptions& opt) { opt.address = "localhost:0"; });
  // A name is resolved before binding, and the reported address is the numeric IPv4 one.
  EXPECT_TRUE(local.addr.starts_with("127.0.0.1:")) << local.addr;
  EXPECT_EQ(testsupport::Get(local.addr, "/x").status, 200);
}

}  // namespace
