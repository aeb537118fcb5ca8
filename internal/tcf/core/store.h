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
//   .restore.lock                         lock file: a restore holds it, record writes share it (10
//   s)
//
// The log is the truth. An append writes and flushes its line and nothing else (the log stays
// open for the next append, used again only while its path still names it: kept_logs.h); the
// record's head, branch heads, count, update time and tombstone follow from the log, so every
// reader of a record (ReadArtifact) brings what the record file says up to the log's tail before
// answering.
// The record file itself is rewritten every kRecordBatch appends of this process to the artifact,
// by FlushRecords and when the store is destroyed (and by every other record change); after a
// crash nothing is lost, the record file only lags its log. An append that changes what the log
// cannot tell (the materialized branch of an agent, an update time set on another branch) writes
// the record at once, as before.
//
// Lock order: the ingest gate is consulted before any lock; then the artifact's append lock
// (its own, within the process) together with the log's cross-process lock (waited for
// up to eventLogLockTimeout); under them the event-identifier index mutex (taken and released) and
// .restore.lock for the record write. No code takes an append lock while holding
// .restore.lock. Under the log's lock the log is the truth: a record found behind it (a process
// killed between an append's line and its record write) is brought up to it before it is used.
//
// The operations are implemented by topic:
//   store_layout.cpp     Init, records, private file helpers
//   event_append.cpp     appends, baselines, durable confirmation, branch heads
//   event_log.cpp        log reading (forward, backward, headers, compacted, metadata)
//   event_lookup.cpp     lookups, heads and the event-identifier index
//   catalogue.cpp        listing, lookups by source path and native identifier, deletion
//   record_update.cpp    the locked read-modify-write of a record
//   log_rewrite.cpp      the locked replacement of a log (pruning)
// Tags, orphans and branches (internal/tcf/annotate), conversation folds
// (internal/tcf/conversation) and bundles (internal/tcf/bundle) are functions over a Store in the
// libraries above this one.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/repack.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/sharedfile/update.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/file_ops.h"
#include "internal/tcf/core/kept_logs.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

// Returned (wrapped with the parent, branch and head) when an append's parent is not the head of
// its branch. Callers test for it by identity.
inline const base::Error ErrParentHashMismatch =
    base::NewError("tcf: append rejected: ParentHash does not match branch head");

// The store root itself: private, repaired when owned, created when missing.
inline constexpr privatefs::DirPolicy kStoreRootPolicy{privatefs::kDirPrivate, true, true};
// Folders below the root: private, created when missing, never repaired in place.
inline constexpr privatefs::DirPolicy kStoreSubdirPolicy{privatefs::kDirPrivate, false, true};
// Files the store creates whole (VERSION, staged restore files).
inline constexpr privatefs::FilePolicy kStoreNewFilePolicy{};

// How long a holder of an artifact's log lock waits for it before giving up with
// filelock::ErrTimeout: long enough for another process's append (whose record write may itself
// wait 10 s for .restore.lock) or a prune, short enough that a stuck process cannot stall this
// one's appends to that artifact or its shutdown.
inline constexpr base::Duration kDefaultEventLogLockTimeout = std::chrono::seconds(30);

// The store schema version this build writes and expects in VERSION.
inline constexpr char kStoreSchemaVersion[] = "2";
// Most bytes of one event line, of an artifact record read, of a line read backwards.
inline constexpr std::int64_t kMaxEventLineBytes = 268435456;
inline constexpr std::int64_t kMaxArtifactRecordBytes = 268435456;

// Relative paths of an artifact's files.
std::string ArtifactRel(std::string_view kind, std::string_view id);  // tcf/<kinds>/<id>.json
std::string EventsRel(std::string_view kind, std::string_view id);    // events/<kinds>/<id>.jsonl
std::string CompactedRel(std::string_view kind,
                         std::string_view id);  // events/.compacted/<kinds>/<id>.jsonl.gz

// One header-only or identity-only event and whether it was found.
struct FoundEvent {
  Event Header;
  bool Found = false;
};

// One event header read backwards, and the millisecond key it is paged by (ReadRecentEventHeaders).
struct PagedEventHeader {
  Event Header;  // Payload and Hash empty
  std::int64_t Key = 0;
};

// The newest event of a log without its payload, and what its payload holds.
struct EventSummary {
  Event Header;  // Payload empty
  bool Found = false;
  bool PayloadBearing = false;        // IsPayloadBearing of the whole event
  bool FullState = false;             // HasFullStatePayload of its payload
  std::optional<std::string> Format;  // LatestEventFormat of the event alone
  std::int64_t PayloadBytes = 0;      // the payload's length as stored
};

// The record found by FindByNativeID, with its kind.
struct NativeIDMatch {
  Kind ArtifactKind;
  Artifact Record;
};

// Where a record's artifact belongs, as its file says (ListPlacements). No event changes any of
// it (an event moves a record's heads, count, update time and tombstone only), so a record file
// behind its log says it as the log would.
struct Placement {
  std::string ID;  // from the record's file name
  tcf::Scope Scope;
  std::optional<project::ProjectInfo> Project;
  std::string SourcePath;
  base::Time CreatedAt;
};

class Store {
 public:
  explicit Store(std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // ---- Settings, set before use --------------------------------------------------------------

  // The file operations of the durability steps of appends and confirmations (tests pass a
  // testutil::FaultFileOps to fail or stop at one of them); null restores the real ones.
  void SetFileOps(std::shared_ptr<FileOps> ops);
  // Called before every append; an error refuses the append before anything is written (the
  // daemon installs the emergency-quota gate here).
  std::function<base::Error()> IngestGate;
  // How long appends, confirmations, record updates, rewrites and deletions wait for the log lock
  // that another process holds.
  base::Duration EventLogLockTimeout = kDefaultEventLogLockTimeout;
  // How long a change of a side file shared between processes (the branch index) waits for
  // another process's change of the same file before it fails (tests as filelock::ErrTimeout).
  base::Duration SideFileLockTimeout = sharedfile::kDefaultLockTimeout;

  const std::string& Root() const { return root_; }
  // Keeps which records are in step with their logs in the store root across a restart (the
  // daemon's store): read on first use, written by FlushRecords. Off by default, so that a
  // command leaves the store as it found it.
  void KeepRecordsInStep();

  // ---- Layout and records ----------------------------------------------------------------------

  // Secures and hardens the root, creates tcf/memories, events/memories and blobs, checks or
  // writes VERSION (upgrading "1"), rewrites .permissions-v1.
  [[nodiscard]] base::Error Init();
  // Validates kind and namespace, then writes the record as given under .restore.lock, shared
  // (record writes exclude a restore, not each other).
  [[nodiscard]] base::Error WriteArtifact(const Artifact& artifact);
  // The record as its file says, brought up to the artifact's log: the events after the newest
  // one the file shows are counted and applied (heads, count, update time, tombstone). A log that
  // cannot be read as far as needed (one being written meanwhile) leaves the file's values. A
  // missing record fails with an error that tests as base::ErrNotExist.
  base::Result<Artifact> ReadArtifact(std::string_view kind, std::string_view id) const;
  // Called with the kind and ID of every ReadArtifact (the engine's tests count the record reads
  // one change costs). Set before the Store is used by more than one task.
  void SetReadObserver(std::function<void(std::string_view kind, std::string_view id)> observer) {
    read_observer_ = std::move(observer);
  }
  // Writes every record whose file this process left behind its log (see the top of this file).
  // Returns the first failure; the others are still tried. Closes the logs kept open between
  // appends (kept_logs.h).
  [[nodiscard]] base::Error FlushRecords();
  // Appends to one artifact after which its record file is rewritten.
  static constexpr int kRecordBatch = 64;
  std::string BlobsDir() const;

  // ---- Appends ----------------------------------------------------------------------------------

  [[nodiscard]] base::Error AppendEvent(std::string_view kind, Event event);
  [[nodiscard]] base::Error AppendEventWithRefreshedParent(std::string_view kind, Event event);
  // The same with the payload write gives, written into the log's line as it comes instead of
  // event.Payload (a long conversation's first state, never held whole): see
  // WriteHashedEventLine. A failure once the line was begun leaves it torn, for the next append
  // to remove as after a failed write. With at given, it is set to where the append left the
  // log, which no reader of the log could learn without reading the long line again.
  [[nodiscard]] base::Error AppendEventWithStreamedPayload(std::string_view kind, Event event,
                                                           const PayloadWriter& write,
                                                           AppendedLine* at = nullptr);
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
  // The newest headers of a log for paging backwards through it, in log order. Lines are paged
  // by a key that never grows toward the log's start, so that a log whose times go back (an
  // event stamped on another device, a clock set back) is still visited once whole: a line's key
  // is the smaller of its millisecond (0 for the zero time and before 1970) and the key of the
  // line after it. Answers the lines whose key is below before_ms (every line when before_ms <= 0):
  // the n with the largest keys and every further line whose key ties with the n-th.
  base::Result<std::vector<PagedEventHeader>> ReadRecentEventHeaders(std::string_view kind,
                                                                     std::string_view id,
                                                                     std::int64_t before_ms,
                                                                     int n) const;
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
  // The log's newest event. While the log stays as this process last read or appended it (the
  // same file, size and modification time) the answer comes from memory; a payload over
  // kLastEventPayloadMemoBytes is read again.
  base::Result<FoundEvent> LastEvent(std::string_view kind, std::string_view id) const;
  // The same without the payload: answered from memory whatever the payload's size.
  base::Result<EventSummary> LastEventSummary(std::string_view kind, std::string_view id) const;
  static constexpr std::int64_t kLastEventPayloadMemoBytes = 1 << 20;
  // All payloads the memo of newest events keeps together: past it, kept payloads are let go
  // (their summaries stay; a payload let go only costs a read of its line).
  static constexpr std::int64_t kLastEventMemoPayloads = 4 << 20;
  struct LastEventMemoUse {
    std::size_t Logs = 0;
    std::int64_t PayloadBytes = 0;
  };
  LastEventMemoUse LastEventMemoInUse() const;
  // Lets go of the kept payloads of the memo of newest events not asked for since the call
  // before (the summaries stay): an idle daemon does not hold the last payloads a first start
  // appended. A payload let go is read again from its line when next asked for. Called now and
  // then (once a minute by the daemon).
  void ReleaseQuietPayloads() const;
  // Copies the memos of records and newest events, the records-in-step table, the append locks'
  // table and the source-path index into fresh storage once each has settled (changed since its
  // last copy, not since the call before; base/repack.h): what a first start's imports left spread
  // over their threads' heaps then sits together. Called now and then (once a minute by the
  // daemon).
  void RepackSettledTables() const;
  // The event before the log's newest, without its payload, when this process appended the newest
  // to the log as it had last read or appended it (so the one before is known without reading its
  // line, which may be a long conversation's whole state); nullopt when memory cannot tell.
  base::Result<std::optional<EventSummary>> RememberedPreviousEvent(std::string_view kind,
                                                                    std::string_view id) const;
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
  // The placements of a kind's records, in ListArtifacts' order, from the record files alone: no
  // log is read, so a record whose log is being appended to costs its own file however long the
  // line. A file that one look shows as this process last read it (the same node, size and
  // modification time, still private) is not read again, and while the kind's folder shows the
  // stamp it had before a listing that knew all its records, no file is looked at. A record gone
  // between the folder's listing and its read is left out; other failures are ListArtifacts'.
  base::Result<std::vector<Placement>> ListPlacements(std::string_view kind) const;
  // Of each record of a kind (in name order), the node, size and modification time of its record
  // file and of its log (zero without one), from one listing of the kind's folder and one look at
  // each file, nothing read: a reader that keeps what ReadArtifact answered with the stamps it
  // took before the read knows the answer holds while both stamps are unchanged. A record gone
  // between the listing and its look is left out; other failures are ListArtifacts'.
  struct RecordStamps {
    std::string ID;
    std::uint64_t RecordIno = 0, LogIno = 0;
    std::int64_t RecordSize = 0, RecordMtimeNs = 0, LogSize = 0, LogMtimeNs = 0;
    bool operator==(const RecordStamps&) const = default;
  };
  base::Result<std::vector<RecordStamps>> ListRecordStamps(std::string_view kind) const;

  // ---- Records with their logs (stored_listing.cpp) ---------------------------------------------

  // One record of a listing with its active log.
  struct StoredArtifact {
    std::string ID;   // from the record's file name
    Artifact Record;  // as ReadArtifact answers: the record file brought up to the log
    bool HasLog = false;
    std::string Log;     // the log's bytes as read (decode with DecodeStoredEvents)
    base::Error LogErr;  // the log exists but could not be read ("tcf: open events file: ...")
  };
  // Hands visit the records ListArtifacts gives, in its order and failing as it fails (before
  // any visit), each with its log: the kind's folder is listed once and every record and log is
  // opened and read once. A visit's error ends the walk and is returned.
  [[nodiscard]] base::Error ForEachStoredArtifact(
      std::string_view kind, const std::function<base::Error(StoredArtifact&)>& visit) const;
  // The events of a log's bytes as ReadEvents gives them from the file: blank lines skipped, a
  // last line a crash cut short left out. Errors: "tcf: parse event: <cause>", "tcf: scan events
  // <kind>/<id>: <cause>".
  static base::Result<std::vector<Event>> DecodeStoredEvents(std::string_view log,
                                                             std::string_view kind,
                                                             std::string_view id);

  // ---- Record update (record_update.cpp) -------------------------------------------------------

  // The one read-modify-write of an artifact record outside the append path (tags, pins, branch
  // pointers). Runs under the artifact's append lock and an exclusive flock on its event
  // log, the locks an append holds from its parent check to its record write, so no append's
  // head and count can be lost in between. mutate changes the record it is given and returns
  // whether to write it back; its error ends the call without a write. Returns the record as
  // mutate left it. Errors of ReadArtifact, mutate and WriteArtifact come back unchanged. An
  // artifact that has a record but no log yet gets an empty log to carry the lock.
  base::Result<Artifact> UpdateArtifactRecord(
      std::string_view kind, std::string_view id,
      const std::function<base::Result<bool>(Artifact&)>& mutate);

  // ---- Log rewrite (pruning) (log_rewrite.h/.cpp) ----------------------------------------------

  // Runs rewrite with the artifact's active log locked as an append locks it: the append lock,
  // then an exclusive flock on the file the log's path names (LockEventLogFile). No append of
  // this process, nor of another process that locks through LockEventLogFile, lands between the
  // callback's reads of the log and its replacement. The record file is brought up to the log
  // before the callback runs (its failure is returned and the callback not called). Returns the
  // callback's error. A missing log fails with an error that tests as base::ErrNotExist and the
  // callback is not called.
  class EventLogRewrite;
  [[nodiscard]] base::Error RewriteEventLog(
      std::string_view kind, std::string_view id,
      const std::function<base::Error(EventLogRewrite&)>& rewrite);

  // ---- Within the store package (used by the store's other topics) -----------------------------

  // The private root for one operation (policy: DirPrivate, RepairOwned, AllowExisting): a handle
  // on the root the store keeps open, opened and checked again when the root's path names another
  // node or its owner or mode changed. The caller closes its handle; the store's stays open.
  base::Result<privatefs::Root> OpenPrivateRoot() const;
  // Private open for reading, retrying the three identity races up to 16 times.
  base::Result<platform::File> OpenRead(std::string_view rel) const;
  // The artifact's active log for reading; nullopt when it does not exist. Other failures read
  // "tcf: <op> events file: <cause>".
  base::Result<std::optional<platform::File>> OpenEventLog(std::string_view kind,
                                                           std::string_view id,
                                                           std::string_view op = "open") const;
  // Reads at most limit bytes ("tcf: private sidecar exceeds limit" beyond).
  base::Result<std::string> ReadPrivateRel(std::string_view rel, std::int64_t limit) const;
  // Creates missing parents (private) and replaces the file atomically.
  [[nodiscard]] base::Error WritePrivateRel(std::string_view rel, std::string_view data);
  // The absolute path of an artifact's branch index (the name its lock goes by).
  std::string BranchIndexPath(std::string_view kind, std::string_view id) const;
  // Removes a regular file; a missing one counts as removed.
  [[nodiscard]] base::Error RemovePrivateRel(std::string_view rel);
  // Lists a folder; a missing one is an empty list.
  base::Result<std::vector<platform::DirEntry>> ReadPrivateDir(std::string_view rel) const;
  // The identifiers of a kind's record files in name order (a missing folder lists none).
  // Errors: "tcf: list <kind> artifacts: <cause>".
  base::Result<std::vector<std::string>> ListRecordIDs(std::string_view kind) const;

  // Runs fn under the artifact's append lock and an exclusive flock on its log, the locks
  // an append holds from its parent check to its record write; returns fn's error. An artifact
  // with a record but no log yet gets an empty log to carry the lock. An artifact with neither
  // fails with the record's not-found error when require_artifact is set; otherwise fn runs under
  // the append lock alone.
  [[nodiscard]] base::Error WithArtifactLocked(std::string_view kind, std::string_view id,
                                               bool require_artifact,
                                               const std::function<base::Error()>& fn) const;

  // Brings a record that lags behind its log (a crash between an append's line and its record
  // write) up to the log: the events after the newest one the record shows are counted and
  // applied, or, when it shows none, the record's heads, count and tombstone are rebuilt from the
  // whole log. Called with log locked (exclusive for an append, shared for an export). Nothing is
  // done without a readable record. Usually reads only the last few KiB of the log.
  [[nodiscard]] base::Error ReconcileRecordWithLog(std::string_view kind, std::string_view id,
                                                   const platform::File& log,
                                                   bool flush_folder = true);

  // Adds an appended event's identifier to the artifact's loaded identifier set.
  void CacheAppendedEventID(std::string_view kind, std::string_view id, std::string_view event_id);
  // Drops an artifact's identifier set (DeleteArtifact).
  void DropEventIDIndex(std::string_view kind, std::string_view id);
  // The append lock of an artifact, its own: two artifacts never share one, so appends to
  // different artifacts never wait for each other's flush. Made on first use and kept, at the
  // same address, while the store lives (about 150 bytes for each artifact this process has
  // locked).
  std::mutex& AppendLockFor(std::string_view kind, std::string_view id) const;

  // State that a library above the core keeps per store (the conversation library's fold cache):
  // one default-constructed T per store, made on first use and destroyed with the store. T
  // guards its own members; the reference stays valid for the store's lifetime.
  template <class T>
  T& Attached() const {
    base::MutexLock lock(attached_mu_);
    std::shared_ptr<void>& slot = attached_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  enum class AppendMode { kStrict, kRefreshParent };
  [[nodiscard]] base::Error AppendEventInMode(std::string_view kind, Event event, AppendMode mode,
                                              const std::string* agent,
                                              const std::string* materialized_branch,
                                              const PayloadWriter* streamed = nullptr,
                                              AppendedLine* at = nullptr);
  base::Result<std::string> HeadHashForAppend(std::string_view kind, const Event& event,
                                              std::string_view branch,
                                              const Artifact* record) const;
  // The record file as written, without the log.
  base::Result<Artifact> ReadArtifactFile(std::string_view kind, std::string_view id) const;
  // The record brought up to the log (open, with its stat; null when there is none), answered
  // from recordMemo_ while neither file changed. A log that cannot be read as far as needed
  // leaves the record file's values, its failure in *log_err when given. *record_info receives
  // the record file's stat when given and known (size -1 otherwise).
  base::Result<Artifact> CurrentRecord(std::string_view kind, std::string_view id,
                                       const platform::File* log,
                                       const platform::FileInfo* log_info,
                                       base::Error* log_err = nullptr,
                                       platform::FileInfo* record_info = nullptr) const;
  // Remembers record as the current one for the record file and log identities given.
  void RememberRecord(std::string_view kind, std::string_view id, const Artifact& record,
                      const platform::FileInfo& record_info,
                      const platform::FileInfo& log_info) const;
  // Applies to record the events of the log (open, size bytes) after the newest one it shows, or
  // rebuilds its heads, count and tombstone from the whole log when it shows none. Returns
  // whether the record changed. Usually reads only the last few KiB of the log.
  base::Result<bool> BringRecordUpToLog(Artifact& record, const platform::File& log,
                                        std::int64_t size) const;
  // After an append whose record was not written: counts it, and writes record (exact, the log
  // locked) once kRecordBatch appends have gone unwritten.
  // log_after: the log's stat after the append, when known.
  [[nodiscard]] base::Error DeferRecordWrite(std::string_view kind, std::string_view id,
                                             const Artifact& record,
                                             const platform::FileInfo* log_after);
  // Brings one artifact's record file up to its log under the append locks; the record folder
  // is left to the caller to flush (FlushRecords flushes each folder once for all its records).
  [[nodiscard]] base::Error FlushRecord(std::string_view kind, std::string_view id);
  // WriteArtifact, the folder flushed after the rename unless flush_folder is false.
  [[nodiscard]] base::Error WriteArtifactFlushing(const Artifact& artifact, bool flush_folder);
  // Creates and checks a folder of logs or records once per store (again when it has gone).
  [[nodiscard]] base::Error EnsureEventsDir(const privatefs::Root& root, const std::string& rel);
  // Writes a record file below root under .restore.lock (shared), its folder made when missing
  // and flushed after the rename unless flush_folder is false. No validation (WriteArtifact's).
  [[nodiscard]] base::Error WriteRecordFile(const privatefs::Root& root, const Artifact& artifact,
                                            bool flush_folder);
  base::Result<std::string> RefreshedHeadHashFromLog(std::string_view kind, std::string_view id,
                                                     std::string_view branch) const;
  // The artifact's log for an append, locked exclusively (flock; the caller holds the append lock):
  // the descriptor kept from an earlier append when the log's path still names it, private as
  // before (one flock, one fstatat), else the log opened, created when missing, and locked through
  // LockEventLogFile. *info receives the log's stat.
  base::Result<std::unique_ptr<KeptLog>> LockLogForAppend(
      const privatefs::Root& root, std::string_view kind, std::string_view id,
      const std::string& rel, const std::string& dir_rel, platform::FileInfo* info);
  // The record remembered for the artifact when the log is still the one it was made from
  // (log_info) and one fstatat shows the record file unchanged and private; *record_info
  // receives that stat. nullopt otherwise: the caller reads the record.
  std::optional<Artifact> RememberedRecord(const privatefs::Root& root, std::string_view kind,
                                           std::string_view id, const platform::FileInfo& log_info,
                                           platform::FileInfo* record_info) const;
  // The source path of the record remembered for the artifact while one fstatat shows its file as
  // it was when remembered (a record keeps the source path it was created with); nullopt
  // otherwise: the caller reads the record.
  std::optional<std::string> RememberedSourcePath(const privatefs::Root& root,
                                                  std::string_view kind, std::string_view id) const;
  KeptLogs kept_logs_;  // logs kept open between appends

  std::string root_;
  std::shared_ptr<FileOps> file_ops_ = std::make_shared<FileOps>();
  mutable base::Mutex append_locks_mu_;
  // key: kind, one NUL byte, artifact id. The mutexes never move: they are taken in order from
  // blocks of kAppendLockBlock, so that a first start's thousands of locks, made by the import
  // threads between the allocations of the files they read, do not each keep a page of those
  // threads' heaps resident once the rest is freed. The table itself is copied into fresh
  // storage once it settles (RepackSettledTables).
  static constexpr std::size_t kAppendLockBlock = 256;
  mutable std::unordered_map<std::string, std::mutex*> append_locks_
      TV_GUARDED_BY(append_locks_mu_);
  mutable std::vector<std::unique_ptr<std::mutex[]>> append_lock_blocks_
      TV_GUARDED_BY(append_locks_mu_);
  mutable std::size_t append_locks_in_last_block_ TV_GUARDED_BY(append_locks_mu_) =
      kAppendLockBlock;
  mutable base::SettledRepack append_locks_repack_ TV_GUARDED_BY(append_locks_mu_);

  // The open private root and the identity (device, inode, mode, owner) it was checked with.
  mutable base::Mutex root_mu_;
  mutable privatefs::Root open_root_ TV_GUARDED_BY(root_mu_);
  mutable platform::NodeIdentity open_root_id_ TV_GUARDED_BY(root_mu_);

  // Records left behind their log by this process's appends; key kind, NUL, id.
  struct PendingRecord {
    std::string ArtifactKind, ID;
    int Appends = 0;
  };
  base::Mutex pending_mu_;
  std::unordered_map<std::string, PendingRecord> pending_records_ TV_GUARDED_BY(pending_mu_);

  // The last record brought up to its log, per artifact, with the identities (device, inode,
  // size, modification time) of the record file and the log it was made from: while both are
  // unchanged it is the answer, with no decoding. Cleared when it holds kRecordMemoSize records.
  struct FileStamp {
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, MtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  static FileStamp StampOf(const platform::FileInfo& info) {
    return FileStamp{info.ID.Dev, info.ID.Ino, info.Size, info.MtimeNs};
  }
  struct MemoRecord {
    FileStamp Record, Log;
    Artifact Value;
  };
  static constexpr std::size_t kRecordMemoSize = 4096;
  std::function<void(std::string_view, std::string_view)> read_observer_;
  mutable base::Mutex record_memo_mu_;
  mutable std::unordered_map<std::string, MemoRecord> record_memo_ TV_GUARDED_BY(record_memo_mu_);
  mutable base::SettledRepack record_memo_repack_ TV_GUARDED_BY(record_memo_mu_);

  // The placements ListPlacements read, by kind and record ID, with the stamp of the file each
  // was read from. A kind's listing lets go of the records it no longer finds, so this holds one
  // small entry per record of the store. Folder: the stamp the kind's folder had before a listing
  // that knew every record in it, kept only once that stamp's time is SourcePathIndex::kRacyStamp
  // old. Every record write renames into the folder, and a removal unlinks there, so while the
  // folder shows that stamp again no record file was added, replaced or removed.
  struct KnownPlacement {
    FileStamp Record;
    Placement Value;
  };
  struct KnownPlacements {
    std::unordered_map<std::string, KnownPlacement> ByID;
    std::optional<FileStamp> Folder;
    // Listings ended: one that another ended meanwhile does not keep its folder stamp (what the
    // other entered may be older than that stamp).
    std::uint64_t Listings = 0;
  };
  mutable base::Mutex placements_mu_;
  mutable std::map<std::string, KnownPlacements, std::less<>> placements_
      TV_GUARDED_BY(placements_mu_);

  // Which record files show the whole of their log, by the stamps both files had when that was
  // seen (a record the log brought up to nothing, or one this process wrote from the log it had
  // just appended to or read): while both stamps are unchanged the log's tail need not be read to
  // find the record in step. Kept across a restart in the store root's ".records-in-step.json"
  // once KeepRecordsInStep was called (read on first use, written by FlushRecords when it
  // changed), so that a start does not read the tail of every log. Key: kind, NUL, id. Cleared
  // when it holds kRecordsInStepSize.
  struct InStep {
    FileStamp Record, Log;
  };
  static constexpr std::size_t kRecordsInStepSize = 1 << 16;
  bool RecordInStep(const std::string& key, const platform::FileInfo& record_info,
                    const platform::FileInfo& log_info) const;
  void NoteRecordInStep(const std::string& key, const platform::FileInfo& record_info,
                        const platform::FileInfo& log_info) const;
  // The same for the record file root holds now, just written in step with log_info.
  void NoteWrittenRecordInStep(const privatefs::Root& root, std::string_view kind,
                               std::string_view id, const platform::FileInfo& log_info) const;
  void LoadRecordsInStep() const TV_REQUIRES(in_step_mu_);
  void SaveRecordsInStep();
  void ForgetRecordInStep(const std::string& key);
  mutable base::Mutex in_step_mu_;
  bool keep_in_step_ TV_GUARDED_BY(in_step_mu_) = false;
  mutable bool in_step_loaded_ TV_GUARDED_BY(in_step_mu_) = false;
  mutable bool in_step_changed_ TV_GUARDED_BY(in_step_mu_) = false;
  mutable std::unordered_map<std::string, InStep> in_step_ TV_GUARDED_BY(in_step_mu_);
  mutable base::SettledRepack in_step_repack_ TV_GUARDED_BY(in_step_mu_);

  // The newest event of each log this process read or appended, with the stamp of the log it
  // belongs to. Payloads are kept up to kLastEventPayloadMemoBytes each and
  // kLastEventMemoPayloads together (others let go first when one more would not fit); the memo
  // is cleared when it holds kLastEventMemoSize logs.
  struct LastEventMemo {
    FileStamp Log;
    EventSummary Summary;
    base::RawJSON Payload;  // kept payload
    bool PayloadKept = false;
    // The payload was kept or asked for since the last ReleaseQuietPayloads.
    bool PayloadUsed = true;
    // The event that was the newest before this one was appended, when the log was as remembered
    // then (payload empty).
    std::optional<EventSummary> Previous;
  };
  static constexpr std::size_t kLastEventMemoSize = 4096;
  // The memo of key while its log is as log says; its payload copied only with_payload.
  std::optional<LastEventMemo> RememberedLastEvent(const std::string& key,
                                                   const platform::FileInfo& log,
                                                   bool with_payload) const;
  // Remembers event (its payload when short) as the newest of a log as log says; the summary.
  EventSummary RememberLastEvent(std::string key, const platform::FileInfo& log, Event& event,
                                 std::optional<EventSummary> previous = std::nullopt) const;
  // The same for a memo made without the event's payload (a streamed line's summary).
  void RememberLastEventMemo(std::string key, LastEventMemo m) const;
  void ForgetLastEvent(const std::string& key) const;
  // The memo's summaries of the newest events of long logs (over kLastEventPayloadMemoBytes),
  // kept across a restart in the store root's ".newest-events.json" beside the records in step
  // (read on first use once KeepRecordsInStep was called, written by FlushRecords when it
  // changed): the first append after a start then knows the event before it without reading that
  // line, which may be a long conversation's whole state. Each holds only while its log's stamp
  // is unchanged, as the records in step do.
  void LoadNewestEventsLocked() const TV_REQUIRES(last_event_memo_mu_);
  void SaveNewestEvents();
  mutable base::Mutex last_event_memo_mu_;
  mutable std::unordered_map<std::string, LastEventMemo> last_event_memo_
      TV_GUARDED_BY(last_event_memo_mu_);
  mutable std::int64_t last_event_memo_payloads_ TV_GUARDED_BY(last_event_memo_mu_) = 0;
  mutable base::SettledRepack last_event_memo_repack_ TV_GUARDED_BY(last_event_memo_mu_);
  mutable bool newest_loaded_ TV_GUARDED_BY(last_event_memo_mu_) = false;
  // The memo changed since the file was last read or written: a save that finds it unchanged
  // (the minute tick of an idle daemon) encodes nothing.
  mutable bool newest_changed_ TV_GUARDED_BY(last_event_memo_mu_) = false;
  std::string newest_saved_ TV_GUARDED_BY(last_event_memo_mu_);  // the file's text as last written

  base::Mutex events_dirs_mu_;
  // events folders checked by EnsureEventsDir
  std::set<std::string, std::less<>> events_dirs_ TV_GUARDED_BY(events_dirs_mu_);

 public:
  // The event-identifier index: per artifact, the identifiers of its active log. A set is built
  // from the log outside eventIDIndexMu_ (lookups of other artifacts and appends go on meanwhile;
  // a second lookup of the same artifact waits for the build); identifiers appended during the
  // build are kept aside and merged. Built sets are evicted least recently used first once more
  // than kEventIDIndexArtifacts sets or kEventIDIndexIDs identifiers are held.
  static constexpr std::size_t kEventIDIndexArtifacts = 1024;
  static constexpr std::size_t kEventIDIndexIDs = 262144;

 private:
  struct EventIDSet {
    std::set<std::string, std::less<>> Ids;
    std::vector<std::string> AppendedWhileBuilding;
    bool Building = true;
    std::list<std::string>::iterator Lru;  // valid once built
  };
  // Guards the index and every EventIDSet in it (the sets' members cannot name it).
  base::Mutex event_id_index_mu_;
  base::CondVar event_id_index_built_;
  // key: kind, one NUL byte, artifact id
  std::unordered_map<std::string, std::shared_ptr<EventIDSet>> event_id_index_
      TV_GUARDED_BY(event_id_index_mu_);
  // keys of built sets, most recently used first
  std::list<std::string> event_id_index_lru_ TV_GUARDED_BY(event_id_index_mu_);
  std::size_t event_id_index_i_ds_ TV_GUARDED_BY(event_id_index_mu_) =
      0;  // identifiers in built sets
  void EvictEventIDSets() TV_REQUIRES(event_id_index_mu_);

  mutable base::Mutex attached_mu_;
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> attached_
      TV_GUARDED_BY(attached_mu_);
};

// ---- Line-level helpers of the log (package functions)
// -------------------------------------------

struct PreviousLine {
  std::string Bytes;
  std::int64_t NextEnd = 0;
  bool Found = false;
};
base::Result<PreviousLine> ReadPreviousNonEmptyLine(const platform::File& file, std::int64_t end);

// The end of a log: the bytes after its last line feed are a whole event that only lost its line
// feed (whole; the append's recovery gives it one), a line cut short by a crash (torn: no event,
// never acknowledged; the recovery copies it aside and cuts it off), or nothing.
struct TornTail {
  std::int64_t Start = 0;  // the first byte after the last line feed (when whole or torn)
  bool Whole = false;
  bool Torn = false;
};
base::Result<TornTail> FindTornTail(const platform::File& log, std::int64_t size);
// size, or where a torn last line starts: the log's bytes that hold whole lines.
base::Result<std::int64_t> CompleteLogSize(const platform::File& log, std::int64_t size);

// Reads [offset, end) of an open file with positioned reads (the file's position is not used).
class RangeReader : public platform::Reader {
 public:
  RangeReader(const platform::File& file, std::int64_t offset, std::int64_t end)
      : file_(file), offset_(offset), end_(end) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  const platform::File& file_;
  std::int64_t offset_;
  std::int64_t end_;
};

// Reads the non-blank lines ending at or before end one after another, newest first, as
// ReadPreviousNonEmptyLine does, but through one buffer: each byte of the file is read about
// once (chunks of 64 KiB; a line longer than a chunk is searched for in chunks doubling up to
// 1 MiB and then read whole), however short the lines are.
class BackwardLineReader {
 public:
  BackwardLineReader(const platform::File& file, std::int64_t end) : file_(file), pos_(end) {}
  // The previous non-blank line; found is false at the start of the file. next_end is where the
  // walk goes on (the line's LF), as ReadPreviousNonEmptyLine reports it.
  base::Result<PreviousLine> Previous();

 private:
  // Replaces the buffer by the file's bytes [end - want, end) (from 0 at most).
  base::Error Load(std::int64_t end, std::int64_t want);

  const platform::File& file_;
  std::int64_t pos_;  // bytes before pos_ have not been returned
  std::string buf_;   // the file's bytes [buf_start_, buf_start_ + buf_.size())
  std::int64_t buf_start_ = 0;
};

// Splits a reader into lines at LF for the forward readers: one CR before the LF (or at the end
// of a last line without LF) is removed; empty lines are returned too. The buffer starts at
// 64 KiB and grows to max_line bytes; a line that does not fit with its line end fails the scan
// with "event line exceeds <max_line> bytes".
class EventLineScanner {
 public:
  explicit EventLineScanner(platform::Reader& reader, std::int64_t max_line = kMaxEventLineBytes);
  // The next line, valid until the next call; false at the end of the input or on failure.
  bool Next(std::string_view& line);
  // The failure that ended the scan (a read error or a line over the limit); empty at the end.
  const base::Error& Err() const { return err_; }
  // Whether the line Next returned last ended in a line feed (false only for a last line).
  bool Terminated() const { return terminated_; }

 private:
  platform::Reader& reader_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t start_ = 0;  // first unreturned byte of buf_
  std::size_t end_ = 0;    // end of the bytes read into buf_
  bool eof_ = false;
  bool terminated_ = true;
  base::Error err_;
};

// Reads an open file to its end and closes it; more than bound bytes is "security: resource limit
// exceeded", found from the file's size before reading where it is a regular file, else after
// bound + 1 bytes, so no more than that is ever held.
base::Result<std::string> ReadFileBounded(platform::File file, std::int64_t bound);

}  // namespace torvelin::tcf
