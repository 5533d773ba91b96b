// A value read on every request and replaced now and then (the live bearer
// tokens, the device authentication cache): one immutable value behind an
// atomic pointer, read without a lock and without writing shared memory,
// replaced whole by writers that never free a value still being read.
//
// The protocol (hazard slots). Each reading thread owns one slot per kind of
// value (per Published<T>); a read announces the value it is about to use in
// its slot, then loads the pointer again: when it still names that value, the
// value is pinned until the slot is cleared, otherwise the read announces the
// newer one and checks again. A writer swaps the pointer first and only then
// reads every slot, so with both steps sequentially consistent a reader that
// missed the swap has its announcement seen by the writer, which keeps the
// old value. A replaced value is freed by the first replacement that finds no
// slot naming it, or when the Published itself is destroyed.
//
//   core::Published<Config> config_{Config{}};
//   core::Published<Config>::Reader c(config_);   // pinned until c ends
//   use(c->limit);
//   config_.Replace(Config{...});                 // from any thread
//
// A thread pins one value of each kind at a time: a Reader must not outlive
// its thread's next Reader of the same T, and readers of one T never nest.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace core {

// The announcements of the threads that read one kind of value. A slot is
// handed to a thread for its lifetime and returned to the pool when the
// thread ends; the pool only grows (to the most threads that ever read at
// once) and is never freed, so a writer may always walk it.
class HazardSlots {
 public:
  struct alignas(64) Slot {
    std::atomic<const void*> held{nullptr};
    std::atomic<bool> owned{false};
    Slot* next = nullptr;
  };

  // A pool has static storage and is ready before any code runs.
  constexpr HazardSlots() = default;
  HazardSlots(const HazardSlots&) = delete;
  HazardSlots& operator=(const HazardSlots&) = delete;

  // A slot no thread owns, taken for the calling thread; a new one when all
  // are owned.
  Slot* Acquire();
  // Gives back a slot of Acquire, clearing its announcement.
  static void Release(Slot* s);
  // Every value announced now.
  std::vector<const void*> Held() const;

  // The calling thread's slot of `pool`, from its first use until the thread ends.
  class ThreadSlot {
   public:
    explicit ThreadSlot(HazardSlots& pool) : slot(pool.Acquire()) {}
    ~ThreadSlot() { Release(slot); }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    Slot* const slot;
  };

 private:
  std::atomic<Slot*> head_{nullptr};
};

// `Free` disposes of a value nobody reads any more (a secret is wiped first).
template <class T, class Free = std::default_delete<const T>>
class Published {
 public:
  explicit Published(T initial) : value_(new T(std::move(initial))) {}
  // No reader may be left.
  ~Published() {
    MutexLock lock(writerMu_);
    Free()(value_.load(std::memory_order_acquire));
    for (const T* old : retired_) Free()(old);
  }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Pins the value in force from construction to destruction.
  class Reader {
   public:
    explicit Reader(const Published& p) : slot_(threadSlot()) {
      assert(slot_->held.load(std::memory_order_relaxed) == nullptr && "readers of one kind nest");
      const T* v = p.value_.load(std::memory_order_acquire);
      for (;;) {
        slot_->held.store(v, std::memory_order_seq_cst);
        const T* now = p.value_.load(std::memory_order_seq_cst);
        if (now == v) break;
        v = now;
      }
      value_ = v;
    }
    ~Reader() { slot_->held.store(nullptr, std::memory_order_release); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    HazardSlots::Slot* slot_;
    const T* value_;
  };

  // Puts `next` in force. Readers see the old value or the new one, never a mix.
  void Replace(T next) EXCLUDES(writerMu_) {
    const T* fresh = new T(std::move(next));
    MutexLock lock(writerMu_);
    publishLocked(fresh);
  }

  // Puts `change(current)` in force, with no other replacement in between.
  template <class F>
  void Update(F&& change) EXCLUDES(writerMu_) {
    MutexLock lock(writerMu_);
    publishLocked(new T(std::forward<F>(change)(*value_.load(std::memory_order_acquire))));
  }

 private:
  static HazardSlots::Slot* threadSlot() {
    thread_local HazardSlots::ThreadSlot mine(slots_);
    return mine.slot;
  }

  void publishLocked(const T* fresh) REQUIRES(writerMu_) {
    retired_.push_back(value_.exchange(fresh, std::memory_order_seq_cst));
    const std::vector<const void*> held = slots_.Held();
    std::erase_if(retired_, [&](const T* old) {
      if (std::find(held.begin(), held.end(), old) != held.end()) return false;
      Free()(old);
      return true;
    });
  }

  static inline constinit HazardSlots slots_;

  std::atomic<const T*> value_;                          // read without a lock; replaced under writerMu_
  Mutex writerMu_;                                       // serialises writers; readers never take it
  std::vector<const T*> retired_ GUARDED_BY(writerMu_);  // replaced values a reader may still hold
};

}  // namespace core
