#pragma once
// Branches of an artifact's log and their projection.
//
// A log holds all its branches interleaved: main, and every branch opened by a fork event or by a
// recovery baseline. Beside each log the store keeps a branch index, branches/<kinds>/<id>.json:
// a cache of what the log says about each branch (times, head, count, fork origin, merges) plus
// the user's own members (archive state, tags, renames), which are the only ones a refresh keeps.
//
// A projection turns the log into the linear history one branch sees: for a forked branch, its
// source branch's projection up to and including the fork point, followed by the branch's own
// events. A branch may not show state its source has redacted since the fork (the redaction
// barrier). The Store methods are declared in store.h and implemented in branches.cpp.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The shared errors of branch projection; callers test them by identity through any wrapping.
inline const base::Error ErrBranchNotFound = base::NewError("tcf: branch not found");
inline const base::Error ErrForkPointMissing = base::NewError("tcf: fork point missing");
inline const base::Error ErrMalformedBranch = base::NewError("tcf: malformed branch");
inline const base::Error ErrRedactionBarrier = base::NewError("tcf: redaction barrier");

// Most bytes read of one branch index.
inline constexpr std::int64_t kMaxBranchIndexBytes = 16 << 20;

// One branch of the index. Every member except Archived, ArchivedAt, ArchiveReason and Tags is
// rebuilt from the active log on each refresh. Times are always written (the zero time included).
struct BranchInfo {
  std::string Name;
  base::Time CreatedAt;        // timestamp of the branch's first event in the log
  base::Time LastEventAt;      // timestamp of its newest event
  std::string Head;            // hash of its newest event
  std::string ForkedFrom;      // source branch of its first fork event ("main" when it names none)
  std::string ForkedFromHash;  // parentHash of that fork event: the fork point
  std::string OriginAgent;
  std::string Rationale;
  bool Archived = false;
  base::Time ArchivedAt;
  std::string ArchiveReason;
  std::string MergedInto;  // the branch of the newest merge event that merged this branch
  base::Time MergedIntoAt;
  std::vector<std::string> Tags;
  std::int64_t EventCount = 0;  // the branch's events in the active log

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using B = BranchInfo;
    return std::tuple{Field("name", &B::Name),
                      Field("createdAt", &B::CreatedAt),
                      Field("lastEventAt", &B::LastEventAt),
                      Field("head", &B::Head, kOmitEmpty),
                      Field("forkedFrom", &B::ForkedFrom, kOmitEmpty),
                      Field("forkedFromHash", &B::ForkedFromHash, kOmitEmpty),
                      Field("originAgent", &B::OriginAgent, kOmitEmpty),
                      Field("rationale", &B::Rationale, kOmitEmpty),
                      Field("archived", &B::Archived, kOmitEmpty),
                      Field("archivedAt", &B::ArchivedAt),
                      Field("archiveReason", &B::ArchiveReason, kOmitEmpty),
                      Field("mergedInto", &B::MergedInto, kOmitEmpty),
                      Field("mergedIntoAt", &B::MergedIntoAt),
                      Field("tags", &B::Tags, kOmitEmpty),
                      Field("eventCount", &B::EventCount, kOmitEmpty)};
  }
};

// Member-for-member equality; times are equal when they are the same instant at the same offset.
bool operator==(const BranchInfo& a, const BranchInfo& b);

// The branch index of one artifact.
struct BranchIndex {
  std::string ArtifactID;
  tcf::Kind Kind;
  std::map<std::string, BranchInfo> Branches;  // branch name -> branch
  // Old branch name -> the name that replaces it; applied to the events' branch names (one
  // lookup, not chained) when the index is rebuilt.
  std::map<std::string, std::string> Renames;
  // Branch names as the events carry them (before Renames) of branches the user deleted, sorted.
  // Their events stay in the log; a rebuild leaves them out of Branches. Such a name can never
  // open a branch again: a fork onto a name that already has events is refused.
  std::vector<std::string> Deleted;

  static constexpr auto Fields() {
    using base::Field;
    using I = BranchIndex;
    return std::tuple{Field("artifactId", &I::ArtifactID), Field("kind", &I::Kind),
                      Field("branches", &I::Branches),
                      Field("renames", &I::Renames, base::kOmitEmpty),
                      Field("deleted", &I::Deleted, base::kOmitEmpty)};
  }
};

bool operator==(const BranchIndex& a, const BranchIndex& b);

// The outcome of RefreshBranchIndex: the index, and the failure that came with it (a failed load
// or log read returns the stored index; a failed write returns the rebuilt one).
struct BranchIndexRefresh {
  BranchIndex Index;
  base::Error Err;
};

struct BranchProjectionOpts {
  // Project over the compacted and the active log together instead of the active log alone.
  bool IncludeCompacted = false;
};

// The fold of a conversation branch. On failure Err is set; Events still holds the projection
// when only the fold failed.
struct BranchConversation {
  ConversationPayload Payload;
  std::vector<Event> Events;
  bool OK = false;
  base::Error Err;
};

// The same with the payload encoded (compact JSON); Payload is empty unless OK.
struct BranchConversationBytes {
  base::RawJSON Payload;
  std::vector<Event> Events;
  bool OK = false;
  base::Error Err;
};

// The relative path of an artifact's branch index: branches/<kinds>/<id>.json.
std::string BranchIndexRel(std::string_view kind, std::string_view id);

// Projects an event list (log order) onto branch ("" reads as main). Fails with a wrapped
// ErrBranchNotFound when the branch has no events, ErrForkPointMissing when its fork's parent is
// not in the source's projection, ErrRedactionBarrier when the source was redacted after the fork
// point, ErrMalformedBranch for fork cycles and branches that start with neither a fork nor a
// recovery baseline, and with NormalizeBranchName's error for a name that does not normalise.
// Pure; thread-safe.
base::Result<std::vector<Event>> ProjectEventsOntoBranch(std::span<const Event> events,
                                                         std::string_view branch);

// branches.cpp. Every write of an index holds the index's cross-process lock (sharedfile, with
// SideFileLockTimeout) from its read to its atomic replacement, so that a refresh, a rename, an
// archive mark or a tag change of another process is never undone; loads take no lock.

// The absolute path of an artifact's branch index (the name its lock goes by).
std::string BranchIndexPath(const Store& store, std::string_view kind, std::string_view id);

// The name the events of branch shown_name carry: the key of Renames that maps to it, else the
// name itself.
std::string BranchLogName(const BranchIndex& index, std::string_view shown_name);
// Removes branch shown_name from index and remembers its log name in Deleted, so that no rebuild
// lists it again; its rename alias goes with it. For UpdateBranchIndex's change.
void MarkBranchDeleted(BranchIndex& index, std::string_view shown_name);

// The stored index of an artifact; a missing file gives an empty index for kind and id.
base::Result<BranchIndex> LoadBranchIndex(const Store& store, std::string_view kind,
                                          std::string_view id);
// Replaces the index whole, under its lock. A change of the user's members (renames, archive
// state, tags) goes through UpdateBranchIndex instead, which cannot lose another's change.
[[nodiscard]] base::Error WriteBranchIndex(Store& store, const BranchIndex& index);
// Rebuilds the index from the active log, keeping the stored archive state, tags and renames,
// and writes it when it changed (then under the lock, rebuilt again from a fresh read).
BranchIndexRefresh RefreshBranchIndex(Store& store, std::string_view kind, std::string_view id);
// Under the index's lock: rebuilds the index as RefreshBranchIndex does, lets change edit it
// (the user's members: renames, archived, archivedAt, archiveReason, tags) and writes it when it
// differs from the stored one. A failed load, log read or write is returned in Err with the
// index as far as it got; change is not called then (nor when the lock was not taken).
BranchIndexRefresh UpdateBranchIndex(Store& store, std::string_view kind, std::string_view id,
                                     const std::function<void(BranchIndex&)>& change);
// The refreshed index's branches: main first, then by creation time, then by name.
base::Result<std::vector<BranchInfo>> ListBranches(Store& store, std::string_view kind,
                                                   std::string_view id, bool include_archived);
// The linear history branch sees. Without IncludeCompacted the compacted log is still consulted
// when the active log alone lacks the branch or its fork point.
base::Result<std::vector<Event>> ProjectEventsForBranch(const Store& store, std::string_view kind,
                                                        std::string_view id,
                                                        std::string_view branch,
                                                        BranchProjectionOpts opts);
// The last event of the branch's projection; not found (and no error) for an unknown branch.
base::Result<FoundEvent> BranchHeadEvent(const Store& store, std::string_view kind,
                                         std::string_view id, std::string_view branch);
// The fold of a conversation's branch projection.
BranchConversation ProjectConversationPayloadForBranch(const Store& store,
                                                       std::string_view artifact_id,
                                                       std::string_view branch,
                                                       BranchProjectionOpts opts);
BranchConversationBytes MaterializedConversationPayloadForBranch(const Store& store,
                                                                 std::string_view artifact_id,
                                                                 std::string_view branch);

}  // namespace torvelin::tcf
