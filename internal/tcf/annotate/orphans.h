#pragma once
// Orphan marks: per artifact and agent, that an agent which received the artifact earlier is no
// longer among its targets, so its native copy is no longer kept in step. One file per artifact,
// orphans/<id>.json (one flat folder for all kinds), present only while it holds at least one
// agent. The Store methods are declared in store.h and implemented in orphans.cpp.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// Most bytes read of one orphan record.
inline constexpr std::int64_t kMaxOrphanRecordBytes = 16 << 20;

struct OrphanEntry {
  base::Time DetectedAt;   // UTC
  std::string NativePath;  // the agent's native path of the artifact, when known

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("detectedAt", &OrphanEntry::DetectedAt),
                      Field("nativePath", &OrphanEntry::NativePath, base::kOmitEmpty)};
  }
};

struct OrphanRecord {
  std::string ArtifactID;
  std::string Kind;
  std::map<std::string, OrphanEntry> ByAgent;  // agent name -> mark

  static constexpr auto Fields() {
    using base::Field;
    using R = OrphanRecord;
    return std::tuple{Field("artifactId", &R::ArtifactID), Field("kind", &R::Kind),
                      Field("byAgent", &R::ByAgent)};
  }
};

// The result of ListOrphans: the records in ascending byte order of artifact ID, and the failure
// that ended the listing (the records loaded before it are kept).
struct OrphanListing {
  std::vector<OrphanRecord> Records;
  base::Error Err;
};

// Orphan marks. A missing file loads as an empty record for id; ClearOrphan deletes the file
// with its last agent. Changes are serialised process-wide.
base::Result<OrphanRecord> LoadOrphanRecord(const Store& store, std::string_view id);
[[nodiscard]] base::Error WriteOrphanRecord(Store& store, const OrphanRecord& record);
[[nodiscard]] base::Error DeleteOrphanRecord(Store& store, std::string_view id);
[[nodiscard]] base::Error MarkOrphan(Store& store, std::string_view kind, std::string_view id,
                                     std::string_view agent, std::string_view native_path);
[[nodiscard]] base::Error ClearOrphan(Store& store, std::string_view id,
                                      std::string_view agent);
OrphanListing ListOrphans(const Store& store);

}  // namespace torvelin::tcf
