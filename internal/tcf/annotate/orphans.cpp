// Orphan records orphans/<id>.json: which agents no longer receive an artifact they were given
// before, and the operations that set, clear and list those marks.

#include "internal/tcf/annotate/orphans.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/tcf/core/side_file.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr std::string_view kOrphansDir = "orphans";
constexpr std::string_view kRecordSuffix = ".json";

std::string OrphanRel(std::string_view id) {
  std::string rel(kOrphansDir);
  rel += '/';
  rel.append(id);
  rel.append(kRecordSuffix);
  return rel;
}

}  // namespace

Result<OrphanRecord> LoadOrphanRecord(const Store& store, std::string_view id) {
  OrphanRecord record;
  record.ArtifactID = std::string(id);
  // Keys present in the file replace the start values; a null byAgent reads as empty.
  TV_ASSIGN_OR_RETURN(
      [[maybe_unused]] bool found,
      LoadSideFile(store, OrphanRel(id), kMaxOrphanRecordBytes, "orphan record", &record));
  return record;
}

Error WriteOrphanRecord(Store& store, const OrphanRecord& record) {
  TV_ASSIGN_OR_RETURN_ERR(std::string data, MarshalSideFile(record, "orphan record"));
  return store.WritePrivateRel(OrphanRel(record.ArtifactID), data);
}

Error DeleteOrphanRecord(Store& store, std::string_view id) {
  if (Error err = store.RemovePrivateRel(OrphanRel(id))) {
    return Errorf("tcf: delete orphan record: {}", W(err));
  }
  return {};
}

// MarkOrphan and ClearOrphan read, change and write the whole record under the artifact's append
// lock and its log's lock (WithArtifactLocked), so that two changes in one process or in two
// processes (the sync engine marks one artifact for several agents at once) never lose each other.

Error MarkOrphan(Store& store, std::string_view kind, std::string_view id,
                 std::string_view agent, std::string_view native_path) {
  return store.WithArtifactLocked(kind, id, /*require_artifact=*/false, [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(OrphanRecord record, LoadOrphanRecord(store, id));
    OrphanEntry entry;
    entry.DetectedAt = base::RealClock().Now().UTC();
    entry.NativePath = std::string(native_path);
    record.ByAgent[std::string(agent)] = std::move(entry);
    record.ArtifactID = std::string(id);
    record.Kind = std::string(kind);
    return WriteOrphanRecord(store, record);
  });
}

Error ClearOrphan(Store& store, std::string_view id, std::string_view agent) {
  // The record names the artifact's kind, which the lock needs; a record without a usable kind
  // (or no record) is changed under no artifact lock, as there is no artifact to lock.
  TV_ASSIGN_OR_RETURN_ERR(OrphanRecord first, LoadOrphanRecord(store, id));
  auto clear = [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(OrphanRecord record, LoadOrphanRecord(store, id));
    record.ByAgent.erase(std::string(agent));
    if (!record.ByAgent.empty()) return WriteOrphanRecord(store, record);
    return DeleteOrphanRecord(store, id);
  };
  if (ValidateKind(first.Kind)) return clear();
  return store.WithArtifactLocked(first.Kind, id, /*require_artifact=*/false, clear);
}

OrphanListing ListOrphans(const Store& store) {
  OrphanListing listing;
  auto entries = store.ReadPrivateDir(kOrphansDir);
  if (!entries) {
    listing.Err = Errorf("tcf: list orphans: {}", W(entries.error()));
    return listing;
  }
  std::vector<std::string> ids;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.Kind == platform::NodeKind::kDirectory) continue;
    std::string_view name = entry.Name;
    if (!name.ends_with(kRecordSuffix)) continue;
    ids.emplace_back(name.substr(0, name.size() - kRecordSuffix.size()));
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    auto record = LoadOrphanRecord(store, id);
    if (!record) {
      listing.Err = record.error();
      return listing;
    }
    listing.Records.push_back(std::move(*record));
  }
  return listing;
}

}  // namespace torvelin::tcf
