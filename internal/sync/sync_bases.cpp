#include "internal/sync/sync_bases.h"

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
  std::lock_guard lock(mu_);
  bases_ = std::move(disk.Bases);
  pairs_ = std::move(disk.ConflictPairs);
  return {};
}

std::optional<SyncBases::Entry> SyncBases::Base(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = bases_.find(path);
  if (it == bases_.end()) return std::nullopt;
  return it->second;
}

base::Error SyncBases::SetBase(const std::string& path, const Entry& e) {
  std::lock_guard lock(mu_);
  auto [it, added] = bases_.try_emplace(path, e);
  if (!added) {
    if (it->second == e) return {};
    it->second = e;
  }
  return PersistLocked();
}

std::optional<std::string> SyncBases::PairConflict(const std::string& artifact_id) {
  std::lock_guard lock(mu_);
  auto it = pairs_.find(artifact_id);
  if (it == pairs_.end()) return std::nullopt;
  return it->second;
}

base::Error SyncBases::SetPairConflict(const std::string& a, const std::string& b,
                                       const std::string& record_id) {
  std::lock_guard lock(mu_);
  pairs_[a] = record_id;
  pairs_[b] = record_id;
  return PersistLocked();
}

std::vector<std::string> SyncBases::ClearPairConflict(const std::string& record_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (it->second == record_id) {
      ids.push_back(it->first);
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
  if (!ids.empty()) (void)PersistLocked();
  return ids;
}

std::vector<std::string> SyncBases::PairMembers(const std::string& record_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, record] : pairs_) {
    if (record == record_id) ids.push_back(id);
  }
  return ids;
}

base::Error SyncBases::PersistLocked() {
  if (file_.empty()) return {};
  BasesDisk disk{1, bases_, pairs_};
  auto data = base::EncodeJson(disk);
  if (!data) return data.error();
  return atomicfile::WriteFile(file_, *data, 0600);
}

}  // namespace torvelin::syncd
