// Lookup throughput of the authentication cache against the plain
// std::atomic<std::shared_ptr> scheme, with and without a concurrent Replace
// every 100 ms; the broker hooks' lookups with the device copied out against
// read in place; and the time and peak memory of one Replace. Ratios of the
// runs are printed after the usual table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "alloc_count.h"
#include "core/text.h"
#include "iotauth/cache.h"
#include "support/fleet_device.h"

namespace {

// Most benchmarks share one generated fleet of 100000 devices: each cache type is filled from it
// once, and the benchmark threads look its devices up through a common loop that takes the cache
// type and the lookup as parameters. The replacing variants add a background thread that
// republishes the same content, so the answers stay the same and only the cost changes. The
// Replace benchmark works apart on a smaller cache of its own, with heap counting around the timed
// call. A reporter collects the rates and finds them again by the registered names, so the names
// and its lookups must agree.
constexpr uint32_t kLookupDevices = 100000;

iotauth::Snapshot makeSnapshot(uint32_t n) {
  iotauth::Snapshot s;
  s.Versions = {{"identity", 42}, {"credential", 7}};
  s.Devices.reserve(n);
  for (uint32_t i = 1; i <= n; ++i) s.Devices.push_back(testsupport::FleetDevice(i));
  return s;
}

const iotauth::Snapshot& lookupSnapshot() {
  static const iotauth::Snapshot s = makeSnapshot(kLookupDevices);
  return s;
}

// The straightforward scheme: every read copies the published shared_ptr.
class NaiveCache {
 public:
  // An empty state is published from the start, so readers never see a null pointer, even before
  // the first Replace.
  NaiveCache() : value_(std::make_shared<const State>()) {}

  void Replace(iotauth::Snapshot snapshot) {
    auto next = std::make_shared<State>();
    // The devices must be in their final place before the maps are built: the user name keys are
    // views into these strings. Growing the vector or moving a device later would leave keys
    // dangling.
    next->devices = std::move(snapshot.Devices);
    next->byUsername.reserve(next->devices.size());
    next->byDeviceID.reserve(next->devices.size());
    for (uint32_t i = 0; i < next->devices.size(); ++i) {
      next->byUsername.emplace(std::string_view(next->devices[i].Username), i);
      next->byDeviceID.emplace(next->devices[i].DeviceID, i);
    }
    next->versions = std::move(snapshot.Versions);
    // Readers see either the old state or the complete new one. The old state is freed when the
    // last reader still holding it lets go.
    value_.store(std::move(next));
  }
  std::optional<iotauth::Device> Authenticate(std::string_view user, std::string_view password,
                                              std::string_view client) const {
    // This copy keeps the state alive for the whole lookup, even if Replace publishes another
    // meanwhile. Taking and dropping it writes a reference count that all reading threads share,
    // which is the cost the benchmark sets against the other cache. The device itself is returned
    // by value because the state may go away afterwards.
    auto s = value_.load();
    auto it = s->byUsername.find(user);
    if (it == s->byUsername.end()) return std::nullopt;
    const auto& d = s->devices[it->second];
    // The client id has to equal the user name. A disabled device, another client id and a wrong
    // password all give the same empty answer as an unknown user.
    if (!d.Enabled || client != user || !core::ConstantTimeEqual(password, d.SecretHex)) return std::nullopt;
    return d;
  }
  core::Result<iotauth::Device> Device(uint32_t id) const {
    auto s = value_.load();
    auto it = s->byDeviceID.find(id);
    if (it != s->byDeviceID.end() && s->devices[it->second].Enabled) return s->devices[it->second];
    return core::Fail(core::Error::New("device is not authorized"));
  }

 private:
  struct State {
    std::vector<iotauth::Device> devices;
    boost::unordered_flat_map<std::string_view, uint32_t, std::hash<std::string_view>> byUsername;
    boost::unordered_flat_map<uint32_t, uint32_t> byDeviceID;
    iotauth::VersionMap versions;
  };
  std::atomic<std::shared_ptr<const State>> value_;
};

// There is one instance per cache type, filled on first use and never destroyed. Initialization of
// a local static is thread-safe, so benchmark threads that arrive together share a single fill.
template <class C>
C& loadedCache() {
  static C* c = [] {
    auto* c = new C;
    (void)c->Replace(lookupSnapshot());
    return c;
  }();
  return *c;
}

// Replaces the cache's content every 100 ms until stopped. The snapshot
// copy is made ahead of each deadline so only Replace runs on the beat.
template <class C>
class Replacer {
 public:
  explicit Replacer(C& cache)
      : thread_([this, &cache](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          while (!st.stop_requested()) {
            iotauth::Snapshot copy = lookupSnapshot();
            std::unique_lock lock(m);
            // The predicate is always false, so the wait ends only at the deadline or on a stop
            // request and returns false either way; the check below tells the two apart.
            if (cv.wait_until(lock, st, next, [] { return false; })) break;
            if (st.stop_requested()) break;
            (void)cache.Replace(std::move(copy));
            ++replaced;
            // Counting from the last deadline instead of from now keeps the 100 ms beat when a
            // copy or Replace runs late.
            next += std::chrono::milliseconds(100);
          }
        }) {}
  std::atomic<int> replaced{0};

 private:
  // Declared after the counter, so the counter exists before the thread starts and is still there
  // while the destructor requests the stop and joins.
  std::jthread thread_;
};

// The operation is called through std::function, which adds the same kind of indirect call to
// every variant compared.
template <class C, bool kReplacing>
void runLookups(benchmark::State& state, const std::function<bool(const C&, const iotauth::Device&)>& op) {
  C& cache = loadedCache<C>();
  // Static because all threads of a run enter this function, while only thread 0 creates and
  // removes the replacer. The library lets no thread into the timed loop before all have reached
  // it, and none out before all are done, so replacing spans every thread's lookups.
  static std::unique_ptr<Replacer<C>> replacer;
  if (kReplacing && state.thread_index() == 0) replacer = std::make_unique<Replacer<C>>(cache);
  const auto& devices = lookupSnapshot().Devices;
  // Each thread starts at a different device, so the threads do not walk the same entries in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const auto& d = devices[i % devices.size()];
    bool ok = op(cache, d);
    benchmark::DoNotOptimize(ok);
    // The step shares no factor with 100000, so a thread visits every device once before it
    // repeats any. Thread 0 reads indexes 0, 4729, 9458 and so on, which scatters the lookups over
    // memory.
    i += 104729;
  }
  state.SetItemsProcessed(state.iterations());
  if (kReplacing && state.thread_index() == 0) {
    // The count is read before the reset, which joins the thread and destroys the counter with it.
    state.counters["replaces"] = replacer->replaced.load();
    replacer.reset();
  }
}

template <class C, bool kReplacing>
void BM_Authenticate(benchmark::State& state) {
  runLookups<C, kReplacing>(state, [](const C& c, const iotauth::Device& d) {
    // The two caches return different types here; the cast below only needs both to convert to
    // bool.
    auto got = c.Authenticate(d.Username, d.SecretHex, d.Username);
    return static_cast<bool>(got);
  });
}

template <class C, bool kReplacing>
void BM_Device(benchmark::State& state) {
  runLookups<C, kReplacing>(state,
                            [](const C& c, const iotauth::Device& d) { return c.Device(d.DeviceID).has_value(); });
}

// The broker hooks' lookups: each device found by user name, copied out
// ("copy": Username, and for authentication Username then Authenticate, as
// the hooks did before) or read in place under one read ("inplace").
template <bool kInPlace>
void BM_AuthzLookup(benchmark::State& state) {
  // Both branches check the same fields of the same device, so the measured difference lies in how
  // the record is reached. In place, only a bool leaves the callback, so no reference to the
  // record outlives the read.
  runLookups<iotauth::Cache, false>(state, [](const iotauth::Cache& c, const iotauth::Device& d) {
    if constexpr (kInPlace) {
      return c.WithUsername(d.Username, [&](const iotauth::DeviceRecord* found) {
        return found != nullptr && found->Enabled() && found->Username() == d.Username &&
               found->DeviceID() == d.DeviceID;
      });
    } else {
      auto found = c.Username(d.Username);
      return found && found->Enabled && found->Username == d.Username && found->DeviceID == d.DeviceID;
    }
  });
}

template <bool kInPlace>
void BM_AuthnLookup(benchmark::State& state) {
  runLookups<iotauth::Cache, false>(state, [](const iotauth::Cache& c, const iotauth::Device& d) {
    if constexpr (kInPlace) {
      return c.WithUsername(d.Username, [&](const iotauth::DeviceRecord* found) {
        return found != nullptr && iotauth::ValidCredentials(*found, d.SecretHex, d.Username) &&
               found->DeviceID() == d.DeviceID;
      });
    } else {
      // The copying variant looks the same user up twice, first for existence and then for the
      // credentials, where the in-place variant needs a single read.
      if (!c.Username(d.Username)) return false;
      auto found = c.Authenticate(d.Username, d.SecretHex, d.Username);
      return found && found->DeviceID() == d.DeviceID;
    }
  });
}

void BM_Replace(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const iotauth::Snapshot source = makeSnapshot(n);
  // The cache is filled once before the loop, so that the first timed Replace also has old content
  // to displace.
  iotauth::Cache cache;
  (void)cache.Replace(source);
  int64_t worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    iotauth::Snapshot copy = source;
    // Counting starts only after the source has been copied, so that the copy's own allocation is
    // not part of the peak. Switching it on and off happens while the timer is paused.
    benchalloc::Start();
    state.ResumeTiming();
    auto err = cache.Replace(std::move(copy));
    benchmark::DoNotOptimize(err);
    state.PauseTiming();
    worst = std::max(worst, benchalloc::Stop());
    state.ResumeTiming();
  }
  state.counters["peak_bytes"] = static_cast<double>(worst);
  // The highest peak of all iterations, spread over the devices: 2000000 bytes at 10000 devices
  // would show as 200.
  state.counters["peak_bytes_per_device"] = static_cast<double>(worst) / n;
}

// hardware_concurrency may return 0 when the number is unknown, and a benchmark needs at least one
// thread.
const int kAllCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Only aggregates of the three repetitions are reported, and the reporter below picks the median
// from them.
void lookupArgs(benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(kAllCores)->UseRealTime()->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
}

// RatioReporter splits these names into operation and variant. A renamed benchmark still runs, but
// its ratios silently disappear from the summary.
BENCHMARK(BM_Authenticate<NaiveCache, false>)->Name("Authenticate/naive")->Apply(lookupArgs);
BENCHMARK(BM_Authenticate<iotauth::Cache, false>)->Name("Authenticate/cache")->Apply(lookupArgs);
BENCHMARK(BM_Authenticate<NaiveCache, true>)->Name("Authenticate/naive+replace")->Apply(lookupArgs);
BENCHMARK(BM_Authenticate<iotauth::Cache, true>)->Name("Authenticate/cache+replace")->Apply(lookupArgs);
BENCHMARK(BM_Device<NaiveCache, false>)->Name("Device/naive")->Apply(lookupArgs);
BENCHMARK(BM_Device<iotauth::Cache, false>)->Name("Device/cache")->Apply(lookupArgs);
BENCHMARK(BM_Device<NaiveCache, true>)->Name("Device/naive+replace")->Apply(lookupArgs);
BENCHMARK(BM_Device<iotauth::Cache, true>)->Name("Device/cache+replace")->Apply(lookupArgs);
BENCHMARK(BM_AuthzLookup<false>)->Name("AuthzLookup/copy")->Apply(lookupArgs);
BENCHMARK(BM_AuthzLookup<true>)->Name("AuthzLookup/inplace")->Apply(lookupArgs);
BENCHMARK(BM_AuthnLookup<false>)->Name("AuthnLookup/copy")->Apply(lookupArgs);
BENCHMARK(BM_AuthnLookup<true>)->Name("AuthnLookup/inplace")->Apply(lookupArgs);
BENCHMARK(BM_Replace)->Arg(10000)->Unit(benchmark::kMillisecond);

// Collects every run so the ratios can be printed once all have finished.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Medians of the repetitions when there are several, else the single run.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || !(median || r.repetitions <= 1)) continue;
      auto it = r.counters.find("items_per_second");
      // BM_Replace sets no item count, so it drops out here.
      if (it == r.counters.end()) continue;
      // "<op>/<variant>/...": keyed by op, variant and thread count.
      const std::string name = r.benchmark_name();
      // In "Authenticate/naive/..." the slashes are at 12 and 18, which gives "Authenticate" and
      // "naive". With no slash at all, slash + 1 wraps to 0 and the second search fails too, which
      // the check below catches.
      const auto slash = name.find('/');
      const auto slash2 = name.find('/', slash + 1);
      if (slash == std::string::npos || slash2 == std::string::npos) continue;
      rate_[{name.substr(0, slash), name.substr(slash + 1, slash2 - slash - 1), static_cast<int>(r.threads)}] =
          it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios of lookups per second (medians):\n");
    for (const char* op : {"Authenticate", "Device"}) {
      for (int threads : {1, kAllCores}) {
        auto rate = [&](const char* variant) {
          auto it = rate_.find({op, variant, threads});
          return it == rate_.end() ? 0.0 : it->second;
        };
        const double naive = rate("naive"), cache = rate("cache"), naiveR = rate("naive+replace"),
                     cacheR = rate("cache+replace");
        // A rate of 0 stands for a run that is missing, for example because a filter left it out.
        // The line is printed only with all four rates, which also rules out a division by zero.
        if (naive == 0 || cache == 0 || naiveR == 0 || cacheR == 0) continue;
        std::printf(
            "  %-12s threads=%-3d cache/naive %.2fx   with replace: cache/naive %.2fx   "
            "cache with/without replace %.3f   naive with/without replace %.3f\n",
            op, threads, cache / naive, cacheR / naiveR, cacheR / cache, naiveR / naive);
      }
    }
    for (const char* op : {"AuthzLookup", "AuthnLookup"}) {
      for (int threads : {1, kAllCores}) {
        auto copy = rate_.find({op, "copy", threads});
        auto inPlace = rate_.find({op, "inplace", threads});
        if (copy == rate_.end() || inPlace == rate_.end()) continue;
        std::printf("  %-12s threads=%-3d inplace/copy %.2fx\n", op, threads, inPlace->second / copy->second);
      }
    }
  }

 private:
  std::map<std::tuple<std::string, std::string, int>, double> rate_;
};

}  // namespace

// A main of its own is needed to pass in the custom reporter and to prepare the shared data.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Building the fleet and filling both caches here keeps their slow first use out of the
  // benchmark runs.
  lookupSnapshot();
  loadedCache<iotauth::Cache>();
  loadedCache<NaiveCache>();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
