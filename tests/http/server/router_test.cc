// Routing rules, checked over real loopback HTTP where the wire matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/server/http.h"
#include "http/server/test_server.h"
#include "support/http_test_client.h"

namespace {

using httpserver::Request;
using httpserver::Response;
using httpserver::Router;

// Answers with the matched pattern and the wildcard values.
httpserver::Handler patternEcho() {
  return [](const Request& req, Response& res) {
    res.SetHeader("Content-Type", "text/plain");
    // Builds "pattern|device_id|rest". A pattern without one of the two wildcards leaves that
    // field empty, so "GET /healthz" answers "GET /healthz||" and "GET /files/{rest...}" on
    // /files/a answers "GET /files/{rest...}||a". The expected bodies below are written in this
    // form.
    res.Body() = std::string(req.Pattern()) + "|" + std::string(req.PathValue("device_id")) + "|" +
                 std::string(req.PathValue("rest"));
  };
}

// Registers a set of overlapping patterns that must live together, then offers the same router
// patterns it has to refuse. No handler runs here; only what Handle returns is checked.
TEST(RouterPatterns, RefusesBadAndConflictingPatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{x}", patternEcho()).ok());
  ASSERT_TRUE(r.Handle("POST /a/{x}", patternEcho()).ok());  // same path, other method
  ASSERT_TRUE(r.Handle("GET /h/{x}", patternEcho()).ok());
  ASSERT_TRUE(r.Handle("HEAD /h/{x}", patternEcho()).ok());  // HEAD is more specific than GET
  ASSERT_TRUE(r.Handle("GET /a/b", patternEcho()).ok());     // literal is more specific than wildcard
  ASSERT_TRUE(r.Handle("GET /a/", patternEcho()).ok());      // subtree is more general
  // Registered so that "GET /files/" has something equal to clash with: a trailing slash and a
  // trailing "{rest...}" both take everything below /files/.
  ASSERT_TRUE(r.Handle("GET /files/{rest...}", patternEcho()).ok());

  struct Case {
    const char* pattern;
    const char* error;
  };
  // The first cases are malformed in themselves; the last ones are well formed and clash only with
  // what was registered above. "GET /{y}/b" and "GET /a/{x}" both match /a/b, yet only the first
  // matches /c/b and only the second /a/c, so neither can be ranked above the other.
  const std::vector<Case> cases = {
      {"", "invalid pattern \"\": empty pattern"},
      {"/healthz", "invalid pattern \"/healthz\": missing method"},
      {"GET", "invalid pattern \"GET\": missing method"},
      {"GET healthz", "invalid pattern \"GET healthz\": path must start with \"/\""},
      {"G(T /x", "invalid pattern \"G(T /x\": bad method \"G(T\""},
      {"GET /a/{x", "invalid pattern \"GET /a/{x\": bad wildcard segment (must be a whole segment \"{name}\")"},
      {"GET /a/x{y}", "invalid pattern \"GET /a/x{y}\": bad wildcard segment (must be a whole segment \"{name}\")"},
      {"GET /a/{1x}", "invalid pattern \"GET /a/{1x}\": bad wildcard name \"1x\""},
      {"GET /{x}/{x}", "invalid pattern \"GET /{x}/{x}\": duplicate wildcard name \"x\""},
      {"GET /{x...}/y", "invalid pattern \"GET /{x...}/y\": \"{x...}\" not at the end"},
      {"GET /a//b", "invalid pattern \"GET /a//b\": empty path segment"},
      {"GET /a/../b", "invalid pattern \"GET /a/../b\": path is not clean"},
      {"GET /a/b", "pattern \"GET /a/b\" conflicts with pattern \"GET /a/b\": both match the same requests"},
      {"GET /a/{y}", "pattern \"GET /a/{y}\" conflicts with pattern \"GET /a/{x}\": both match the same requests"},
      {"GET /{y}/b",
       "pattern \"GET /{y}/b\" conflicts with pattern \"GET /a/{x}\": both match some requests and "
       "neither is more specific"},
      {"GET /files/",
       "pattern \"GET /files/\" conflicts with pattern \"GET /files/{rest...}\": both match the "
       "same requests"},
  };
  for (const auto& c : cases) {
    // Compares the whole message, including which earlier pattern a conflict is blamed on, so the
    // wording and the order of the two patterns are part of the contract.
    EXPECT_EQ(r.Handle(c.pattern, patternEcho()).message(), c.error) << c.pattern;
  }
  // The pattern is valid and clashes with nothing, so the null handler is the only reason left to
  // refuse it.
  EXPECT_EQ(r.Handle("GET /z", nullptr).message(), "invalid pattern \"GET /z\": no handler");
}

// GoogleTest builds this fixture anew for each test, so the tests share neither a router nor a
// connection.
class RouterOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // All patterns are in place before the server starts, so no registration runs beside a
    // request. The set nests on purpose: /static/ holds both a deeper subtree and an exact path,
    // and that exact path also takes PUT.
    for (const char* p :
         {"GET /healthz", "POST /api/emqx/authn", "GET /api/v1/devices/{device_id}/online",
          "GET /api/v1/devices/special/online", "POST /api/v1/devices/{device_id}/downstream", "GET /static/",
          "GET /static/deep/", "GET /static/exact", "PUT /static/exact", "GET /files/{rest...}", "GET /dir/{$}"}) {
      ASSERT_TRUE(router_.Handle(p, patternEcho()).ok()) << p;
    }
    // std::ref makes the server call this very router instead of a copy, so router_ has to stay
    // alive and in place for as long as the server does.
    server_ = std::make_unique<httptests::TestServer>(std::ref(router_));
    ASSERT_FALSE(server_->addr.empty());
  }

  // Declared before server_ because members are destroyed in reverse order: the server goes first,
  // while the router it refers to still exists.
  Router router_;
  std::unique_ptr<httptests::TestServer> server_;
};

// Sends the whole table over one connection, so a 404 or 405 must also leave the connection fit
// for the next request.
TEST_F(RouterOverHTTP, Dispatch) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    // Left at "" by the cases that expect no Allow header; the comparison below runs for them too,
    // so an Allow header on a 200 or 404 fails the test.
    const char* allow = "";
  };
  // A path is split into segments before it is decoded: "a%20b%2Fc" stays one segment and yields
  // "a b/c". Allow is gathered over all patterns that fit the path: POST /static/exact meets GET
  // in /static/exact and /static/ and PUT in /static/exact, giving "GET, HEAD, PUT", while
  // /static/other meets only GET.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "GET /healthz||"},
      {"GET", "/healthz?probe=1", 200, "GET /healthz||"},
      {"POST", "/api/emqx/authn", 200, "POST /api/emqx/authn||"},
      // Wildcards take one non-empty segment, percent-decoded.
      {"GET", "/api/v1/devices/0000ABCD/online", 200, "GET /api/v1/devices/{device_id}/online|0000ABCD|"},
      {"GET", "/api/v1/devices/a%20b%2Fc/online", 200, "GET /api/v1/devices/{device_id}/online|a b/c|"},
      {"GET", "/api/v1/devices//online", 404, "404 page not found\n"},
      {"GET", "/api/v1/devices/x/y/online", 404, "404 page not found\n"},
      // Literal segments compare against the decoded request.
      {"GET", "/api/v1/%64evices/X/online", 200, "GET /api/v1/devices/{device_id}/online|X|"},
      // The most specific pattern wins.
      {"GET", "/api/v1/devices/special/online", 200, "GET /api/v1/devices/special/online||"},
      {"GET", "/static/exact", 200, "GET /static/exact||"},
      {"GET", "/static/deep/er/still", 200, "GET /static/deep/||"},
      {"GET", "/static/deep", 200, "GET /static/||"},
      // A subtree matches itself and everything below, not the path without the slash.
      {"GET", "/static/", 200, "GET /static/||"},
      {"GET", "/static/a/b/c", 200, "GET /static/||"},
      {"GET", "/static", 404, "404 page not found\n"},
      {"GET", "/files/a/b%20c/", 200, "GET /files/{rest...}||a/b c/"},
      {"GET", "/dir/", 200, "GET /dir/{$}||"},
      {"GET", "/dir/x", 404, "404 page not found\n"},
      // Other methods only: 405 with the sorted Allow list, GET implying HEAD.
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/v1/devices/AB/downstream", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/static/exact", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"PUT", "/static/other", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"get", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},  // methods are case-sensitive
  };
  testsupport::HttpConnection c(server_->addr);
  ASSERT_TRUE(c.ok()) << c.error();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto res = c.RoundTrip(tc.method, tc.target);
    ASSERT_EQ(res.status, tc.status) << res.error;
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(res.header("Allow"), tc.allow);
    // The handler sets plain "text/plain", so the charset marks an answer that did not come from
    // it.
    if (tc.status >= 400) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// No HEAD pattern is registered, so the HEAD request has to be matched by the GET pattern and run
// its handler.
TEST_F(RouterOverHTTP, HeadAnswersWithTheGetHeadersAndNoBody) {
  testsupport::HttpConnection c(server_->addr);
  auto get = c.RoundTrip("GET", "/api/v1/devices/AB/online");
  auto head = c.RoundTrip("HEAD", "/api/v1/devices/AB/online");
  ASSERT_EQ(get.status, 200);
  ASSERT_EQ(head.status, 200) << head.error;
  // The length announces what GET would send, although no such bytes follow.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "text/plain");
  EXPECT_EQ(head.body, "");
  // Nothing was sent after the head: the next answer on the connection is intact.
  auto again = c.RoundTrip("GET", "/healthz");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "GET /healthz||");
}

// With a catch-all "GET /" (the console page), unknown GET paths reach it and
// every other method gets 405. A request names its route by its place among
// the patterns, as the per-route counts take it.
TEST(RouterCatchAll, UnknownPathsGoToTheRootPage) {
  // This router is called directly, without a server, so the request object can be looked at after
  // Serve.
  Router r;
  ASSERT_TRUE(r.Handle("GET /", patternEcho()).ok());
  ASSERT_TRUE(r.Handle("POST /api/admin/login", patternEcho()).ok());
  // The index a request carries when no pattern took it; it is not a place in Patterns().
  constexpr size_t kNone = httpserver::kNoRoute;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
    // Counts patterns in the order of registration: "GET /" is 0 and "POST /api/admin/login" is 1.
    size_t route;
  };
  // GET on /api/admin/login falls through to the root page, since the pattern for that path takes
  // POST only. DELETE on it fits neither, and its Allow list joins both patterns: GET and HEAD
  // from the root, POST from the login.
  for (const Case& c : std::vector<Case>{{"GET", "/no/such/page", 200, "", 0},
                                         {"HEAD", "/x", 200, "", 0},
                                         {"GET", "/api/admin/login", 200, "", 0},
                                         {"POST", "/api/admin/login", 200, "", 1},
                                         {"POST", "/no/such/api", 405, "GET, HEAD", kNone},
                                         {"DELETE", "/api/admin/login", 405, "GET, HEAD, POST", kNone}}) {
    Request req(c.method, c.path);
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.Status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.Header("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(req.RouteIndex(), c.route) << c.method << " " << c.path;
    // Without this guard the 405 cases would index Patterns() with kNone, far past its end.
    if (c.route != kNone) {
      EXPECT_EQ(req.Pattern(), r.Patterns()[c.route]);
    }
  }
}

// The match Route finds is kept with the request and Serve runs it without
// matching again; it belongs to that router and that method and target only.
TEST(RouterKeptMatch, ServesTheRoutedMatchOfItsOwnRouterOnly) {
  // Both routers hold the same device pattern, but b's handler puts "b:" before the value, so the
  // body tells whose handler ran.
  Router a, b;
  ASSERT_TRUE(a.Handle("GET /devices/{device_id}", patternEcho()).ok());
  ASSERT_TRUE(a.Handle("GET /other", patternEcho()).ok());
  ASSERT_TRUE(b.Handle("GET /devices/{device_id}", [](const Request& req, Response& res) {
                 res.Body() = "b:" + std::string(req.PathValue("device_id"));
               }).ok());

  Request req("GET", "/devices/00ABCDEF");
  // Route alone fills in the pattern and the path values, before any handler has run.
  ASSERT_TRUE(a.Route(req).matched);
  EXPECT_EQ(req.Pattern(), "GET /devices/{device_id}");
  EXPECT_EQ(req.PathValue("device_id"), "00ABCDEF");
  Response res;
  a.Serve(req, res);
  EXPECT_EQ(res.Body(), "GET /devices/{device_id}|00ABCDEF|");

  // The response is used again; clearing it first keeps a's body from being taken for b's answer.
  res.Reset();
  b.Serve(req, res);  // routed by a: b matches for itself
  EXPECT_EQ(res.Body(), "b:00ABCDEF");

  struct Change {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // The first change moves to another registered path. The second also changes the method, and as
  // /devices/1 is known for GET only it must give 405.
  for (const Change& c : {Change{"GET", "/other", 200, "GET /other||"}, Change{"POST", "/devices/1", 405, ""}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request changed("GET", "/devices/00ABCDEF");
    // Routing first gives the request a match that the two setters below must make void. If it
    // were kept, Serve would answer 200 with 00ABCDEF in both rounds.
    ASSERT_TRUE(a.Route(changed).matched);
    changed.SetMethod(c.method);
    changed.SetTarget(c.target);
    res.Reset();
    a.Serve(changed, res);
    EXPECT_EQ(res.Status(), c.status);
    // The text of the 405 answer is not compared, which is why its case carries an empty body.
    if (c.status == 200) {
      EXPECT_EQ(res.Body(), c.body);
    }
  }
}

}  // namespace

// A path of literal segments is routed without walking every pattern; what
// it finds must be what the walk finds (Serve of a request Route has not
// seen), with escapes, HEAD, a trailing slash and a wildcard beside it.
TEST(RouterLiteral, ExactPathsMatchAsTheFullWalkDoes) {
  Router r;
  // Covers a literal beside a wildcard, a path with and without its slash, one path under two
  // methods, and an escaped slash inside a literal segment.
  for (const char* p : {"POST /api/emqx/authn", "POST /api/{hook}/authn", "GET /a/b", "GET /a/", "GET /a/{$}",
                        "GET /c/d", "POST /c/d", "GET /e%2Ff"}) {
    ASSERT_TRUE(r.Handle(p, patternEcho()).ok()) << p;
  }
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // "" for none
  };
  // "/a/b/" is not the literal /a/b and so falls to the subtree "/a/", while "/a/" itself goes to
  // the narrower "/a/{$}". "/e%2Ff" is one segment that decodes to "e/f"; "/e/f" is two segments
  // and matches nothing.
  for (const Case& c : std::vector<Case>{{"POST", "/api/emqx/authn", "POST /api/emqx/authn"},
                                         {"POST", "/api/emq%78/authn", "POST /api/emqx/authn"},
                                         {"POST", "/api/other/authn", "POST /api/{hook}/authn"},
                                         {"GET", "/api/emqx/authn", ""},
                                         {"HEAD", "/a/b", "GET /a/b"},
                                         {"GET", "/a/b", "GET /a/b"},
                                         {"GET", "/a/b/", "GET /a/"},
                                         {"GET", "/a/", "GET /a/{$}"},
                                         {"HEAD", "/c/d", "GET /c/d"},
                                         {"POST", "/c/d", "POST /c/d"},
                                         {"GET", "/e%2Ff", "GET /e%2Ff"},
                                         {"GET", "/e/f", ""}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Two equal requests, one for each way: routed goes through Route, walked goes straight to
    // Serve and carries no match beforehand. Using one object for both would let Serve take over
    // the kept match and compare it with itself.
    Request routed(c.method, c.path), walked(c.method, c.path);
    EXPECT_EQ(r.Route(routed).matched, *c.pattern != '\0');
    Response res;
    r.Serve(walked, res);
    EXPECT_EQ(routed.Pattern(), c.pattern);
    EXPECT_EQ(walked.Pattern(), c.pattern);
    // Compared for the unmatched cases too, so both ways must also agree on how "no route" is
    // recorded.
    EXPECT_EQ(routed.RouteIndex(), walked.RouteIndex());
  }
}
