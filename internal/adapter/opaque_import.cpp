// The opaque import core and the two helpers every import shares: the unchanged-payload test
// and the main-branch head.

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "internal/adapter/context_values.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/opaque.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

using base::Errorf;
using base::W;
namespace fp = base::filepath;

namespace {

// The identifier of the log's last event when its payload is payload; nullopt when it is not.
// A payload of another length differs without the line being read again (a long conversation's
// state is many megabytes).
base::Result<std::optional<std::string>> LastEventWithPayload(const tcf::Store& store,
                                                              std::string_view kind,
                                                              std::string_view artifact_id,
                                                              const base::RawJSON& payload) {
  using None = std::optional<std::string>;
  auto sum = store.LastEventSummary(kind, artifact_id);
  if (!sum) return std::unexpected(sum.error());
  if (!sum->Found || sum->PayloadBytes != static_cast<std::int64_t>(payload.Bytes.size())) {
    return None();
  }
  auto last = store.LastEvent(kind, artifact_id);
  if (!last) return std::unexpected(last.error());
  if (!last->Found || last->Header.Payload != payload) return None();
  return None(last->Header.EventID);
}

// Imports of one file run one at a time in this process: finding its record, the check that it
// still holds the head's payload and the append are one step. Two at once (the watcher's import of
// a save and the read of the same file before an inbound write into it) each found the save new,
// and the second committed it again on top of the first: two events for one save, the first of
// them never sent to the other devices. Paths share a lock by their hash; a lock is held over no
// other import.
base::Mutex& ImportLockOf(std::string_view kind, std::string_view abs) {
  static constexpr size_t kImportLocks = 64;
  static base::Mutex locks[kImportLocks];
  const size_t h = std::hash<std::string_view>{}(abs) ^ (std::hash<std::string_view>{}(kind) << 1);
  return locks[h % kImportLocks];
}

base::Error CheckContext(const base::Context& ctx) {
  if (ctx.Done()) return Errorf("adapter: import cancelled: {}", W(ctx.Err()));
  return {};
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  auto abs = fp::Abs(path);
  if (!abs) return std::unexpected(Errorf("adapter: resolve path: {}", W(abs.error())));
  return *abs;
}

// A new artifact's record for the file at abs, placed by PlaceNewArtifact: its identifier.
base::Result<std::string> CreateRecord(tcf::Store& store, std::string_view kind,
                                       const std::string& abs, const base::Time& now,
                                       const ProvenanceArgs& prov) {
  const NewArtifactPlacement place = PlaceNewArtifact(prov, abs);
  tcf::Artifact record;
  record.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  record.ArtifactID = tcf::NewID();
  record.Kind = std::string(kind);
  record.Scope = place.Scope;
  record.Name = fp::Base(abs);
  record.SourcePath = abs;
  record.CreatedAt = now;
  record.UpdatedAt = now;
  if (place.Scope != tcf::kScopeGlobal) record.Project = place.Project;
  if (auto err = store.WriteArtifact(record)) return std::unexpected(err);
  return std::move(record.ArtifactID);
}

// Steps shared by the file and content forms, from the second context check on.
base::Result<OpaqueImport> ImportContent(const base::Context& ctx, tcf::Store& store,
                                         std::string_view kind, const std::string& path,
                                         std::string_view content, const Encoder& encode,
                                         const ProvenanceArgs& prov) {
  if (auto err = CheckContext(ctx)) return std::unexpected(err);
  auto abs = AbsolutePath(path);
  if (!abs) return std::unexpected(abs.error());
  base::MutexLock one_at_a_time(ImportLockOf(kind, *abs));

  auto found = store.FindBySourcePath(kind, *abs);
  if (!found) return std::unexpected(found.error());

  auto payload = encode(content);
  if (!payload) return std::unexpected(Errorf("adapter: encode payload: {}", W(payload.error())));
  const base::Time now = ImportTime();

  std::string artifact_id;
  std::string type;
  std::string parent;
  bool created = false;
  if (*found) {
    tcf::Artifact& record = **found;
    artifact_id = record.ArtifactID;
    auto unchanged = LastEventWithPayload(store, kind, artifact_id, *payload);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (*unchanged) return OpaqueImport{{artifact_id}, **unchanged};
    auto head = RefreshMainBranchHead(store, kind, &record);
    if (!head) return std::unexpected(head.error());
    parent = *head;
    type = tcf::kEventTypeUpdate;
  } else {
    auto record = CreateRecord(store, kind, *abs, now, prov);
    if (!record) return std::unexpected(record.error());
    artifact_id = std::move(*record);
    type = tcf::kEventTypeCreate;
    created = true;
  }

  tcf::Event ev =
      NewAdapterEvent(ctx, prov, artifact_id, type, now, std::move(*payload), std::move(parent));
  std::string event_id = ev.EventID;
  if (auto err = store.AppendEventWithRefreshedParent(kind, std::move(ev))) {
    if (created) (void)store.DeleteArtifact(kind, artifact_id);
    return std::unexpected(err);
  }
  return OpaqueImport{{artifact_id}, std::move(event_id)};
}

}  // namespace

base::Result<OpaqueImport> ImportOpaqueWithHeadEvent(const base::Context& ctx, tcf::Store& store,
                                                     std::string_view kind, const std::string& path,
                                                     const Encoder& encode,
                                                     const ProvenanceArgs& prov) {
  if (auto err = CheckContext(ctx)) return std::unexpected(err);
  auto abs = AbsolutePath(path);
  if (!abs) return std::unexpected(abs.error());
  auto data = ReadNativeText(prov, *abs);
  if (!data) return std::unexpected(Errorf("adapter: read {}: {}", *abs, W(data.error())));
  if (base::Error err = RefuseEmptiedRead(ctx, *abs, *data)) return std::unexpected(err);
  return ImportContent(ctx, store, kind, *abs, *data, encode, prov);
}

base::Result<std::vector<std::string>> ImportOpaque(const base::Context& ctx, tcf::Store& store,
                                                    std::string_view kind, const std::string& path,
                                                    const Encoder& encode,
                                                    const ProvenanceArgs& prov) {
  auto res = ImportOpaqueWithHeadEvent(ctx, store, kind, path, encode, prov);
  if (!res) return std::unexpected(res.error());
  return std::move(res->IDs);
}

base::Result<OpaqueImport> ImportOpaqueContentWithHeadEvent(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& path,
    std::string_view content, const Encoder& encode, const ProvenanceArgs& prov) {
  return ImportContent(ctx, store, kind, path, content, encode, prov);
}

base::Result<std::vector<std::string>> ImportOpaqueContent(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& path,
    std::string_view content, const Encoder& encode, const ProvenanceArgs& prov) {
  auto res = ImportContent(ctx, store, kind, path, content, encode, prov);
  if (!res) return std::unexpected(res.error());
  return std::move(res->IDs);
}

base::Result<OpaqueImport> ImportNewOpaqueStreamed(
    const base::Context& ctx, tcf::Store& store, std::string_view kind, const std::string& abs_path,
    const tcf::PayloadWriter& write, const ProvenanceArgs& prov, tcf::AppendedLine* at) {
  if (auto err = CheckContext(ctx)) return std::unexpected(err);
  auto found = store.FindBySourcePath(kind, abs_path);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    return std::unexpected(
        Errorf("adapter: import {}: an artifact already has this path", abs_path));
  }
  const base::Time now = ImportTime();
  auto artifact_id = CreateRecord(store, kind, abs_path, now, prov);
  if (!artifact_id) return std::unexpected(artifact_id.error());
  tcf::Event ev = NewAdapterEvent(ctx, prov, *artifact_id, tcf::kEventTypeCreate, now, {}, "");
  std::string event_id = ev.EventID;
  if (auto err = store.AppendEventWithStreamedPayload(kind, std::move(ev), write, at)) {
    (void)store.DeleteArtifact(kind, *artifact_id);
    return std::unexpected(err);
  }
  return OpaqueImport{{*artifact_id}, std::move(event_id)};
}

base::Result<bool> EventPayloadUnchanged(const tcf::Store& store, std::string_view kind,
                                         std::string_view artifact_id,
                                         const base::RawJSON& payload) {
  auto last = LastEventWithPayload(store, kind, artifact_id, payload);
  if (!last) return std::unexpected(last.error());
  return last->has_value();
}

base::Result<std::string> RefreshMainBranchHead(const tcf::Store& store, std::string_view kind,
                                                tcf::Artifact* record) {
  if (record == nullptr) return std::string();
  auto it = record->BranchHeads.find("main");
  const std::string recorded = it != record->BranchHeads.end() ? it->second : record->HeadEventHash;
  // Only the head's place is needed: a long payload is not read again for it.
  auto last = store.LastEventSummary(kind, record->ArtifactID);
  if (!last) return std::unexpected(last.error());
  if (!last->Found) return recorded;
  const tcf::Event& ev = last->Header;
  if (ev.Branch.empty() || ev.Branch == "main") {
    std::string head = tcf::HeadLeftBy(ev);
    if (head != recorded) {
      record->HeadEventHash = head;
      record->BranchHeads["main"] = head;
    }
    return head;
  }
  if (!recorded.empty()) return recorded;
  return store.HeadHashByBranch(kind, record->ArtifactID, "main");
}

base::Result<std::optional<int64_t>> NewLongFileToStream(const tcf::Store& store,
                                                         std::string_view kind,
                                                         const std::string& abs_path,
                                                         int64_t min_bytes) {
  struct stat st;
  if (::stat(abs_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < min_bytes) {
    return std::nullopt;
  }
  TV_ASSIGN_OR_RETURN(std::optional<tcf::Artifact> existing,
                      store.FindBySourcePath(kind, abs_path));
  if (existing) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace torvelin::adapter
