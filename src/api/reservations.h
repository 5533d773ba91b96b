// The external API's idempotency reservations: a key stays a duplicate while
// it is reserved and unexpired. The table holds at most a fixed number of
// live reservations; a new key beyond them is refused, never an old one
// dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/duration.h"
#include "core/mutex.h"
#include "core/timetext.h"

namespace api {

// What reserve did with a key.
enum class Reservation {
  Made,       // reserved now, until now + ttl
  Duplicate,  // reserved already and unexpired
  Refused,    // a new key while the table holds its most live reservations
};

class Reservations {
 public:
  using Clock = std::function<core::Time()>;

  // At most `maxKeys` (at least 1) live reservations at once. `now` is the
  // wall clock unless a test passes its own.
  Reservations(core::Duration ttl, size_t maxKeys, Clock now = core::Time::Now);
  Reservations(const Reservations&) = delete;
  Reservations& operator=(const Reservations&) = delete;

  // Expired reservations are dropped first, so only live ones count
  // against the bound.
  Reservation reserve(const std::string& key);
  // Removes a reservation; an absent key is fine.
  void release(const std::string& key);

  // Reservations refused at the bound since start.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Entries of the expiry queue, live or waiting to be dropped: stays within
  // a small multiple of the live reservations.
  size_t queued() const;

 private:
  void compact(core::Time now) REQUIRES(mu_);

  static constexpr size_t kMinCompact = 64;

  const core::Duration ttl_;
  const size_t maxKeys_;
  const Clock now_;
  std::atomic<uint64_t> refused_{0};
  mutable core::Mutex mu_;
  // One reservation: its expiry, and its number among all reservations made,
  // which tells it apart from an earlier one of the same key.
  struct Entry {
    core::Time expiry;
    uint64_t serial = 0;
  };
  // Key -> its current reservation.
  std::unordered_map<std::string, Entry> accepted_ GUARDED_BY(mu_);
  // One item per reservation in the order they were made. With a fixed TTL
  // that is expiry order, so expired entries are pruned from the front
  // without scanning the table. A key released or reserved again leaves its
  // old item behind; compaction drops those.
  struct Item {
    Entry entry;
    std::string key;
  };
  std::deque<Item> expiries_ GUARDED_BY(mu_);
  // False once the wall clock stepped back and an item was queued behind a
  // later-expiring one: expired entries may then hide behind the front
  // until compaction puts the queue back in expiry order.
  bool inOrder_ GUARDED_BY(mu_) = true;
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  size_t compactAt_ GUARDED_BY(mu_) = kMinCompact;
};

}  // namespace api
