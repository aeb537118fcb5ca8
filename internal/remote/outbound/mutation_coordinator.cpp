/*
 * Keeps a marker per scope that says whether remote work may have been left half done. Begin
 * stores the dirty state before the caller mutates anything and hands the scope's lock to a
 * RemoteMutation; Complete stores the clean state, while Close or a crash leaves the marker dirty.
 * Recovery starts from the MutationGeneration of a Snapshot: BindCheckpointTarget and then
 * SatisfyCheckpoint deal with a required checkpoint, and CompleteRecovery cleans the marker if the
 * generation has not moved. Changes go through Hold, which locks and loads, and are written into
 * the slot that is not current.
 */
#include "internal/remote/outbound/mutation_coordinator.h"

#include <algorithm>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/obligation_store.h"

namespace torvelin::remote::outbound {

const base::Error ErrRescanTransactionClosed = base::NewError("remote rescan: transaction closed");
const base::Error ErrRescanUnavailable = base::NewError("remote rescan: coordinator unavailable");
const base::Error ErrRescanUnsafeEntry = base::NewError("remote rescan: unsafe marker entry");
const base::Error ErrRescanBindingMismatch =
    base::NewError("remote rescan: marker filename binding mismatch");
const base::Error ErrRescanInvalidCutover =
    base::NewError("remote rescan: invalid security cutover");
const base::Error ErrRescanInvalidCompletion =
    base::NewError("remote rescan: invalid recovery completion");
const base::Error ErrRescanInvalidSatisfaction =
    base::NewError("remote rescan: invalid checkpoint satisfaction");
const base::Error ErrRescanInvalidTarget =
    base::NewError("remote rescan: invalid checkpoint target");
const base::Error ErrRescanInvalidTargetDigest =
    base::NewError("remote rescan: invalid checkpoint target digest");

namespace {

constexpr size_t kMaxScope = 256;

// A scope's marker loaded with its lock held.
struct HeldMarker {
  filelock::Lock Lock;
  std::string Path;
  LoadedMarker Loaded;

  // Raises the sequence and writes the record into the other slot.
  base::Error Write() {
    // Loaded takes the new sequence and slot after the write has succeeded. With slot 1 current,
    // the record goes to 1 - 1 = 0, so a write cut short damages slot 0 and leaves the last record
    // in slot 1 whole.
    RemoteRescanMarkerV1 next = Loaded.Marker;
    ++next.RecordSequence;
    const int slot = 1 - Loaded.Slot;
    TV_TRY_ERR(WriteMarkerSlot(Path, slot, next));
    Loaded = {std::move(next), slot};
    return {};
  }
  // Releases the lock; the first error of body, else the release's.
  base::Error Finish(base::Error body) {
    // The lock is closed even when body carries an error, and that error wins over one from the
    // release.
    base::Error released = Lock.Close();
    return body ? body : released;
  }
};

// The bit is added to the reasons already set, so a scope can be dirty for several at once. The
// generation rises with each call, which makes a number read earlier stale: a recovery that
// started at 5 cannot clean a marker now at 6.
void MarkDirty(RemoteRescanMarkerV1& m, uint32_t bit) {
  m.State = std::string(kMarkerDirty);
  m.ReasonFlags |= bit;
  ++m.MutationGeneration;
}

// The six target generation fields of the event, all cleared unless they form a recovery
// generation.
void TakeEventTarget(RemoteRescanMarkerV1& m, const plugin::proto::RemoteEvent& ev) {
  // The fields are copied first because IsRecoveryGeneration judges the marker, not the event. If
  // they do not fit together, the whole group is cleared, so no partial target is stored.
  m.TargetAccessGeneration = ev.AccessGeneration;
  m.TargetAccessSetHash = ev.AccessSetHash;
  m.TargetSecurityBarrierID = ev.SecurityBarrierID;
  m.TargetSecurityGeneration = ev.SecurityGeneration;
  m.TargetKeyMode = ev.KeyMode;
  m.TargetKeyVersion = ev.KeyVersion;
  if (!IsRecoveryGeneration(m)) {
    m.TargetAccessGeneration = 0;
    m.TargetAccessSetHash = {};
    m.TargetSecurityBarrierID = {};
    m.TargetSecurityGeneration = 0;
    m.TargetKeyMode.clear();
    m.TargetKeyVersion = 0;
  }
  m.TargetArtifactID = ev.ArtifactID;
  m.TargetBranchID = ev.BranchID.empty() ? "main" : ev.BranchID;
  m.TargetEventID = ev.EventID;
  // A hash that does not decode to 32 bytes leaves zeros here and does not fail the caller.
  m.TargetEventHash = {};
  auto hash = base::HexDecode(ev.EventHash);
  if (hash && hash->size() == 32) std::copy(hash->begin(), hash->end(), m.TargetEventHash.begin());
}

// A difference in one of the six fields is enough to make the epoch a new target, which
// RequireSecurityCutover then stores under a new generation.
bool SameEpochTarget(const RemoteRescanMarkerV1& m, const securityepoch::SecurityEpoch& e) {
  return m.TargetAccessGeneration == e.AccessGeneration &&
         m.TargetAccessSetHash == e.AccessSetHash &&
         m.TargetSecurityGeneration == e.CoordinatorGeneration &&
         m.TargetSecurityBarrierID == e.BarrierID && m.TargetKeyMode == e.KeyMode &&
         m.TargetKeyVersion == e.KeyVersion;
}

}  // namespace

base::Result<std::string> RescanScope(std::string_view scope) {
  // The empty scope is replaced before a path is formed, so the marker's file name and the scope
  // it is loaded for come from the same text.
  if (scope.empty()) return std::string(kAccountScope);
  if (!SingleLineText(scope, kMaxScope)) return std::unexpected(ErrMarkerInvalidScope);
  return std::string(scope);
}

std::string RemoteMutationCoordinator::PathOf(std::string_view scope) const {
  return base::filepath::Join({Root, MarkerFileName(scope)});
}

namespace {

// Takes the scope's lock and loads its marker; with create set the folder and the marker are
// made first when missing.
base::Result<HeldMarker> Hold(const std::string& root, const std::string& path,
                              std::string_view scope, bool create) {
  // The lock file lies in root, so the folder must exist before Acquire. Without create a missing
  // folder is reported as a corrupt marker and is not made.
  if (create) {
    TV_TRY(base::MkdirAll(root, 0700));
  } else if (auto info = platform::Lstat(root); !info) {
    if (base::Is(info.error(), base::ErrNotExist)) return std::unexpected(ErrMarkerCorrupt);
    return std::unexpected(info.error());
  }
  HeldMarker held;
  held.Path = path;
  TV_ASSIGN_OR_RETURN(held.Lock, filelock::Acquire(path + ".lock", kRescanLockTimeout));
  if (create) {
    // The marker is made under the lock, so two first users of a scope cannot build it at the same
    // time.
    if (base::Error err = EnsureMarker(path, scope)) {
      return std::unexpected(held.Finish(err));
    }
  }
  auto loaded = LoadMarkerForScope(path, scope);
  if (!loaded) return std::unexpected(held.Finish(loaded.error()));
  held.Loaded = std::move(*loaded);
  return held;
}

}  // namespace

base::Result<RemoteMutation> RemoteMutationCoordinator::Begin(
    std::string_view scope_in, const plugin::proto::RemoteEvent& event) {
  TV_ASSIGN_OR_RETURN(std::string scope, RescanScope(scope_in));
  const std::string path = PathOf(scope);
  TV_ASSIGN_OR_RETURN(HeldMarker held, Hold(Root, path, scope, /*create=*/true));
  // Must be read before MarkDirty, which would make it true in every case. Complete later relies
  // on it to decide whether it may clean the marker.
  const bool was_dirty = held.Loaded.Marker.Dirty();
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  MarkDirty(m, kRescanReasonMutation);
  // A marker that was already dirty keeps its earlier target; this event does not replace it,
  // though the generation still rises.
  if (!was_dirty) TakeEventTarget(m, event);
  // The dirty record has to be written before the caller gets the mutation. A process killed later
  // then leaves a marker that asks for recovery.
  if (base::Error err = held.Write()) return std::unexpected(held.Finish(err));
  RemoteMutation mutation;
  // The lock moves into the mutation, so the scope stays locked until Complete or Close. Other
  // calls that go through Hold for this scope wait up to kRescanLockTimeout meanwhile.
  mutation.lock_ = std::move(held.Lock);
  mutation.path_ = path;
  mutation.marker_ = std::move(held.Loaded.Marker);
  mutation.slot_ = held.Loaded.Slot;
  mutation.was_dirty_ = was_dirty;
  return mutation;
}

base::Error RemoteMutation::Complete() {
  if (!lock_.Held()) return ErrRescanTransactionClosed;
  RemoteRescanMarkerV1 next = marker_;
  // Cleans the marker only if it was clean before Begin: from clean at generation 4, Begin stores
  // 5 and this sets CompletedGeneration to 5. If it was dirty at 4, the earlier work is still
  // open, so the marker stays dirty at 5 with its reasons and needs CompleteRecovery.
  if (!was_dirty_) {
    next.State = std::string(kMarkerClean);
    next.ReasonFlags = 0;
    next.CompletedGeneration = next.MutationGeneration;
  }
  ++next.RecordSequence;
  const int slot = 1 - slot_;
  base::Error write = WriteMarkerSlot(path_, slot, next);
  if (!write) {
    marker_ = std::move(next);
    slot_ = slot;
  }
  // The lock is given up even after a failed write, so Complete cannot be tried again: a second
  // call returns ErrRescanTransactionClosed. Begin's dirty record is in the other slot and is not
  // touched by the failed write.
  base::Error released = lock_.Close();
  return write ? write : released;
}

// Writes nothing, so without a Complete the marker stays dirty as Begin stored it. After a
// Complete the lock is no longer held and this does nothing, so calling it again is harmless.
base::Error RemoteMutation::Close() {
  if (!lock_.Held()) return {};
  return lock_.Close();
}

// Reads the folder without going through Hold. A missing folder means no dirty scope, but one
// entry that cannot be inspected or loaded fails the whole call, because skipping it could hide a
// scope that needs recovery. The result is sorted by ScopeID, so it does not depend on the
// directory's order.
base::Result<std::vector<RemoteRescanSnapshot>> RemoteMutationCoordinator::ListDirty() {
  if (Root.empty()) return std::unexpected(ErrRescanUnavailable);
  std::vector<RemoteRescanSnapshot> out;
  auto dir = platform::OpenDirPath(Root);
  if (!dir) {
    if (base::Is(dir.error(), base::ErrNotExist)) return out;
    return std::unexpected(base::Errorf("remote rescan: list markers: {}", base::W(dir.error())));
  }
  platform::DirListing list = platform::ReadDirFd(dir->get());
  if (list.Err) {
    return std::unexpected(base::Errorf("remote rescan: list markers: {}", base::W(list.Err)));
  }
  for (const platform::DirEntry& e : list.Entries) {
    // Passes over other files in the folder, such as the ".lock" files that Hold places beside the
    // markers.
    if (e.Kind == platform::NodeKind::kDirectory || base::filepath::Ext(e.Name) != kMarkerExt) {
      continue;
    }
    auto info = platform::StatBeneath(dir->get(), e.Name);
    if (!info) {
      return std::unexpected(
          base::Errorf("remote rescan: inspect marker: {}", base::W(info.error())));
    }
    if (!info->IsRegular() || info->Size != static_cast<int64_t>(kMarkerFileBytes)) {
      return std::unexpected(ErrRescanUnsafeEntry);
    }
    TV_ASSIGN_OR_RETURN(LoadedMarker loaded, LoadMarker(base::filepath::Join({Root, e.Name})));
    // The name must follow from the scope stored inside. A marker copied or renamed to another
    // scope's file would otherwise report the wrong scope.
    if (MarkerFileName(loaded.Marker.ScopeID) != e.Name) {
      return std::unexpected(ErrRescanBindingMismatch);
    }
    if (loaded.Marker.Dirty()) out.push_back({std::move(loaded.Marker)});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Marker.ScopeID < b.Marker.ScopeID; });
  return out;
}

base::Result<RemoteRescanLookup> RemoteMutationCoordinator::Snapshot(std::string_view scope_in) {
  TV_ASSIGN_OR_RETURN(std::string scope, RescanScope(scope_in));
  const std::string path = PathOf(scope);
  // Looked up before Hold, so asking about an unknown scope gives Found == false and creates
  // neither folder nor lock file. Hold without create would return an error for it.
  if (auto info = platform::Lstat(path); !info) {
    if (base::Is(info.error(), base::ErrNotExist)) return RemoteRescanLookup{};
    return std::unexpected(info.error());
  }
  TV_ASSIGN_OR_RETURN(HeldMarker held, Hold(Root, path, scope, /*create=*/false));
  RemoteRescanLookup out{std::move(held.Loaded.Marker), true};
  TV_TRY(held.Finish({}));
  return out;
}

base::Result<bool> RemoteMutationCoordinator::IsDirty(std::string_view scope) {
  TV_ASSIGN_OR_RETURN(RemoteRescanLookup found, Snapshot(scope));
  // A scope without a marker counts as clean.
  return found.Found && found.Marker.Dirty();
}

base::Error RemoteMutationCoordinator::RequireCheckpoint(std::string_view scope_in) {
  TV_ASSIGN_OR_RETURN_ERR(std::string scope, RescanScope(scope_in));
  TV_ASSIGN_OR_RETURN_ERR(HeldMarker held, Hold(Root, PathOf(scope), scope, /*create=*/true));
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  // A repeated requirement writes nothing and keeps the generation. Raising it would make an
  // obligation already bound to this generation stale, and BindCheckpointTarget and
  // SatisfyCheckpoint would then return false for it.
  if (m.Dirty() && (m.ReasonFlags & kRescanReasonCheckpoint) != 0) return held.Finish({});
  MarkDirty(m, kRescanReasonCheckpoint);
  return held.Finish(held.Write());
}

base::Error RemoteMutationCoordinator::RequireSecurityCutover(
    std::string_view scope_in, const securityepoch::SecurityEpoch& epoch) {
  auto scope = RescanScope(scope_in);
  // ValidateEpoch returns an error, so a true value here means the epoch is invalid.
  if (!scope || securityepoch::ValidateEpoch(epoch)) return ErrRescanInvalidCutover;
  TV_ASSIGN_OR_RETURN_ERR(HeldMarker held, Hold(Root, PathOf(*scope), *scope, /*create=*/true));
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  // Asking again for the same epoch leaves the marker and its generation alone. Another epoch
  // replaces the target and raises the generation, so a recovery begun for the former one can no
  // longer clean the marker.
  if (m.Dirty() && (m.ReasonFlags & kRescanReasonSecurityCutover) != 0 &&
      SameEpochTarget(m, epoch)) {
    return held.Finish({});
  }
  MarkDirty(m, kRescanReasonSecurityCutover);
  m.TargetAccessGeneration = epoch.AccessGeneration;
  m.TargetAccessSetHash = epoch.AccessSetHash;
  m.TargetSecurityGeneration = epoch.CoordinatorGeneration;
  m.TargetSecurityBarrierID = epoch.BarrierID;
  m.TargetKeyMode = epoch.KeyMode;
  m.TargetKeyVersion = epoch.KeyVersion;
  // The epoch names no artifact, branch or event, and those of the former target must not be
  // paired with the new epoch.
  m.TargetArtifactID.clear();
  m.TargetBranchID.clear();
  m.TargetEventID.clear();
  m.TargetEventHash = {};
  return held.Finish(held.Write());
}

// Returns whether the marker is clean for the given generation; false is an ordinary answer, not a
// failure. Say recovery began at 7 and a mutation raised the marker to 8: the call with 7 returns
// false and the marker stays dirty. Once 8 is completed, a call with 7 returns true because 8 >=
// 7, so repeating a finished call does no harm.
base::Result<bool> RemoteMutationCoordinator::CompleteRecovery(std::string_view scope_in,
                                                               uint64_t generation) {
  auto scope = RescanScope(scope_in);
  if (!scope || generation == 0) return std::unexpected(ErrRescanInvalidCompletion);
  TV_ASSIGN_OR_RETURN(HeldMarker held, Hold(Root, PathOf(*scope), *scope, /*create=*/false));
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  bool clean = false;
  base::Error err;
  // An open checkpoint requirement blocks cleaning even when the generation matches, so
  // SatisfyCheckpoint has to come first.
  if (!m.Dirty()) {
    clean = m.CompletedGeneration >= generation;
  } else if ((m.ReasonFlags & kRescanReasonCheckpoint) == 0 && m.MutationGeneration == generation) {
    m.State = std::string(kMarkerClean);
    m.ReasonFlags = 0;
    m.CompletedGeneration = m.MutationGeneration;
    err = held.Write();
    clean = !err;
  }
  TV_TRY(held.Finish(err));
  return clean;
}

// Removes the checkpoint reason but leaves State dirty and the generation as it is, so the same
// number can be passed to CompleteRecovery next. A second call finds the bit gone and returns
// false.
base::Result<bool> RemoteMutationCoordinator::SatisfyCheckpoint(std::string_view scope_in,
                                                                uint64_t generation) {
  auto scope = RescanScope(scope_in);
  if (!scope || generation == 0) return std::unexpected(ErrRescanInvalidSatisfaction);
  TV_ASSIGN_OR_RETURN(HeldMarker held, Hold(Root, PathOf(*scope), *scope, /*create=*/false));
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  bool changed = false;
  base::Error err;
  if (m.Dirty() && m.MutationGeneration == generation &&
      (m.ReasonFlags & kRescanReasonCheckpoint) != 0) {
    m.ReasonFlags &= ~kRescanReasonCheckpoint;
    err = held.Write();
    changed = !err;
  }
  TV_TRY(held.Finish(err));
  return changed;
}

namespace {
bool Hash32(std::string_view hex, Bytes32* out) {
  auto raw = base::HexDecode(hex);
  // A wrong length is refused before the copy, so out is not written past its end or left half
  // filled.
  if (!raw || raw->size() != out->size()) return false;
  std::copy(raw->begin(), raw->end(), out->begin());
  return true;
}
}  // namespace

// Stores the verified checkpoint's head as the marker's target. It must run before
// SatisfyCheckpoint, which clears the reason bit required here. An incomplete obligation is an
// error, while one for another generation returns false and changes nothing.
base::Result<bool> RemoteMutationCoordinator::BindCheckpointTarget(
    const RemoteCheckpointObligationV1& o) {
  if (o.ScopeID.empty() || o.MarkerGeneration == 0 || o.CheckpointState != kCheckpointVerified ||
      o.ArtifactID.empty() || o.BranchID.empty() || o.CheckpointHeadEventID.empty() ||
      !ValidateWatermarkDigest(o.CheckpointHeadHash) || o.AccessGeneration == 0 ||
      !ValidateWatermarkDigest(o.AccessSetHash) || o.SecurityGeneration == 0 ||
      !ValidateWatermarkDigest(o.SecurityBarrier) ||
      !ValidRecoveryKeyModeVersion(o.KeyMode, o.KeyVersion)) {
    return std::unexpected(ErrRescanInvalidTarget);
  }
  TV_ASSIGN_OR_RETURN(std::string scope, RescanScope(o.ScopeID));
  TV_ASSIGN_OR_RETURN(HeldMarker held, Hold(Root, PathOf(scope), scope, /*create=*/false));
  RemoteRescanMarkerV1& m = held.Loaded.Marker;
  if (!m.Dirty() || m.MutationGeneration != o.MarkerGeneration ||
      (m.ReasonFlags & kRescanReasonCheckpoint) == 0) {
    TV_TRY(held.Finish({}));
    return false;
  }
  // The three digests are decoded before a marker field is changed, so a bad one cannot leave a
  // mixed target.
  Bytes32 access{}, barrier{}, head{};
  if (!Hash32(o.AccessSetHash, &access) || !Hash32(o.SecurityBarrier, &barrier) ||
      !Hash32(o.CheckpointHeadHash, &head)) {
    return std::unexpected(held.Finish(ErrRescanInvalidTargetDigest));
  }
  m.TargetAccessGeneration = o.AccessGeneration;
  m.TargetAccessSetHash = access;
  m.TargetSecurityGeneration = o.SecurityGeneration;
  m.TargetSecurityBarrierID = barrier;
  m.TargetKeyMode = o.KeyMode;
  m.TargetKeyVersion = o.KeyVersion;
  m.TargetArtifactID = o.ArtifactID;
  m.TargetBranchID = o.BranchID;
  m.TargetEventID = o.CheckpointHeadEventID;
  m.TargetEventHash = head;
  // The generation is not raised, so the obligation's MarkerGeneration still matches for
  // SatisfyCheckpoint, and binding the same obligation again succeeds.
  base::Error err = held.Write();
  TV_TRY(held.Finish(err));
  return true;
}

}  // namespace torvelin::remote::outbound
