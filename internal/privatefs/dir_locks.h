#pragma once
// The process-wide registry of directory locks. Within one process nothing is opened or created
// in a directory while that directory is being created or given its private mode, and two
// creations of one directory chain do not interleave.
//
// Keys are cleaned absolute paths compared exactly (paths here are case-sensitive). An entry is
// made on first use and never removed. Locks of one chain are taken top down and released in
// reverse order; no holder takes both sides of one key.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::privatefs {

// The registry key of a directory path: its cleaned form.
std::string PrivateDirKey(std::string_view path);

// One held side of one registry lock; released on destruction or Release().
class DirLockGuard {
 public:
  DirLockGuard() = default;
  DirLockGuard(std::shared_mutex* mu, bool exclusive) : mu_(mu), exclusive_(exclusive) {}
  DirLockGuard(DirLockGuard&& other) noexcept;
  DirLockGuard& operator=(DirLockGuard&& other) noexcept;
  DirLockGuard(const DirLockGuard&) = delete;
  DirLockGuard& operator=(const DirLockGuard&) = delete;
  ~DirLockGuard() { Release(); }
  void Release();

 private:
  std::shared_mutex* mu_ = nullptr;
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

// The registry's lock of a path (made on first use).
std::shared_mutex& PrivateDirLock(std::string_view path);
// The shared side of the lock of path.
DirLockGuard RLockPrivateDir(std::string_view path);
// The exclusive side of the lock of path.
DirLockGuard LockEnsureDirPath(std::string_view path);

}  // namespace torvelin::privatefs
