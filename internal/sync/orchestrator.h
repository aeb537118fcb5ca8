#pragma once
// The local sync engine: the facade the daemon and the commands build from a Config and call.
// It owns the parts that do the work and hands values between them: the intake (watchers,
// debouncer, recursion guard, scan cache), the Importer (adapter choice, commit and conflict
// detection; the commit's records), the TargetPolicy (one decision per target), the Writer (the
// fan-out into the other agents), the DeferredQueue and the loops (root, session and live scans,
// discovery refresh, backfill, re-fan-out, convergence). Each part's header says who may call it.
//
// Who may call: the daemon and the commands, through the public operations below; tests and
// benchmarks reach the parts and the private steps through EngineTestPeer.
//
// Lock order: large-import slot, general import slot, read side of the native-restore gate, one
// path lock, a conversation's materialisation lock; then mu_ (held only for table updates, never
// across an adapter call, a store write or a wait).

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/pausestate/pause_store.h"
#include "internal/platform/folder_listings.h"
#include "internal/project/registry.h"
#include "internal/sync/agent_notes.h"
#include "internal/sync/conflict_store.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/discoveries.h"
#include "internal/sync/engine_config.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/export_once.h"
#include "internal/sync/fanout_in_step.h"
#include "internal/sync/guard.h"
#include "internal/sync/importer.h"
#include "internal/sync/inbound_bridge.h"
#include "internal/sync/loops.h"
#include "internal/sync/quarantine.h"
#include "internal/sync/remote_bridge.h"
#include "internal/sync/rules.h"
#include "internal/sync/scan_cache.h"
#include "internal/sync/suppression.h"
#include "internal/sync/sync_bases.h"
#include "internal/sync/target_policy.h"
#include "internal/sync/writer.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"
#include "internal/watcher/debouncer.h"
#include "internal/watcher/source.h"
#include "internal/watcher/watcher.h"

namespace torvelin::syncd {

class Orchestrator {
 public:
  static base::Result<std::unique_ptr<Orchestrator>> NewOrchestrator(Config cfg);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // ---- lifecycle ----
  // Runs the extra watchers on tasks and the main watcher here, until ctx ends or it stops.
  void Run(const base::Context& ctx);
  // Stops everything and waits for every task; the main source's close error.
  [[nodiscard]] base::Error Close();
  [[nodiscard]] base::Error ReopenWatchersBeforeRun();
  [[nodiscard]] base::Error WatchFolder(const base::Context& ctx, const std::string& folder);
  [[nodiscard]] base::Error UnwatchFolder(const std::string& folder);

  // ---- settings a reload replaces ----
  void SetSyncGate(std::shared_ptr<const syncgate::Gate> gate);
  // The installed gate's answer for agent (true without a gate).
  bool FanOutEnabled(const std::string& agent) { return policy_.FanOutEnabled(agent); }
  // Replaces the rules by an owned engine (a reload of the rules file).
  void SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules);
  void SetSnapshotCadence(std::map<std::string, uint64_t> cadence);
  // Copies the per-file tables of the importer, the destination fingerprints and the scan cache
  // into fresh storage once each has settled (base/repack.h), so that what a first start's
  // imports left spread over their threads' heaps sits together. Called now and then (once a
  // minute by the daemon).
  void RepackSettledTables();
  // The conversation backfill depth per agent (sync.convBackfill; the default is 10).
  void SetConvBackfill(std::map<std::string, int> depths);
  // Adopts a new device ID (an empty or unchanged ID does nothing) and logs the change.
  void SetLocalDeviceID(const std::string& id);
  // This device's identifier; empty while there is none.
  std::string LocalDeviceID() { return core_.LocalDeviceID(); }
  // The intake's debouncer and recursion guard (the daemon tunes and reports them).
  watcher::Debouncer& Debouncer() { return *debouncer_; }
  RecursionGuard& Guard() { return *guard_; }

  // ---- native restore ----
  // Waits (every 10 ms, until ctx ends) for running imports to finish and keeps new ones out until
  // the lease is closed; a newer lease makes an older one stale.
  base::Result<std::unique_ptr<NativeRestoreGateLease>> AcquireNativeRestore(
      const base::Context& ctx) {
    return core_.AcquireNativeRestore(ctx);
  }

  // ---- the remote seams ----
  // Set or replaced at any time (null clears); every remote operation reads them afresh.
  void SetRemoteEventPublisher(RemoteEventPublisher* publisher);
  void SetRecipientResolver(RecipientResolver* resolver);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);
  void SetV2IdentityProvider(DeviceKeyProvider* provider);
  void SetVerifiedRosterProvider(VerifiedRosterProvider* provider);
  void SetNamespaceKeyProvider(keyrotation::NamespaceKeyProvider* provider);
  void SetWriteAuthorizer(WriteAuthorizer* authorizer);

  // ---- the remote road ----
  // Forwards the artifact's newest committed event to the user's other devices; true when
  // something was handed to the publisher. The engine calls it after each commit.
  bool ForwardCommitted(const std::string& artifact_id);
  // The sweeps of the daemon's remote loops: heads that changed or whose recipients changed
  // (within a day, 256 at most), and heads never sent in this process (64 at most); the count
  // forwarded and the first error met.
  remote::bridge::SweepOutcome RepublishLocalRemoteHeads(const base::Context& ctx);
  remote::bridge::SweepOutcome BackfillLocalRemoteHeads(const base::Context& ctx);
  // The publisher's recovery of a scope whose security generation moved: its events after the
  // anchors re-sealed into emit, or checkpoint obligations; and the checkpoint of one branch head.
  remote::bridge::RemoteRecoveryRun RebuildRemoteOutbound(
      const base::Context& ctx, const remote::bridge::RemoteRecoveryRequest& req,
      const remote::bridge::RemoteRecoveryEmit& emit);
  base::Result<remote::bridge::RemoteCheckpointMaterialization> MaterializeRemoteCheckpoint(
      const base::Context& ctx, const remote::bridge::RemoteCheckpointMaterializeRequest& req);
  // Events from the user's other devices, imported in order with one outcome each (none at all
  // without a store): written into the agents at once (pushed deliveries not bound to a durable
  // cursor, pulled batches), or canonical-only (durable deliveries: the agents are written at
  // finalisation).
  std::vector<remote::bridge::ImportOutcome> ImportInboundResults(
      const std::vector<remote::bridge::RemoteEvent>& events);
  std::vector<remote::bridge::ImportOutcome> ImportInboundCanonicalResults(
      const std::vector<remote::bridge::RemoteEvent>& events);
  // Writes each distinct artifact into the agents, as a materializing import does.
  void MaterializeInboundArtifacts(const std::vector<std::string>& artifact_ids);
  // What a durable delivery's acknowledgement proves of an imported event, and the strict native
  // write of its artifact when the relay asks for finalisation (remote/bridge/inbound_evidence.h).
  base::Result<remote::bridge::InboundCanonicalEvidence> CanonicalEvidenceForInbound(
      const remote::bridge::RemoteEvent& event);
  base::Result<remote::bridge::InboundCanonicalEvidence> CanonicalEvidenceForTerminalInbound(
      remote::bridge::ImportOutcome outcome, const remote::bridge::RemoteEvent& event);
  [[nodiscard]] base::Error FinalizeInboundCanonicalEvidence(
      const remote::bridge::InboundCanonicalEvidence& evidence);

  // ---- status ----
  // What the engine noted per agent (state, last error, last activity); the daemon's status
  // views read it. The imports waiting in the intake are Debouncer().Pending().
  AgentNotes& Notes() { return notes_; }
  // How far the initial scan's import is: files and bytes handed to the import of those listed so
  // far (each root is listed before its files are read, so the totals grow root by root).
  struct ImportProgress {
    int64_t FilesDone = 0, FilesTotal = 0, BytesDone = 0, BytesTotal = 0;
    bool Started = false, Finished = false;
  };
  ImportProgress InitialImportProgress() const;
  // The deferred writes (the status views) and a drop of queued writes.
  DeferredQueue& Deferred() { return deferred_; }
  // The withheld writes (the status views).
  std::vector<base::JsonValue> SyncSuppressions();
  bool SyncStructurallyDisabled();

  // ---- operations ----
  // Every root, newest files first, through the scan entry; unchanged files cost one metadata
  // read each. The fan-out waits until every agent's files are in the store.
  [[nodiscard]] base::Error InitialScan(const base::Context& ctx);
  // Called before anything can deliver events from the user's other devices when InitialScan is
  // to run: their writes into the agents wait until it has read every agent's files.
  void HoldInboundWritesUntilInitialScan() { inbound_.HoldUntilStartupImport(); }
  // Writes every artifact whose first event came from agent `from` into the configured adapter
  // `to`, once, in kind order, through the target policy (a withheld write is skipped with the
  // note "withheld: <reason>"). Fails on a list or event read error; every other failure is
  // counted in the report.
  base::Result<ExportOnceReport> ExportOnce(const base::Context& ctx, const std::string& from,
                                            const std::string& to, const std::string& context_dir,
                                            const ExportOnceOptions& opts);
  // Settles the conflict recorded under record_id (of the kind) with the chosen payload. When the
  // record stands for agents' files held apart (a memory, skill or MCP settings file edited in
  // two or more), under the engine's own locks: every file must still hold the text the store
  // last read from it and its agent must take writes now (else an error, and nothing is
  // appended or written); append then records the chosen content on every artifact in each
  // one's own format (the record's artifact first), every file is written through its agent,
  // the text becomes what all hold in step, and the files are no longer held apart. Any
  // other record: append records the chosen payload on record_id alone, and nothing is written.
  // Whether files were written. The conflict record itself is the caller's to clear.
  using ResolutionAppender = std::function<base::Error(
      const std::string& kind, const std::string& artifact_id, const base::RawJSON& payload)>;
  base::Result<bool> SettleConflict(const std::string& record_id, const std::string& kind,
                                    const base::RawJSON& chosen, const ResolutionAppender& append);
  // Re-fan-out of a project's artifacts (a project linked or changed), or of everything.
  base::Result<int64_t> RefanOutByProject(const std::string& project_id);
  // Every MCP-server artifact fanned out again as a pass (a secret's sync turned on takes effect
  // in the copies at once); the number of artifacts.
  base::Result<int64_t> RefanOutTools();
  base::Result<int64_t> RefanOutAll(const base::Context& ctx);
  struct BranchMaterialized {
    std::string Path;
    bool Materialized = false;
    base::Error Err;
  };
  BranchMaterialized MaterializeConversationBranch(const std::string& artifact_id,
                                                   const std::string& agent,
                                                   const std::string& branch);
  std::pair<ForcedBackfillResult, base::Error> ForcedConversationBackfillPlan(
      const std::vector<std::string>& agents, int depth);
  std::pair<ForcedBackfillResult, base::Error> StartForcedConversationBackfill(
      const std::vector<std::string>& agents, int depth);

  // ---- loops (each runs until ctx ends) ----
  // The native live scan and the discovery refresh.
  void RunNativeLiveScan(const base::Context& ctx, base::Duration interval);
  // Recent session scans of the agents' session folders (the daemon polls both every 500 ms): the
  // day folders around today of the session roots kept by day, and the hot session files.
  size_t ScanDatedSessionFolders(const base::Context& ctx);
  size_t ScanHotSessionFiles(const base::Context& ctx);
  // The convergence sweep.
  void RunConvergence(const base::Context& ctx);

  // Conversations that source recorded outside the engine's own imports (the Hermes database
  // watcher): fanned out to the other agents and forwarded to the other devices.
  void IngestExternalConversations(const base::Context& ctx, adapter::Adapter* source,
                                   const std::vector<std::string>& ids);

  // Scans roots through the import path in the caller's task: an agent's roots once its write
  // block is lifted.
  void RescanRoots(const base::Context& ctx, const std::vector<std::string>& roots) {
    ScanRoots(ctx, roots);
  }

 private:
  friend struct EngineTestPeer;
  explicit Orchestrator(Config cfg);

  // ---- intake: the import entries ----
  // The debouncer's settle callback.
  bool OnSettled(const std::string& path);
  // The scan entry: imports the path; true when handled.
  bool HandleScanEvent(const std::string& path);
  // The scan entry with the fingerprint the walk has just read (nullopt: read it now).
  bool HandleScanEventWith(const std::string& path, std::optional<ScanFP> fp);
  // The files of a project folder's native roots, through the scan entry.
  void ScanProjectNativeRoots(const std::string& dir);
  void SeedMissingRemoteConversationProjections();
  // The ledger's rows with their liveness (the status views, tests).
  std::vector<SuppressionSnapshot> Suppressions();
  QuarantineTracker* Quarantine() { return cfg_.Quarantine; }
  base::Clock& Clock() { return *clock_; }

  struct BuiltWatchers {
    std::unique_ptr<watcher::Watcher> Main;
    std::function<base::Error()> MainCloser;
    std::vector<std::shared_ptr<watcher::Watcher>> Extra;
    std::vector<std::function<base::Error()>> ExtraClosers;
  };
  base::Result<BuiltWatchers> BuildWatchers();
  void RecordWatcherError(const base::Error& err);
  // Closes the extra watchers' sources, then the main one; returns the main one's error.
  base::Error CloseWatchers();

  // ---- root scans (root_scan.cpp) ----
  [[nodiscard]] base::Error ScanConfiguredRoots(const base::Context& ctx);
  void ScanNativeRoots(const base::Context& ctx);
  // Every root but Dir, stopping between roots when ctx ends or the engine closes; a scan that
  // ran to its end flushes the scan cache. native: the live scan's pass (the dedicated session
  // scan covers the session roots).
  bool ScanNativeRootsOf(const base::Context& ctx, bool native);
  void ScanRoots(const base::Context& ctx, const std::vector<std::string>& roots);
  [[nodiscard]] base::Error ScanRoot(const std::string& dir);
  [[nodiscard]] base::Error ScanRootRecursive(const std::string& root);
  ImportScanCache& ScanCache() { return *scan_cache_; }
  using FolderStamp = platform::FolderStamp;
  // One walk of a recursive root: the listings the walk before kept. Later: not the first
  // import's walk (files unchanged as the scan cache records them are not handed on).
  struct TreeWalk {
    bool Later = false;
    platform::FolderListings Listings;
  };
  void WalkTree(TreeWalk& walk, int dirfd, const std::string& dir,
                std::vector<ScanFileCandidate>& out);

  // ---- recent session scans (session_scans.cpp) ----
  // The dated scan of one session root, inside a root scan.
  size_t ScanRecentSessionDays(const SessionFileOwner& owner, const std::string& root,
                               base::Time now);
  std::vector<ScanFileCandidate> RecentDatedSessionCandidates(adapter::SessionFileLayout& layout,
                                                              const std::string& root,
                                                              base::Time now);
  // The ".jsonl" names in the day folder dir (open as dfd), in byte order; the last listing
  // while the folder's stamp is unchanged; none while it is so and all its files are quiet.
  std::shared_ptr<const std::vector<std::string>> DaySessionFileNames(const std::string& dir,
                                                                      int dfd, int64_t now_ns);
  // Whether the day folder, as stamp shows it, is still as listed and all its files quiet.
  bool DayFolderQuiet(const std::string& dir, const FolderStamp& stamp, int64_t now_ns);
  // Until when the day folder's file, found unchanged and long unwritten (or as the engine wrote
  // it), is not looked at again; 0 when it is not so marked.
  int64_t QuietDayFileUntil(const std::string& dir, const std::string& name);
  void MarkQuietDayFile(const std::string& dir, const std::string& name, int64_t until_ns);
  void MarkQuietDayFolder(const std::string& dir, int64_t until_ns);
  // Makes path hot when it lies in the session folders of an agent scanned by hot files.
  void MarkHotSession(const std::string& path);
  // The same for a file the import road has just read: only when it was modified within the
  // window (a transcript last written months ago is history, not an active session).
  void MarkImportedHotSession(const std::string& path);
  void ProcessRecentDatedCandidate(const base::Context& ctx, const std::string& agent,
                                   const std::string& path, bool large);
  // Logs the candidate, hands it to the scan entry and warns when it was not handled.
  bool ScanRecentCandidate(const std::string& agent, const std::string& path);

  // ---- live scan and runtime discovery (live_scan.cpp) ----
  void RunLiveScan(const base::Context& ctx);
  void ScanCandidates(std::vector<ScanFileCandidate>& cands);
  void RefreshRuntimeAdapterDiscovery(const base::Context& ctx);
  void RefreshNativeMirrorTopology(const base::Context& ctx);
  void RefanNonConversationArtifactsInto(const base::Context& ctx,
                                         const std::set<std::string>& targets, bool mirrors_only,
                                         bool peer_shells);
  bool PeerAuthoredInboundShell(const tcf::Artifact& art);
  void FanOutVia(const base::Context& ctx, adapter::Adapter* source,
                 const std::vector<std::string>& ids, const FanOutOptions& opts);
  DeferredQueueInspector* DeferredInspector();

  // ---- conversation backfill (backfill.cpp) ----
  int ConvBackfillLimit(const std::string& agent);
  std::map<std::string, int> ResolveConvBackfillDepths(const std::string& source,
                                                       const std::vector<std::string>& targets,
                                                       const tcf::Artifact& art);
  std::pair<ForcedBackfillResult, int64_t> BackfillConversationsRun(const base::Context& ctx,
                                                                    const BackfillRunOpts& o);
  // known_last_source: the source agent of the artifact's newest event when the caller knows it
  // (the log is not read then); read_last_source receives it when the log was read for it.
  std::pair<adapter::Adapter*, std::string> BackfillPrimary(
      const tcf::Artifact& art, const std::string* known_last_source = nullptr,
      std::optional<std::string>* read_last_source = nullptr);

  // ---- re-fan-out and branch materialisation (refanout.cpp) ----
  base::Result<int64_t> RefanOutAllOnce(const base::Context& ctx);
  // One artifact fanned out again as a pass, from the agent its newest event came from.
  void RefanOutArtifact(const char* kind, const tcf::Artifact& art, const std::string& context_dir);
  // Whether the pass may pass art over: rec (the last pass's) matches its log, its targeting
  // facts and every destination now.
  // owners: the artifact each file of the kind feeds (by source path).
  bool SettledAsRecorded(const FanOutInStep* rec, const tcf::Artifact& art,
                         const std::string& log_path,
                         const std::map<std::string, std::string>& owners);
  // Records art as the pass's fan-out has just settled it; false when it cannot be told.
  bool RecordSettled(FanOutInStepRecords& records, const std::string& key,
                     const tcf::Artifact& planned, const std::string& log_path,
                     const std::string& ctx_dir, const std::map<std::string, std::string>& owners);
  // The entry RecordSettled puts; held_by_conflict: held by a conflict alone
  // (FanOutOutcome::HeldByConflict), with the conflict's record file as it is now.
  std::optional<FanOutInStep> SettledEntry(const tcf::Artifact& planned,
                                           const std::string& log_path, const std::string& ctx_dir,
                                           const std::map<std::string, std::string>& owners,
                                           bool held_by_conflict);
  // The event log of the artifact dest feeds, as it is now (absent when it feeds none).
  PathStamp OwnerLogStamp(const std::string& kind, const std::map<std::string, std::string>& owners,
                          const std::string& dest);

  // ---- convergence sweep (convergence.cpp) ----
  void ConvergenceSweepOnce(const base::Context& ctx, base::Time now);
  struct ConvergenceDecision {
    bool Sweep = false;
    ConvergenceFingerprint Fp;
    bool FpValid = false;
  };
  ConvergenceDecision ConvergenceWorthSweeping(base::Time now);
  std::pair<ConvergenceFingerprint, bool> StoreFingerprint();
  bool ConvergenceOwedWork();
  void NoteConvergenceSweep(base::Time now, const ConvergenceFingerprint& fp, bool fp_valid,
                            bool productive);
  void MarkConvergenceBaseline(base::Time now);
  size_t ReadmitStuckMaterializations(base::Time now);
  size_t QueueForkedOriginSessions(base::Time now);
  ConvergenceState ConvergenceSnapshot();

  // ---- refused files and failed imports (refusals.cpp) ----
  // An import whose failure holds while its file stays as it is (Disposition::lasting: a
  // refused file, a diverged session) is not tried again while the file keeps the fingerprint it
  // failed with, until its backoff ends (10 minutes, doubling up to an hour): such a file costs
  // nothing while it stays as it is.
  void RecordFailedImport(const std::string& path, const ScanFP& fp);
  bool FailedImportAs(const std::string& path, const ScanFP& fp);
  void ClearFailedImport(const std::string& path);

  // The shared core comes first: the members below refer to it.
  EngineCore core_;
  Config& cfg_;
  base::Clock* clock_;
  const base::Context& bg_done_;
  base::TaskGroup& tasks_;
  AgentNotes notes_;
  Discoveries discoveries_;
  TargetPolicy policy_;
  std::unique_ptr<RecursionGuard> guard_;
  DestFingerprints fingerprints_;
  std::unique_ptr<ImportScanCache> scan_cache_;
  Importer importer_;
  Writer writer_;
  DeferredQueue deferred_;
  RemoteBridge remote_;
  InboundBridge inbound_;

  base::Mutex mu_;  // the engine mutex: guards the tables below
  std::unique_ptr<watcher::Watcher> watcher_ TV_GUARDED_BY(mu_);
  std::function<base::Error()> src_closer_ TV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<watcher::Watcher>> extra_watchers_ TV_GUARDED_BY(mu_);
  std::vector<std::function<base::Error()>> extra_closers_ TV_GUARDED_BY(mu_);
  // A watched project folder: its own watcher and those of its native roots.
  std::map<std::string, std::vector<std::shared_ptr<watcher::Watcher>>> watched_folders_
      TV_GUARDED_BY(mu_);
  std::set<std::string> watching_folders_ TV_GUARDED_BY(mu_);

  // Set while the engine is built, before any loop runs, and read without mu_ from then on.
  std::unique_ptr<watcher::Debouncer> debouncer_;
  std::function<void()> adapter_blocker_unsubscribe_;

  // The initial scan's progress: counted only by the scans the initial scan itself runs, on its
  // own thread (a live scan or a watched folder's scan meanwhile lists the same files again).
  bool CountsInitialProgress() const;
  void CountInitialListed(int64_t files, int64_t bytes) {
    initial_files_total_ += files;
    initial_bytes_total_ += bytes;
  }
  void CountInitialDone(int64_t bytes) {
    ++initial_files_done_;
    initial_bytes_done_ += bytes;
  }
  std::atomic<bool> initial_scanning_{false};
  std::atomic<std::thread::id> initial_scan_thread_{};
  std::atomic<bool> initial_scan_finished_{false};
  std::atomic<int64_t> initial_files_done_{0}, initial_files_total_{0};
  std::atomic<int64_t> initial_bytes_done_{0}, initial_bytes_total_{0};

  std::mutex refan_mu_;
  bool refan_running_ = false;
  bool refan_again_ = false;
  std::map<std::string, std::string> native_mirror_topology_ TV_GUARDED_BY(mu_);
  std::mutex recent_dated_scan_mu_;
  std::set<std::string> recent_dated_in_flight_;
  bool recent_dated_large_in_flight_ = false;
  // The session file names of each day folder the dated scan listed, with the folder's stamp:
  // while the folder is as it was (no entry added, removed or renamed), it is not listed again.
  struct DayListing {
    FolderStamp Stamp;  // zero while the folder was still changing when listed
    std::shared_ptr<const std::vector<std::string>> Names;
    // Files found unchanged and long unwritten: not looked at again before this time.
    std::map<std::string, int64_t> QuietUntilNano;
    // Set when the last poll found every file quiet: the earliest of their times. Until then the
    // folder, still as listed, is not looked at file by file (its watch tells a change at once).
    int64_t AllQuietUntilNano = 0;
  };
  std::mutex day_listings_mu_;
  std::map<std::string, DayListing> day_listings_;
  // The folder listings of each recursive root's last walk, by root.
  std::mutex tree_listings_mu_;
  std::map<std::string, platform::FolderListings> tree_listings_;
  // When this run began, on the engine's clock (nanoseconds since the epoch).
  int64_t run_start_nano_ = 0;
  // A hot session file: until when, and its agent.
  struct HotSession {
    base::Time Until;
    std::string Agent;
  };
  std::mutex recent_hot_scan_mu_;
  std::map<std::string, HotSession> recent_hot_;
  std::map<std::string, int> conv_backfill_ TV_GUARDED_BY(mu_);
  std::atomic<bool> forced_backfill_active_{false};
  ConvergenceState convergence_ TV_GUARDED_BY(mu_);

  struct FailedImport {
    ScanFP Fp;
    base::Time RetryAt;
    base::Duration Backoff{};
  };
  std::mutex refusals_mu_;
  std::map<std::string, FailedImport> failed_imports_;
};

}  // namespace torvelin::syncd
