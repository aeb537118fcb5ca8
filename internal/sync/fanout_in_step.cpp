// The start-up pass's settled artifacts, in the store root.

#include "internal/sync/fanout_in_step.h"

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/node.h"

namespace torvelin::syncd {

namespace {

// The version travels beside the entries, so Load can turn down a table of another version before
// it takes a single entry from it.
struct TableDisk {
  int Version = 0;
  std::map<std::string, FanOutInStep> Artifacts;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &TableDisk::Version),
                      Field("artifacts", &TableDisk::Artifacts)};
  }
};

}  // namespace

// Every failed Lstat gives the default stamp with Present false, whatever the cause, so two such
// paths compare equal.
PathStamp StampPath(const std::string& path) {
  auto info = platform::Lstat(path);
  if (!info) return PathStamp{};
  return PathStamp{true,         static_cast<uint32_t>(info->ID.Mode),
                   info->ID.Dev, info->ID.Ino,
                   info->Size,   info->MtimeNs};
}

FanOutInStepRecords FanOutInStepRecords::Load(const std::string& store_root) {
  FanOutInStepRecords t;
  if (store_root.empty()) return t;
  // Set before the read: a table that starts empty because its file is missing or rejected can
  // still be written by Save.
  t.path_ = base::filepath::Join({store_root, kFanOutInStepFile});
  auto data = base::ReadFile(t.path_);
  if (!data) return t;
  TableDisk disk;
  // A file cut short or written by another form is no table: every artifact is passed as before.
  if (base::DecodeJson(*data, &disk) || disk.Version != kFanOutInStepVersion) return t;
  t.entries_ = std::move(disk.Artifacts);
  return t;
}

// The pointer leads into the map: it stays valid until Forget or KeepOnly erases that key, and a
// Put under the key changes what it shows.
const FanOutInStep* FanOutInStepRecords::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void FanOutInStepRecords::Put(const std::string& key, FanOutInStep entry) {
  auto it = entries_.find(key);
  // An equal entry leaves dirty_ alone, so a pass that finds nothing new costs no file write.
  if (it != entries_.end() && it->second == entry) return;
  entries_[key] = std::move(entry);
  dirty_ = true;
}

void FanOutInStepRecords::Forget(const std::string& key) {
  if (entries_.erase(key) > 0) dirty_ = true;
}

void FanOutInStepRecords::KeepOnly(const std::set<std::string>& keys) {
  if (std::erase_if(entries_, [&](const auto& e) { return !keys.contains(e.first); }) > 0) {
    dirty_ = true;
  }
}

base::Error FanOutInStepRecords::Save() {
  if (path_.empty() || !dirty_) return {};
  TableDisk disk{kFanOutInStepVersion, entries_};
  auto encoded = base::EncodeJson(disk);
  if (!encoded) return encoded.error();
  if (base::Error err = atomicfile::ReplaceFile(path_, *encoded, 0600)) return err;
  // Reached only after the replacement, so a failed Save keeps the table marked and a later call
  // tries again.
  dirty_ = false;
  return {};
}

}  // namespace torvelin::syncd
