#pragma once
// The importer: the road of one settled native file into the store. It takes an import slot,
// the read side of the native-restore gate and the file's path lock, refuses a file over the size
// limit, lets the adapter that owns the file import it (primary_import.cpp), tells the artifacts
// that really changed from the rest (their heads before and after), records a conflict when two
// agents changed one artifact at once (conflicts.cpp), and hands the clean commits to the fan-out
// while the path lock is held. It also keeps what each agent file last held in step with the
// store (reconcile.cpp), so that the writer can import a destination before replacing it and
// merge two edits.
//
// Who may call: the intake (the debouncer's settle callback and the scans hand it every file),
// the writer (ReconcileDestination, AbsorbOwnWrite, ContentOf), the deferred queue (the re-read of
// a diverged session), the Orchestrator (which wires it) and tests through EngineTestPeer.
//
// The methods are split over files by concern:
//   import.cpp          the road: slots, gate, path lock, size limit, hand-over, announcements
//   primary_import.cpp  which adapter imports a file; source-path heads and commit detection
//   conflicts.cpp       conflict detection and automatic resolution
//   reconcile.cpp       files changed in two agents: the import before a write, merges, in step
//   seeding.cpp         the origin-session repair after an agent's own session was imported
//   reread.cpp          the re-read of a diverged native session
//
// Lock order: large-import slot, general import slot, read side of the native-restore gate, one
// path lock; then mu_ (held only for table updates, never across an adapter call, a store write
// or a wait).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/repack.h"
#include "internal/base/task.h"
#include "internal/sync/agent_notes.h"
#include "internal/sync/discoveries.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/guard.h"
#include "internal/sync/loops.h"
#include "internal/sync/scan_cache.h"
#include "internal/sync/sync_bases.h"
#include "internal/watcher/debouncer.h"

namespace torvelin::syncd {

class RemoteBridge;

// The result of importing one path.
struct Disposition {
  bool Handled = false;
  bool Withheld = false;  // an agent that could import the file was blocked or unavailable
  bool Failed = false;    // an adapter took the file and failed: a later scan tries it again
  // Every failure holds while the file stays as it is (the reader refused it, or its session
  // diverged from canonical): a later scan waits for a change or a backoff.
  bool Lasting = false;
};

// For the debug log: the short digest of the content text an import read (empty: none read, or
// debug logging off) and whether it committed a change.
struct ImportTrace {
  std::string ReadDigest;
  bool Committed = false;
};

// The short digest of a content text for the debug log: the first 12 hex digits of its SHA-256.
// Only canonical content texts are given (a tool's holds secret references, never their values).
std::string ContentDigest(std::string_view text);

class Importer {
 public:
  Importer(EngineCore& core, AgentNotes& notes, Discoveries& discoveries, RecursionGuard* guard,
           DestFingerprints& fingerprints, ImportScanCache* scan_cache);

  // ---- wiring, before the engine's tasks run ----
  // Where clean commits go on: Config::Fanout when set, else the engine's writer.
  void SetFanOut(FanOut* fan_out) { fan_out_ = fan_out; }
  // Where each commit is forwarded to the user's other devices (once a publisher is set).
  void SetRemote(RemoteBridge* remote) { remote_ = remote; }
  // The debouncer whose quiet period tells a file being saved (RecentlyModified).
  void SetDebouncer(watcher::Debouncer* debouncer) { debouncer_ = debouncer; }
  // Told of every file the road imported (the recent-session scan's hot set).
  void SetImportedObserver(std::function<void(const std::string&)> fn) {
    imported_ = std::move(fn);
  }
  // Reads the index of artifacts by source path (at construction, once the store is open).
  void BuildSourcePathHeadIndex();

  // ---- the road ----
  // Imports one path. In absorbing mode (the re-read of a diverged native session) the fresh
  // conversations are queued as deferred writes instead of being checked and fanned out.
  // trace: filled for the debug log.
  Disposition HandleEventWithDisposition(const std::string& path, bool absorb = false,
                                         ImportTrace* trace = nullptr);
  // Forwards the artifact's newest event to the user's other devices unless it was handed over
  // already in this run, or the artifact is held by a conflict. The import road's commits go out
  // here, and so does a change the engine's own read of a file took in (before writing it, or
  // right after), which the watcher's import may or may not count as its own: either way the
  // event goes out once (a second publication of one event stays in the outbox for good, its
  // commit refused by the publish watermark).
  void ForwardUnsent(const std::string& artifact_id);
  // While held (the start-up's first import of every file), imports commit but fan out no
  // memory, skill or tool; Release fans out what was held.
  void HoldFanOut();
  void ReleaseFanOut(const base::Context& ctx);
  // The per-kind snapshot cadence (kind -> event count; 0 or absent: no cadence snapshot),
  // replaced by a settings reload while imports run.
  std::map<std::string, uint64_t> SnapshotCadence();
  void SetSnapshotCadence(std::map<std::string, uint64_t> cadence);
  // Copies the per-file tables below into fresh storage once settled (base/repack.h).
  void RepackSettledTables();

  // ---- primary import and commit detection ----
  // Artifact ID -> its record as read once after a commit; the steps after the commit use these
  // values rather than reading the record again.
  using Records = std::map<std::string, tcf::Artifact>;
  Records ReadRecords(const std::vector<std::string>& ids);
  struct PrimaryImport {
    adapter::Adapter* Ad = nullptr;
    std::vector<std::string> Ids;
    Records Imported;  // ImportOnly: the imported artifacts' records once the import is done
    bool Handled = false;
    bool Withheld = false;
    bool Failed = false;     // an Import failed other than by refusing the file
    bool Lasting = false;    // see Disposition
    bool Unsettled = false;  // the file changed while it was read: what was read may be half a save
    // For the debug log (only while it is on): digests of the text read from the file and of a
    // merge the import committed on top of it (empty: none).
    std::string ReadDigest;
    std::string MergedDigest;
  };
  PrimaryImport PrimaryImportWithDisposition(const base::Context& ctx, const std::string& path);
  using Heads = std::map<std::string, std::string>;  // artifact ID -> head event hash
  Heads SourcePathHeadHashes(const std::string& path);
  Heads SourcePathHeadHashesFromIndex(const std::string& path);
  void ExpandPriorHeadsForImportedSources(const std::string& path,
                                          const std::vector<std::string>& ids,
                                          const Records& records, Heads& prior);
  void RefreshSourcePathHeads(const Records& records);
  std::vector<std::string> FreshlyCommittedIDs(const std::vector<std::string>& ids,
                                               const Heads& prior, const Records& records);

  // ---- conflicts ----
  // Records a conflict of the artifact's last two edits; resolved is set when an equivalent pair
  // was resolved automatically (an event was appended, so the record has moved on).
  bool MaybeRecordConflict(adapter::Adapter* importing, const tcf::Artifact& artifact,
                           bool* resolved = nullptr);
  static ConflictHead ConflictHeadFromEvent(const tcf::Event& ev);
  // ---- files changed in two agents (reconcile.cpp) ----
  // Whether dest is a copy the engine made that no save of the user's has changed since.
  bool UntouchedCopy(const std::string& dest);
  // Whether dest, untouched since it last held a text in step, holds that text from a newer
  // event than art's newest (the newest event of the artifact dest feeds holds the text and is
  // later by its recorded time), and art's text is another: a pass over every artifact must not
  // write art's older text over it.
  bool HoldsNewerText(const tcf::Artifact& art, const std::string& dest);
  // dest's fingerprint when the file still holds the bytes it held when last in step (base_entry)
  // and was last seen holding them; nullopt when it changed since, or when that is not known.
  std::optional<DestFingerprint> UntouchedSinceInStep(
      const std::string& dest, const std::optional<SyncBases::Entry>& base_entry);
  // Whether dest holds other bytes than it held when last in step (or never was in step).
  bool EditedSinceInStep(const std::string& dest) {
    return !UntouchedSinceInStep(dest, bases_->Base(dest));
  }
  // Whether incoming, the text of art (another device's, fed by no file here), is an older text
  // of the file whose state in step is base_entry.
  bool OlderTextOfFile(const tcf::Artifact& art, const std::string& incoming,
                       const std::optional<SyncBases::Entry>& base_entry);
  // Whether art's own file dest still holds the text it was last read holding (then recorded as
  // written over as it is).
  bool UnchangedSinceRead(const tcf::Artifact& art, const std::string& dest);
  // Whether a write of incoming_id's text into the file that feeds dest_id would cross the bounds
  // of an open conflict: one of the two is held apart in a conflict the other is no member of (or
  // each in another). Each member file keeps its own text until the user resolves it, and every
  // other file keeps the text it held: a merge made across would be made against a text the
  // member no longer holds in step, and take the line the user replaced back in.
  bool AcrossConflict(const std::string& incoming_id, const std::string& dest_id);
  // When resolved's newest event resolves a conflict: the last text it and other both held (the
  // text a file the conflict held out kept, and edited from, while the members were apart);
  // nullopt otherwise, or when none is found.
  std::optional<std::string> BaseUnderResolution(const std::string& kind,
                                                 const std::string& resolved,
                                                 const std::string& other);
  // Whether one of the artifact's recent events holds text.
  bool RecentlyHeld(const std::string& kind, const std::string& artifact_id,
                    const std::string& text);
  // Records that the engine's write just made dest (or wrote again into such a copy) as a copy of
  // another file's text, when it read the write back as its own.
  void NoteCopy(const std::string& dest);
  // What a fan-out write of an artifact into another agent's file does after that file was
  // imported first: write, nothing (the file already holds it), or hold the write (the file
  // holds an edit that could not be merged, or could not be read).
  // skip: the artifact is written nowhere (a skill whose file now feeds another skill).
  enum class DestAction { kWrite, kInStep, kHeld, kSkip };
  struct DestDecision {
    DestAction Action = DestAction::kWrite;
    base::Error Err;         // why the write is held
    bool Retry = false;      // held for now: the write is to be retried later
    std::string FollowUpID;  // the file's own artifact got a change: fan it out as well
    adapter::Adapter* FollowUpAd = nullptr;
    bool PairConflict = false;  // held because the two files' edits overlap (a pair conflict)
    // The artifact's text the decision to write was made for (its newest when dest was
    // reconciled, or the merge committed then); nullopt for kinds not reconciled.
    std::optional<std::string> Reconciled;
    // For the debug log (only while it is on): digests of the incoming text, of what dest was
    // read holding, and of a merge committed (empty: none).
    std::string IncomingDigest;
    std::string ReadDigest;
    std::string MergedDigest;
  };
  // Imports dest (which adapter ad writes), then decides against the text dest and the
  // artifact's source file last held in step: an untouched dest is replaced; two edits are
  // merged (the merge is committed to the artifact and written into its source file too); edits
  // that overlap are recorded as a conflict and both files keep their text. src_before: what the
  // source file last held in step when the fan-out call began (null: read it now); a write of
  // the same call into another agent moves that record on, and a later destination of the call
  // is still decided against the text it was edited from.
  DestDecision ReconcileDestination(adapter::Adapter* ad, const tcf::Artifact& art,
                                    const std::string& dest, adapter::Adapter* source,
                                    const std::optional<SyncBases::Entry>* src_before = nullptr);
  // After the engine wrote art's content into dest: imports dest into its own artifact without
  // fanning it out (so an undo there is a change), and records content as the text dest holds
  // in step. source_path: the file the content came from, recorded in step too when it was read
  // there last.
  // A save found right after the write: the file's adapter and artifact, to be fanned out.
  // earlier: the artifact's text as the write began (the file holds it, not content, when an
  // import committed content during the write; that import's own fan-out writes content).
  // read_back: set, while debug logging is on, to the digest of what the read-back read.
  std::optional<std::pair<adapter::Adapter*, std::string>> AbsorbOwnWrite(
      const std::string& dest, const tcf::Artifact& art, const std::string& content,
      const std::string& source_path, const std::optional<std::string>& earlier = std::nullopt,
      std::string* read_back = nullptr);
  void RecordInStep(const std::string& path, const std::string& content, const std::string& hash);
  // The source file too, when content is what was read there last.
  void RecordSourceInStep(const std::string& source_path, const std::string& content);
  // Whether the file was written within the quiet period (by the wall clock: file times are).
  bool RecentlyModified(const std::string& path);
  [[nodiscard]] base::Error CommitMerged(const std::string& kind, const std::string& artifact_id,
                                         const tcf::Event& parent, const std::string& content);
  // Writes into path (holding keep, the text of artifact_id) from's edits outside the overlap;
  // whether path holds them now.
  bool WriteAroundOverlap(const std::string& kind, const std::string& artifact_id,
                          const std::string& base_text, const std::string& from,
                          const std::string& keep, const std::string& path, adapter::Adapter* ad);
  // Commits next to artifact_id (whose newest text must still be keep, what path holds) and
  // writes it into path; whether path holds next now.
  bool WriteInsteadOfKept(const std::string& kind, const std::string& artifact_id,
                          const std::string& keep, const std::string& next, const std::string& path,
                          adapter::Adapter* ad);
  // Two files that never held one text, each kept in a conflict: carries the lines the
  // incoming text added since its file was last recorded into dest, and records both files'
  // texts as held apart.
  void CarryApart(const tcf::Artifact& art, const std::string& own_id,
                  const std::optional<SyncBases::Entry>& src_entry,
                  const std::optional<SyncBases::Entry>& dest_entry, const std::string& incoming,
                  const std::string& current, const std::string& dest, adapter::Adapter* ad);
  // Records that the files of record_id (incoming, its newest event ours) and other_id (dest,
  // theirs) could not be merged: one conflict, joined with any either already belongs to, its
  // heads every member file's newest text named by that file's agent (agents: artifact ID ->
  // the agent whose file fed it, as far as the caller knows).
  void RecordPairConflict(const std::string& kind, const std::string& record_id,
                          const std::string& other_id, const tcf::Event& theirs,
                          const tcf::Event& ours, const std::string& dest,
                          const std::map<std::string, std::string>& agents);
  // The artifact's current content text (memory, skill and tool kinds); nullopt for other kinds
  // or an unreadable payload.
  std::optional<std::string> ContentOf(const std::string& kind, const std::string& artifact_id);
  // Two files of an unmerged pair that hold the same text again (one took the other's text,
  // servers or secrets) have nothing left to resolve: the pair's conflict ends (of three or more
  // files, once all hold one text). An edit of a file alone ends nothing: the conflict keeps its
  // ID while edits go on, and the next fan-out decides again.
  void ClearPairConflictInStep(const std::string& a, const std::string& b);
  SyncBases& Bases() { return *bases_; }
  // The content text of a payload of the kind (memory, skill and tool kinds); nullopt otherwise.
  static std::optional<std::string> PayloadContent(const std::string& kind,
                                                   const base::RawJSON& payload);
  // The payload that gives artifact_id the content chosen in a resolution, in the artifact's own
  // format. Errors: no newest event, a payload that does not decode, and for a tool a server
  // set that refers to secrets not kept under artifact_id.
  base::Result<base::RawJSON> ResolvedPayload(const std::string& kind,
                                              const std::string& artifact_id,
                                              const std::string& content);
  // The files' path locks, for an operation that writes files outside the import road.
  PathLockSet& SourcePathLocks() { return source_path_locks_; }
  // Held by the writer from ReconcileDestination until the written file is absorbed, for the
  // kinds reconciled (empty for the others). One reconciling write at a time: a merge committed
  // to an artifact is in its files before another write imports one of them (which would read
  // the file without the merge and take that for the user removing its lines).
  std::unique_lock<std::recursive_mutex> Reconciling(const std::string& kind);
  // Whether the artifact's newest event is an edit its file made on top of the text it held
  // (recorded by the import that committed it; asked once).
  bool TakeEditOnTop(const std::string& artifact_id);
  // Whether every artifact a file fed before its import (prior: at least one) is a conversation.
  bool FeedsConversationsOnly(const Heads& prior);
  bool SupersededSkill(const tcf::Artifact& art);
  // Whether the debug log is on (the content digests are computed only then).
  bool Debugging() const;
  // ctx telling the export what the engine saw at dest when it decided to write it: the
  // fingerprint recorded at its last import or write (recorded), else the file as it is now. A
  // save that lands before the export reads the file is then kept.
  base::Context WithSeenDest(const base::Context& ctx, const std::string& dest, bool recorded);

  // ---- repairs and re-reads ----
  // records: the artifacts as the import has just read them (null: read here).
  void QueueOriginSessionRepairs(adapter::Adapter* ad, const std::string& path,
                                 const std::vector<std::string>& ids,
                                 const Records* records = nullptr);
  // Re-reads a diverged native session in absorbing mode, at most 4 times in 10 minutes and once
  // per version of the file; true when the rate limit refused the re-read.
  bool NudgeDivergedNativeImport(const std::string& agent, const std::string& artifact_id,
                                 const std::string& path);
  void DeferAbsorbedConversationFanOut(const std::vector<std::string>& ids);

 private:
  bool AcquireImportSlot(const std::string& path, std::function<void()>& release);
  bool ShouldReportOversize(const std::string& path);
  void ClearOversizeReported(const std::string& path);
  void RecordOversizeArtifact(const std::string& path, int64_t size, int64_t limit);
  // Announces the artifact with its record as it is now (the fan-out's credits included), read
  // under kind when the import knows it ("": every kind is looked under).
  void PublishArtifactSyncedEvent(adapter::Adapter* ad, const std::string& id,
                                  const std::string& path, std::string_view kind);
  // A snapshot of the artifact when the import's commit brought its event count to a multiple of
  // its kind's cadence (the record as the import read it; a merge the fan-out committed since is
  // counted with the next change).
  void MaybeSnapshot(const tcf::Artifact& artifact);

  // Conflict helpers.
  bool LinearConversationDelta(const tcf::Event& earlier, const tcf::Event& later);
  // The conversation's last edit is a linear delta on the one before it, no conflict is recorded,
  // and the store knew both without reading the log (so a long state before a row is not read
  // back per row); false when that cannot be told so cheaply.
  bool LinearDeltaOnTop(const tcf::Artifact& artifact);
  void ClearExactLinearConversationConflict(const std::string& artifact_id,
                                            const std::vector<tcf::Event>& recent);
  bool IsAuthenticatedAdjacentAssistantCorrection(adapter::Adapter* importing,
                                                  const std::string& artifact_id,
                                                  const std::vector<tcf::Event>& recent);
  bool EquivalentConversationProjection(const std::string& artifact_id, const tcf::Event& later);
  // later is a whole state appended right on earlier (its parent, same branch) whose visible
  // turns begin with every turn of the branch as earlier left it: a session continued in another
  // agent, read back whole, not a second head.
  bool ConversationContinuesParent(const std::string& artifact_id, const tcf::Event& earlier,
                                   const tcf::Event& later);
  bool AutoResolveEquivalentConflict(const tcf::Artifact& artifact, const tcf::Event& earlier,
                                     const tcf::Event& later);

  // Imports the file with the import road's bookkeeping (heads, fingerprints, scan cache) and
  // nothing else: no conflict check, no fan-out. The import and the IDs that really changed.
  // written: the artifact (kind, ID) the engine has just written into the file, if any, and
  // wrote its text as written.
  std::pair<PrimaryImport, std::vector<std::string>> ImportOnly(
      const std::string& path, const std::pair<std::string, std::string>& written = {},
      const std::optional<std::string>& wrote = std::nullopt);
  // The steps of ReconcileDestination.
  // The text the incoming artifact and dest are merged against when the incoming text is no edit
  // of what dest last held in step (apart: the two were kept apart since a conflict); nullopt
  // when it is one.
  std::optional<std::string> DivergedBase(const tcf::Artifact& art, const std::string& incoming,
                                          const std::optional<SyncBases::Entry>& base_entry,
                                          const std::optional<SyncBases::Entry>& src_entry,
                                          bool apart);
  // The three texts of a merge into dest: what both held, the artifact's, dest's as read.
  struct MergeTexts {
    const std::string& Base;
    const std::string& Incoming;
    const std::string& Current;
  };
  // The text one file held when the engine made the other side's text (a merge) from it, when
  // that file missed the merge's write and is to be merged against that text instead of the one
  // in step; nullopt otherwise.
  std::optional<std::string> HeldWhenMerged(const tcf::Artifact& art, const std::string& incoming,
                                            const std::string& current, const std::string& dest,
                                            const std::optional<SyncBases::Entry>& base_entry,
                                            const std::optional<SyncBases::Entry>& src_entry);
  // The merge of the incoming text and dest's (nullopt: their edits overlap); merged_on is set to
  // the text a merge was made against when it is to be noted. from_held: t.Base is what
  // HeldWhenMerged found, and no older merge is caught up.
  std::optional<std::string> MergeDestination(const tcf::Artifact& art, const MergeTexts& t,
                                              const std::optional<std::string>& diverged,
                                              bool apart,
                                              const std::optional<SyncBases::Entry>& base_entry,
                                              const std::optional<SyncBases::Entry>& src_entry,
                                              bool from_held,
                                              std::optional<std::string>& merged_on);
  // Two artifacts' overlapping edits: each file keeps its text there and takes the other's edits
  // around it. dest_changed: dest's read brought a change of its own artifact.
  void KeepBothAroundOverlap(DestDecision& d, const tcf::Artifact& art, const std::string& own_id,
                             const MergeTexts& t, const std::optional<SyncBases::Entry>& src_entry,
                             const std::optional<SyncBases::Entry>& base_entry,
                             const std::string& dest, adapter::Adapter* dest_ad,
                             adapter::Adapter* source, bool dest_changed);
  // The artifact's newest event when its text is reconciled with its destinations (d holds that
  // text); nullopt when it is not (d says whether the write is skipped).
  std::optional<tcf::FoundEvent> IncomingHead(DestDecision& d, const tcf::Artifact& art);
  // The hash of what path was last seen holding ("" when unknown).
  std::string LastSeenHash(const std::string& path);
  // Imports dest before it is written; false when that decided d (held: being saved, or not
  // readable). imp and fresh: the import, as ImportOnly gives it.
  bool ImportDestFirst(DestDecision& d, const std::string& dest, PrimaryImport& imp,
                       std::vector<std::string>& fresh);
  // Of the artifacts dest's import named, art's own, else the first of art's kind; "" for none.
  std::string OwnArtifactOf(const tcf::Artifact& art, const std::vector<std::string>& ids);
  // A merge committed to art goes into its source file too (unless it is dest, or changed).
  void WriteMergeIntoSource(const tcf::Artifact& art, const std::string& merged,
                            const std::string& dest, adapter::Adapter* source);
  // The steps of ImportOnly.
  // Whether path is in the middle of a save and not read now: emptied (within the quiet period,
  // or a memory that held text), or no longer as the engine's write just left it.
  bool InMidSave(const std::string& path, const std::optional<DestFingerprint>& dest_fp,
                 const std::pair<std::string, std::string>& written, const std::string& fed_kind,
                 const std::string& fed_id);
  // What a settled import read from its file, and the merge it made into a shared artifact.
  struct ReadBack {
    std::map<std::string, std::string>
        ReadText;            // artifact ID -> the text the file was read holding
    std::string OwnEvent;    // the event this import committed, if any
    bool Merged = false;     // a merge committed and written back into the file
    bool MergedAny = false;  // a merge committed
  };
  ReadBack ReadBackAndMerge(const std::string& path, PrimaryImport& imp,
                            const std::map<std::string, tcf::Event>& before,
                            const std::optional<std::string>& wrote, bool lagging);
  // Records the import's edit of fed (kind, ID) as made on top of its artifact's newest text
  // when it was; an undo of a write not read back joins fresh.
  void NoteEditsOnTop(const PrimaryImport& imp, std::vector<std::string>& fresh,
                      const std::map<std::string, tcf::Event>& before,
                      const std::pair<std::string, std::string>& fed,
                      const std::optional<std::string>& held,
                      const std::optional<SyncBases::Entry>& base_entry, bool lagging);
  // What it did: nothing, a merge committed (the records have moved on), or a merge committed
  // and written back into path.
  enum class MergeBack { kNone, kCommitted, kWritten };
  // The text the artifact held right under the newest event an import committed since before,
  // and that event's text; nullopt when no such event is among the newest.
  struct OnTop {
    std::string Under;      // the text of the event the import's went on top of
    std::string UnderHash;  // that event's hash
    std::string Own;        // the import's own text
    std::string OwnHash;    // its event's hash
  };
  // looked holds what ImportedOnTop gave for an artifact moments before (read back after the
  // same import): it is not read and decoded again.
  MergeBack MergeIntoSharedArtifact(const std::string& path, const PrimaryImport& imp,
                                    const std::map<std::string, tcf::Event>& before,
                                    const Records& records,
                                    const std::map<std::string, std::optional<OnTop>>& looked = {},
                                    const std::optional<std::string>& wrote = std::nullopt);
  std::optional<OnTop> ImportedOnTop(const std::string& kind, const std::string& artifact_id,
                                     const tcf::Event& before);
  // Whether the artifact's newest content is a merge the engine made from text.
  bool MergedFrom(const std::string& kind, const std::string& artifact_id, const std::string& text);
  // Whether the event under_hash of the artifact is a merge the engine made (or a run of them) on
  // top of an event holding text.
  bool MergedOnto(const std::string& kind, const std::string& artifact_id,
                  const std::string& under_hash, const std::string& text);
  std::optional<std::string> LastCommonContent(const std::string& kind, const std::string& a,
                                               const std::string& b);
  // What one file held when a merge was made from it: the text read from it then, and what it
  // held in step then (empty: nothing recorded).
  struct HeldThen {
    std::string Text;
    std::string InStep;
  };
  // A merge committed by a fan-out, made against base (the text both files held in step;
  // nullopt: a merge no later one is caught up from); held: each file whose text the merge took
  // in.
  void NoteMergedOn(const std::string& merged, const std::optional<std::string>& base,
                    std::map<std::string, HeldThen> held);
  // What path held when the engine made merged from it (nullopt: none noted).
  std::optional<HeldThen> MergeHeldBy(const std::string& merged, const std::string& path);
  // A file was read back holding text as the engine wrote it there (or a save made on top of it).
  void NoteMergeSeen(const std::string& text);
  // The texts from older up to text, each a merge made against the one before it in this run,
  // text one a file was read back holding; empty when text is not so made from older.
  std::vector<std::string> MergesFrom(const std::string& older, const std::string& text);

  EngineCore& core_;
  const Config& cfg_;
  base::Clock* clock_;
  const base::Context& bg_done_;
  base::TaskGroup& tasks_;
  AgentNotes& notes_;
  Discoveries& discoveries_;
  RecursionGuard* guard_;
  DestFingerprints& fingerprints_;
  ImportScanCache* scan_cache_;
  FanOut* fan_out_ = nullptr;
  RemoteBridge* remote_ = nullptr;
  watcher::Debouncer* debouncer_ = nullptr;
  std::function<void(const std::string&)> imported_;

  PathLockSet source_path_locks_;
  base::Semaphore import_slots_{2};
  base::Semaphore large_import_slots_{1};

  // The artifacts ForwardUnsent is forwarding now, and those asked for again meanwhile (their
  // head may have moved on after the running call read it).
  std::mutex forward_mu_;
  std::set<std::string> forwarding_, forward_again_;
  std::mutex mu_;  // guards the tables below
  std::map<std::string, base::Time> oversize_reported_;
  std::map<std::string, Heads> source_path_heads_;     // source path -> heads
  std::map<std::string, std::string> source_path_of_;  // artifact ID -> its index key
  bool source_path_heads_built_ = false;
  std::map<std::string, uint64_t> snapshot_cadence_;
  // Per agent file, what its last import or write gave the store (content and file hash).
  std::map<std::string, SyncBases::Entry> last_seen_;
  // Per agent file, the artifact (kind, ID) its last import fed.
  std::map<std::string, std::pair<std::string, std::string>> last_seen_artifact_;
  base::SettledRepack source_path_repack_, last_seen_repack_;
  // Artifact ID -> the head event of an edit made on top of the text its file held.
  std::map<std::string, std::string> edits_on_top_;
  // Per agent file, the event its own import last committed from a save of the user's (not the
  // engine's write read back, nor a merge). A save imported right on top of it is an edit of that
  // save, made in the file itself: nothing came from elsewhere to merge it with.
  std::map<std::string, std::string> own_save_;
  // Per agent file whose write by the engine was not read back (a save had begun): the head event
  // of the artifact it fed then ("" for none).
  std::map<std::string, std::string> absorb_skipped_;
  // Per agent file whose engine write a save replaced while it was read back (the read found the
  // write, the file changed right after): the text written, and the text the file was last seen
  // holding before it, from which an editor that read the file earlier made that save.
  struct OverwrittenWrite {
    std::string Written;
    std::string Before;
  };
  std::map<std::string, OverwrittenWrite> overwritten_;
  // Per agent file read while a save changed it: the artifacts that read committed. Nothing went
  // out from that read, and the save's settled import finds them imported: it carries them.
  std::map<std::string, std::set<std::string>> read_unsettled_;
  // The merges the fan-out committed lately (by the SHA-256 of their text), each with the text
  // it was made against and whether a file was read back holding it, oldest first in
  // merge_order_.
  struct MergedOn {
    std::optional<std::string> Base;
    bool Seen = false;
    std::map<std::string, HeldThen> Held;  // by file path
  };
  std::map<std::string, MergedOn> merged_on_;
  std::deque<std::string> merge_order_;
  std::unique_ptr<SyncBases> bases_;
  std::recursive_mutex reconcile_mu_;

  // Fan-out held during the start-up's first imports: the held commits, each with the file whose
  // import made it (the source of the change, which need not be the artifact's own file: a copy
  // marked with the artifact feeds it too).
  struct HeldCommit {
    adapter::Adapter* Ad = nullptr;
    std::string ArtifactID;
    std::string Path;
  };
  std::mutex held_mu_;
  bool holding_ = false;
  std::vector<HeldCommit> held_;

  std::mutex native_reimport_mu_;
  std::map<std::string, SessionWriteWitness> native_reimport_seen_;
  std::vector<base::Time> native_reimport_at_;
};

}  // namespace torvelin::syncd
