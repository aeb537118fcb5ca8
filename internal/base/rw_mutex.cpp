#include "internal/base/rw_mutex.h"

namespace torvelin::base {

void WriterPreferringMutex::lock() {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void WriterPreferringMutex::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Writers that queued meanwhile go first; readers are let in only when none waits.
  if (waiting_writers_ > 0) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

void WriterPreferringMutex::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
}

}  // namespace torvelin::base
