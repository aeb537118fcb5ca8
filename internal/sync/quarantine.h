#pragma once
// Failure quarantine per agent, and the locks that serialise imports of one native path.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace torvelin::syncd {

// Counts write failures per agent; threshold failures within the window start a quarantine
// lasting the window. The daemon uses 3 failures in 10 minutes.
class QuarantineTracker {
 public:
  QuarantineTracker(int threshold, base::Duration window);

  // True when this failure started a quarantine (a running one is neither restarted nor
  // extended).
  bool RecordFailure(const std::string& agent, base::Time now);
  // Clears the failure history; a running quarantine is not ended.
  void RecordSuccess(const std::string& agent);
  // True while now minus the quarantine start is at most the window; an expired quarantine is
  // removed with the agent's failures.
  bool IsQuarantined(const std::string& agent, base::Time now);
  void Clear(const std::string& agent);
  std::vector<std::string> Snapshot(base::Time now);

 private:
  void PruneLocked(const std::string& agent, base::Time now) TV_REQUIRES(mu_);

  base::Mutex mu_;
  const int threshold_;
  const base::Duration window_;
  std::map<std::string, std::vector<base::Time>> failures_ TV_GUARDED_BY(mu_);
  std::map<std::string, base::Time> quarantine_ TV_GUARDED_BY(mu_);
};

// 256 mutexes; a path's shard is the FNV-1a 32-bit hash of its lexically cleaned form, modulo
// 256. Two paths may share a shard and then import one after the other.
class PathLockSet {
 public:
  // Blocks until the path's shard is free; the returned operation releases it.
  [[nodiscard]] std::function<void()> Lock(const std::string& path);
  // The locks of several paths at once, taken in shard order (a shard shared by two paths once),
  // so that two callers holding more than one never wait on each other in a circle.
  [[nodiscard]] std::function<void()> LockAll(const std::vector<std::string>& paths);
  // The path's shard unless another thread holds it (nullopt then; nothing waits): a thread
  // already holding it (a fan-out made by that file's own import, a conflict being settled) gets
  // an operation that releases nothing.
  [[nodiscard]] std::optional<std::function<void()>> TryLock(const std::string& path);
  static size_t ShardOf(const std::string& path);

 private:
  std::function<void()> Held(size_t shard);

  std::array<std::mutex, 256> shards_;
  // The thread holding each shard (a default ID: none). Only the holder writes its own ID, so a
  // thread reading its own ID there holds the shard.
  std::array<std::atomic<std::thread::id>, 256> owners_{};
};

// A path's import lock taken with TryLock for one scope, released when it ends.
class PathHold {
 public:
  PathHold() = default;
  PathHold(const PathHold&) = delete;
  PathHold& operator=(const PathHold&) = delete;
  ~PathHold() {
    if (release_) release_();
  }
  // False when another thread holds it.
  [[nodiscard]] bool Take(PathLockSet& locks, const std::string& path) {
    auto release = locks.TryLock(path);
    if (!release) return false;
    if (release_) release_();
    release_ = std::move(*release);
    return true;
  }

 private:
  std::function<void()> release_;
};

}  // namespace torvelin::syncd
