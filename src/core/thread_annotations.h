// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (-Wthread-safety). Under other compilers they expand to
// nothing. They take effect through the annotated types of core/mutex.h:
//
//   core::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;          // read or written only with mu_ held
//   void bumpLocked() REQUIRES(mu_);          // called with mu_ held
//   void Bump() EXCLUDES(mu_) { core::MutexLock lock(mu_); bumpLocked(); }
//
// NO_THREAD_SAFETY_ANALYSIS switches the check off for one function; it is
// kept for the few places the analysis cannot follow, each with a comment
// saying why the locking there is right.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE_(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE_(x)
#endif

// A type whose objects are locks ("mutex", "shared mutex").
#define CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(capability(x))
// A type whose objects hold a lock for their lifetime (RAII).
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE_(scoped_lockable)

// Data read or written only with the lock held (shared for reads of a shared mutex).
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(guarded_by(x))
// The data a pointer points to is guarded by the lock; the pointer is not.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE_(pt_guarded_by(x))

// Lock order: this lock is taken before / after the ones named.
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION_ATTRIBUTE_(acquired_after(__VA_ARGS__))

// The caller holds the locks (exclusively / at least shared) across the call.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(requires_shared_capability(__VA_ARGS__))

// The function takes / gives back the locks (no argument: the object itself).
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE_(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION_ATTRIBUTE_(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns the first argument.
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE_(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) THREAD_ANNOTATION_ATTRIBUTE_(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE_(locks_excluded(__VA_ARGS__))

// Tells the analysis that the lock is held here (checked at run time, if at all, by the lock).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(assert_shared_capability(x))

// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION_ATTRIBUTE_(lock_returned(x))

// Switches the analysis off for one function; say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE_(no_thread_safety_analysis)
