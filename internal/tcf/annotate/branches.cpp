/*
 * Derives two views from an artifact's event log: a stored index that summarises each branch, and
 * the linear history that one branch sees. The index path loads the stored file, rebuilds it from
 * the active log, carries over what the user set, and writes only if the result differs. The
 * projection path follows fork events back through their source branches and joins the pieces,
 * turning to the compacted log when the active one lacks the branch or its fork point.
 * Conversation payloads are folded from such a projection. Index writes run under a per-index
 * lock, while projections neither read nor change the index.
 */
#include "internal/tcf/annotate/branches.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sharedfile/update.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/side_file.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Quote;
using base::Result;
using base::W;

// Stricter than comparing instants: 12:00+02:00 and 10:00Z are the same moment but differ here. A
// stored time with another offset therefore counts as a change and is rewritten in UTC.
bool SameTime(const base::Time& a, const base::Time& b) {
  return a.Equal(b) && a.Offset() == b.Offset();
}

// An event's branch as the index names it: its `branch` as written, "" read as main.
std::string IndexBranchOf(const Event& ev) {
  return ev.Branch.empty() ? std::string(kMainBranch) : ev.Branch;
}

Result<std::string> NormalizedBranchOf(std::string_view branch) {
  return NormalizeBranchName(branch.empty() ? std::string_view(kMainBranch) : branch);
}

// One projection of an event list: every event's normalised branch, computed once and shared by
// the nested projections of fork sources, and the names being projected (to detect cycles).
class Projector {
 public:
  // A constructor cannot return an error, so the first bad name is kept in own_err_ and the scan
  // stops. own_ is then shorter than events_ and must not be indexed.
  explicit Projector(std::span<const Event> events) : events_(events) {
    own_.reserve(events.size());
    for (const Event& ev : events) {
      auto name = NormalizedBranchOf(ev.Branch);
      if (!name) {
        own_err_ = name.error();
        break;
      }
      own_.push_back(std::move(*name));
    }
  }

  // Guards the recursion through fork sources. If a forks from b and b from a, projecting a asks
  // for b, which asks for a again; a is still in active_, so the call fails instead of recursing
  // without end.
  Result<std::vector<Event>> Project(std::string_view branch) {
    TV_ASSIGN_OR_RETURN(std::string name, NormalizedBranchOf(branch));
    if (active_.contains(name)) {
      return std::unexpected(
          Errorf("{}: cycle involving branch {}", W(ErrMalformedBranch), Quote(name)));
    }
    active_.insert(name);
    auto out = ProjectNamed(name);
    // ProjectNamed's failures come back through here too, so the name is released on success and
    // on error alike.
    active_.erase(name);
    return out;
  }

 private:
  Result<std::vector<Event>> ProjectNamed(const std::string& name) {
    // Checked before own_ is indexed. One event with a bad branch name thus fails every projection
    // of the list, whichever branch was asked for.
    if (own_err_) return std::unexpected(own_err_);

    std::vector<Event> own;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (own_[i] == name) own.push_back(events_[i]);
    }
    // Main has no source to inherit from and may be empty: a log without main events projects to
    // an empty list, not to ErrBranchNotFound.
    if (name == kMainBranch) return own;
    if (own.empty()) return std::unexpected(Errorf("{}: {}", W(ErrBranchNotFound), name));

    const Event& first = own.front();
    // A recovery baseline carries full state, so the branch's history starts with it and no source
    // is consulted. It must have no parent hash and must name both the head and the event it is
    // aligned to.
    if (first.Type == kEventTypeBaseline) {
      if (first.ParentHash.empty() && !first.AlignedHead.empty() && !first.AlignedEventID.empty() &&
          HasFullStatePayload(first.Payload)) {
        return own;
      }
      return std::unexpected(
          Errorf("{}: invalid recovery baseline on branch {}", W(ErrMalformedBranch), Quote(name)));
    }
    if (first.Type != kEventTypeFork) {
      return std::unexpected(Errorf("{}: first event on branch {} is {}", W(ErrMalformedBranch),
                                    Quote(name), Quote(first.Type)));
    }

    auto source = NormalizedBranchOf(first.ForkSourceBranch);
    if (!source) {
      return std::unexpected(Errorf("{}: source branch for {}: {}", W(ErrMalformedBranch),
                                    Quote(name), W(source.error())));
    }
    // The source may itself be a fork, so its whole projection is built first, and its errors are
    // passed on unchanged.
    TV_ASSIGN_OR_RETURN(std::vector<Event> base, Project(*source));

    // An empty parent hash leaves this at the end, so it is reported as a missing fork point
    // rather than compared with event hashes.
    auto fork_point = base.end();
    if (!first.ParentHash.empty()) {
      fork_point = std::find_if(base.begin(), base.end(),
                                [&](const Event& ev) { return ev.Hash == first.ParentHash; });
    }
    if (fork_point == base.end()) {
      return std::unexpected(Errorf("{}: parent {} for branch {}", W(ErrForkPointMissing),
                                    Quote(first.ParentHash), Quote(name)));
    }
    // Only source events after the fork point matter. With source events e1, e2 and a redaction
    // e3, a fork at e1 or e2 is refused, while a fork at e3 inherits the redaction and passes. The
    // search must run before the tail is erased below.
    auto redaction = std::find_if(std::next(fork_point), base.end(),
                                  [](const Event& ev) { return ev.Type == kEventTypeRedaction; });
    if (redaction != base.end()) {
      return std::unexpected(Errorf("{}: branch {} forks before redaction {} on {}",
                                    W(ErrRedactionBarrier), Quote(name), redaction->EventID,
                                    Quote(*source)));
    }
    // Example: main holds m1, m2, m3 and the branch holds fork event f, whose parent is m2, then
    // b1. Erasing m3 and appending gives m1, m2, f, b1.
    base.erase(std::next(fork_point), base.end());
    base.reserve(base.size() + own.size());
    // Empties the events in own, to which first refers, so first must not be read after this.
    std::move(own.begin(), own.end(), std::back_inserter(base));
    return base;
  }

  std::span<const Event> events_;
  std::vector<std::string> own_;  // normalised branch of each event (complete unless own_err_)
  Error own_err_;                 // the first event branch that does not normalise
  std::set<std::string, std::less<>> active_;
};

// Builds the index of one log: step by step what a refresh rebuilds, before the user's members
// are carried over. Times are kept in UTC, as every store writer writes them.
BranchIndex BuildBranchIndex(const BranchIndex& stored, std::span<const Event> events) {
  BranchIndex idx;
  idx.ArtifactID = stored.ArtifactID;
  idx.Kind = stored.Kind;
  // Renames and Deleted are copied before the loop because they decide which entry each event
  // counts towards.
  idx.Renames = stored.Renames;
  idx.Deleted = stored.Deleted;
  // Main gets an entry even if the log has no event for it; its times then stay zero and its count
  // 0.
  idx.Branches[kMainBranch].Name = kMainBranch;

  for (const Event& ev : events) {
    std::string name = IndexBranchOf(ev);
    // Tested on the name as the event carries it, before renames, which is the form
    // MarkBranchDeleted stores. Skipping the event also skips any merge it records.
    if (std::find(idx.Deleted.begin(), idx.Deleted.end(), name) != idx.Deleted.end()) continue;
    // One lookup only: with a renamed to b and b renamed to c, events of a are counted under b,
    // not c.
    if (auto it = idx.Renames.find(name); it != idx.Renames.end()) name = it->second;
    BranchInfo& info = idx.Branches[name];
    if (info.Name.empty()) info.Name = name;
    const base::Time at = ev.Timestamp.UTC();
    // The zero time marks an entry that has seen no event yet, so the first event in log order
    // sets CreatedAt.
    if (info.CreatedAt.IsZero()) info.CreatedAt = at;
    // Overwritten by each event, so the last one in log order wins even if its timestamp is
    // earlier than the one before.
    info.LastEventAt = at;
    info.Head = ev.Hash;
    ++info.EventCount;
    // Once a fork hash is recorded, later fork events on the same branch leave the origin alone.
    if (ev.Type == kEventTypeFork && info.ForkedFromHash.empty()) {
      info.ForkedFromHash = ev.ParentHash;
      info.ForkedFrom =
          ev.ForkSourceBranch.empty() ? std::string(kMainBranch) : ev.ForkSourceBranch;
      info.OriginAgent = ev.ForkOriginAgent;
      info.Rationale = ev.ForkRationale;
    }
    if (ev.Type == kEventTypeMerge && !ev.MergeFromBranch.empty()) {
      // The merged branch is looked up by the name the merge event gives, renames not applied.
      if (auto it = idx.Branches.find(ev.MergeFromBranch); it != idx.Branches.end()) {
        // The target is stored under its renamed form. A later merge of the same branch overwrites
        // both members.
        it->second.MergedInto = name;
        it->second.MergedIntoAt = at;
      }
    }
  }

  // Entries are matched by the name after renames. Archive state and tags therefore survive a
  // rename only if the stored entry was moved to the new name along with it.
  for (const auto& [name, old] : stored.Branches) {
    auto it = idx.Branches.find(name);
    if (it == idx.Branches.end()) continue;  // no events left in the active log: dropped
    if (old.Archived) {
      it->second.Archived = old.Archived;
      it->second.ArchivedAt = old.ArchivedAt;
      it->second.ArchiveReason = old.ArchiveReason;
    }
    if (!old.Tags.empty()) it->second.Tags = old.Tags;
  }
  return idx;
}

}  // namespace

// This comparison decides whether a rebuilt index is written. A member added to BranchInfo must be
// added here too, or a change to it alone would not reach the disk.
bool operator==(const BranchInfo& a, const BranchInfo& b) {
  return a.Name == b.Name && SameTime(a.CreatedAt, b.CreatedAt) &&
         SameTime(a.LastEventAt, b.LastEventAt) && a.Head == b.Head &&
         a.ForkedFrom == b.ForkedFrom && a.ForkedFromHash == b.ForkedFromHash &&
         a.OriginAgent == b.OriginAgent && a.Rationale == b.Rationale && a.Archived == b.Archived &&
         SameTime(a.ArchivedAt, b.ArchivedAt) && a.ArchiveReason == b.ArchiveReason &&
         a.MergedInto == b.MergedInto && SameTime(a.MergedIntoAt, b.MergedIntoAt) &&
         a.Tags == b.Tags && a.EventCount == b.EventCount;
}

bool operator==(const BranchIndex& a, const BranchIndex& b) {
  return a.ArtifactID == b.ArtifactID && a.Kind == b.Kind && a.Branches == b.Branches &&
         a.Renames == b.Renames && a.Deleted == b.Deleted;
}

// Reverse lookup in Renames. With old renamed to new, "new" gives "old", and a name that is no
// rename target gives itself. If several log names map to one shown name, the first in key order
// is returned.
std::string BranchLogName(const BranchIndex& index, std::string_view shown_name) {
  for (const auto& [log_name, shown] : index.Renames) {
    if (shown == shown_name) return log_name;
  }
  return std::string(shown_name);
}

void MarkBranchDeleted(BranchIndex& index, std::string_view shown_name) {
  // Resolved before the alias is erased, since the lookup needs it. With draft renamed to final,
  // deleting final removes that entry and the alias and adds draft to Deleted.
  const std::string log_name = BranchLogName(index, shown_name);
  index.Renames.erase(log_name);
  index.Branches.erase(std::string(shown_name));
  // The binary search relies on Deleted being sorted, and inserting at this position keeps it so.
  // A name already present is not added twice.
  auto at = std::lower_bound(index.Deleted.begin(), index.Deleted.end(), log_name);
  if (at == index.Deleted.end() || *at != log_name) index.Deleted.insert(at, log_name);
}

std::string BranchIndexRel(std::string_view kind, std::string_view id) {
  return "branches/" + KindDir(kind) + "/" + std::string(id) + ".json";
}

Result<std::vector<Event>> ProjectEventsOntoBranch(std::span<const Event> events,
                                                   std::string_view branch) {
  return Projector(events).Project(branch);
}

// ---- Store: the branch index
// ----------------------------------------------------------------------

Result<BranchIndex> LoadBranchIndex(const Store& store, std::string_view kind,
                                    std::string_view id) {
  BranchIndex idx;
  // Filled in before the load, so that a missing file still yields an index that names its
  // artifact; for that reason found is not examined.
  idx.ArtifactID = std::string(id);
  idx.Kind = std::string(kind);
  TV_ASSIGN_OR_RETURN(
      [[maybe_unused]] bool found,
      LoadSideFile(store, BranchIndexRel(kind, id), kMaxBranchIndexBytes, "branch index", &idx));
  return idx;
}

std::string BranchIndexPath(const Store& store, std::string_view kind, std::string_view id) {
  return base::filepath::Join({store.Root(), BranchIndexRel(kind, id)});
}

namespace {

// The write of a whole index, for callers that hold the index's lock.
Error WriteBranchIndexHeld(Store& store, const BranchIndex& index) {
  // Encoded before anything is written, so an encoding failure leaves the stored index as it was.
  TV_ASSIGN_OR_RETURN_ERR(std::string data, MarshalSideFile(index, "branch index"));
  if (Error err = store.WritePrivateRel(BranchIndexRel(index.Kind, index.ArtifactID), data)) {
    return Errorf("tcf: write branch index: {}", W(err));
  }
  return {};
}

// The stored index and the one rebuilt from the active log. On a failed load Stored is the empty
// index for kind and id; on a failed log read Rebuilt is the stored one.
struct RebuiltBranchIndex {
  BranchIndex Stored;
  BranchIndex Rebuilt;
  Error Err;
};

// Takes no lock itself: a refresh first calls it without one, and UpdateIndexLocked calls it again
// with the lock held. Both indexes are returned so that the caller can compare them and skip a
// needless write.
RebuiltBranchIndex RebuildBranchIndex(const Store& store, std::string_view kind,
                                      std::string_view id) {
  RebuiltBranchIndex out;
  auto stored = LoadBranchIndex(store, kind, id);
  if (!stored) {
    out.Stored.ArtifactID = std::string(id);
    out.Stored.Kind = std::string(kind);
    out.Rebuilt = out.Stored;
    out.Err = stored.error();
    return out;
  }
  out.Stored = std::move(*stored);
  auto events = store.ReadEvents(kind, id);
  if (!events) {
    out.Rebuilt = out.Stored;
    out.Err = events.error();
    return out;
  }
  out.Rebuilt = BuildBranchIndex(out.Stored, *events);
  return out;
}

// sharedfile::Update of the index's lock; a failure to take the lock reads as a failed write.
Error WithBranchIndexLock(Store& store, std::string_view kind, std::string_view id,
                          const std::function<Error()>& change) {
  // Set once the change runs, which tells a failure to take the lock from a failure of the change
  // itself. The latter is returned as it is, because it already has its own wording.
  bool held = false;
  Error err = sharedfile::Update(
      BranchIndexPath(store, kind, id),
      [&] {
        held = true;
        return change();
      },
      store.SideFileLockTimeout);
  if (err && !held) return Errorf("tcf: write branch index: {}", W(err));
  return err;
}

}  // namespace

// The lock and the file are both derived from the index's own kind and ID, so they refer to the
// same artifact. Must not be called from within a change passed to UpdateBranchIndex, which
// already holds that lock.
Error WriteBranchIndex(Store& store, const BranchIndex& index) {
  return WithBranchIndexLock(store, index.Kind, index.ArtifactID,
                             [&] { return WriteBranchIndexHeld(store, index); });
}

namespace {

// UpdateBranchIndex, with the index to return when the lock is not taken.
BranchIndexRefresh UpdateIndexLocked(Store& store, std::string_view kind, std::string_view id,
                                     const std::function<void(BranchIndex&)>& change,
                                     BranchIndex unlocked) {
  BranchIndexRefresh out;
  bool held = false;
  out.Err = WithBranchIndexLock(store, kind, id, [&]() -> Error {
    held = true;
    RebuiltBranchIndex r = RebuildBranchIndex(store, kind, id);
    // Assigned before the error check, so that a failed load or log read still hands back the best
    // index available.
    out.Index = std::move(r.Rebuilt);
    if (r.Err) return r.Err;
    if (change) change(out.Index);
    // Compared after change has run, so an edit that alters nothing writes nothing. If the write
    // fails, the edited index is returned together with the error.
    if (out.Index == r.Stored) return {};
    return WriteBranchIndexHeld(store, out.Index);
  });
  // The callback did not run, so out.Index is still blank and the caller's fallback takes its
  // place.
  if (!held) out.Index = std::move(unlocked);
  return out;
}

}  // namespace

BranchIndexRefresh UpdateBranchIndex(Store& store, std::string_view kind, std::string_view id,
                                     const std::function<void(BranchIndex&)>& change) {
  // Without the lock nothing has been read, so the fallback names only the artifact and has no
  // branches.
  BranchIndex empty;
  empty.ArtifactID = std::string(id);
  empty.Kind = std::string(kind);
  return UpdateIndexLocked(store, kind, id, change, std::move(empty));
}

BranchIndexRefresh RefreshBranchIndex(Store& store, std::string_view kind, std::string_view id) {
  // Most refreshes find the index current: they read without the lock and write nothing. A
  // changed index is rebuilt again under the lock from a fresh read, so that a rename or an
  // archive mark written meanwhile by another process is carried over, not overwritten.
  RebuiltBranchIndex r = RebuildBranchIndex(store, kind, id);
  if (r.Err) return {std::move(r.Rebuilt), std::move(r.Err)};
  if (r.Rebuilt == r.Stored) return {std::move(r.Rebuilt), {}};
  // If the lock cannot be taken, the index rebuilt above is returned together with the error, so
  // the caller still gets current data.
  return UpdateIndexLocked(store, kind, id, nullptr, std::move(r.Rebuilt));
}

Result<std::vector<BranchInfo>> ListBranches(Store& store, std::string_view kind,
                                             std::string_view id, bool include_archived) {
  BranchIndexRefresh refreshed = RefreshBranchIndex(store, kind, id);
  // A failed write of the index fails the listing too, although a rebuilt index would be at hand.
  if (refreshed.Err) return std::unexpected(refreshed.Err);
  std::vector<BranchInfo> out;
  for (auto& [name, info] : refreshed.Index.Branches) {
    if (info.Archived && !include_archived) continue;
    out.push_back(std::move(info));
  }
  // Main comes first whatever its age. Created at main 10:00, a 09:00 and b 08:00, the order is
  // main, b, a; names settle equal creation times, which keeps the order stable between calls.
  std::sort(out.begin(), out.end(), [](const BranchInfo& a, const BranchInfo& b) {
    const bool a_main = a.Name == kMainBranch;
    const bool b_main = b.Name == kMainBranch;
    if (a_main != b_main) return a_main;
    if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.Before(b.CreatedAt);
    return a.Name < b.Name;
  });
  return out;
}

// ---- Store: projection
// ------------------------------------------------------------------------------

Result<std::vector<Event>> ProjectEventsForBranch(const Store& store, std::string_view kind,
                                                  std::string_view id, std::string_view branch,
                                                  BranchProjectionOpts opts) {
  // An invalid name fails here, before any log is read.
  TV_ASSIGN_OR_RETURN(std::string name, NormalizedBranchOf(branch));
  if (opts.IncludeCompacted) {
    // The merged list holds the active log too, and fails as reading it alone would.
    TV_ASSIGN_OR_RETURN(std::vector<Event> all, store.ReadEventsIncludingCompacted(kind, id));
    return ProjectEventsOntoBranch(all, name);
  }
  TV_ASSIGN_OR_RETURN(std::vector<Event> active, store.ReadEvents(kind, id));
  auto projected = ProjectEventsOntoBranch(active, name);
  if (projected) return projected;
  const Error& first = projected.error();
  // Only these two errors can mean that history is absent from the active log. Others, such as a
  // redaction barrier or a malformed branch, are returned without consulting the compacted log.
  if (!base::Is(first, ErrForkPointMissing) && !base::Is(first, ErrBranchNotFound)) {
    return projected;
  }
  // The branch, or the history it forked from, may have been moved to the compacted log.
  TV_ASSIGN_OR_RETURN(std::vector<Event> all, store.ReadEventsIncludingCompacted(kind, id));
  // Equal sizes mean the compacted log added nothing, so a second projection would fail the same
  // way and the first error stands.
  if (all.size() == active.size()) return projected;
  return ProjectEventsOntoBranch(all, name);
}

Result<FoundEvent> BranchHeadEvent(const Store& store, std::string_view kind, std::string_view id,
                                   std::string_view branch) {
  auto projected = ProjectEventsForBranch(store, kind, id, branch, BranchProjectionOpts{});
  if (!projected) {
    if (base::Is(projected.error(), ErrBranchNotFound)) return FoundEvent{};
    return std::unexpected(projected.error());
  }
  // Only main can project to an empty list; another branch has at least its opening event. For a
  // branch just forked, the head is the fork event itself.
  if (projected->empty()) return FoundEvent{};
  return FoundEvent{std::move(projected->back()), true};
}

BranchConversation ProjectConversationPayloadForBranch(const Store& store,
                                                       std::string_view artifact_id,
                                                       std::string_view branch,
                                                       BranchProjectionOpts opts) {
  BranchConversation out;
  auto projected = ProjectEventsForBranch(store, kKindConversation, artifact_id, branch, opts);
  if (!projected) {
    out.Err = projected.error();
    return out;
  }
  // Stored before the fold, so the events remain available to the caller when folding fails.
  out.Events = std::move(*projected);
  auto folded = MaterializedConversationPayload(out.Events);
  if (!folded) {
    out.Err = folded.error();
    return out;
  }
  out.Payload = std::move(folded->Payload);
  // False without Err means that the fold found no payload, so callers need to check both members.
  out.OK = folded->Found;
  return out;
}

BranchConversationBytes MaterializedConversationPayloadForBranch(const Store& store,
                                                                 std::string_view artifact_id,
                                                                 std::string_view branch) {
  BranchConversation conv =
      ProjectConversationPayloadForBranch(store, artifact_id, branch, BranchProjectionOpts{});
  BranchConversationBytes out;
  out.Events = std::move(conv.Events);
  out.Err = std::move(conv.Err);
  // A failure and an absent payload both stop here with Payload empty; Err tells them apart, and
  // Events keeps whatever was projected.
  if (out.Err || !conv.OK) return out;
  auto bytes = EncodePayload(conv.Payload);
  if (!bytes) {
    out.Err = Errorf("tcf: encode branch conversation payload: {}", W(bytes.error()));
    return out;
  }
  out.Payload = std::move(*bytes);
  out.OK = true;
  return out;
}

}  // namespace torvelin::tcf
