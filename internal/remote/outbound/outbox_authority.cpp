// The outbox as the authority on what is published: once an event is pending, its stored copy
// and not a later re-seal is what goes out. Here also the recovery appends, the purge of a
// scope's entries sealed under an obsolete security generation, and the two read-only
// observations of the pending set.

#include <algorithm>
#include <limits>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/outbox.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

namespace {

// Appends go through AppendEvent, and the caller then gets what PendingRecoveryAuthority reads
// back from disk, not the event it passed in. When that read-back fails on the publish path,
// RequireCanonicalRecovery leaves a rescan owed for the scope before the event is held. The
// security purge runs only against an exact cutover marker held by the coordinator, and judges
// every entry of the scope before it removes one. The two observations need an initialized outbox
// and share OldestPendingAgeLocked; PendingSnapshot first checks the directory against the
// in-memory accounting. Helpers ending in Locked expect mu_ to be held.
std::string RecoveryBranchID(const std::string& branch) { return branch.empty() ? "main" : branch; }

// An event without a namespace belongs to the account scope. PurgeSecurityScope rejects an empty
// scope ID, so such entries can be reached only under this name.
std::string EventScope(const proto::RemoteEvent& ev) {
  return ev.NamespaceID.empty() ? std::string(kAccountScope) : ev.NamespaceID;
}

// The fields that make an event the event it is; the ciphertext, its digest and its staged
// descriptor may differ between two seals of one event.
bool SameRecoveredEventAuthority(const proto::RemoteEvent& a, const proto::RemoteEvent& b) {
  // A field missing from this comparison may differ unnoticed, and the caller then receives the
  // stored value in place of its own. Branches are normalised first, so an empty branch matches
  // "main".
  return a.ProjectID == b.ProjectID &&
         a.ProjectAuthorizationGeneration == b.ProjectAuthorizationGeneration &&
         a.AccessGeneration == b.AccessGeneration && a.AccessSetHash == b.AccessSetHash &&
         a.SecurityBarrierID == b.SecurityBarrierID &&
         a.SecurityGeneration == b.SecurityGeneration && a.KeyMode == b.KeyMode &&
         a.KeyVersion == b.KeyVersion && a.NamespaceID == b.NamespaceID &&
         RecoveryBranchID(a.BranchID) == RecoveryBranchID(b.BranchID) &&
         a.ArtifactID == b.ArtifactID && a.EventID == b.EventID && a.ParentHash == b.ParentHash &&
         a.EventHash == b.EventHash && a.Kind == b.Kind && a.EventType == b.EventType &&
         a.TS.Equal(b.TS) && a.Seq == b.Seq && a.Origin == b.Origin &&
         a.SourceAgent == b.SourceAgent && a.Lane == b.Lane &&
         a.CheckpointCoverage == b.CheckpointCoverage &&
         a.CheckpointGeneration == b.CheckpointGeneration &&
         a.CheckpointAlignmentHash == b.CheckpointAlignmentHash && a.Clear == b.Clear;
}

bool AllZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

// Takes mu_ itself, so it is called after AppendEvent has returned. One pending file and no
// tombstone yields the stored event; no file yields the tombstone error if the event is dead and
// "not pending" otherwise. Every contradiction found here is a conflict, which callers must not
// treat as "not pending", since that answer lets AppendRecovered write.
base::Result<proto::RemoteEvent> Outbox::PendingRecoveryAuthority(const proto::RemoteEvent& event) {
  base::MutexLock lock(mu_);
  TV_TRY(EnsureIndexLocked());
  const std::vector<std::string> pending = FindFilesLocked(event.EventID);
  const bool dead = HasDeadLocked(event.EventID);
  // With two files for one event ID there is no telling which copy is the authority, so neither is
  // chosen.
  if (pending.size() > 1) return std::unexpected(ErrOutboxAuthorityConflict);
  if (pending.empty()) {
    return std::unexpected(dead ? ErrOutboxRecoveryTombstone : ErrOutboxRecoveryNotPending);
  }
  if (dead) return std::unexpected(ErrOutboxAuthorityConflict);
  OutboxEntryRead read = ReadEntryLocked(pending.front());
  if (!read.Entry) return std::unexpected(ErrOutboxAuthorityConflict);
  const proto::RemoteEvent& stored = read.Entry->Event;
  // The stored copy must agree with itself before it is compared with the caller's event. An entry
  // with no digest or with a staged payload skips this check. The digest is lowered first, so
  // upper-case hex passes.
  if (!stored.BodyDigest.empty() && !stored.DaemonStagedPayloadV1 &&
      LowerASCII(stored.BodyDigest) != base::Sha256Hex(stored.Bytes.Bytes)) {
    return std::unexpected(ErrOutboxAuthorityConflict);
  }
  if (!SameRecoveredEventAuthority(stored, event))
    return std::unexpected(ErrOutboxAuthorityConflict);
  return stored;
}

// Every error return sets the held flag, so a caller that looks only at the flag still does not
// publish. Success returns the stored copy, held or not according to the scope's marker.
PublishAppend Outbox::AppendForPublish(const proto::RemoteEvent& event) {
  if (AppendOutcome appended = AppendEvent(event, true); appended.Err) {
    return {{}, true, appended.Err};
  }
  auto pending = PendingRecoveryAuthority(event);
  // The append succeeded but no authority could be read back, so a rescan is reserved before the
  // error is returned. If the reservation fails too, for instance because there is no coordinator,
  // both messages go into one error and neither failure is lost.
  if (!pending) {
    if (base::Error reserve = RequireCanonicalRecovery(event)) {
      return {{},
              true,
              base::Errorf("outbox: pending authority: {}; reserve recovery: {}",
                           pending.error().Message(), base::W(reserve))};
    }
    return {{}, true, pending.error()};
  }
  // Without a coordinator there is no marker to consult, so the event is released at once.
  if (!has_coordinator_.load()) return {std::move(*pending), false, {}};
  // The marker is read after the append, so an event of a dirty scope is already on disk when it
  // is held. If the marker cannot be read, the event stays pending and is held with the error.
  auto dirty = mutations_.IsDirty(event.NamespaceID);
  if (!dirty) {
    return {
        {}, true, base::Errorf("outbox: inspect rescan obligation: {}", base::W(dirty.error()))};
  }
  return {std::move(*pending), *dirty, {}};
}

// Looks before it writes: only "not pending" leads to an append, so a conflict or a tombstone
// comes back unchanged and a dead letter is not revived. mu_ is released between the steps, so the
// last lookup, not the append's success, decides what is returned.
base::Result<proto::RemoteEvent> Outbox::AppendRecovered(const proto::RemoteEvent& event,
                                                         bool allow_append) {
  auto pending = PendingRecoveryAuthority(event);
  if (pending) return pending;
  if (!base::Is(pending.error(), ErrOutboxRecoveryNotPending)) return pending;
  if (!allow_append) return std::unexpected(ErrOutboxRecoveryAuthorityUnavailable);
  if (AppendOutcome appended = AppendEvent(event, false); appended.Err) {
    return std::unexpected(appended.Err);
  }
  return PendingRecoveryAuthority(event);
}

// Opens a mutation for the event's scope and closes it without completing it, which leaves the
// scope marked as owing a rescan.
base::Error Outbox::RequireCanonicalRecovery(const proto::RemoteEvent& event) {
  if (!has_coordinator_.load()) return base::NewError("outbox: recovery coordinator unavailable");
  auto mutation = mutations_.Begin(event.NamespaceID, event);
  if (!mutation) {
    return base::Errorf("outbox: reserve canonical recovery: {}", base::W(mutation.error()));
  }
  return mutation->Close();
}

// Returns the number of entries removed. The order is marker check, classification of the whole
// listing, removal, directory sync; a refusal in the first two steps leaves the pending set as it
// was.
base::Result<int> Outbox::PurgeSecurityScope(std::string_view scope_id,
                                             const securityepoch::SecurityEpoch& target) {
  if (scope_id.empty() || target.CoordinatorGeneration == 0 || target.AccessGeneration == 0 ||
      AllZero(target.AccessSetHash) || AllZero(target.BarrierID) ||
      !ValidRecoveryKeyModeVersion(target.KeyMode, target.KeyVersion) || !has_coordinator_.load()) {
    return std::unexpected(base::NewError("outbox: invalid security scope purge"));
  }
  {
    auto snap = mutations_.Snapshot(scope_id);
    // Any dirty marker is not enough: it must carry the cutover reason and match all six target
    // fields. It records that the scope still owes a rescan for this very target once the purged
    // entries are gone.
    const bool exact = snap && snap->Found && snap->Marker.Dirty() &&
                       (snap->Marker.ReasonFlags & kRescanReasonSecurityCutover) != 0 &&
                       snap->Marker.TargetAccessGeneration == target.AccessGeneration &&
                       snap->Marker.TargetAccessSetHash == target.AccessSetHash &&
                       snap->Marker.TargetSecurityGeneration == target.CoordinatorGeneration &&
                       snap->Marker.TargetSecurityBarrierID == target.BarrierID &&
                       snap->Marker.TargetKeyMode == target.KeyMode &&
                       snap->Marker.TargetKeyVersion == target.KeyVersion;
    if (!exact) {
      return std::unexpected(
          base::NewError("outbox: exact security rescan obligation required before purge"));
    }
  }
  base::MutexLock lock(mu_);
  auto dir = OpenDir(true);
  if (!dir) {
    return std::unexpected(
        base::Errorf("outbox: list for security purge: {}", base::W(dir.error())));
  }
  TV_TRY(EnsureIndexLocked());
  platform::DirListing list = dir->ReadDir(".");
  if (list.Err) {
    return std::unexpected(base::Errorf("outbox: list for security purge: {}", base::W(list.Err)));
  }
  // Sorting makes the order of inspection and removal independent of the order in which the
  // directory lists its entries.
  std::sort(list.Entries.begin(), list.Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<std::string> obsolete;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || !ParseOutboxName(e.Name)) continue;
    OutboxEntryRead read = ReadOutboxEntryFile(*dir, e.Name, EffMaxEntryBytes());
    // An entry that cannot be read has no known scope or generation, so the purge stops instead of
    // skipping it.
    if (!read.Entry) {
      return std::unexpected(base::NewError("outbox: invalid pending entry during security purge"));
    }
    const proto::RemoteEvent& ev = read.Entry->Event;
    if (EventScope(ev) != scope_id) continue;
    const bool current = ev.SecurityGeneration == target.CoordinatorGeneration &&
                         ev.AccessGeneration == target.AccessGeneration &&
                         ev.AccessSetHash == target.AccessSetHash &&
                         ev.SecurityBarrierID == target.BarrierID && ev.KeyMode == target.KeyMode &&
                         ev.KeyVersion == target.KeyVersion;
    if (current) continue;
    // Older means strictly lower in both generations, and under the same key mode also a lower key
    // version. With a target of security 5, access 7, key 3, an entry at 4/6/2 is obsolete. One at
    // 4/6/3 in the same mode is neither current nor older, and stops the purge.
    const bool older = ev.SecurityGeneration < target.CoordinatorGeneration &&
                       ev.AccessGeneration < target.AccessGeneration &&
                       (ev.KeyMode != target.KeyMode || ev.KeyVersion < target.KeyVersion);
    if (!older) {
      return std::unexpected(base::NewError("outbox: future or equivocal security generation"));
    }
    obsolete.push_back(e.Name);
  }
  if (base::Error err = RemovePendingFilesLocked(obsolete)) {
    return std::unexpected(
        base::Errorf("outbox: purge obsolete security generation: {}", base::W(err)));
  }
  // The directory is synced so that the removals are durable before the count is reported. An
  // error from here on comes after the files were removed, so it does not mean that the pending
  // set is unchanged.
  auto flush = privatefs::OpenNativeRoot(Root, {privatefs::kDirPrivate, true, false});
  if (!flush) return std::unexpected(flush.error());
  base::Error synced = flush->SyncDir(".");
  (void)flush->Close();
  if (synced) return std::unexpected(synced);
  return static_cast<int>(obsolete.size());
}

// Does not initialize the outbox; a caller must have done so. Count, age and dead letters are
// taken under one hold of mu_, so they describe the same moment.
base::Result<PendingObservation> Outbox::PendingSnapshot(base::Time now) {
  if (now.IsZero()) return std::unexpected(base::NewError("outbox: invalid pending snapshot"));
  base::MutexLock lock(mu_);
  if (!initialized_) {
    return std::unexpected(
        base::NewError("outbox: pending snapshot unavailable before initialization"));
  }
  TV_TRY(ValidatePendingInventoryLocked());
  PendingObservation out;
  // A negative count becomes 0 here; cast directly to unsigned it would turn into a huge number.
  out.Count = count_ > 0 ? static_cast<uint64_t>(count_) : 0;
  TV_ASSIGN_OR_RETURN(OldestPending oldest, OldestPendingAgeLocked(now));
  // The age scan can find nothing although files exist, for example when none of them is readable.
  // That is reported as an error, not as an empty outbox.
  if (oldest.Found != (out.Count > 0)) {
    return std::unexpected(base::NewError("outbox: pending snapshot is inconsistent"));
  }
  out.Age = oldest.Age;
  out.Found = oldest.Found;
  out.DeadLetters = dead_by_event_.size();
  return out;
}

// Skips the inventory check, so Found being false means either that nothing is pending or that no
// usable entry was reached within the read budget.
base::Result<OldestPending> Outbox::OldestPendingAge(base::Time now) {
  if (now.IsZero()) {
    return std::unexpected(base::NewError("outbox: invalid oldest-pending observation"));
  }
  base::MutexLock lock(mu_);
  if (!initialized_) {
    return std::unexpected(
        base::NewError("outbox: oldest-pending observation unavailable before initialization"));
  }
  return OldestPendingAgeLocked(now);
}

base::Error Outbox::ValidatePendingInventoryLocked() {
  auto dir = OpenDir(false);
  if (!dir)
    return base::Errorf("outbox: open pending inventory {}: {}", Root, base::W(dir.error()));
  platform::DirListing list = dir->ReadDir(".");
  if (list.Err)
    return base::Errorf("outbox: read pending inventory {}: {}", Root, base::W(list.Err));
  // The bound covers every name in the directory, not just outbox files, with 64 to spare. With a
  // limit of 1000 entries, 1064 names pass and 1065 are refused.
  if (list.Entries.size() > static_cast<size_t>(EffMaxEntries()) + 64) {
    return base::NewError("outbox: pending inventory exceeds bounded status scan");
  }
  std::set<std::string> seen;
  int files = 0;
  int64_t sum = 0;
  for (const platform::DirEntry& e : list.Entries) {
    if (!ParseOutboxName(e.Name)) continue;
    // Lstat does not follow links, so a symbolic link under an outbox name fails the regular-file
    // test.
    auto info = dir->Lstat(e.Name);
    if (!info || !info->IsRegular() || info->Size < 0) {
      return base::NewError("outbox: pending inventory contains an unsafe entry");
    }
    auto it = pending_sizes_.find(e.Name);
    if (it == pending_sizes_.end() || it->second != info->Size) {
      return base::NewError("outbox: pending inventory differs from locked accounting");
    }
    if (!seen.insert(e.Name).second) {
      return base::NewError("outbox: pending inventory contains a duplicate entry");
    }
    // Subtracting from the maximum keeps the test itself from overflowing; both values are known
    // to be non-negative at this point.
    if (info->Size > std::numeric_limits<int64_t>::max() - sum) {
      return base::NewError("outbox: pending inventory byte count overflow");
    }
    sum += info->Size;
    ++files;
  }
  // The loop catches files that the accounting lacks; this catches the reverse. If the accounting
  // holds A and B but only A is on disk, the loop passes and 1 differs from 2 here.
  if (files != count_ || seen.size() != pending_sizes_.size() || sum != pending_bytes_) {
    return base::NewError("outbox: pending inventory count or bytes differ from locked accounting");
  }
  return {};
}

// Takes the first usable entry in name order as the oldest and compares no enqueue times, so the
// result depends on file names sorting in queue order.
base::Result<OldestPending> Outbox::OldestPendingAgeLocked(base::Time now) {
  auto dir = OpenDir(false);
  if (!dir) {
    return std::unexpected(
        base::Errorf("outbox: list oldest pending {}: {}", Root, base::W(dir.error())));
  }
  platform::DirListing list = dir->ReadDir(".");
  if (list.Err) {
    return std::unexpected(
        base::Errorf("outbox: list oldest pending {}: {}", Root, base::W(list.Err)));
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind != platform::NodeKind::kDirectory && ParseOutboxName(e.Name))
      names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  const int64_t max_entry = EffMaxEntryBytes();
  int64_t budget = EffListMaxBytes();
  for (const std::string& name : names) {
    if (budget <= 0) break;
    auto info = dir->Lstat(name);
    if (!info || !info->IsRegular() || info->Size < 0 || info->Size > max_entry) continue;
    // An older entry too large for the remaining budget ends the scan with nothing found; passing
    // over it would report a younger entry's age as the oldest.
    if (info->Size > budget) return OldestPending{};
    OutboxEntryRead read = ReadOutboxEntryFile(*dir, name, std::min(budget, max_entry));
    // A read may be charged more than was left, so the budget stops at 0 and the next round ends
    // the loop.
    budget = read.Charged >= budget ? 0 : budget - read.Charged;
    if (!read.Entry || read.Entry->EnqueuedAt.IsZero()) continue;
    base::Duration age = now.UTC().Sub(read.Entry->EnqueuedAt.UTC());
    // A clock behind the enqueue time would give a negative age, which is reported as 0.
    if (age < base::Duration{}) age = {};
    return OldestPending{age, true};
  }
  return OldestPending{};
}

}  // namespace torvelin::remote::outbound
