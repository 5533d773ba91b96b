// The probes and the security headers, served by the real router and server
// over loopback.
#include "ops/health/health.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/app.h"
#include "http/server/http.h"
#include "support/http_test_client.h"

namespace {

class HealthServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(health::Register(router_, [this] { return ready_.load(); }).ok());
    httpserver::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    server_ = std::make_unique<httpserver::Server>(
        opts,
        app::securityHeaders([this](const httpserver::Request& q, httpserver::Response& r) { router_.Serve(q, r); }));
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    addr_ = server_->BoundAddress();
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    EXPECT_TRUE(server_->Shutdown(core::Context()).ok());
    thread_.join();
  }

  void expectSecurityHeaders(const testsupport::HttpResponse& res) {
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("Content-Security-Policy"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src "
              "'self'");
  }

  httpserver::Router router_;
  std::atomic<bool> ready_{false};
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
  std::string addr_;
};

TEST_F(HealthServer, LivenessBodyAndHeaders) {
  auto res = testsupport::Get(addr_, "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"service\":\"tmx3-logical\",\"status\":\"ok\"}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "");
  expectSecurityHeaders(res);

  auto head = testsupport::Do(addr_, "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(HealthServer, ReadinessFollowsTheRule) {
  auto res = testsupport::Get(addr_, "/readyz");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"service\":\"tmx3-logical\",\"status\":\"not_ready\"}\n");
  ready_ = true;
  res = testsupport::Get(addr_, "/readyz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"service\":\"tmx3-logical\",\"status\":\"ok\"}\n");
  ready_ = false;
  EXPECT_EQ(testsupport::Get(addr_, "/readyz").status, 503);
}

TEST_F(HealthServer, MigrationCatalog) {
  auto res = testsupport::Get(addr_, "/internal/migration/items");
  EXPECT_EQ(res.status, 200);
  auto v = core::json::Value::parse(res.body);
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(
      core::json::EncodeCompact(v[0]),
      "{\"legacyArea\":\"Korvane/Implement receivers\",\"target\":\"protocol handlers\",\"status\":\"inventory\"}");
  EXPECT_EQ(v[6]["legacyArea"], "room state and alarm processing");
}

TEST_F(HealthServer, RouterAnswersCarrySecurityHeaders) {
  auto wrongMethod = testsupport::Do(addr_, "POST", "/healthz");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET, HEAD");
  expectSecurityHeaders(wrongMethod);
  auto missing = testsupport::Get(addr_, "/nothing-here");
  EXPECT_EQ(missing.status, 404);
  expectSecurityHeaders(missing);
}

TEST(HealthWithoutRule, AlwaysNotReady) {
  httpserver::Router router;
  ASSERT_TRUE(health::Register(router, nullptr).ok());
  httpserver::Request req("GET", "/readyz");
  httpserver::Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.Status(), 503);
}

}  // namespace
