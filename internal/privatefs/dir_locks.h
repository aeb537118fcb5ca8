#pragma once
// The process-wide registry of directory locks. Within one process nothing is opened or created
// in a directory while that directory is being created or given its private mode, and two
// creations of one directory chain do not interleave.
//
// Keys are cleaned absolute paths compared exactly (paths here are case-sensitive). An entry is
// made when its first holder (or waiter) arrives and dropped when its last one lets go, so the
// registry holds only the keys in use: random staging folders do not pile up. Locks of one chain
// are taken top down and released in reverse order; no holder takes both sides of one key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::privatefs {

// The registry key of a directory path: its cleaned form.
std::string PrivateDirKey(std::string_view path);

// One registry entry (defined in dir_locks.cpp).
struct DirLockEntry;

// One held side of one registry lock; released on destruction or Release().
class DirLockGuard {
 public:
  DirLockGuard() = default;
  DirLockGuard(DirLockEntry* entry, bool exclusive) : entry_(entry), exclusive_(exclusive) {}
  DirLockGuard(DirLockGuard&& other) noexcept;
  DirLockGuard& operator=(DirLockGuard&& other) noexcept;
  DirLockGuard(const DirLockGuard&) = delete;
  DirLockGuard& operator=(const DirLockGuard&) = delete;
  ~DirLockGuard() { Release(); }
  void Release();

 private:
  DirLockEntry* entry_ = nullptr;
  bool exclusive_ = false;
};

// Several guards released in the reverse order of taking.
class DirLockSet {
 public:
  DirLockSet() = default;
  DirLockSet(DirLockSet&&) = default;
  DirLockSet& operator=(DirLockSet&&) = default;
  ~DirLockSet() { Release(); }
  void Add(DirLockGuard guard) { guards_.push_back(std::move(guard)); }
  void Release();

 private:
  std::vector<DirLockGuard> guards_;
};

// The shared side of the lock of path.
DirLockGuard RLockPrivateDir(std::string_view path);
// The exclusive side of the lock of path.
DirLockGuard LockEnsureDirPath(std::string_view path);

namespace testing {
// The number of keys the registry holds now, and the holders and waiters of one key.
size_t DirLockKeyCount();
size_t DirLockHolders(std::string_view path);
}  // namespace testing

}  // namespace torvelin::privatefs
