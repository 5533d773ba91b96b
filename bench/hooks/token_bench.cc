// Cost of one bearer-token check of the broker hooks and the external API:
// the live tokens (replaceable on reload, read through a hazard slot) without
// a successor and with one (then two comparisons), beside, as the baseline,
// the single constant-time comparison with a fixed token that they replaced.
// Run at 1, 4 and 15 threads checking at once, as the hooks' network threads
// do; half the presented tokens are accepted.
//
//   token_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "http/server/bearer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::milliseconds(400);  // per measurement

const std::string kToken(64, 't');  // "openssl rand -hex 32"
const std::string kNext(64, 'n');

// Nanoseconds per check with `threads` threads each checking `check` in a
// loop for the budget; presented tokens alternate between accepted and not.
template <class Check>
double nsPerCheck(int threads, Check check) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> checks{0}, accepted{0};
  std::vector<std::thread> pool;
  const std::string presented[2] = {kToken, std::string(64, 'x')};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go) std::this_thread::yield();
      uint64_t n = 0, ok = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; ++i) ok += check(presented[(n + i) & 1]) ? 1 : 0;
        n += 64;
      }
      checks += n;
      accepted += ok;
    });
  }
  const auto start = SteadyClock::now();
  go = true;
  std::this_thread::sleep_for(kBudget);
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count();
  if (accepted * 2 != checks) std::fprintf(stderr, "unexpected answers\n");
  // Wall time per check of one thread.
  return elapsed * threads / static_cast<double>(checks);
}

}  // namespace

int main() {
  httpserver::BearerTokens alone({kToken, ""});
  httpserver::BearerTokens rotating({kToken, kNext});
  std::printf("%-8s %14s %14s %8s %16s %8s\n", "threads", "fixed ns", "live ns", "ratio", "with next ns", "ratio");
  for (int threads : {1, 4, 15}) {
    const double fixed = nsPerCheck(threads, [](const std::string& p) { return core::ConstantTimeEqual(p, kToken); });
    const double live = nsPerCheck(threads, [&](const std::string& p) { return alone.Accepts(p); });
    const double next = nsPerCheck(threads, [&](const std::string& p) { return rotating.Accepts(p); });
    std::printf("%-8d %14.1f %14.1f %8.2f %16.1f %8.2f\n", threads, fixed, live, live / fixed, next, next / fixed);
  }
}
