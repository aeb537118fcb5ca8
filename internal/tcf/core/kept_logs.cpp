/*
 * Holds logs by key in a list ordered from most to least recently kept, with an index of list
 * iterators for lookup, both guarded by mu_. Take removes the entry and hands ownership to the
 * caller, so a log must be kept again to be found.
 */
#include "internal/tcf/core/kept_logs.h"

#include <vector>

namespace torvelin::tcf {

std::unique_ptr<KeptLog> KeptLogs::Take(const std::string& key) {
  base::MutexLock hold(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  std::unique_ptr<KeptLog> out = std::move(it->second->second);
  lru_.erase(it->second);
  index_.erase(it);
  return out;
}

void KeptLogs::Keep(const std::string& key, std::unique_ptr<KeptLog> log) {
  std::vector<std::unique_ptr<KeptLog>> closing;  // closed after the mutex is let go
  {
    base::MutexLock hold(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      closing.push_back(std::move(it->second->second));
      lru_.erase(it->second);
      index_.erase(it);
    }
    lru_.emplace_front(key, std::move(log));
    index_[key] = lru_.begin();
    while (lru_.size() > kCapacity) {
      closing.push_back(std::move(lru_.back().second));
      // The index entry goes before pop_back, since its key is read from the list node that
      // pop_back destroys.
      index_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }
}

void KeptLogs::Clear() {
  std::list<Entry> closing;
  {
    base::MutexLock hold(mu_);
    closing.swap(lru_);
    index_.clear();
  }
}

std::size_t KeptLogs::Size() const {
  base::MutexLock hold(mu_);
  return lru_.size();
}

}  // namespace torvelin::tcf
