#include "internal/privatefs/dir_locks.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/base/paths.h"

namespace torvelin::privatefs {

// The lock of one key and the number of guards that hold it or wait for it. The count is taken
// under the registry's mutex before the wait begins, so an entry is never dropped under a waiter.
struct DirLockEntry {
  std::shared_mutex Mu;
  size_t Holders = 0;
  std::string Key;
};

namespace {

struct Registry {
  std::mutex Mu;
  // unique_ptr keeps each entry at a fixed address while the map changes.
  std::map<std::string, std::unique_ptr<DirLockEntry>, std::less<>> Locks;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives as long as the process
  return *registry;
}

DirLockEntry* Join(std::string_view path) {
  std::string key = PrivateDirKey(path);
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> hold(reg.Mu);
  auto it = reg.Locks.find(key);
  if (it == reg.Locks.end()) {
    auto entry = std::make_unique<DirLockEntry>();
    entry->Key = key;
    it = reg.Locks.emplace(std::move(key), std::move(entry)).first;
  }
  ++it->second->Holders;
  return it->second.get();
}

void Leave(DirLockEntry* entry) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> hold(reg.Mu);
  if (--entry->Holders == 0) reg.Locks.erase(entry->Key);
}

}  // namespace

std::string PrivateDirKey(std::string_view path) { return base::filepath::Clean(path); }

DirLockGuard::DirLockGuard(DirLockGuard&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), exclusive_(other.exclusive_) {}

DirLockGuard& DirLockGuard::operator=(DirLockGuard&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::exchange(other.entry_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void DirLockGuard::Release() {
  if (entry_ == nullptr) return;
  if (exclusive_) {
    entry_->Mu.unlock();
  } else {
    entry_->Mu.unlock_shared();
  }
  Leave(std::exchange(entry_, nullptr));
}

void DirLockSet::Release() {
  while (!guards_.empty()) {
    guards_.back().Release();
    guards_.pop_back();
  }
}

DirLockGuard RLockPrivateDir(std::string_view path) {
  DirLockEntry* entry = Join(path);
  entry->Mu.lock_shared();
  return DirLockGuard(entry, false);
}

DirLockGuard LockEnsureDirPath(std::string_view path) {
  DirLockEntry* entry = Join(path);
  entry->Mu.lock();
  return DirLockGuard(entry, true);
}

namespace testing {

size_t DirLockKeyCount() {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> hold(reg.Mu);
  return reg.Locks.size();
}

size_t DirLockHolders(std::string_view path) {
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> hold(reg.Mu);
  auto it = reg.Locks.find(PrivateDirKey(path));
  return it == reg.Locks.end() ? 0 : it->second->Holders;
}

}  // namespace testing

}  // namespace torvelin::privatefs
