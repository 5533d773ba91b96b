/*
 * Keeps hazard slots in a linked list that works without a lock: Acquire reuses an unowned slot or
 * pushes a new one, and Release leaves it linked, so Held can walk the list at any time.
 */
#include "core/published.h"

namespace core {

HazardSlots::Slot* HazardSlots::Acquire() {
  for (Slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->owned.load(std::memory_order_relaxed) &&
        s->owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* s = new Slot;
  s->owned.store(true, std::memory_order_relaxed);
  Slot* head = head_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so next is set again before each try.
    s->next = head;
  } while (!head_.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

void HazardSlots::Release(Slot* s) {
  // Cleared before ownership ends, so the next owner finds the slot empty.
  s->held.store(nullptr, std::memory_order_release);
  s->owned.store(false, std::memory_order_release);
}

std::vector<const void*> HazardSlots::Held() const {
  std::vector<const void*> held;
  for (Slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (const void* p = s->held.load(std::memory_order_seq_cst)) held.push_back(p);
  }
  return held;
}

}  // namespace core
