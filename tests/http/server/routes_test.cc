// The server with the router's per-route options: body limits decided from
// the head, requests answered without their body, and the blocking lane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server/http.h"
#include "http/server/test_server.h"
#include "support/http_test_client.h"

using namespace std::chrono_literals;

namespace {

using httpserver::Request;
using httpserver::Response;
using httpserver::RouteOptions;
using httptests::TestServer;
using testsupport::BuildRequest;
using testsupport::HttpConnection;

// The body as the handler saw it: "<size> <truncated>".
void bodyInfo(const Request& req, Response& res) {
  res.Body() = std::to_string(req.Body().size()) + (req.BodyTruncated() ? " cut" : " whole");
}

// A server routing through `router`, the way the service assembles it.
std::unique_ptr<TestServer> serve(std::shared_ptr<httpserver::Router> router) {
  return std::make_unique<TestServer>([router](const Request& req, Response& res) { router->Serve(req, res); },
                                      [router](httpserver::ServerOptions& o) {
                                        o.route = [router](const Request& req) { return router->Route(req); };
                                      });
}

std::string head(std::string_view method, std::string_view path, size_t length) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(Routes, BodyIsReadUpToTheRouteLimitOnly) {
  auto router = std::make_shared<httpserver::Router>();
  ASSERT_TRUE(router->Handle("POST /small", bodyInfo, RouteOptions{.maxBodyBytes = 16}).ok());
  ASSERT_TRUE(router->Handle("POST /hook", bodyInfo, RouteOptions{.maxBodyBytes = 64 * 1024}).ok());
  ASSERT_TRUE(router
                  ->Handle("POST /guarded", bodyInfo,
                           RouteOptions{.maxBodyBytes = 1 << 20,
                                        .readBody = [](const Request& r) { return r.Header("X-Key") == "ok"; }})
                  .ok());
  auto s = serve(router);

  // Within the limit: read whole, and the connection stays open.
  {
    HttpConnection c(s->addr);
    auto r = c.RoundTrip("POST", "/small", {}, std::string(16, 'a'));
    EXPECT_EQ(r.body, "16 whole");
    EXPECT_EQ(c.RoundTrip("POST", "/small", {}, "b").body, "1 whole");
  }
  // Past the limit: the handler gets the first bytes, then the connection closes.
  {
    HttpConnection c(s->addr);
    ASSERT_TRUE(c.Send(head("POST", "/small", 100) + std::string(100, 'a')));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.body, "16 cut");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A 10 MiB body to a hook: answered once 64 KiB are in, with the rest never sent.
  {
    HttpConnection c(s->addr);
    ASSERT_TRUE(c.Send(head("POST", "/hook", 10 << 20) + std::string(64 * 1024 + 10, '{')));
    auto r = c.ReadResponse();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "65536 cut");
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // A request the route refuses from its head alone is answered before any body arrives.
  for (const auto& [key, want] : std::vector<std::pair<std::string, std::string>>{{"no", "0 cut"}, {"ok", "3 whole"}}) {
    HttpConnection c(s->addr);
    std::string h = "POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: " + key + "\r\nContent-Length: 3\r\n\r\n";
    if (key == "no") {
      ASSERT_TRUE(c.Send(h));  // body held back
    } else {
      ASSERT_TRUE(c.Send(h + "abc"));
    }
    EXPECT_EQ(c.ReadResponse().body, want);
  }
}

TEST(Routes, UnmatchedRequestsAreAnsweredWithoutTheirBody) {
  auto router = std::make_shared<httpserver::Router>();
  ASSERT_TRUE(router->Handle("POST /hook", bodyInfo).ok());
  auto s = serve(router);
  struct Case {
    std::string method, path;
    int status;
  };
  for (const Case& tc : std::vector<Case>{{"POST", "/nowhere", 404}, {"PUT", "/hook", 405}}) {
    SCOPED_TRACE(tc.path);
    HttpConnection c(s->addr);
    ASSERT_TRUE(c.Send(head(tc.method, tc.path, 32 << 20)));  // the body never comes
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << r.error;
    EXPECT_TRUE(c.WaitClosed(3s));
  }
  // Without a body the connection is kept.
  HttpConnection c(s->addr);
  EXPECT_EQ(c.RoundTrip("GET", "/nowhere").status, 404);
  EXPECT_EQ(c.RoundTrip("POST", "/hook", {}, "x").body, "1 whole");
}

// While every blocking handler hangs on a peer, inline routes keep answering.
TEST(Routes, BlockingHandlersNeverHoldUpInlineRoutes) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, cancelled{0};
  auto router = std::make_shared<httpserver::Router>();
  ASSERT_TRUE(router
                  ->Handle(
                      "GET /slow",
                      [&](const Request& req, Response& res) {
                        ++started;
                        while (!release.load() && !req.Context().Done()) std::this_thread::sleep_for(1ms);
                        if (req.Context().Done()) ++cancelled;
                        res.Body() = "slow";
                      },
                      RouteOptions{.blocking = true})
                  .ok());
  ASSERT_TRUE(router->Handle("GET /fast", [](const Request&, Response& res) { res.Body() = "fast"; }).ok());
  auto s = serve(router);

  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(s->addr, 20s));
    ASSERT_TRUE(slow.back()->Send(BuildRequest("GET", "/slow", s->addr)));
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (started.load() < 32 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(started.load(), 32);  // the lane's width; the rest wait their turn

  HttpConnection fast(s->addr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fast.RoundTrip("GET", "/fast").body, "fast");
  EXPECT_EQ(started.load(), 32);

  // A client that leaves ends its handler's context.
  slow.front()->Close();
  until = std::chrono::steady_clock::now() + 10s;
  while (cancelled.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(cancelled.load(), 1);

  release = true;
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_EQ(slow[i]->ReadResponse().body, "slow") << i;
}

// Pipelined requests keep their order across the lane, and a server being
// destroyed ends the contexts of handlers that still wait.
TEST(Routes, LaneKeepsPipelinedOrderAndEndsWithTheServer) {
  std::atomic<bool> sawCancel{false};
  auto router = std::make_shared<httpserver::Router>();
  auto blocking = RouteOptions{.blocking = true};
  ASSERT_TRUE(router
                  ->Handle(
                      "GET /wait/{ms}",
                      [](const Request& req, Response& res) {
                        std::this_thread::sleep_for(
                            std::chrono::milliseconds(std::stoi(std::string(req.PathValue("ms")))));
                        res.Body() = std::string(req.PathValue("ms"));
                      },
                      blocking)
                  .ok());
  ASSERT_TRUE(router
                  ->Handle(
                      "GET /forever",
                      [&](const Request& req, Response&) {
                        req.Context().Wait();
                        sawCancel = true;
                      },
                      blocking)
                  .ok());
  ASSERT_TRUE(router->Handle("GET /now", [](const Request&, Response& res) { res.Body() = "now"; }).ok());
  auto s = serve(router);

  HttpConnection c(s->addr);
  ASSERT_TRUE(c.Send(BuildRequest("GET", "/wait/50", s->addr) + BuildRequest("GET", "/now", s->addr) +
                     BuildRequest("GET", "/wait/1", s->addr)));
  EXPECT_EQ(c.ReadResponse().body, "50");
  EXPECT_EQ(c.ReadResponse().body, "now");
  EXPECT_EQ(c.ReadResponse().body, "1");

  HttpConnection hang(s->addr);
  ASSERT_TRUE(hang.Send(BuildRequest("GET", "/forever", s->addr)));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s->server->ConnectionCount() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  auto [ctx, cancel] = core::WithTimeout(core::Context(), 100ms);
  EXPECT_FALSE(s->ShutdownAndJoin(ctx).ok());  // the hanging request outlives the grace period
  cancel();
  s->server.reset();  // destruction cancels it and joins the lane
  EXPECT_TRUE(sawCancel.load());
}

}  // namespace
