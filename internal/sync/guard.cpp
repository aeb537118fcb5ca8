/*
 * Keeps three in-memory tables that tell the engine's own writes from outside edits and hold back
 * writes to blocked agents. A settled path is passed over as an own write only when its recursion
 * mark is still inside the window and its size, time or digest shows no outside change. Each class
 * guards its table with its own mutex. File reads, the write observer and the clear listeners all
 * run with that mutex released, so slow disks and callbacks do not stall other callers.
 */
#include "internal/sync/guard.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "internal/watcher/debouncer.h"

namespace torvelin::syncd {

RecursionGuard::RecursionGuard(base::Duration window, base::Clock& clock)
    : clock_(clock), window_(window) {}

uint64_t RecursionGuard::Mark(const std::string& path) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  uint64_t seq = ++seq_;
  // A second write of the same path replaces the mark, so an Unmark still holding the earlier
  // number finds a different Seq and leaves the newer mark alone.
  marks_[path] = MarkEntry{now, seq};
  return seq;
}

void RecursionGuard::Unmark(const std::string& path, uint64_t seq) {
  base::MutexLock lock(mu_);
  auto it = marks_.find(path);
  if (it != marks_.end() && it->second.Seq == seq) marks_.erase(it);
}

bool RecursionGuard::Suppressed(const std::string& path) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  auto it = marks_.find(path);
  if (it == marks_.end()) return false;
  // Age is measured against the window in force now, so SetWindow also affects marks already made.
  // With a 2 s window, a mark made at 10 s still suppresses at 12 s and is erased by a test at
  // 12.001 s.
  if (now.Sub(it->second.At) <= window_) return true;
  marks_.erase(it);
  return false;
}

void RecursionGuard::SetWindow(base::Duration d) {
  base::MutexLock lock(mu_);
  window_ = d;
}

base::Duration RecursionGuard::Window() {
  base::MutexLock lock(mu_);
  return window_;
}

// The flag, not the text, says whether the agent is blocked, because Set accepts an empty reason.
std::pair<std::string, bool> AdapterBlocker::Blocked(const std::string& agent) const {
  std::shared_lock lock(mu_);
  auto it = reasons_.find(agent);
  if (it == reasons_.end()) return {"", false};
  return {it->second, true};
}

void AdapterBlocker::Set(const std::string& agent, const std::string& reason) {
  if (agent.empty()) return;
  std::unique_lock lock(mu_);
  reasons_[agent] = reason;
}

void AdapterBlocker::Clear(const std::string& agent) {
  if (agent.empty()) return;
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::unique_lock lock(mu_);
    auto it = reasons_.find(agent);
    if (it == reasons_.end()) return;
    reasons_.erase(it);
    // Copies are taken so that a listener may call Set, Clear or its own removal without
    // deadlocking on mu_. A listener removed after this point can still receive this one call.
    for (auto& [id, fn] : listeners_) listeners.push_back(fn);
  }
  for (auto& fn : listeners) fn(agent);
}

std::function<void()> AdapterBlocker::SubscribeClears(std::function<void(const std::string&)> fn) {
  if (!fn) return [] {};
  uint64_t id;
  {
    std::unique_lock lock(mu_);
    id = ++next_listener_id_;
    listeners_[id] = std::move(fn);
  }
  // Copies of the returned function share this flag, so the removal runs once among them. The
  // function keeps a bare pointer to the blocker and must not be first called after it is
  // destroyed.
  auto done = std::make_shared<std::once_flag>();
  return [this, id, done] {
    std::call_once(*done, [this, id] {
      std::unique_lock lock(mu_);
      listeners_.erase(id);
    });
  };
}

std::map<std::string, std::string> AdapterBlocker::Snapshot() const {
  std::shared_lock lock(mu_);
  return reasons_;
}

// ---- destination fingerprints ----

std::optional<DestFingerprint> DestFingerprints::StatDest(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  DestFingerprint fp;
  fp.Size = st.st_size;
  // Widened before multiplying so that a narrow time_t cannot overflow: 5 s and 7 ns give
  // 5000000007.
  fp.MtimeNano = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fp;
}

std::optional<DestFingerprint> DestFingerprints::FingerprintDest(const std::string& path) {
  // The stat comes before the read. A save landing between them leaves the older size and time
  // beside the newer digest, so a later stat differs and the content is compared again.
  std::optional<DestFingerprint> fp = StatDest(path);
  if (fp && fp->Size <= watcher::kMaxHashedBytes) {
    auto h = watcher::HashFile(path);
    if (!h) return std::nullopt;
    fp->Hash = *h;
  }
  return fp;
}

std::optional<DestFingerprint> DestFingerprints::FingerprintUnlessWritten(const std::string& path) {
  std::optional<DestFingerprint> fp = StatDest(path);
  if (!fp) return std::nullopt;
  {
    base::MutexLock lock(mu_);
    auto it = dest_hashes_.find(path);
    // A record without a digest, as for a file above the hashing limit, cannot stand in for a read
    // and falls through to FingerprintDest.
    if (it != dest_hashes_.end() && it->second.Written && !it->second.Hash.empty() &&
        it->second.Size == fp->Size && it->second.MtimeNano == fp->MtimeNano) {
      fp->Hash = it->second.Hash;
      return fp;
    }
  }
  return FingerprintDest(path);
}

void DestFingerprints::RecordDestFingerprint(const std::string& path, const DestFingerprint& fp) {
  base::MutexLock lock(mu_);
  DestFingerprint& rec = dest_hashes_[path];
  // Worked out before the record is overwritten; the caller's own Written value is ignored. A new
  // path starts with Written false and so stays false.
  const bool written = rec.Written && rec.Size == fp.Size && rec.MtimeNano == fp.MtimeNano;
  rec = fp;
  rec.Written = written;
}

bool DestFingerprints::StillAsRecorded(const std::string& path, int64_t size, int64_t mtime_nano) {
  base::MutexLock lock(mu_);
  auto it = dest_hashes_.find(path);
  return it != dest_hashes_.end() && it->second.Size == size && it->second.MtimeNano == mtime_nano;
}

bool DestFingerprints::StillAsWritten(const std::string& path, int64_t size, int64_t mtime_nano) {
  base::MutexLock lock(mu_);
  auto it = dest_hashes_.find(path);
  return it != dest_hashes_.end() && it->second.Written && it->second.Size == size &&
         it->second.MtimeNano == mtime_nano;
}

// Goes from cheap to costly: no record or no regular target means no change, equal size and time
// end the test, and only then is the file read.
bool DestFingerprints::DestChangedUnderUs(const std::string& path) {
  DestFingerprint stored;
  {
    base::MutexLock lock(mu_);
    auto it = dest_hashes_.find(path);
    if (it == dest_hashes_.end()) return false;
    stored = it->second;
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (StillAsRecorded(path, st.st_size, mtime)) return false;
  // With no digest to compare on one side, a differing size or time alone counts as a change.
  if (stored.Hash.empty() || st.st_size > watcher::kMaxHashedBytes) return true;
  auto now = FingerprintDest(path);
  if (!now) return true;
  return now->Hash != stored.Hash;  // touched but identical is not a change
}

void DestFingerprints::RecordDestHash(const std::string& path) {
  auto fp = FingerprintDest(path);
  {
    base::MutexLock lock(mu_);
    if (fp) {
      fp->Written = true;
      dest_hashes_[path] = *fp;
    } else {
      dest_hashes_.erase(path);
    }
  }
  // The pointer refers to a local and is valid only during the call.
  if (written_) written_(path, fp ? &*fp : nullptr);
}

bool DestFingerprints::RecordDestHashIfWritten(const std::string& path,
                                               const std::string& written) {
  auto fp = FingerprintDest(path);
  // A file too large to hash has an empty digest and is refused here, even when the caller passes
  // an empty hash.
  if (!fp || fp->Hash.empty() || fp->Hash != written) return false;
  {
    base::MutexLock lock(mu_);
    dest_hashes_[path] = *fp;
  }
  if (written_) written_(path, &*fp);
  return true;
}

std::optional<DestFingerprint> DestFingerprints::Recorded(const std::string& path) {
  base::MutexLock lock(mu_);
  auto it = dest_hashes_.find(path);
  if (it == dest_hashes_.end()) return std::nullopt;
  return it->second;
}

void DestFingerprints::RepackSettled() {
  base::MutexLock lock(mu_);
  if (repack_.Due(dest_hashes_.size())) base::RepackTable(dest_hashes_);
}

bool DestFingerprints::DestHashKnown(const std::string& path) {
  base::MutexLock lock(mu_);
  return dest_hashes_.contains(path);
}

}  // namespace torvelin::syncd
