#include "internal/sync/sync_bases.h"

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"

namespace torvelin::syncd {

namespace {

struct BasesDisk {
  int64_t Version = 1;
  std::map<std::string, SyncBases::Entry> Bases;
  std::map<std::string, std::string> ConflictPairs;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &BasesDisk::Version), Field("bases", &BasesDisk::Bases),
                      Field("conflictPairs", &BasesDisk::ConflictPairs)};
  }
};

}  // namespace

base::Error SyncBases::Load() {
  std::lock_guard lock(mu_);
  load_pending_ = false;
  return ReadFileLocked();
}

void SyncBases::LoadOnFirstUse(std::function<void(const base::Error&)> failed) {
  std::lock_guard lock(mu_);
  load_failed_ = std::move(failed);
  load_pending_ = !file_.empty();
}

void SyncBases::LoadedLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (!load_pending_) return;
  load_pending_ = false;
  if (base::Error err = ReadFileLocked(); err && load_failed_) load_failed_(err);
}

base::Error SyncBases::ReadFileLocked() {
  if (file_.empty()) return {};
  auto data = base::ReadFile(file_);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return base::Errorf("syncd: read sync bases: {}", base::W(data.error()));
  }
  BasesDisk disk;
  if (base::Error err = base::DecodeJson(*data, &disk)) {
    return base::Errorf("syncd: decode sync bases: {}", base::W(err));
  }
  bases_ = std::move(disk.Bases);
  pairs_ = std::move(disk.ConflictPairs);
  return {};
}

SyncBases::~SyncBases() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The writer takes every change counted before it ends.
  if (writer_.joinable()) writer_.join();
}

std::optional<SyncBases::Entry> SyncBases::Base(const std::string& path) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  auto it = bases_.find(path);
  if (it == bases_.end()) return std::nullopt;
  return it->second;
}

base::Error SyncBases::SetBase(const std::string& path, const Entry& e) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  auto [it, added] = bases_.try_emplace(path, e);
  if (!added) {
    if (it->second == e) return {};
    it->second = e;
  }
  ChangedLocked(lock);
  return write_err_;
}

base::Error SyncBases::Flush() {
  std::unique_lock lock(mu_);
  return WaitWrittenLocked(lock, changed_);
}

uint64_t SyncBases::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

std::optional<std::string> SyncBases::PairConflict(const std::string& artifact_id) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  auto it = pairs_.find(artifact_id);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

base::Error SyncBases::SetPairConflict(const std::string& a, const std::string& b,
                                       const std::string& record_id) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  pairs_[a] = record_id;
  pairs_[b] = record_id;
  // A pair held apart is in the file when this returns, as its conflict record is.
  ChangedLocked(lock);
  return WaitWrittenLocked(lock, changed_);
}

std::vector<std::string> SyncBases::ClearPairConflict(const std::string& record_id) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  std::vector<std::string> ids;
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (it->second == record_id) {
      ids.push_back(it->first);
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!ids.empty()) {
    ChangedLocked(lock);
    (void)WaitWrittenLocked(lock, changed_);
  }
  return ids;
}

std::vector<std::string> SyncBases::PairMembers(const std::string& record_id) {
  std::unique_lock lock(mu_);
  LoadedLocked(lock);
  std::vector<std::string> ids;
  for (const auto& [id, record] : pairs_) {
    if (record == record_id) ids.push_back(id);
  }
  return ids;
}

void SyncBases::ChangedLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  ++changed_;
  if (file_.empty()) {
    written_ = changed_;
    return;
  }
  if (!writer_.joinable()) writer_ = std::thread([this] { WriteBehind(); });
  cv_.notify_all();
}

base::Error SyncBases::WaitWrittenLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
  if (written_ >= seq) return write_err_;
  ++waiters_;
  cv_.notify_all();  // a writer gathering changes writes now
  cv_.wait(lock, [&] { return written_ >= seq; });
  --waiters_;
  return write_err_;
}

void SyncBases::WriteBehind() {
  std::unique_lock lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> last_start;
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || changed_ > written_; });
    if (changed_ == written_) return;  // stopping, and nothing is left to write
    // The changes of a burst (files settling one after the other) are gathered into one write,
    // for a moment after a quiet time and until kBurstInterval after the last write began while
    // they keep coming, unless somebody waits for the file.
    auto due = std::chrono::steady_clock::now() + kGather;
    if (last_start) due = std::max(due, *last_start + kBurstInterval);
    cv_.wait_until(lock, due, [&] { return stopping_ || waiters_ > 0; });
    last_start = std::chrono::steady_clock::now();
    const uint64_t seq = changed_;
    // Copied under the lock, encoded and written without it (the imports read and set bases
    // meanwhile). Writes are made one after the other by this thread alone, so a later table
    // never lands before an earlier one.
    BasesDisk disk{1, bases_, pairs_};
    lock.unlock();
    auto data = base::EncodeJson(disk);
    base::Error err = data ? atomicfile::WriteFile(file_, *data, 0600) : data.error();
    lock.lock();
    written_ = seq;
    write_err_ = err;
    ++writes_;
    cv_.notify_all();
  }
}

}  // namespace torvelin::syncd
