/*
 * Tracks per-agent failures and quarantines under one mutex, and hands out path locks as release
 * callbacks. A failure is pruned against the window, counted, and may start a quarantine. Expiry
 * has no timer: a quarantine past its window is dropped when IsQuarantined or Snapshot next looks.
 * The path locks pair each shard's mutex with its owner's thread ID, which lets TryLock recognise
 * a nested call.
 */
#include "internal/sync/quarantine.h"

#include <set>

#include "internal/base/hash.h"
#include "internal/base/paths.h"

namespace torvelin::syncd {

QuarantineTracker::QuarantineTracker(int threshold, base::Duration window)
    : threshold_(threshold), window_(window) {}

void QuarantineTracker::PruneLocked(const std::string& agent, base::Time now) {
  auto it = failures_.find(agent);
  if (it == failures_.end()) return;
  base::Time cutoff = now.Add(-window_);
  std::vector<base::Time> kept;
  for (const auto& t : it->second)
    if (t.After(cutoff)) kept.push_back(t);
  if (kept.empty()) {
    failures_.erase(it);
  } else {
    it->second = std::move(kept);
  }
}

// With threshold 3 and a 10-minute window, failures at minutes 0, 4 and 9 start a quarantine at 9.
// At 0, 4 and 10 they do not: the cutoff is then 0, and only times strictly after it are kept.
bool QuarantineTracker::RecordFailure(const std::string& agent, base::Time now) {
  base::MutexLock lock(mu_);
  PruneLocked(agent, now);
  auto& list = failures_[agent];
  list.push_back(now);
  if (quarantine_.contains(agent)) return false;
  if (static_cast<int>(list.size()) < threshold_) return false;
  quarantine_[agent] = now;
  return true;
}

void QuarantineTracker::RecordSuccess(const std::string& agent) {
  base::MutexLock lock(mu_);
  failures_.erase(agent);
}

bool QuarantineTracker::IsQuarantined(const std::string& agent, base::Time now) {
  base::MutexLock lock(mu_);
  auto it = quarantine_.find(agent);
  if (it == quarantine_.end()) return false;
  if (now.Sub(it->second) <= window_) return true;
  quarantine_.erase(it);
  // Failures recorded during the quarantine go too, so the agent starts again from a count of
  // zero.
  failures_.erase(agent);
  return false;
}

void QuarantineTracker::Clear(const std::string& agent) {
  base::MutexLock lock(mu_);
  quarantine_.erase(agent);
  failures_.erase(agent);
}

std::vector<std::string> QuarantineTracker::Snapshot(base::Time now) {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (auto it = quarantine_.begin(); it != quarantine_.end();) {
    if (now.Sub(it->second) > window_) {
      failures_.erase(it->first);
      it = quarantine_.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

size_t PathLockSet::ShardOf(const std::string& path) {
  return base::Fnv1a32(base::filepath::Clean(path)) % 256;
}

// The shard must already be locked by the calling thread, and the release must run once, on that
// same thread, while this object lives.
std::function<void()> PathLockSet::Held(size_t shard) {
  owners_[shard].store(std::this_thread::get_id());
  return [this, shard] {
    // Cleared before the unlock; afterwards it could wipe the ID of the next holder.
    owners_[shard].store(std::thread::id());
    shards_[shard].unlock();
  };
}

std::function<void()> PathLockSet::Lock(const std::string& path) {
  const size_t s = ShardOf(path);
  shards_[s].lock();
  return Held(s);
}

std::function<void()> PathLockSet::LockAll(const std::vector<std::string>& paths) {
  std::set<size_t> shards;
  for (const auto& p : paths) shards.insert(ShardOf(p));
  for (size_t s : shards) {
    shards_[s].lock();
    owners_[s].store(std::this_thread::get_id());
  }
  return [this, shards] {
    for (auto it = shards.rbegin(); it != shards.rend(); ++it) {
      owners_[*it].store(std::thread::id());
      shards_[*it].unlock();
    }
  };
}

std::optional<std::function<void()>> PathLockSet::TryLock(const std::string& path) {
  const size_t s = ShardOf(path);
  if (owners_[s].load() == std::this_thread::get_id()) return std::function<void()>([] {});
  if (!shards_[s].try_lock()) return std::nullopt;
  return Held(s);
}

}  // namespace torvelin::syncd
