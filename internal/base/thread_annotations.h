#pragma once
// Locking rules written where the compiler can check them. Under clang the macros become its
// thread-safety attributes and -Wthread-safety reports a guarded member touched without its
// mutex, a function called without the lock it requires, or a lock still held (or released
// twice) on some path; scripts/check-threads runs that check. Under g++ they compile away.
//
// The attributes apply to capabilities: base::Mutex (mutex.h) is one; std::mutex is not, so a
// member guarded by a std::mutex cannot be checked. Use them as in:
//   mutable base::Mutex mu_;
//   std::map<std::string, int> counts_ TV_GUARDED_BY(mu_);
//   void EvictLocked() TV_REQUIRES(mu_);

#if defined(__clang__)
#define TV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define TV_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks (base::Mutex).
#define TV_CAPABILITY(name) TV_THREAD_ANNOTATION_(capability(name))
// An RAII type that holds a lock for its lifetime (base::MutexLock).
#define TV_SCOPED_CAPABILITY TV_THREAD_ANNOTATION_(scoped_lockable)
// A data member read or written only with the lock held.
#define TV_GUARDED_BY(mu) TV_THREAD_ANNOTATION_(guarded_by(mu))
// A pointer member whose pointee is read or written only with the lock held.
#define TV_PT_GUARDED_BY(mu) TV_THREAD_ANNOTATION_(pt_guarded_by(mu))
// Lock order: this mutex is taken before (after) the ones named.
#define TV_ACQUIRED_BEFORE(...) TV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define TV_ACQUIRED_AFTER(...) TV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared) across the call.
#define TV_REQUIRES(...) TV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define TV_REQUIRES_SHARED(...) TV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// The function takes (gives back) the lock and holds it past its return.
#define TV_ACQUIRE(...) TV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TV_TRY_ACQUIRE(...) TV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself; holding it would deadlock).
#define TV_EXCLUDES(...) TV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// Tells the analysis that the lock is held here (checked at run time by the callee, if at all).
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ANNOTATION_(assert_capability(x))
// The function returns a reference to the lock named.
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ANNOTATION_(lock_returned(x))
// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ANNOTATION_(no_thread_safety_analysis)
