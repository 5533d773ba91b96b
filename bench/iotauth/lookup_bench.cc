// Lookups of the authentication cache beside a bare std::unordered_map over
// the same devices (found in place, nothing copied), side by side in one run:
// Authenticate by user name and password, and Device by identifier, at 1 and
// 15 threads with 100 000 and 1 000 000 devices. Then the latency of single
// Device lookups (p50, p99, max) with no writer, and while Replace of
// 1 000 000 devices runs back to back (far beyond the real pace of one full
// reload every 5 minutes).
//
//   iotauth_lookup_bench [lookups per thread=2000000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "iotauth/cache.h"
#include "support/fleet_device.h"

using Clock = std::chrono::steady_clock;

namespace {

iotauth::Snapshot makeSnapshot(uint32_t n) {
  iotauth::Snapshot s;
  s.Versions = {{"identity", 42}};
  s.Devices.reserve(n);
  for (uint32_t i = 1; i <= n; ++i) s.Devices.push_back(testsupport::FleetDevice(i));
  return s;
}

// Looks text keys up without building a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The baseline: the same devices in std::unordered_map, found in place.
struct Bare {
  std::unordered_map<std::string, iotauth::Device, TextHash, std::equal_to<>> byUsername;
  std::unordered_map<uint32_t, const iotauth::Device*> byDeviceID;

  explicit Bare(const iotauth::Snapshot& s) {
    byUsername.reserve(s.Devices.size());
    byDeviceID.reserve(s.Devices.size());
    for (const auto& d : s.Devices) {
      auto [it, _] = byUsername.emplace(d.Username, d);
      byDeviceID.emplace(d.DeviceID, &it->second);
    }
  }
  bool Authenticate(std::string_view user, std::string_view password, std::string_view client) const {
    auto it = byUsername.find(user);
    if (it == byUsername.end()) return false;
    const auto& d = it->second;
    return d.Enabled && client == d.Username && core::ConstantTimeEqual(password, d.SecretHex);
  }
  bool Device(uint32_t id) const {
    auto it = byDeviceID.find(id);
    return it != byDeviceID.end() && it->second->Enabled;
  }
};

// `threads` threads, each doing `each` lookups of `op(i)` over a spread of
// devices; lookups per second over all threads.
double rate(int threads, int each, const std::function<bool(size_t)>& op) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int64_t> found{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      size_t i = static_cast<size_t>(t) * 7919;
      int64_t ok = 0;
      for (int k = 0; k < each; ++k, i += 104729) ok += op(i);
      found += ok;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (found.load() != static_cast<int64_t>(threads) * each) std::fprintf(stderr, "some lookups failed\n");
  return static_cast<double>(threads) * each / secs;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};

// Single Device lookups on `threads` threads, each timed, for `seconds`.
Latency lookupLatency(const iotauth::Cache& cache, const std::vector<iotauth::Device>& devices, int threads,
                      double seconds) {
  std::vector<std::vector<double>> all(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = all[static_cast<size_t>(t)];
      size_t i = static_cast<size_t>(t) * 7919;
      while (Clock::now() < until) {
        for (int k = 0; k < 1000; ++k, i += 104729) {
          auto start = Clock::now();
          bool ok = cache.Device(devices[i % devices.size()].DeviceID).has_value();
          auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
          if (ok) mine.push_back(ns);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<double> ns;
  for (auto& v : all) ns.insert(ns.end(), v.begin(), v.end());
  std::sort(ns.begin(), ns.end());
  Latency l;
  if (ns.empty()) return l;
  l.p50 = ns[ns.size() / 2];
  l.p99 = ns[ns.size() * 99 / 100];
  l.max = ns.back();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int each = argc > 1 ? std::atoi(argv[1]) : 2000000;
  std::printf("%d lookups per thread; rates in million lookups/s, ratio = bare / cache (1.00 = as fast as bare)\n",
              each);
  std::printf("%-9s %-13s %-8s %10s %10s %8s\n", "devices", "operation", "threads", "bare", "cache", "ratio");
  for (uint32_t n : {100000u, 1000000u}) {
    const iotauth::Snapshot snap = makeSnapshot(n);
    const Bare bare(snap);
    iotauth::Cache cache;
    if (auto err = cache.Replace(snap)) {
      std::fprintf(stderr, "replace: %s\n", err.message().c_str());
      return 1;
    }
    const auto& devices = snap.Devices;
    for (int threads : {1, 15}) {
      auto row = [&](const char* what, const std::function<bool(size_t)>& b, const std::function<bool(size_t)>& c) {
        // Alternated twice; the better of each.
        double rb = 0, rc = 0;
        for (int round = 0; round < 2; ++round) {
          rb = std::max(rb, rate(threads, each, b));
          rc = std::max(rc, rate(threads, each, c));
        }
        std::printf("%-9u %-13s %-8d %10.2f %10.2f %8.2f\n", n, what, threads, rb / 1e6, rc / 1e6, rb / rc);
        std::fflush(stdout);
      };
      row(
          "Authenticate",
          [&](size_t i) {
            const auto& d = devices[i % devices.size()];
            return bare.Authenticate(d.Username, d.SecretHex, d.Username);
          },
          [&](size_t i) {
            const auto& d = devices[i % devices.size()];
            return static_cast<bool>(cache.Authenticate(d.Username, d.SecretHex, d.Username));
          });
      row(
          "Device", [&](size_t i) { return bare.Device(devices[i % devices.size()].DeviceID); },
          [&](size_t i) { return cache.Device(devices[i % devices.size()].DeviceID).has_value(); });
    }
    if (n != 1000000u) continue;

    // Latency of single lookups, quiet and under back-to-back replacements.
    const int kReaders = 4;
    Latency quiet = lookupLatency(cache, devices, kReaders, 2.0);
    std::atomic<bool> stop{false};
    std::atomic<int> replaced{0};
    double replaceSecs = 0;
    std::thread writer([&] {
      while (!stop.load()) {
        iotauth::Snapshot copy = snap;
        auto start = Clock::now();
        (void)cache.Replace(std::move(copy));
        replaceSecs += std::chrono::duration<double>(Clock::now() - start).count();
        ++replaced;
      }
    });
    Latency busy = lookupLatency(cache, devices, kReaders, 6.0);
    stop = true;
    writer.join();
    std::printf(
        "Device lookup latency, %d readers, 1000000 devices (ns): quiet p50 %.0f p99 %.0f max %.0f; "
        "during Replace p50 %.0f p99 %.0f max %.0f (%d replacements, %.2f s each)\n",
        kReaders, quiet.p50, quiet.p99, quiet.max, busy.p50, busy.p99, busy.max, replaced.load(),
        replaced.load() > 0 ? replaceSecs / replaced.load() : 0.0);
  }
  return 0;
}
