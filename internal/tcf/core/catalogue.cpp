// The artifact records as a collection: listing one kind (whole, or only where each artifact
// belongs), finding the record of a native file (by source path, through the source-path index
// of source_path_index.cpp; by a loose native identifier, reading every record) and deleting an
// artifact.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/changes.h"
#include "internal/tcf/core/log_rewrite.h"
#include "internal/tcf/core/source_path_index.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr std::string_view kRecordSuffix = ".json";

// The extension of s: from its last "." onwards, looking back no further than the last "/" or
// "\" (notes.md -> .md, archive.tar.gz -> .gz, .env -> .env, dir.d/file -> "").
std::string_view Extension(std::string_view s) {
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (c == '.') return s.substr(i - 1);
    if (c == '/' || c == '\\') break;
  }
  return {};
}

std::string_view TrimExtension(std::string_view s) {
  return s.substr(0, s.size() - Extension(s).size());
}

}  // namespace

Result<std::vector<std::string>> Store::ListRecordIDs(std::string_view kind) const {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
  platform::DirListing listing = root.ReadDir("tcf/" + KindDir(kind));
  (void)root.Close();
  if (listing.Err) {
    if (base::Is(listing.Err, base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(Errorf("tcf: list {} artifacts: {}", kind, W(listing.Err)));
  }
  // Reading in name order makes the order of records with equal creation times stable.
  std::sort(
      listing.Entries.begin(), listing.Entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.Name < b.Name; });
  std::vector<std::string> ids;
  for (const platform::DirEntry& entry : listing.Entries) {
    if (entry.Kind == platform::NodeKind::kDirectory) continue;
    std::string_view name = entry.Name;
    if (!name.ends_with(kRecordSuffix)) continue;
    ids.emplace_back(name.substr(0, name.size() - kRecordSuffix.size()));
  }
  return ids;
}

Result<std::vector<Artifact>> Store::ListArtifacts(std::string_view kind) const {
  TV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListRecordIDs(kind));
  std::vector<Artifact> records;
  for (const std::string& id : ids) {
    auto record = ReadArtifact(kind, id);
    if (!record) {
      return std::unexpected(
          Errorf("tcf: list {} artifacts: read {}: {}", kind, id, W(record.error())));
    }
    records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(), [](const Artifact& a, const Artifact& b) {
    return a.CreatedAt.Before(b.CreatedAt);
  });
  return records;
}

Result<std::vector<Store::RecordStamps>> Store::ListRecordStamps(std::string_view kind) const {
  TV_TRY(ValidateKind(kind));
  TV_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListRecordIDs(kind));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
  std::vector<RecordStamps> out;
  out.reserve(ids.size());
  for (std::string& id : ids) {
    auto stamps = RecordStampsAt(root, kind, id);
    if (!stamps) {
      (void)root.Close();
      return std::unexpected(
          Errorf("tcf: list {} artifacts: look at {}: {}", kind, id, W(stamps.error())));
    }
    if (*stamps) out.push_back(std::move(**stamps));
  }
  (void)root.Close();
  return out;
}

Result<std::vector<Placement>> Store::ListPlacements(std::string_view kind) const {
  TV_TRY(ValidateKind(kind));
  auto by_creation = [](std::vector<Placement>& places) {
    std::stable_sort(places.begin(), places.end(), [](const Placement& a, const Placement& b) {
      return a.CreatedAt.Before(b.CreatedAt);
    });
  };
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
  // Looked at before the folder is listed: a change after this look shows as another stamp.
  std::optional<FileStamp> folder;
  if (auto now = root.IdentityAt("tcf/" + KindDir(kind))) folder = StampOf(*now);
  std::vector<Placement> out;
  std::uint64_t started = 0;
  if (folder) {
    base::MutexLock hold(placements_mu_);
    auto known = placements_.find(kind);
    if (known != placements_.end()) started = known->second.Listings;
    if (known != placements_.end() && known->second.Folder == folder) {
      (void)root.Close();
      // In name order first, as a listing of the folder gives them, for the same order of
      // records created at the same time.
      std::vector<const KnownPlacement*> all;
      for (const auto& [id, place] : known->second.ByID) all.push_back(&place);
      std::sort(all.begin(), all.end(), [](const KnownPlacement* a, const KnownPlacement* b) {
        return a->Value.ID < b->Value.ID;
      });
      out.reserve(all.size());
      for (const KnownPlacement* place : all) out.push_back(place->Value);
      by_creation(out);
      return out;
    }
  }
  auto listed_ids = ListRecordIDs(kind);
  if (!listed_ids) {
    (void)root.Close();
    return std::unexpected(listed_ids.error());
  }
  const std::vector<std::string>& ids = *listed_ids;
  out.reserve(ids.size());
  std::vector<std::pair<std::string, KnownPlacement>> read;  // the files read by this listing
  bool complete = true;  // every record listed is in read or was known
  Error failed;
  for (const std::string& id : ids) {
    // The file was read through a checked open when it was remembered; the same node, unchanged
    // in size and time and still private, holds the same bytes.
    if (auto now = root.IdentityAt(ArtifactRel(kind, id)); now && LooksPrivateSingleFile(*now)) {
      base::MutexLock hold(placements_mu_);
      auto known = placements_.find(kind);
      if (known != placements_.end()) {
        auto it = known->second.ByID.find(id);
        if (it != known->second.ByID.end() && it->second.Record == StampOf(*now)) {
          out.push_back(it->second.Value);
          continue;
        }
      }
    }
    platform::FileInfo info;
    auto record = CurrentRecord(kind, id, nullptr, nullptr, nullptr, &info);
    if (!record) {
      if (base::Is(record.error(), base::ErrNotExist)) {  // deleted since the listing
        complete = false;
        continue;
      }
      failed = Errorf("tcf: list {} artifacts: read {}: {}", kind, id, W(record.error()));
      break;
    }
    Placement place{id, std::move(record->Scope), std::move(record->Project),
                    std::move(record->SourcePath), record->CreatedAt};
    if (info.Size >= 0) {
      read.emplace_back(id, KnownPlacement{StampOf(info), place});
    } else {
      complete = false;
    }
    out.push_back(std::move(place));
  }
  (void)root.Close();
  if (failed) return std::unexpected(failed);
  {
    base::MutexLock hold(placements_mu_);
    KnownPlacements& known = placements_[std::string(kind)];
    const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
    std::erase_if(known.ByID, [&](const auto& entry) { return !listed.contains(entry.first); });
    for (auto& [id, place] : read) known.ByID.insert_or_assign(std::move(id), std::move(place));
    // A folder changed twice within one tick of the file system's clock keeps its time.
    const bool young =
        !folder || base::RealClock().Now().Sub(base::Time::UnixNano(folder->MtimeNs)) <
                       SourcePathIndex::kRacyStamp;
    known.Folder = complete && !young && known.Listings == started ? folder : std::nullopt;
    known.Listings++;
  }
  by_creation(out);
  return out;
}

Error Store::DeleteArtifact(std::string_view kind, std::string_view id) {
  // Under the artifact's append lock and its log's lock, like every other record change: a
  // record update (tags, pins) in progress would otherwise write the record back after the
  // delete, leaving a record without its log.
  std::lock_guard<std::mutex> append_lock(AppendLockFor(kind, id));
  const ChangeNote changed{*this, kind, id};
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  Error result = [&]() -> Error {
    std::optional<LockedEventLogFile> log_lock;
    if (auto locked =
            LockEventLogFile(root, EventsRel(kind, id), /*create=*/false, EventLogLockTimeout)) {
      log_lock = std::move(*locked);
    } else if (!base::Is(locked.error(), base::ErrNotExist)) {
      return Errorf("tcf: delete artifact {}/{}: {}", kind, id, W(locked.error()));
    }
    if (Error err = root.RemoveRegular(ArtifactRel(kind, id))) {
      return Errorf("tcf: delete artifact {}/{}: {}", kind, id, W(err));
    }
    if (Error err = root.RemoveRegular(EventsRel(kind, id));
        err && !base::Is(err, base::ErrNotExist)) {
      return Errorf("tcf: delete events {}/{}: {}", kind, id, W(err));
    }
    DropEventIDIndex(kind, id);
    Attached<SourcePathIndex>().Drop(kind, id);
    ForgetRecordInStep(std::string(kind) + '\0' + std::string(id));
    return {};
  }();
  (void)root.Close();
  return result;
}

Result<std::optional<Artifact>> Store::FindBySourcePath(std::string_view kind,
                                                        std::string_view source_path) const {
  if (source_path.empty()) return std::optional<Artifact>();
  auto fail = [](const Error& err) {
    return std::unexpected(Errorf("tcf: find by sourcePath: {}", W(err)));
  };
  SourcePathIndex& index = Attached<SourcePathIndex>();
  std::optional<platform::FileInfo> folder;
  auto root = OpenPrivateRoot();
  if (!root) return fail(root.error());
  struct RootCloser {
    privatefs::Root& Opened;
    ~RootCloser() { (void)Opened.Close(); }
  } closer{*root};
  if (auto info = root->IdentityAt("tcf/" + KindDir(kind))) {
    folder = std::move(*info);
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    return fail(Errorf("tcf: list {} artifacts: {}", kind, W(info.error())));
  }
  // Records not known yet are read from their files alone: the source path is the record's own.
  // One this process read and still finds as it was needs no read (the engine's start lists every
  // record, so the first lookup after a restart reads only the records of the path it asks for).
  auto read = [&](const std::string& id) -> Result<std::optional<std::string>> {
    if (auto remembered = RememberedSourcePath(*root, kind, id)) {
      return std::optional<std::string>(std::move(*remembered));
    }
    auto record = ReadArtifactFile(kind, id);
    if (record) return std::optional<std::string>(std::move(record->SourcePath));
    if (base::Is(record.error(), base::ErrNotExist)) return std::optional<std::string>();
    return std::unexpected(
        Errorf("tcf: list {} artifacts: read {}: {}", kind, id, W(record.error())));
  };
  if (Error err = index.Refresh(
          kind, base::filepath::Join({root_, "tcf", KindDir(kind)}), folder,
          [&] { return ListRecordIDs(kind); }, read, base::RealClock().Now())) {
    return fail(err);
  }
  std::optional<Artifact> choice;
  for (const std::string& id : index.Candidates(kind, source_path)) {
    auto record = ReadArtifact(kind, id);
    if (!record) {
      if (base::Is(record.error(), base::ErrNotExist)) {
        index.Drop(kind, id);
        continue;
      }
      return fail(Errorf("tcf: list {} artifacts: read {}: {}", kind, id, W(record.error())));
    }
    if (record->SourcePath != source_path) continue;
    if (!choice || SourcePathCandidateIsNewer(*record, *choice)) choice = std::move(*record);
  }
  return choice;
}

Result<std::optional<NativeIDMatch>> Store::FindByNativeID(std::string_view native_id) const {
  size_t slash = native_id.rfind('/');
  std::string_view id = slash == std::string_view::npos ? native_id : native_id.substr(slash + 1);
  if (id.empty()) return std::optional<NativeIDMatch>();
  for (std::string_view kind : kAllKinds) {
    auto records = ListArtifacts(kind);
    if (!records) {
      return std::unexpected(Errorf("tcf: find by native id: {}", W(records.error())));
    }
    for (Artifact& record : *records) {
      if (ArtifactMatchesNativeID(id, record)) {
        return std::optional<NativeIDMatch>(NativeIDMatch{Kind(kind), std::move(record)});
      }
    }
  }
  return std::optional<NativeIDMatch>();
}

bool SourcePathCandidateIsNewer(const Artifact& candidate, const Artifact& current) {
  if (!candidate.UpdatedAt.Equal(current.UpdatedAt)) {
    return candidate.UpdatedAt.After(current.UpdatedAt);
  }
  if (candidate.CreatedAt.Equal(current.CreatedAt)) {
    return candidate.ArtifactID > current.ArtifactID;
  }
  return candidate.CreatedAt.After(current.CreatedAt);
}

bool ArtifactMatchesNativeID(std::string_view native_id, const Artifact& artifact) {
  auto matches = [&](std::string_view candidate) {
    return !candidate.empty() && candidate == native_id;
  };
  if (matches(artifact.ArtifactID) || matches(artifact.Name) ||
      matches(TrimExtension(artifact.Name))) {
    return true;
  }
  if (artifact.SourcePath.empty()) return false;
  // Source paths are native paths of this system: "/" separates.
  const std::string base = base::filepath::Base(artifact.SourcePath);
  return matches(base) || matches(TrimExtension(base));
}

}  // namespace torvelin::tcf
