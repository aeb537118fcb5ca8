#pragma once
// A read-write lock that lets a waiting writer in ahead of new readers. Once a writer waits, every
// later lock_shared waits behind it, so a steady stream of overlapping readers cannot keep a
// writer out: the writer gets the lock as soon as the readers already inside have left.
// std::shared_mutex makes no such promise (glibc's prefers readers).
//
// It meets the standard SharedMutex requirements that std::unique_lock and std::shared_lock use
// (lock, unlock, lock_shared, unlock_shared). It is not recursive: a thread that holds the shared
// lock and asks for it again while a writer waits deadlocks, as it would with the writer itself.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace torvelin::base {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;  // readers wait here for writers to finish
  std::condition_variable writers_cv_;  // writers wait here for readers and the writer inside
  size_t readers_ = 0;                  // readers holding the lock
  size_t waiting_writers_ = 0;
  bool writer_ = false;  // a writer holds the lock
};

}  // namespace torvelin::base
