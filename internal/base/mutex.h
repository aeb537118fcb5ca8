#pragma once
// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis follows
// (thread_annotations.h): members marked TV_GUARDED_BY(mu_) are checked against every function
// that touches them. At run time they are std::mutex, std::unique_lock and
// std::condition_variable, with nothing added.
//
//   base::MutexLock lock(mu_);          // held to the end of the scope
//   while (!ready_) cv_.Wait(lock);     // releases mu_ while it waits, holds it again on return
//   lock.Unlock();                      // released early; the destructor then does nothing

#include <condition_variable>
#include <mutex>

#include "internal/base/thread_annotations.h"

namespace torvelin::base {

class TV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TV_ACQUIRE() { mu_.lock(); }
  void Unlock() TV_RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool TryLock() TV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TV_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TV_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope, and takes it again.
  void Unlock() TV_RELEASE() { lock_.unlock(); }
  void Lock() TV_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
 public:
  // Releases the lock's mutex until notified (or woken spuriously) and holds it again on return:
  // callers test their condition in a loop.
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace torvelin::base
