#include "internal/privatefs/dir_locks.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/paths.h"

namespace torvelin::privatefs {

namespace {

struct Registry {
  std::mutex mu;
  // unique_ptr keeps each lock at a fixed address while the map grows.
  std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> locks;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives as long as the process
  return *registry;
}

}  // namespace

std::string PrivateDirKey(std::string_view path) { return base::filepath::Clean(path); }

DirLockGuard::DirLockGuard(DirLockGuard&& other) noexcept
    : mu_(std::exchange(other.mu_, nullptr)), exclusive_(other.exclusive_) {}

DirLockGuard& DirLockGuard::operator=(DirLockGuard&& other) noexcept {
  if (this != &other) {
    Release();
    mu_ = std::exchange(other.mu_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void DirLockGuard::Release() {
  if (mu_ == nullptr) return;
  if (exclusive_) {
    mu_->unlock();
  } else {
    mu_->unlock_shared();
  }
  mu_ = nullptr;
}

void DirLockSet::Release() {
  while (!guards_.empty()) {
    guards_.back().Release();
    guards_.pop_back();
  }
}

std::shared_mutex& PrivateDirLock(std::string_view path) {
  std::string key = PrivateDirKey(path);
  Registry& reg = TheRegistry();
  std::lock_guard<std::mutex> hold(reg.mu);
  auto it = reg.locks.find(key);
  if (it == reg.locks.end()) {
    it = reg.locks.emplace(std::move(key), std::make_unique<std::shared_mutex>()).first;
  }
  return *it->second;
}

DirLockGuard RLockPrivateDir(std::string_view path) {
  std::shared_mutex& mu = PrivateDirLock(path);
  mu.lock_shared();
  return DirLockGuard(&mu, false);
}

DirLockGuard LockEnsureDirPath(std::string_view path) {
  std::shared_mutex& mu = PrivateDirLock(path);
  mu.lock();
  return DirLockGuard(&mu, true);
}

}  // namespace torvelin::privatefs
