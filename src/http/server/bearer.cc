#include "http/server/bearer.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace httpserver {

namespace {

// One checking thread's announcement of the pair it reads. Slots are handed
// to threads for their lifetime and returned to the pool when a thread ends;
// the pool only grows (to the most threads that ever checked at once) and
// lives until the process ends, so a replacement may always walk it.
struct alignas(64) HazardSlot {
  std::atomic<const void*> held{nullptr};
  std::atomic<bool> owned{false};
  HazardSlot* next = nullptr;
};

std::atomic<HazardSlot*> hazardSlots{nullptr};

HazardSlot* acquireSlot() {
  for (HazardSlot* s = hazardSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* s = new HazardSlot;
  s->owned.store(true, std::memory_order_relaxed);
  HazardSlot* head = hazardSlots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!hazardSlots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

struct ThreadHazard {
  HazardSlot* slot = acquireSlot();
  ~ThreadHazard() {
    slot->held.store(nullptr, std::memory_order_release);
    slot->owned.store(false, std::memory_order_release);
  }
};

HazardSlot* threadSlot() {
  thread_local ThreadHazard mine;
  return mine.slot;
}

bool matches(std::string_view presented, const std::string& token) {
  return token.size() >= kMinTokenBytes && core::ConstantTimeEqual(presented, token);
}

void wipeAndFree(const TokenPair* p) {
  auto* pair = const_cast<TokenPair*>(p);
  OPENSSL_cleanse(pair->current.data(), pair->current.size());
  OPENSSL_cleanse(pair->next.data(), pair->next.size());
  delete pair;
}

}  // namespace

// Pins the pair in force for one check. The announcement is made before the
// pair is checked to still be the published one, so a replacement that
// swaps it out afterwards is certain to see the announcement and keeps it.
class BearerTokens::ReadGuard {
 public:
  explicit ReadGuard(const BearerTokens& tokens) : slot_(threadSlot()) {
    const TokenPair* p = tokens.value_.load(std::memory_order_acquire);
    for (;;) {
      slot_->held.store(p, std::memory_order_seq_cst);
      const TokenPair* now = tokens.value_.load(std::memory_order_seq_cst);
      if (now == p) break;
      p = now;
    }
    pair_ = p;
  }
  ~ReadGuard() { slot_->held.store(nullptr, std::memory_order_release); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  const TokenPair* operator->() const { return pair_; }

 private:
  HazardSlot* slot_;
  const TokenPair* pair_;
};

BearerTokens::BearerTokens(TokenPair tokens) : value_(new TokenPair(std::move(tokens))) {}

BearerTokens::~BearerTokens() {
  // No check may still run on these tokens, so no announcement names a pair of theirs.
  wipeAndFree(value_.load(std::memory_order_acquire));
  core::MutexLock lock(writerMu_);
  for (const TokenPair* p : retired_) wipeAndFree(p);
}

bool BearerTokens::Accepts(std::string_view presented) const {
  ReadGuard pair(*this);
  const bool current = matches(presented, pair->current);
  const bool next = matches(presented, pair->next);
  return current | next;
}

bool BearerTokens::Configured() const {
  ReadGuard pair(*this);
  return pair->current.size() >= kMinTokenBytes || pair->next.size() >= kMinTokenBytes;
}

void BearerTokens::Replace(TokenPair tokens) {
  core::MutexLock lock(writerMu_);
  retired_.push_back(value_.exchange(new TokenPair(std::move(tokens)), std::memory_order_seq_cst));
  std::vector<const void*> held;
  for (HazardSlot* s = hazardSlots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (const void* p = s->held.load(std::memory_order_seq_cst)) held.push_back(p);
  }
  std::erase_if(retired_, [&](const TokenPair* old) {
    if (std::find(held.begin(), held.end(), old) != held.end()) return false;
    wipeAndFree(old);
    return true;
  });
}

}  // namespace httpserver
