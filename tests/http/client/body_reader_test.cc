// Reading an answer's body while it arrives (Client::Open), against a
// loopback HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "http/client/client.h"
#include "support/fake_http_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeHTTPServer;

// A body whose every stretch differs, so that a lost or doubled piece shows.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Reads the rest of the body; the number of pieces in *pieces.
core::Result<std::string> readAll(httpclient::BodyReader& r, size_t* pieces = nullptr) {
  std::string out;
  for (;;) {
    auto p = r.Next();
    if (!p) return core::Fail(p.error());
    if (p->empty()) return out;
    out.append(*p);
    if (pieces != nullptr) ++*pieces;
  }
}

class BodyReaderTest : public ::testing::Test {
 protected:
  // The answers the server gives, one per request, the last one for ever.
  std::vector<FakeAnswer> answers;
  size_t served = 0;
  std::mutex mu;
  FakeHTTPServer server{[this](const testsupport::RecordedRequest&) {
    std::lock_guard l(mu);
    FakeAnswer a = answers.at(std::min(served, answers.size() - 1));
    ++served;
    return a;
  }};
  core::Context ctx;

  // From now on the server gives these answers.
  void serve(std::vector<FakeAnswer> a) {
    std::lock_guard l(mu);
    answers = std::move(a);
    served = 0;
  }

  httpclient::Request get() const {
    httpclient::Request req;
    req.url = server.BaseURL() + "/body";
    return req;
  }
};

TEST_F(BodyReaderTest, BodyArrivesInPiecesAndTheConnectionIsKept) {
  const std::string body = patterned(24 << 20);
  serve({{200, body}, {200, "{}"}});
  httpclient::Client client({.maxBodyBytes = 32 << 20});
  {
    auto r = client.Open(ctx, get());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status(), 200);
    size_t pieces = 0;
    auto got = readAll(*r, &pieces);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == body);
    EXPECT_GT(pieces, 1u);
    EXPECT_FALSE(r->Truncated());
    // The end stays the end.
    auto again = r->Next();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  // A body read to its end leaves its connection for the next call.
  auto res = client.Do(ctx, get());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "{}");
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(BodyReaderTest, StatusAndBodyOfEveryKindOfAnswer) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, ""}, {204, ""}, {404, "not here"}, {503, patterned(100000)}};
  httpclient::Client client;
  for (const auto& c : cases) {
    serve({{c.status, c.body, 0ms, "text/plain"}});
    auto r = client.Open(ctx, get());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status(), c.status);
    auto got = readAll(*r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.body);
  }
}

TEST_F(BodyReaderTest, BodyStopsAtTheCap) {
  const std::string body = patterned(1 << 20);
  serve({{200, body}, {500, body}});
  httpclient::Client client({.maxBodyBytes = 100000});
  for (int status : {200, 500}) {
    auto r = client.Open(ctx, get());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status(), status);
    auto got = readAll(*r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body.substr(0, 100000));
    EXPECT_TRUE(r->Truncated());
  }
  // Exactly at the cap the body is whole.
  serve({{200, body.substr(0, 100000)}});
  auto r = client.Open(ctx, get());
  ASSERT_TRUE(r);
  auto got = readAll(*r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100000u);
  EXPECT_FALSE(r->Truncated());
}

// A peer that stops sending mid-body: the head and the first bytes arrive,
// then nothing.
FakeAnswer stalled(const std::string& body) {
  FakeAnswer a{200, body};
  a.cutBodyAt = 1000;
  a.stallAfterCut = 30s;
  return a;
}

TEST_F(BodyReaderTest, TimeLimitEndsAStalledBody) {
  serve({stalled(patterned(100000))});
  httpclient::Client client({.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto r = client.Open(ctx, get());
  ASSERT_TRUE(r) << r.error().message();
  auto got = readAll(*r);
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(got.error().message().starts_with("GET " + server.BaseURL() + "/body: ")) << got.error().message();
  EXPECT_FALSE(core::IsContextError(got.error()));
  // Once failed, it stays failed.
  auto again = r->Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), got.error().message());
}

TEST_F(BodyReaderTest, CancellationEndsABodyInFlight) {
  serve({stalled(patterned(100000)), {200, "after"}});
  httpclient::Client client;
  auto [cctx, cancel] = core::WithCancel(ctx);
  auto r = client.Open(cctx, get());
  ASSERT_TRUE(r) << r.error().message();
  auto first = r->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  // Cancelled while the reader waits for more.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = readAll(*r);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(got.error().Is(core::Canceled())) << got.error().message();
  EXPECT_EQ(got.error().message(), "GET " + server.BaseURL() + "/body: context canceled");

  // A reader given up mid-body gives up its connection; the next call is served.
  serve({stalled(patterned(100000)), {200, "after"}});
  {
    auto dropped = client.Open(ctx, get());
    ASSERT_TRUE(dropped);
  }
  auto res = client.Do(ctx, get());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "after");
}

TEST_F(BodyReaderTest, FailuresBeforeTheAnswer) {
  httpclient::Client client;
  auto [done, cancel] = core::WithCancel(ctx);
  cancel();
  auto r = client.Open(done, get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::Canceled()));
  httpclient::Request bad = get();
  bad.method = "GET X";
  auto b = client.Open(ctx, bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "invalid method \"GET X\"");
  EXPECT_EQ(server.ConnectionCount(), 0);
}

}  // namespace
