// Cost of one idempotency reservation of the external API, with an empty
// table and with 100 000 live reservations, for the expiry-queue table and,
// as the baseline, for the earlier table that walks every entry on each call.
//
//   reserve_bench [live reservations, default 100000]
//
// A simulated clock moves one nanosecond per fresh reservation and the TTL
// is as many nanoseconds as there are live reservations, so each call finds
// the table in its steady state under constant load: one reservation
// expires as the next one is made ("empty": only the one that expires).
// The work per call of the queue table does not grow with the table; the
// "hash map alone" row, which only inserts the new key and erases the
// expiring one, shows the part of the growth that is the memory cost of a
// larger hash table (cache misses) and that every hash-table design pays.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/reservations.h"
#include "core/text.h"
#include "core/timetext.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kBudget = std::chrono::milliseconds(300);  // per measurement
constexpr size_t kBatch = 16;
constexpr int64_t kStart = 1'700'000'000'000'000'000;

// The simulated wall clock of every table here.
int64_t nowNs = kStart;
core::Time now() { return core::Time::FromUnixNano(nowNs); }

// The earlier table: every call walks the whole map to drop expired entries.
class FullScanTable {
 public:
  explicit FullScanTable(core::Duration ttl) : ttl_(ttl) {}
  bool reserve(const std::string& key) {
    const core::Time t = now();
    std::lock_guard l(mu_);
    for (auto it = accepted_.begin(); it != accepted_.end();) {
      it = it->second <= t ? accepted_.erase(it) : std::next(it);
    }
    if (auto it = accepted_.find(key); it != accepted_.end() && it->second > t) return true;
    accepted_[key] = t.Add(ttl_);
    return false;
  }
  void put(const std::string& key, core::Time expiry) { accepted_[key] = expiry; }

 private:
  const core::Duration ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, core::Time> accepted_;
};

// The memory floor of any design on a hash table: insert the new key and
// erase the one that expires, with no expiry bookkeeping at all.
class HashOnlyTable {
 public:
  explicit HashOnlyTable(core::Duration ttl);
  bool reserve(const std::string& key);

 private:
  const core::Duration ttl_;
  const size_t live_;
  const size_t first_;  // index of the first key reserved here; the others follow in order
  size_t made_ = 0;
  std::unordered_map<std::string, core::Time> accepted_;
};

std::string key(size_t i) {
  return core::Hex08(static_cast<uint32_t>(0x00010000 + i % 4096)) + "|order-" + std::to_string(i);
}

// Fresh keys from here on; the filling used the ones below.
size_t nextKey = 0;

template <class Table>
void fill(Table& t, size_t live) {
  for (size_t i = 0; i < live; ++i) {
    ++nowNs;
    t.reserve(key(nextKey++));
  }
}

// Through reserve, the full scan would take minutes to fill: its entries go
// in directly, with the expiries the steady state gives them.
template <>
void fill(FullScanTable& t, size_t live) {
  for (size_t i = 0; i < live; ++i) {
    ++nowNs;
    t.put(key(nextKey++), now().Add(core::Duration(live)));
  }
}

HashOnlyTable::HashOnlyTable(core::Duration ttl)
    : ttl_(ttl), live_(static_cast<size_t>(ttl.count())), first_(nextKey) {}

bool HashOnlyTable::reserve(const std::string& k) {
  auto [it, inserted] = accepted_.try_emplace(k, now().Add(ttl_));
  if (!inserted) return true;
  if (made_ >= live_) accepted_.erase(key(first_ + made_ - live_));
  ++made_;
  return false;
}

// ns per reserve of a fresh key; the clock moves on by one tick per call.
template <class Table>
double freshKey(Table& t) {
  std::vector<std::string> keys;
  size_t calls = 0;
  SteadyClock::duration spent{};
  while (spent < kBudget) {
    keys.clear();
    for (size_t i = 0; i < kBatch; ++i) keys.push_back(key(nextKey++));
    auto start = SteadyClock::now();
    for (const auto& k : keys) {
      ++nowNs;
      if (t.reserve(k)) std::abort();
    }
    spent += SteadyClock::now() - start;
    calls += keys.size();
  }
  return std::chrono::duration<double, std::nano>(spent).count() / double(calls);
}

// ns per reserve of a key that is reserved already; the clock stands still.
template <class Table>
double duplicateKey(Table& t) {
  const std::string k = key(nextKey - 1);  // the newest reservation, live
  size_t calls = 0;
  SteadyClock::duration spent{};
  while (spent < kBudget) {
    auto start = SteadyClock::now();
    for (size_t i = 0; i < kBatch; ++i) {
      if (!t.reserve(k)) std::abort();
    }
    spent += SteadyClock::now() - start;
    calls += kBatch;
  }
  return std::chrono::duration<double, std::nano>(spent).count() / double(calls);
}

struct Row {
  double fresh, duplicate;
};

// With `live` reservations live at every call (at least one).
template <class Table>
Row measure(size_t live) {
  if (live == 0) live = 1;
  Table t{core::Duration(live)};
  fill(t, live);
  Row r;
  r.fresh = freshKey(t);
  r.duplicate = duplicateKey(t);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t live = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  // The table under test, on the simulated clock, with room for every key.
  struct QueueTable : api::Reservations {
    explicit QueueTable(core::Duration ttl) : api::Reservations(ttl, SIZE_MAX, now) {}
    bool reserve(const std::string& k) { return api::Reservations::reserve(k) == api::Reservation::Duplicate; }
  };
  const Row qe = measure<QueueTable>(1), qf = measure<QueueTable>(live);
  const Row he = measure<HashOnlyTable>(1), hf = measure<HashOnlyTable>(live);
  const Row se = measure<FullScanTable>(1), sf = measure<FullScanTable>(live);

  std::printf("reserve, ns per call        empty  %7zu live   ratio\n", live);
  std::printf("expiry queue, fresh key  %8.1f  %12.1f  %6.2f\n", qe.fresh, qf.fresh, qf.fresh / qe.fresh);
  std::printf("expiry queue, duplicate  %8.1f  %12.1f  %6.2f\n", qe.duplicate, qf.duplicate,
              qf.duplicate / qe.duplicate);
  std::printf("hash map alone, fresh key %7.1f  %12.1f  %6.2f\n", he.fresh, hf.fresh, hf.fresh / he.fresh);
  std::printf("full scan, fresh key     %8.1f  %12.1f  %6.0f\n", se.fresh, sf.fresh, sf.fresh / se.fresh);
  std::printf("full scan, duplicate     %8.1f  %12.1f  %6.0f\n", se.duplicate, sf.duplicate,
              sf.duplicate / se.duplicate);
  std::printf("full scan / expiry queue at %zu live: fresh key x%.0f, duplicate x%.0f\n", live, sf.fresh / qf.fresh,
              sf.duplicate / qf.duplicate);
  return 0;
}
