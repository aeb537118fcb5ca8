#pragma once
// The canonical store: one owner-private directory holding every artifact's record and its
// append-only, hash-chained event log. One Store per store root and process, shared by every
// thread; construct it with the root, then call Init once.
//
// Layout below the root (every relative path is checked component by component by the private
// root before any file is touched):
//   VERSION                               "2\n"
//   .permissions-v1                       "1\n", rewritten by every Init
//   tcf/<kinds>/<id>.json                 artifact record (indented JSON)
//   events/<kinds>/<id>.jsonl             active event log, one canonical line per event
//   events/.compacted/<kinds>/<id>.jsonl.gz   events moved out by pruning (gzip of lines)
//   blobs/<h1>/<h2>/<hash>                attachment contents
//   branches/, eventTags/, tags/, orphans/ side files
//   .restore.lock                         lock file around record writes (10 s)
//
// Lock order: the ingest gate is consulted before any lock; then the artifact's striped append
// lock (one of 64, within the process) together with the log's cross-process lock (waited for up
// to eventLogLockTimeout); under them the event-identifier index mutex (taken and released) and
// .restore.lock for the record write. No code takes a striped append lock while holding
// .restore.lock. Under the log's lock the log is the truth: a record found behind it (a process
// killed between an append's line and its record write) is brought up to it before it is used.
//
// The operations are implemented by topic:
//   store_layout.cpp     Init, records, private file helpers
//   event_append.cpp     appends, baselines, durable confirmation, branch heads
//   event_log.cpp        log reading (forward, backward, headers, compacted, metadata)
//   event_lookup.cpp     lookups, heads and the event-identifier index
//   catalogue.cpp        listing, lookups by source path and native identifier, deletion

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/sharedfile/update.h"
#include "internal/tcf/artifact_tags.h"
#include "internal/tcf/branches.h"
#include "internal/tcf/bundle_export.h"
#include "internal/tcf/conversation_fold.h"
#include "internal/tcf/event_tags.h"
#include "internal/tcf/orphans.h"
#include "internal/tcf/records.h"

namespace torvelin::tcf {

// Returned (wrapped with the parent, branch and head) when an append's parent is not the head of
// its branch. Callers test for it by identity.
inline const base::Error ErrParentHashMismatch =
    base::NewError("tcf: append rejected: ParentHash does not match branch head");

// The store root itself: private, repaired when owned, created when missing.
inline constexpr privatefs::DirPolicy StoreRootPolicy{privatefs::DirPrivate, true, true};
// Folders below the root: private, created when missing, never repaired in place.
inline constexpr privatefs::DirPolicy StoreSubdirPolicy{privatefs::DirPrivate, false, true};
// Files the store creates whole (VERSION, staged restore files).
inline constexpr privatefs::FilePolicy StoreNewFilePolicy{true, true, false};

// How long a holder of an artifact's log lock waits for it before giving up with
// filelock::ErrTimeout: long enough for another process's append (whose record write may itself
// wait 10 s for .restore.lock) or a prune, short enough that a stuck process cannot stall this
// one's appends (and with them the other artifacts of its striped lock) or its shutdown.
inline constexpr base::Duration DefaultEventLogLockTimeout = std::chrono::seconds(30);

// The store schema version this build writes and expects in VERSION.
inline constexpr char StoreSchemaVersion[] = "2";
// Most bytes of one event line, of an artifact record read, of a line read backwards.
inline constexpr std::int64_t MaxEventLineBytes = 268435456;
inline constexpr std::int64_t MaxArtifactRecordBytes = 268435456;

// Relative paths of an artifact's files.
std::string artifactRel(std::string_view kind, std::string_view id);  // tcf/<kinds>/<id>.json
std::string eventsRel(std::string_view kind, std::string_view id);    // events/<kinds>/<id>.jsonl
std::string compactedRel(std::string_view kind,
                         std::string_view id);  // events/.compacted/<kinds>/<id>.jsonl.gz

// One header-only or identity-only event and whether it was found.
struct FoundEvent {
  Event event;
  bool found = false;
};

// The record found by FindByNativeID, with its kind.
struct NativeIDMatch {
  Kind kind;
  Artifact artifact;
};

class Store {
 public:
  explicit Store(std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- Settings, set before use --------------------------------------------------------------

  // Replacements for the three durability steps of appends and confirmations (tests use them to
  // inject failures); unset means the file's own fsync and close and the root's directory fsync.
  std::function<base::Error(platform::File&)> eventFileSync;
  std::function<base::Error(platform::File&)> eventFileClose;
  std::function<base::Error(const privatefs::Root&, std::string_view rel)> eventDirSync;
  // Called before every append; an error refuses the append before anything is written (the
  // daemon installs the emergency-quota gate here).
  std::function<base::Error()> IngestGate;
  // How long appends, confirmations, record updates, rewrites and deletions wait for the log lock
  // that another process holds.
  base::Duration eventLogLockTimeout = DefaultEventLogLockTimeout;
  // How long a change of a side file shared between processes (the branch index) waits for
  // another process's change of the same file before it fails (tests as filelock::ErrTimeout).
  base::Duration SideFileLockTimeout = sharedfile::DefaultLockTimeout;

  const std::string& Root() const { return root_; }

  // ---- Layout and records ----------------------------------------------------------------------

  // Secures and hardens the root, creates tcf/memories, events/memories and blobs, checks or
  // writes VERSION (upgrading "1"), rewrites .permissions-v1.
  [[nodiscard]] base::Error Init();
  // Validates kind and namespace, then writes the record as given under .restore.lock.
  [[nodiscard]] base::Error WriteArtifact(const Artifact& artifact) const;
  // A missing record fails with an error that tests as base::ErrNotExist.
  base::Result<Artifact> ReadArtifact(std::string_view kind, std::string_view id) const;
  std::string BlobsDir() const;

  // ---- Appends ----------------------------------------------------------------------------------

  [[nodiscard]] base::Error AppendEvent(std::string_view kind, Event event);
  [[nodiscard]] base::Error AppendEventWithRefreshedParent(std::string_view kind, Event event);
  [[nodiscard]] base::Error AppendEventWithMaterializedBranch(std::string_view kind,
                                                              std::string_view agent,
                                                              std::string_view branch, Event event);
  [[nodiscard]] base::Error AdoptBaseline(std::string_view kind, Event baseline);
  [[nodiscard]] base::Error AdoptBranchBaseline(std::string_view kind, Event baseline);
  base::Result<Event> ConfirmEventDurableAndRepairMetadata(std::string_view kind,
                                                           std::string_view artifact_id,
                                                           std::string_view event_id,
                                                           std::string_view event_hash);
  // The own hash of the newest event of branch in the active log; "" when there is none.
  base::Result<std::string> HeadHashByBranch(std::string_view kind, std::string_view id,
                                             std::string_view branch) const;

  // ---- Log reading ------------------------------------------------------------------------------

  base::Result<std::vector<Event>> ReadEvents(std::string_view kind, std::string_view id) const;
  base::Result<std::vector<Event>> ReadRecentEvents(std::string_view kind, std::string_view id,
                                                    int n,
                                                    const std::vector<EventType>& types) const;
  base::Result<std::vector<Event>> ReadRecentEventHeaders(std::string_view kind,
                                                          std::string_view id,
                                                          std::int64_t before_ms, int n) const;
  base::Result<FoundEvent> ReadFirstEvent(std::string_view kind, std::string_view id) const;
  base::Result<std::vector<Event>> ReadEventsIncludingCompacted(std::string_view kind,
                                                                std::string_view id) const;
  base::Result<std::uint64_t> EventCount(std::string_view kind, std::string_view id) const;
  base::Result<base::Time> EventLogModTime(std::string_view kind, std::string_view id) const;
  base::Result<std::int64_t> EventLogSize(std::string_view kind, std::string_view id) const;
  base::Result<base::Time> ArtifactCatalogModTime(std::string_view kind) const;

  // ---- Lookups ----------------------------------------------------------------------------------

  base::Result<std::vector<Event>> ReadEventsByBranch(std::string_view kind, std::string_view id,
                                                      std::string_view branch) const;
  base::Result<std::vector<std::string>> ListBranchNames(std::string_view kind,
                                                         std::string_view id) const;
  base::Result<bool> HasEventHash(std::string_view kind, std::string_view id,
                                  std::string_view hash) const;
  base::Result<std::string> HeadHash(std::string_view kind, std::string_view id) const;
  base::Result<FoundEvent> LastEvent(std::string_view kind, std::string_view id) const;
  base::Result<FoundEvent> LastEventByBranch(std::string_view kind, std::string_view id,
                                             std::string_view branch) const;
  base::Result<bool> HasEventID(std::string_view kind, std::string_view id,
                                std::string_view event_id);
  base::Result<FoundEvent> FindRecentEventIdentity(std::string_view kind, std::string_view id,
                                                   std::string_view event_id, int max_lines,
                                                   std::int64_t max_bytes) const;

  // ---- Catalogue --------------------------------------------------------------------------------

  base::Result<std::vector<Artifact>> ListArtifacts(std::string_view kind) const;
  [[nodiscard]] base::Error DeleteArtifact(std::string_view kind, std::string_view id);
  base::Result<std::optional<Artifact>> FindBySourcePath(std::string_view kind,
                                                         std::string_view source_path) const;
  base::Result<std::optional<NativeIDMatch>> FindByNativeID(std::string_view native_id) const;

  // ---- Tags, event tags, orphans ---------------------------------------------------------------
  // record_update.cpp, artifact_tags.cpp, event_tags.cpp, orphans.cpp

  // The one read-modify-write of an artifact record outside the append path (tags, pins, branch
  // pointers). Runs under the artifact's striped append lock and an exclusive flock on its event
  // log, the locks an append holds from its parent check to its record write, so no append's
  // head and count can be lost in between. mutate changes the record it is given and returns
  // whether to write it back; its error ends the call without a write. Returns the record as
  // mutate left it. Errors of ReadArtifact, mutate and WriteArtifact come back unchanged. An
  // artifact that has a record but no log yet gets an empty log to carry the lock.
  base::Result<Artifact> UpdateArtifactRecord(
      std::string_view kind, std::string_view id,
      const std::function<base::Result<bool>(Artifact&)>& mutate);

  // Tag metadata. A missing file loads as a record holding only the tag. WriteTagMetadata sets
  // a zero CreatedAt and UpdatedAt to now (UTC) in meta before writing.
  base::Result<TagMetadata> LoadTagMetadata(std::string_view tag) const;
  [[nodiscard]] base::Error WriteTagMetadata(TagMetadata& meta) const;
  [[nodiscard]] base::Error DeleteTagMetadata(std::string_view tag) const;
  // Tags of artifact records, taken as passed (callers normalise). Add keeps the list sorted and
  // writes nothing when the tag is there; Remove drops every copy and always writes.
  base::Result<std::vector<std::string>> AddArtifactTag(std::string_view kind, std::string_view id,
                                                        std::string_view tag);
  base::Result<std::vector<std::string>> RemoveArtifactTag(std::string_view kind,
                                                           std::string_view id,
                                                           std::string_view tag);
  // Renames the tag on every record of the four kinds, then moves its metadata.
  TagRenameResult RenameArtifactTag(std::string_view old_tag, std::string_view new_tag);
  // Every distinct tag of the records of the four kinds, in ascending byte order.
  base::Result<std::vector<std::string>> ListArtifactTags() const;

  // Event-tag sidecar. A missing file loads as an empty record for kind and id.
  base::Result<EventTagsFile> LoadEventTagsFile(std::string_view kind, std::string_view id) const;
  [[nodiscard]] base::Error WriteEventTagsFile(const EventTagsFile& file) const;
  // The event's sidecar tags after the change (changes are serialised process-wide).
  base::Result<std::vector<std::string>> AddEventTag(std::string_view kind, std::string_view id,
                                                     std::string_view event_hash,
                                                     std::string_view tag) const;
  base::Result<std::vector<std::string>> RemoveEventTag(std::string_view kind, std::string_view id,
                                                        std::string_view event_hash,
                                                        std::string_view tag) const;
  // own_tags joined with the sidecar's tags of the hash: distinct, ascending byte order.
  base::Result<std::vector<std::string>> EventTagsFor(
      std::string_view kind, std::string_view id, std::string_view event_hash,
      const std::vector<std::string>& own_tags) const;
  // Every tag of the active log's events and of every sidecar list, distinct and sorted.
  base::Result<std::vector<std::string>> ListAllEventTags(std::string_view kind,
                                                          std::string_view id) const;

  // Orphan marks. A missing file loads as an empty record for id; ClearOrphan deletes the file
  // with its last agent. Changes are serialised process-wide.
  base::Result<OrphanRecord> LoadOrphanRecord(std::string_view id) const;
  [[nodiscard]] base::Error WriteOrphanRecord(const OrphanRecord& record) const;
  [[nodiscard]] base::Error DeleteOrphanRecord(std::string_view id) const;
  [[nodiscard]] base::Error MarkOrphan(std::string_view kind, std::string_view id,
                                       std::string_view agent, std::string_view native_path) const;
  [[nodiscard]] base::Error ClearOrphan(std::string_view id, std::string_view agent) const;
  OrphanListing ListOrphans() const;

  // ---- Branches ---------------------------------------------------------------------------------
  // branches.cpp. Every write of an index holds the index's cross-process lock (sharedfile, with
  // SideFileLockTimeout) from its read to its atomic replacement, so that a refresh, a rename, an
  // archive mark or a tag change of another process is never undone; loads take no lock.

  // The stored index of an artifact; a missing file gives an empty index for kind and id.
  base::Result<BranchIndex> LoadBranchIndex(std::string_view kind, std::string_view id) const;
  // Replaces the index whole, under its lock. A change of the user's members (renames, archive
  // state, tags) goes through UpdateBranchIndex instead, which cannot lose another's change.
  [[nodiscard]] base::Error WriteBranchIndex(const BranchIndex& index) const;
  // Rebuilds the index from the active log, keeping the stored archive state, tags and renames,
  // and writes it when it changed (then under the lock, rebuilt again from a fresh read).
  BranchIndexRefresh RefreshBranchIndex(std::string_view kind, std::string_view id) const;
  // Under the index's lock: rebuilds the index as RefreshBranchIndex does, lets change edit it
  // (the user's members: renames, archived, archivedAt, archiveReason, tags) and writes it when it
  // differs from the stored one. A failed load, log read or write is returned in Err with the
  // index as far as it got; change is not called then (nor when the lock was not taken).
  BranchIndexRefresh UpdateBranchIndex(std::string_view kind, std::string_view id,
                                       const std::function<void(BranchIndex&)>& change) const;
  // The refreshed index's branches: main first, then by creation time, then by name.
  base::Result<std::vector<BranchInfo>> ListBranches(std::string_view kind, std::string_view id,
                                                     bool include_archived) const;
  // The linear history branch sees. Without IncludeCompacted the compacted log is still consulted
  // when the active log alone lacks the branch or its fork point.
  base::Result<std::vector<Event>> ProjectEventsForBranch(std::string_view kind,
                                                          std::string_view id,
                                                          std::string_view branch,
                                                          BranchProjectionOpts opts) const;
  // The last event of the branch's projection; not found (and no error) for an unknown branch.
  base::Result<FoundEvent> BranchHeadEvent(std::string_view kind, std::string_view id,
                                           std::string_view branch) const;
  // The fold of a conversation's branch projection.
  BranchConversation ProjectConversationPayloadForBranch(std::string_view artifact_id,
                                                         std::string_view branch,
                                                         BranchProjectionOpts opts) const;
  BranchConversationBytes MaterializedConversationPayloadForBranch(std::string_view artifact_id,
                                                                   std::string_view branch) const;

  // ---- Attachment blobs (blob_hydrate.cpp) -----------------------------------------------------

  // Fills attachment->Data from its blob under BlobsDir(). Does nothing for a null attachment,
  // one that already has Data, an evicted one or one without a contentHash; no digest is
  // recomputed. Errors: "tcf: hydrate attachment <hash>: <cause>" when the blob does not open (a
  // missing blob tests as base::ErrNotExist; a link, pipe or folder is refused), "tcf: read
  // attachment blob <hash>: <cause>" (a blob over the bundle blob limit, 4 GiB, is "security:
  // resource limit exceeded").
  [[nodiscard]] base::Error HydrateAttachment(Attachment* attachment) const;
  // Hydrates the payload's attachments in order, stopping at the first failure; null is no error.
  [[nodiscard]] base::Error HydrateAttachments(ConversationPayload* payload) const;

  // ---- Bundle export (bundle_export.cpp) ------------------------------------------------------

  // Writes one complete bundle of the store to sink: meta.json, the record, log, event-tag and
  // branch files (with filters: of the included artifacts only), the attachment blobs that the
  // exported conversations still reference (none when anonymising) and, with a SecretsRoot, the
  // secret store's files. Nothing reaches the sink before every member has been collected and
  // hashed; after a failure the sink may hold a partial stream, which the caller discards.
  // Files of the four store trees whose names no restore accepts (temporary and other stray
  // files) are left out; any other member that the restore would refuse fails the export.
  [[nodiscard]] base::Error Bundle(platform::Writer& sink, const BundleOpts& opts) const;

  // ---- Log rewrite (pruning) (log_rewrite.h/.cpp) ----------------------------------------------

  // Runs rewrite with the artifact's active log locked as an append locks it: the striped lock,
  // then an exclusive flock on the file the log's path names (lockEventLogFile). No append of
  // this process, nor of another process that locks through lockEventLogFile, lands between the
  // callback's reads of the log and its replacement. Returns the callback's error. A missing log
  // fails with an error that tests as base::ErrNotExist and the callback is not called.
  class EventLogRewrite;
  [[nodiscard]] base::Error RewriteEventLog(
      std::string_view kind, std::string_view id,
      const std::function<base::Error(EventLogRewrite&)>& rewrite);

  // ---- Bundle restore (bundle_restore.cpp; the types are in bundle_open.h) ----------------------

  // Opens bundle for this store and secrets_root ("" : secrets/ members go below the store root),
  // verifies it refusing artifacts that already exist, and commits it. The bundle is closed in
  // every case; a failure of that close is not reported.
  [[nodiscard]] base::Error RestoreWithOptions(platform::Reader& bundle,
                                               const std::string& secrets_root,
                                               const struct RestoreOptions& opts);
  // What a restore of bundle would add and what would collide; writes nothing.
  base::Result<struct DryRunResult> RestoreDryRunWithOptions(platform::Reader& bundle,
                                                             const std::string& secrets_root,
                                                             const struct RestoreOptions& opts);
  // Refuse every input with securewire::ErrUnsignedInput: a restore needs RestoreOptions.
  [[nodiscard]] base::Error Restore(platform::Reader& bundle, const std::string& secrets_root);
  base::Result<struct DryRunResult> RestoreDryRun(platform::Reader& bundle);

  // ---- Within the store package (used by the store's other topics) -----------------------------

  // Opens the private root for one operation (policy: DirPrivate, RepairOwned, AllowExisting).
  base::Result<privatefs::Root> openPrivateRoot() const;
  // Private open for reading, retrying the three identity races up to 16 times.
  base::Result<platform::File> openRead(std::string_view rel) const;
  // The artifact's active log for reading; nullopt when it does not exist. Other failures read
  // "tcf: <op> events file: <cause>".
  base::Result<std::optional<platform::File>> openEventLog(std::string_view kind,
                                                           std::string_view id,
                                                           std::string_view op = "open") const;
  // Reads at most limit bytes ("tcf: private sidecar exceeds limit" beyond).
  base::Result<std::string> readPrivateRel(std::string_view rel, std::int64_t limit) const;
  // Creates missing parents (private) and replaces the file atomically.
  [[nodiscard]] base::Error writePrivateRel(std::string_view rel, std::string_view data) const;
  // The absolute path of an artifact's branch index (the name its lock goes by).
  std::string branchIndexPath(std::string_view kind, std::string_view id) const;
  // Removes a regular file; a missing one counts as removed.
  [[nodiscard]] base::Error removePrivateRel(std::string_view rel) const;
  // Lists a folder; a missing one is an empty list.
  base::Result<std::vector<platform::DirEntry>> readPrivateDir(std::string_view rel) const;

  // Runs fn under the artifact's striped append lock and an exclusive flock on its log, the locks
  // an append holds from its parent check to its record write; returns fn's error. An artifact
  // with a record but no log yet gets an empty log to carry the lock. An artifact with neither
  // fails with the record's not-found error when require_artifact is set; otherwise fn runs under
  // the striped lock alone.
  [[nodiscard]] base::Error withArtifactLocked(std::string_view kind, std::string_view id,
                                               bool require_artifact,
                                               const std::function<base::Error()>& fn) const;

  // The locked load-change-write of an event-tag sidecar (AddEventTag, RemoveEventTag).
  base::Result<std::vector<std::string>> changeEventTags(
      std::string_view kind, std::string_view id,
      const std::function<bool(EventTagsFile&, std::vector<std::string>&)>& change) const;

  // Brings a record that lags behind its log (a crash between an append's line and its record
  // write) up to the log: the events after the newest one the record shows are counted and
  // applied, or, when it shows none, the record's heads, count and tombstone are rebuilt from the
  // whole log. Called with log locked (exclusive for an append, shared for an export). Nothing is
  // done without a readable record. Usually reads only the last few KiB of the log.
  [[nodiscard]] base::Error reconcileRecordWithLog(std::string_view kind, std::string_view id,
                                                   const platform::File& log) const;

  // Adds an appended event's identifier to the artifact's loaded identifier set.
  void cacheAppendedEventID(std::string_view kind, std::string_view id, std::string_view event_id);
  // Drops an artifact's identifier set (DeleteArtifact).
  void dropEventIDIndex(std::string_view kind, std::string_view id);
  // The striped append lock of an artifact: FNV-1a 32 of kind, one zero byte and id, modulo 64.
  std::mutex& appendLockFor(std::string_view kind, std::string_view id) const;

 private:
  enum class AppendMode { kStrict, kRefreshParent };
  [[nodiscard]] base::Error appendEvent(std::string_view kind, Event event, AppendMode mode,
                                        const std::string* agent,
                                        const std::string* materialized_branch);
  base::Result<std::string> headHashForAppend(std::string_view kind, const Event& event,
                                              std::string_view branch) const;
  base::Result<std::string> refreshedHeadHashFromLog(std::string_view kind, std::string_view id,
                                                     std::string_view branch) const;

  std::string root_;
  mutable std::array<std::mutex, 64> appendLocks_;

 public:
  // The event-identifier index: per artifact, the identifiers of its active log. A set is built
  // from the log outside eventIDIndexMu_ (lookups of other artifacts and appends go on meanwhile;
  // a second lookup of the same artifact waits for the build); identifiers appended during the
  // build are kept aside and merged. Built sets are evicted least recently used first once more
  // than kEventIDIndexArtifacts sets or kEventIDIndexIDs identifiers are held.
  static constexpr std::size_t kEventIDIndexArtifacts = 1024;
  static constexpr std::size_t kEventIDIndexIDs = 262144;

 private:
  struct eventIDSet {
    std::set<std::string, std::less<>> ids;
    std::vector<std::string> appended_while_building;
    bool building = true;
    std::list<std::string>::iterator lru;  // valid once built
  };
  std::mutex eventIDIndexMu_;
  std::condition_variable eventIDIndexBuilt_;
  // key: kind, one NUL byte, artifact id
  std::unordered_map<std::string, std::shared_ptr<eventIDSet>> eventIDIndex_;
  std::list<std::string> eventIDIndexLRU_;  // keys of built sets, most recently used first
  std::size_t eventIDIndexIDs_ = 0;         // identifiers held by built sets
  void evictEventIDSets();                  // under eventIDIndexMu_

  // ---- Conversation folds and their cache (conversation_cache.cpp) -----------------------------
 public:
  // The current fold of a conversation's main branch and the event it ends at. Answered from the
  // cache, reading no log, while the record's headEventHash is the cached one; otherwise folded
  // from the log's tail window, or from the whole history (compacted archive included) when the
  // window is incomplete. A failed record read is no error; it only bypasses the cache.
  base::Result<ConversationHead> MaterializedConversationHeadFromStore(
      std::string_view artifact_id) const;
  // The same without the head.
  base::Result<FoldedConversation> MaterializedConversationPayloadFromStore(
      std::string_view artifact_id) const;
  // The main branch's tail back to its newest full state or redaction, oldest first.
  base::Result<ConversationWindow> conversationMaterializationWindow(
      std::string_view artifact_id) const;
  // Offer a freshly appended full state ("tcf.conversation.v1") to the cache; kept only when the
  // log's last event is the record's head (and, for the second form, has the given identifier).
  // Never fails: a prime that does not fit is dropped.
  void PrimeMaterializedConversation(std::string_view artifact_id,
                                     const ConversationPayload& payload) const;
  void PrimeMaterializedConversationAtHeadEvent(std::string_view artifact_id,
                                                std::string_view head_event_id,
                                                const ConversationPayload& payload) const;
  // A cache-only read: found only when the cached fold's head is the log's last event, that event
  // is the record's head and its hash recomputes to the stored one. Never folds.
  base::Result<FoldedConversation> ValidatedCachedMaterializedConversationPayload(
      std::string_view artifact_id) const;

 private:
  static constexpr std::size_t kConversationCacheCapacity = 8;
  struct conversationCacheEntry {
    std::string headHash;  // the record's headEventHash the fold belongs to
    // The log's last main-branch event when the fold was made, and the fold. Immutable once
    // stored, so that a hit copies them after releasing the mutex.
    std::shared_ptr<const Event> head;
    std::shared_ptr<const ConversationPayload> payload;
    std::uint64_t tick = 0;  // clock value of the last store or hit
  };
  std::optional<ConversationHead> cachedMaterializedConversation(std::string_view artifact_id,
                                                                 std::string_view head_hash) const;
  void cacheMaterializedConversation(std::string_view artifact_id, std::string_view head_hash,
                                     const Event& head, const ConversationPayload& payload) const;
  void primeConversationCache(std::string_view artifact_id, std::string_view head_event_id,
                              const ConversationPayload& payload) const;

  // Guards the two members below; held for one lookup or one store, never across file reads.
  mutable std::mutex conversationCacheMu_;
  mutable std::unordered_map<std::string, conversationCacheEntry> conversationCache_;
  mutable std::uint64_t conversationCacheClock_ = 0;  // advanced on every store and hit
};

// ---- Line-level helpers of the log (package functions)
// -------------------------------------------

// The last non-blank line (not made only of CR/LF bytes) ending at or before byte offset end.
struct LineBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;       // exclusive; CR/LF bytes at the end are not part of the line
  std::int64_t next_end = 0;  // where to continue backwards
  bool found = false;
};
base::Result<LineBounds> previousNonEmptyLineBounds(const platform::File& file, std::int64_t end);

struct PreviousLine {
  std::string bytes;
  std::int64_t next_end = 0;
  bool found = false;
};
base::Result<PreviousLine> readPreviousNonEmptyLine(const platform::File& file, std::int64_t end);

// Splits a reader into lines at LF for the forward readers: one CR before the LF (or at the end
// of a last line without LF) is removed; empty lines are returned too. The buffer starts at
// 64 KiB and grows to max_line bytes; a line that does not fit with its line end fails the scan
// with "event line exceeds <max_line> bytes".
class EventLineScanner {
 public:
  explicit EventLineScanner(platform::Reader& reader, std::int64_t max_line = MaxEventLineBytes);
  // The next line, valid until the next call; false at the end of the input or on failure.
  bool Next(std::string_view& line);
  // The failure that ended the scan (a read error or a line over the limit); empty at the end.
  const base::Error& err() const { return err_; }

 private:
  platform::Reader& reader_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // first unreturned byte of buf_
  std::size_t end_ = 0;    // end of the bytes read into buf_
  bool eof_ = false;
  base::Error err_;
};

// Positioned read of up to buf.size() bytes at offset; fewer only at the end of the file.
base::Result<std::size_t> readFileAt(const platform::File& file, std::span<char> buf,
                                     std::int64_t offset);

// Parses one line (trailing CR/LF removed) into an event; found is false for an empty line.
base::Result<FoundEvent> parseLastEventLine(std::string_view line);
// Reads eventId, type, timestamp and provenance from the start of one event's JSON and stops
// reading there (a line's payload is never read). The reader is limited to one line.
base::Result<Event> decodeEventHeader(platform::Reader& reader);

// The eventId of a line from its first bytes; nullopt when the key is absent.
base::Result<std::optional<std::string>> eventIDFromJSONPrefix(std::string_view prefix);
// The event's own 64-digit hash from the last bytes of its canonical line.
base::Result<std::string> eventHashFromCanonicalJSONSuffix(std::string_view suffix);

bool sourcePathCandidateIsNewer(const Artifact& candidate, const Artifact& current);
bool artifactMatchesNativeID(std::string_view native_id, const Artifact& artifact);

}  // namespace torvelin::tcf
