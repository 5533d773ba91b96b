#include "ops/metrics/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

#include "ops/metrics/instruments.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

TEST(Histogram, BucketsAreCumulativeWithBoundsInclusive) {
  Histogram h;
  h.Observe(0ns);    // first bucket
  h.Observe(500us);  // exactly the first bound: still the first bucket
  h.Observe(501us);  // the second
  h.Observe(20s);    // the last finite bound
  h.Observe(3600s);  // only +Inf
  h.Observe(-5ms);   // a clock step backwards counts as zero
  HistogramSnapshot s = h.Snapshot();
  EXPECT_EQ(s.cumulative[0], 3u);
  EXPECT_EQ(s.cumulative[1], 4u);
  EXPECT_EQ(s.cumulative[kLatencyBounds.size() - 1], 5u);
  EXPECT_EQ(s.cumulative[kLatencyBounds.size()], 6u);
  EXPECT_EQ(s.count, 6u);
  EXPECT_NEAR(s.sum, 3620.001001, 1e-6);
}

// Written from more threads than there are shards (so that some share one)
// while read: every read is consistent in itself (+Inf equals the count), no
// figure goes down between reads, each count of a block keeps to its own
// additions, and the totals are exact.
TEST(Histogram, ConcurrentWritersAndReaders) {
  constexpr int kWriters = static_cast<int>(kCountShards) + 4, kRounds = 5000;
  constexpr size_t kBlock = 3;
  Histogram h;
  Count c;
  CountBlock block(kBlock);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        h.Observe(std::chrono::microseconds((i * (t + 1)) % 30000000));
        c.Add();
        block.Add(static_cast<size_t>(t) % kBlock, 2);
      }
    });
  }
  HistogramSnapshot last;
  uint64_t lastCount = 0;
  std::array<uint64_t, kBlock> lastBlock{};
  for (int r = 0; r < 200; ++r) {
    HistogramSnapshot s = h.Snapshot();
    EXPECT_EQ(s.cumulative.back(), s.count);
    for (size_t i = 0; i < s.cumulative.size(); ++i) EXPECT_GE(s.cumulative[i], last.cumulative[i]);
    EXPECT_GE(c.Load(), lastCount);
    for (size_t i = 0; i < kBlock; ++i) {
      const uint64_t n = block.Load(i);
      EXPECT_GE(n, lastBlock[i]);
      lastBlock[i] = n;
    }
    last = s;
    lastCount = c.Load();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(h.Snapshot().count, uint64_t{kWriters * kRounds});
  EXPECT_EQ(c.Load(), uint64_t{kWriters * kRounds});
  for (size_t i = 0; i < kBlock; ++i) {
    const uint64_t writersOfI = (kWriters - i + kBlock - 1) / kBlock;  // threads t with t % kBlock == i
    EXPECT_EQ(block.Load(i), 2 * writersOfI * kRounds) << "count " << i;
  }
}

TEST(TextWriter, FamiliesSamplesAndEscapes) {
  TextWriter w;
  w.Family("x_requests_total", "counter", "Requests, by \"route\".\nSecond line \\ end.");
  w.Sample("x_requests_total", {{"route", "GET /a\\b\"c\"\nd"}, {"code", "200"}}, uint64_t{7});
  w.Family("x_up", "gauge", "Up.");
  w.Sample("x_up", {}, 1.5);
  w.Sample("x_up", {}, std::nan(""));
  w.Sample("x_up", {}, int64_t{-3});
  EXPECT_EQ(w.Take(),
            "# HELP x_requests_total Requests, by \"route\".\\nSecond line \\\\ end.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{route=\"GET /a\\\\b\\\"c\\\"\\nd\",code=\"200\"} 7\n"
            "# HELP x_up Up.\n"
            "# TYPE x_up gauge\n"
            "x_up 1.5\n"
            "x_up NaN\n"
            "x_up -3\n");
}

TEST(TextWriter, HistogramSamples) {
  Histogram h;
  h.Observe(2ms);
  TextWriter w;
  w.Histogram("x_seconds", {{"hook", "authn"}}, h.Snapshot());
  const std::string out = w.Take();
  EXPECT_NE(out.find("x_seconds_bucket{hook=\"authn\",le=\"0.001\"} 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{hook=\"authn\",le=\"0.0025\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{hook=\"authn\",le=\"20\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_bucket{hook=\"authn\",le=\"+Inf\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_sum{hook=\"authn\"} 0.002\n"), std::string::npos) << out;
  EXPECT_NE(out.find("x_seconds_count{hook=\"authn\"} 1\n"), std::string::npos) << out;
}

TEST(FormatValue, Cases) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(1e21), "1e+21");
  EXPECT_EQ(FormatValue(123456.25), "123456.25");
  EXPECT_EQ(FormatValue(0.00001), "1e-05");
  EXPECT_EQ(FormatValue(0.0005), "0.0005");
  EXPECT_EQ(FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(FormatValue(-INFINITY), "-Inf");
}

}  // namespace
}  // namespace metrics
