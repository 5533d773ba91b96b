// The external API's idempotency reservations: a key stays a duplicate while
// it is reserved and unexpired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/duration.h"
#include "core/mutex.h"
#include "core/timetext.h"

namespace web {

class Reservations {
 public:
  using Clock = std::function<core::Time()>;

  // `now` is the wall clock unless a test passes its own.
  explicit Reservations(core::Duration ttl, Clock now = core::Time::Now);
  Reservations(const Reservations&) = delete;
  Reservations& operator=(const Reservations&) = delete;

  // True when `key` is reserved and unexpired (a duplicate); otherwise
  // reserves it until now + ttl and returns false.
  bool reserve(const std::string& key);
  // Removes a reservation; an absent key is fine.
  void release(const std::string& key);

  // Entries of the expiry queue, live or waiting to be dropped: stays within
  // a small multiple of the live reservations.
  size_t queued() const;

 private:
  void compact(core::Time now) REQUIRES(mu_);

  static constexpr size_t kMinCompact = 64;

  const core::Duration ttl_;
  const Clock now_;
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
  uint64_t serial_ GUARDED_BY(mu_) = 0;
  size_t compactAt_ GUARDED_BY(mu_) = kMinCompact;
};

}  // namespace web
