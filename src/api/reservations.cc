#include "api/reservations.h"

#include <algorithm>
#include <utility>

namespace api {

Reservations::Reservations(core::Duration ttl, size_t maxKeys, Clock now)
    : ttl_(ttl), maxKeys_(std::max<size_t>(maxKeys, 1)), now_(std::move(now)) {}

Reservation Reservations::reserve(const std::string& key) {
  const core::Time now = now_();
  core::MutexLock l(mu_);
  // An item that comes due ends its own reservation only: a key released
  // and reserved again since then has a newer one, with an item further
  // back. A wall clock that steps backwards leaves the queue out of expiry
  // order for a while: a front item that is not yet due then holds back
  // expired items behind it (compaction drops those), but no reservation
  // ever ends early or late, since each is judged by its own expiry.
  while (!expiries_.empty() && expiries_.front().entry.expiry <= now) {
    auto it = accepted_.find(expiries_.front().key);
    if (it != accepted_.end() && it->second.serial == expiries_.front().entry.serial) accepted_.erase(it);
    expiries_.pop_front();
  }
  const Entry entry{now.Add(ttl_), ++serial_};
  if (auto it = accepted_.find(key); it != accepted_.end()) {
    if (it->second.expiry > now) return Reservation::Duplicate;
    it->second = entry;
  } else {
    // In expiry order every entry left is live; out of it, the expired ones
    // behind the front are dropped before a key is refused (once: that
    // compaction restores the order).
    if (accepted_.size() >= maxKeys_ && !inOrder_) compact(now);
    if (accepted_.size() >= maxKeys_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return Reservation::Refused;
    }
    accepted_.emplace(key, entry);
  }
  if (!expiries_.empty() && entry.expiry < expiries_.back().entry.expiry) inOrder_ = false;
  expiries_.push_back(Item{entry, key});
  if (expiries_.size() >= compactAt_) compact(now);
  return Reservation::Made;
}

void Reservations::release(const std::string& key) {
  core::MutexLock l(mu_);
  accepted_.erase(key);
}

size_t Reservations::queued() const {
  core::MutexLock l(mu_);
  return expiries_.size();
}

// Drops the items of released, reserved-again and expired reservations, and
// puts the rest back in expiry order if the clock disturbed it. Runs once
// the queue has doubled since the last run, so its cost spreads over the
// reservations made in between.
void Reservations::compact(core::Time now) {
  std::deque<Item> kept;
  for (auto& item : expiries_) {
    auto it = accepted_.find(item.key);
    if (it == accepted_.end() || it->second.serial != item.entry.serial) continue;
    if (item.entry.expiry <= now) {
      accepted_.erase(it);
      continue;
    }
    kept.push_back(std::move(item));
  }
  if (!inOrder_) {
    std::sort(kept.begin(), kept.end(), [](const Item& a, const Item& b) { return a.entry.expiry < b.entry.expiry; });
    inOrder_ = true;
  }
  expiries_.swap(kept);
  compactAt_ = std::max(kMinCompact, 2 * expiries_.size());
}

}  // namespace api
