#pragma once
// The local sync engine: one Orchestrator owns the watchers on the agents' native roots, the
// shared debouncer, the recursion guard and the import pipeline that takes a settled native
// file through its owning adapter into the canonical store, detects conflicts and hands clean
// commits on. Everything else reaches the engine through this object.
//
// The methods are split over files by concern:
//   lifecycle.cpp       construction, watchers, Run, Close, background accounting
//   import.cpp          the road of one settled file (slots, gate, path lock, size limit, commit)
//   primary_import.cpp  which adapter imports a file; source-path heads and commit detection
//   conflicts.cpp       conflict detection and automatic resolution
//   gates.cpp           the native-restore gate and its lease
//   status.cpp          status queries and the per-agent success and error notes
//
// Lock order: large-import slot, general import slot, read side of the native-restore gate, one
// path lock, a conversation's materialisation lock; then mu_ (held only for table updates, never
// across an adapter call, a store write or a wait).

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
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/pausestate/pause_store.h"
#include "internal/project/registry.h"
#include "internal/sync/conflict_store.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/export_once.h"
#include "internal/sync/guard.h"
#include "internal/sync/loops.h"
#include "internal/sync/quarantine.h"
#include "internal/sync/rules.h"
#include "internal/sync/scan_cache.h"
#include "internal/sync/suppression.h"
#include "internal/sync/sync_bases.h"
#include "internal/sync/target_policy.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"
#include "internal/watcher/debouncer.h"
#include "internal/watcher/source.h"
#include "internal/watcher/watcher.h"

namespace torvelin::syncd {

// The event bus for UI events such as "artifact.synced".
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void Publish(const std::string& topic, const base::JsonValue& body) = 0;
};

// The remote outbound path: hands an artifact's latest committed event to the user's other
// devices; says whether it was handed on.
class RemoteEventPublisher {
 public:
  virtual ~RemoteEventPublisher() = default;
  virtual bool ForwardCommitted(const std::string& artifact_id) = 0;
};

// The remote paths' providers, set after construction by the daemon's remote stack (absent
// without it). The engine stores them for its remote paths; these operations are all it asks of
// them here.
// This device's keys (device key provider and V2 identity provider): the wrap public key, the wrap
// private key that opens version-1 content keys, and both key pairs, with which version-2 and
// version-3 envelopes are signed and opened. Nothing is kept between calls.
class DeviceKeyProvider {
 public:
  virtual ~DeviceKeyProvider() = default;
  virtual base::Result<std::vector<uint8_t>> Public() = 0;
  virtual base::Result<crypto::X25519Private> Private() = 0;
  virtual base::Result<keys::DeviceIdentity> Identity() = 0;
};
// Who receives a remote-visible artifact; InvalidateAll drops the cached recipients.
class RecipientResolver {
 public:
  virtual ~RecipientResolver() = default;
  virtual void InvalidateAll() = 0;
};
// The role-based write authoriser: may this device perform operation in the namespace. The
// operation is one of the role policy's operation names ("read", "materialize",
// "create_artifact", "edit_artifact", "delete_artifact", ...).
class WriteAuthorizer {
 public:
  virtual ~WriteAuthorizer() = default;
  [[nodiscard]] virtual base::Error Authorize(const base::Context& ctx,
                                              const std::string& namespace_id,
                                              const std::string& operation) = 0;
};
// The verified roster of a scope together with the security epoch it is sealed under.
struct RosterSnapshot {
  identity::VerifiedRoster Roster;
  std::array<uint8_t, 32> BarrierID{};
  std::array<uint8_t, 32> TreeHeadDigest{};
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t CoordinatorGeneration = 0;
};
// The verified roster of a scope (scope type "account" with an empty or the account's scope id, or
// "namespace" with the namespace's id) and its epoch, for the signed-envelope paths.
class VerifiedRosterProvider {
 public:
  virtual ~VerifiedRosterProvider() = default;
  virtual base::Result<RosterSnapshot> Current(const base::Context& ctx,
                                               const std::string& scope_type,
                                               const std::string& scope_id) = 0;
};

// Receives the import-to-commit latency of every committed artifact, in seconds.
class SyncLatencyObserver {
 public:
  virtual ~SyncLatencyObserver() = default;
  virtual void Observe(double seconds) = 0;
};

struct FanOutOptions {
  bool includePrimary = false;  // the source agent is a target like any other
  // Where project-relative native paths resolve when the artifact carries no project path.
  std::string contextDir;
  std::string sourcePath;  // the native file the change came from; never written
  std::optional<std::set<std::string>> targets;  // only these agents (orphan marking too)
  std::optional<std::string> sourceAgent;        // instead of the source adapter's name
  bool flushLarge = false;                       // write large conversations now
  bool mirrorsOnly = false;                      // only native-mirror destinations
  bool strict = false;  // every shortfall fails the call; nothing is deferred
};

// Replaces the engine's own fan-out (Orchestrator::fanOutWithOptions) where clean commits go on;
// for tests that only watch what would be fanned out.
class FanOut {
 public:
  virtual ~FanOut() = default;
  virtual base::Error FanOutWithOptions(const base::Context& ctx, adapter::Adapter* source,
                                        const std::vector<std::string>& ids,
                                        const FanOutOptions& opts) = 0;
};

// One write queued for a later retry in the target agent's queue.
struct DeferredWrite {
  std::string target;
  std::string artifactID;
  std::string originAgent;
  bool includePrimary = false;
  bool mirrorsOnly = false;
  bool conversation = false;  // a conversation-session write
};

// Renders conversations as read-only Markdown documents for agents with a document folder.
class ConversationDocs {
 public:
  virtual ~ConversationDocs() = default;
  // The document's file name in the target's folder.
  virtual std::string FileName(const std::string& source_agent, const std::string& artifact_id,
                               const std::string& branch) = 0;
  virtual base::Result<std::string> Render(const std::string& source_agent,
                                           const tcf::Artifact& artifact,
                                           const tcf::Event& head) = 0;
};

// The per-agent queues of writes that could not be made yet.
class DeferredWrites {
 public:
  virtual ~DeferredWrites() = default;
  // Queues a write for a later retry (one entry per target and artifact).
  virtual void Defer(const DeferredWrite& w) = 0;
  // The agent's queue state for the artifact: (queued, abandoned, origin repair queued).
  struct QueueState {
    bool queued = false;
    bool abandoned = false;
    bool originRepairQueued = false;
  };
  virtual QueueState State(const std::string& agent, const std::string& artifact_id) = 0;
  // Retry the agent's queued writes soon (an import of that agent committed nothing new).
  virtual void ScheduleDrain(const std::string& agent) = 0;
  // A native file was imported: queued writes aimed at it see it afresh.
  virtual void ReopenForDestination(const std::string& path) = 0;
  // The agent's safety block was lifted: its waiting writes are due now.
  virtual void ResumeAfterUnblock(const std::string& agent) { ScheduleDrain(agent); }
};

struct Config {
  std::string Dir;  // required; made absolute
  std::vector<std::string> AdditionalRoots;
  std::vector<std::string> RecursiveRoots;
  std::vector<std::string> MetadataRoots;
  std::vector<std::string> WatchFiles;
  std::map<std::string, std::vector<std::string>> RootsByAdapter;
  // Sorted by Name at construction; every loop over adapters runs in that order.
  std::vector<std::shared_ptr<adapter::Adapter>> Adapters;
  tcf::Store* Store = nullptr;      // required
  base::Duration QuietPeriod{};     // 500 ms when zero or negative
  base::Duration GuardWindow{};     // 5 s when zero or negative
  int64_t MaxArtifactBytes = 0;     // 64 MiB when zero; negative: no limit
  int64_t MaxSessionFileBytes = 0;  // 512 MiB when zero; negative: no limit
  bool Recursive = false;
  ConflictStore* Conflicts = nullptr;  // enables conflict detection
  base::Duration ConflictWindow{};     // 30 s when zero or negative
  QuarantineTracker* Quarantine = nullptr;
  AdapterBlocker* Blocker = nullptr;
  std::map<std::string, uint64_t> SnapshotCadence;  // kind -> event count
  EventPublisher* Events = nullptr;
  RemoteEventPublisher* Remote = nullptr;
  std::string LocalDeviceID;
  // The signed-envelope cutover decided once at start (false without the remote stack), and the
  // providers of the remote paths known at construction.
  bool RequireEnvelopeV2 = false;
  VerifiedRosterProvider* VerifiedRosters = nullptr;
  DeviceKeyProvider* V2Identity = nullptr;
  base::Logger* Logger = nullptr;
  RulesEngine* Rules = nullptr;                    // absent: every target is allowed
  std::shared_ptr<const syncgate::Gate> SyncGate;  // absent: fan-out on for every agent
  pausestate::Store* Pauses = nullptr;
  project::Registry* Projects = nullptr;
  ConversationDocs* Docs = nullptr;  // absent: document targets get nothing
  // Whether an agent is installed at run time; absent: every configured adapter is.
  std::function<bool(const std::string&)> AdapterAvailable;
  SyncLatencyObserver* LatencyObserver = nullptr;
  FanOut* Fanout = nullptr;
  DeferredWrites* Deferred = nullptr;
  base::Clock* Clock = nullptr;  // the real clock when null
  // Watch-limit fallback and fault seam of the change sources.
  watcher::SourceOptions SourceOptions;

  // ---- background loops (live scan, runtime discovery, recent session scans) ----
  // Agents that are RuntimeDiscoverable come and go: each availability test asks Discover.
  bool DynamicAdapterDiscovery = false;
  // Called once per new discovery of an installed runtime-discoverable agent.
  std::function<void(const std::string&, const adapter::Discovery&)> RuntimeAdapterActivated;
  base::Duration LiveScanInterval{};       // >0: Run rescans every configured root at this interval
  bool DedicatedCodexSessionScan = false;  // the native-root scan leaves Codex sessions alone
  base::Duration RecentClaudeSessionWindow{};  // <=0: no hot Claude Code sessions
  // Told of every adapter import the import step makes: the path, the agent, and the artifact
  // IDs or the failure (the foreground `watch` prints them). Called on the import task.
  std::function<void(const std::string& path, const std::string& agent,
                     const base::Result<std::vector<std::string>>& ids)>
      ImportObserver;
  // Conversation backfill depth per target agent from the start (SetConvBackfill replaces it);
  // an agent without an entry gets 10.
  std::map<std::string, int> ConvBackfill;
};

class Orchestrator;

// Held by a native restore: while valid no import runs.
class NativeRestoreGateLease {
 public:
  NativeRestoreGateLease(Orchestrator* o, uint64_t generation) : o_(o), generation_(generation) {}
  ~NativeRestoreGateLease() { Close(); }
  NativeRestoreGateLease(const NativeRestoreGateLease&) = delete;
  NativeRestoreGateLease& operator=(const NativeRestoreGateLease&) = delete;

  // "syncd: native restore lease stale" once closed or superseded.
  [[nodiscard]] base::Error CheckCurrent() const;
  // Releases the gate; a second Close does nothing.
  void Close();

 private:
  Orchestrator* o_;
  uint64_t generation_;
  std::atomic<bool> closed_{false};
};

// The result of importing one path.
struct Disposition {
  bool handled = false;
  bool withheld = false;  // an agent that could import the file was blocked or unavailable
  bool failed = false;    // an adapter took the file and failed: a later scan tries it again
  // Every failure holds while the file stays as it is (the reader refused it, or its session
  // diverged from canonical): a later scan waits for a change or a backoff.
  bool lasting = false;
};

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
  watcher::Debouncer& Debouncer() { return *debouncer_; }
  RecursionGuard& Guard() { return *guard_; }

  // ---- import entries ----
  // The debouncer's settle callback.
  bool onSettled(const std::string& path);
  // The scan entry: imports the path; true when handled.
  bool handleScanEvent(const std::string& path);
  // Imports one path. In absorbing mode (the re-read of a diverged native session) the fresh
  // conversations are queued as deferred writes instead of being checked and fanned out.
  Disposition handleEventWithDisposition(const std::string& path, bool absorb = false);

  // ---- destination fingerprints: the engine's last known state of a native file ----
  struct destFingerprint {
    int64_t size = 0;
    int64_t mtimeNano = 0;
    std::string hash;  // lower-case hex SHA-256; empty above 8 MiB
  };
  static std::optional<destFingerprint> fingerprintDest(const std::string& path);
  void recordDestFingerprint(const std::string& path, const destFingerprint& fp);
  // Whether the file differs from the engine's fingerprint of it (false without one).
  bool destChangedUnderUs(const std::string& path);

  // ---- gates ----
  base::Result<std::unique_ptr<NativeRestoreGateLease>> AcquireNativeRestore(
      const base::Context& ctx);

  // ---- status ----
  base::Time LastActivity();
  size_t PendingImports();
  // How far the initial scan's import is: files and bytes handed to the import of those listed so
  // far (each root is listed before its files are read, so the totals grow root by root).
  struct ImportProgress {
    int64_t FilesDone = 0, FilesTotal = 0, BytesDone = 0, BytesTotal = 0;
    bool Started = false, Finished = false;
  };
  ImportProgress InitialImportProgress() const;
  std::map<std::string, std::string> AdapterStates();
  std::map<std::string, std::string> AdapterLastErrors();
  std::vector<SuppressionSnapshot> Suppressions();
  void recordAdapterSuccess(const std::string& agent);
  void recordAdapterError(const std::string& agent, const base::Error& err);
  std::pair<std::string, bool> adapterBlocked(const std::string& agent);

  // ---- one-shot export (export_once.cpp) ----
  // Writes every artifact whose first event came from agent `from` into the configured adapter
  // `to`, once, in kind order, through the target policy (a withheld write is skipped with the
  // note "withheld: <reason>"). Fails on a list or event read error; every other failure is
  // counted in the report.
  base::Result<ExportOnceReport> ExportOnce(const base::Context& ctx, const std::string& from,
                                            const std::string& to, const std::string& context_dir,
                                            const ExportOnceOptions& opts);

  // ---- fan-out (fanout.cpp) ----
  // Plans and makes the writes of the committed artifacts into the other agents, recording
  // every refusal; an error only in strict mode. source may be null when sourceAgent is given.
  base::Error fanOutWithOptions(const base::Context& ctx, adapter::Adapter* source,
                                const std::vector<std::string>& ids, const FanOutOptions& opts);
  static base::Error strictMaterializationFailure(const base::Error& kept);
  void recordDestHash(const std::string& path);
  bool destHashKnown(const std::string& path);
  void SetSyncGate(std::shared_ptr<const syncgate::Gate> gate);
  std::shared_ptr<const syncgate::Gate> syncGate();
  bool FanOutEnabled(const std::string& agent);
  // This device's ID: the one set at run time, else the configured one.
  std::string LocalDeviceID();
  // Adopts a new device ID (an empty or unchanged ID does nothing) and logs the change.
  void SetLocalDeviceID(const std::string& id);

  // ---- live settings and the remote paths' providers (orchestrator.cpp) ----
  // The per-kind snapshot cadence (kind -> event count; 0 or absent: no cadence snapshot),
  // replaced by a settings reload while imports run.
  std::map<std::string, uint64_t> snapshotCadence();
  void SetSnapshotCadence(std::map<std::string, uint64_t> cadence);
  // Set once by the start-up right after construction, before the engine's tasks run (the import
  // road reads the publisher without a lock). Null clears.
  void SetRemoteEventPublisher(RemoteEventPublisher* publisher);
  void SetRecipientResolver(RecipientResolver* resolver);
  void SetDeviceKeyProvider(DeviceKeyProvider* provider);
  void SetV2IdentityProvider(DeviceKeyProvider* provider);
  void SetWriteAuthorizer(WriteAuthorizer* authorizer);
  RemoteEventPublisher* remoteEventPublisher();
  RecipientResolver* recipientResolver();
  DeviceKeyProvider* deviceKeyProvider();
  DeviceKeyProvider* v2IdentityProvider();
  WriteAuthorizer* writeAuthorizer();
  bool RequireEnvelopeV2() const { return cfg_.RequireEnvelopeV2; }

  // ---- conversation materialisation (materialize.cpp) ----
  struct convDocPlan {
    tcf::Artifact art;
    std::string branch;
    std::string dest;
    std::string sourceAgent;
    std::string target;  // the agent whose document folder holds dest (for deferral on close)
  };
  struct convSessionPlan {
    adapter::Adapter* st = nullptr;
    std::string name;
    tcf::Artifact art;
    std::string branch;
    std::string sourceAgent;
    bool includePrimary = false;
    bool mirrorsOnly = false;
  };
  base::Error materializeConversationDoc(bool flushLarge, const convDocPlan& p);
  base::Error materializeConversationSession(bool flushLarge, const convSessionPlan& p);
  bool conversationExceedsLargeThresholdBeforeReplay(const tcf::Artifact& art);
  // How many conversation branches wait behind the large-write timer.
  size_t pendingLargeMaterializations();
  // Waits until no background work of the engine runs (tests).
  void waitBackgroundIdle();
  static constexpr int64_t kLargeConversationBytes = 8 << 20;
  static constexpr base::Duration kLargeMaterializeDelay = std::chrono::seconds(60);

  // ---- origin-session repair and projection seeding (seeding.cpp) ----
  void queueOriginSessionRepairs(adapter::Adapter* ad, const std::string& path,
                                 const std::vector<std::string>& ids);
  void seedMissingRemoteConversationProjections();

  // ---- rules ----
  void SetRulesEngine(RulesEngine* rules);
  // Replaces the rules by an owned engine (a reload of the rules file).
  void SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules);
  // Reloads the rules file; a refused file leaves the current rules in force and is returned.
  [[nodiscard]] base::Error ReloadRulesFile(const std::string& path);
  std::shared_ptr<RulesEngine> rulesEngine();
  bool rulesEngineIsEmpty();
  bool conversationRuleAllowsTarget(const std::string& source_agent,
                                    const std::string& target_agent, const std::string& branch,
                                    const tcf::Artifact& artifact);

  // ---- primary import and commit detection ----
  std::optional<tcf::Artifact> findArtifact(const std::string& artifact_id);
  std::optional<std::set<std::string>> pathOwners(const std::string& path);
  // The folders below a project folder where the agents keep that project's files (the folders
  // of their project skills, settings and memories other than the project folder itself), each
  // a tree or a single folder. Worked out from the adapters' own NativePath answers, so a folder
  // is watched exactly where an adapter would write.
  struct projectNativeRoot {
    std::string dir;
    bool tree = false;
  };
  std::vector<projectNativeRoot> projectNativeRoots(const std::string& project_dir);
  // The agents whose NativePath, for some project folder above path, is path itself: the owners
  // of a project's file (its skills below .agents or .claude, its .codex/config.toml).
  std::set<std::string> projectNativeOwners(const std::string& path);
  // The files of a project folder's native roots, through the scan entry.
  void scanProjectNativeRoots(const std::string& dir);
  std::vector<adapter::Adapter*> adaptersByPathOwnership(const std::string& path);
  struct PrimaryImport {
    adapter::Adapter* ad = nullptr;
    std::vector<std::string> ids;
    bool handled = false;
    bool withheld = false;
    bool failed = false;     // an Import failed other than by refusing the file
    bool lasting = false;    // see Disposition
    bool unsettled = false;  // the file changed while it was read: what was read may be half a save
  };
  PrimaryImport primaryImportWithDisposition(const base::Context& ctx, const std::string& path);
  using Heads = std::map<std::string, std::string>;  // artifact ID -> head event hash
  Heads sourcePathHeadHashes(const std::string& path);
  Heads sourcePathHeadHashesFromIndex(const std::string& path);
  void expandPriorHeadsForImportedSources(const std::string& path,
                                          const std::vector<std::string>& ids, Heads& prior);
  void refreshSourcePathHeads(const std::vector<std::string>& ids);
  std::vector<std::string> freshlyCommittedIDs(const std::vector<std::string>& ids,
                                               const Heads& prior);

  // ---- conflicts ----
  bool maybeRecordConflict(adapter::Adapter* importing, const std::string& artifact_id);
  bool inUnresolvedConflict(const std::string& artifact_id);
  static ConflictHead conflictHeadFromEvent(const tcf::Event& ev);
  [[nodiscard]] std::function<void()> lockConversationMaterialize(const std::string& artifact_id);

  // ---- files changed in two agents (reconcile.cpp) ----
  // What a fan-out write of an artifact into another agent's file does after that file was
  // imported first: write, nothing (the file already holds it), or hold the write (the file
  // holds an edit that could not be merged, or could not be read).
  // skip: the artifact is written nowhere (a skill whose file now feeds another skill).
  enum class DestAction { write, inStep, held, skip };
  struct DestDecision {
    DestAction action = DestAction::write;
    base::Error err;         // why the write is held
    bool retry = false;      // held for now: the write is to be retried later
    std::string followUpID;  // the file's own artifact got a change: fan it out as well
    adapter::Adapter* followUpAd = nullptr;
  };
  // Imports dest (which adapter ad writes), then decides against the text dest and the
  // artifact's source file last held in step: an untouched dest is replaced; two edits are
  // merged (the merge is committed to the artifact and written into its source file too); edits
  // that overlap are recorded as a conflict and both files keep their text.
  DestDecision ReconcileDestination(adapter::Adapter* ad, const tcf::Artifact& art,
                                    const std::string& dest, adapter::Adapter* source);
  // After the engine wrote art's content into dest: imports dest into its own artifact without
  // fanning it out (so an undo there is a change), and records content as the text dest holds
  // in step. source_path: the file the content came from, recorded in step too when it was read
  // there last.
  // A save found right after the write: the file's adapter and artifact, to be fanned out.
  std::optional<std::pair<adapter::Adapter*, std::string>> AbsorbOwnWrite(
      const std::string& dest, const tcf::Artifact& art, const std::string& content,
      const std::string& source_path);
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
  void RecordPairConflict(const std::string& kind, const std::string& record_id,
                          const std::string& other_id, const tcf::Event& theirs,
                          const tcf::Event& ours, const std::string& dest);
  // The artifact's current content text (memory, skill and tool kinds); nullopt for other kinds
  // or an unreadable payload.
  std::optional<std::string> ContentOf(const std::string& kind, const std::string& artifact_id);
  // An edit of either side of an unmerged pair ends the pair's conflict: the next fan-out
  // decides again.
  void ClearPairConflictOnEdit(const std::string& artifact_id);
  // Two files of an unmerged pair that hold the same text again (one took the other's text,
  // servers or secrets) have nothing left to resolve: the pair's conflict ends.
  void ClearPairConflictInStep(const std::string& a, const std::string& b);
  SyncBases& Bases() { return *bases_; }
  // Whether the artifact's newest event is an edit its file made on top of the text it held
  // (recorded by the import that committed it; asked once).
  bool TakeEditOnTop(const std::string& artifact_id);
  bool SupersededSkill(const tcf::Artifact& art);
  // ctx telling the export what the engine saw at dest when it decided to write it: the
  // fingerprint recorded at its last import or write (recorded), else the file as it is now. A
  // save that lands before the export reads the file is then kept.
  base::Context WithSeenDest(const base::Context& ctx, const std::string& dest, bool recorded);
  // While held (the start-up's first import of every file), imports commit but fan out no
  // memory, skill or tool; Release fans out what was held.
  void HoldFanOut();
  void ReleaseFanOut(const base::Context& ctx);

  // The engine's suppression ledger (the fan-out records into it).
  SuppressionLedger& suppressions() { return suppressions_; }
  QuarantineTracker* quarantine() { return cfg_.Quarantine; }
  base::Clock& clock() { return *clock_; }

  // ---- background accounting ----
  bool beginBackground();
  void endBackground();

 private:
  friend class NativeRestoreGateLease;
  explicit Orchestrator(Config cfg);

  struct BuiltWatchers {
    std::unique_ptr<watcher::Watcher> main;
    std::function<base::Error()> main_closer;
    std::vector<std::shared_ptr<watcher::Watcher>> extra;
    std::vector<std::function<base::Error()>> extra_closers;
  };
  base::Result<BuiltWatchers> buildWatchers();
  void recordWatcherError(const base::Error& err);
  // Closes the extra watchers' sources, then the main one; returns the main one's error.
  base::Error closeWatchers();

  bool adapterAvailable(const std::string& agent);
  bool acquireImportSlot(const std::string& path, std::function<void()>& release);
  bool shouldReportOversize(const std::string& path);
  void clearOversizeReported(const std::string& path);
  void recordOversizeArtifact(const std::string& path, int64_t size, int64_t limit);
  // The refusal of a file over the size limit ("refused %s: %d bytes exceeds max artifact size
  // %d bytes; not ingested").
  static base::Error oversizeRefusal(const std::string& path, int64_t size, int64_t limit);
  // A destination over the size limit was never read into the store, so it is not replaced:
  // the refusal, recorded as a refused file of agent; none when it may be written.
  base::Error refuseOversizeDestination(const std::string& agent, const std::string& dest);
  int64_t ingestSizeLimit(const std::string& path) const;
  void publishArtifactSyncedEvent(adapter::Adapter* ad, const std::string& id,
                                  const std::string& path);
  void setLastActivity(base::Time t);
  void buildSourcePathHeadIndex();
  void maybeSnapshot(const std::string& id);

  // Conflict helpers.
  bool linearConversationDelta(const tcf::Event& earlier, const tcf::Event& later);
  void clearExactLinearConversationConflict(const std::string& artifact_id,
                                            const std::vector<tcf::Event>& recent);
  bool isAuthenticatedAdjacentAssistantCorrection(adapter::Adapter* importing,
                                                  const std::string& artifact_id,
                                                  const std::vector<tcf::Event>& recent);
  bool equivalentConversationProjection(const std::string& artifact_id, const tcf::Event& later);
  void autoResolveEquivalentConflict(const std::string& kind, const std::string& artifact_id,
                                     const tcf::Event& earlier, const tcf::Event& later);

  // The native-restore gate: a read-write gate that may be released from any thread.
  void gateLockRead();
  void gateUnlockRead();
  bool gateTryLockWrite();
  void gateUnlockWrite();

  Config cfg_;
  base::Clock* clock_;

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int gate_readers_ = 0;
  bool gate_writer_ = false;
  std::atomic<uint64_t> nativeRestoreGeneration_{0};

  std::mutex mu_;  // the engine mutex: guards the tables below
  std::unique_ptr<watcher::Watcher> watcher_;
  std::function<base::Error()> srcCloser_;
  std::vector<std::shared_ptr<watcher::Watcher>> extraWatchers_;
  std::vector<std::function<base::Error()>> extraClosers_;
  // A watched project folder: its own watcher and those of its native roots.
  std::map<std::string, std::vector<std::shared_ptr<watcher::Watcher>>> watchedFolders_;
  std::set<std::string> watchingFolders_;
  std::map<std::string, base::Time> oversizeReported_;
  std::map<std::string, destFingerprint> destHashes_;
  std::map<std::string, Heads> sourcePathHeads_;     // source path -> heads
  std::map<std::string, std::string> sourcePathOf_;  // artifact ID -> its index key
  bool sourcePathHeadsBuilt_ = false;
  base::Time lastActivity_;
  std::map<std::string, base::Time> adapterTouched_;
  std::map<std::string, std::string> adapterLastErr_;

  std::unique_ptr<SyncBases> bases_;
  // Per agent file, what its last import or write gave the store (content and file hash).
  std::map<std::string, SyncBases::Entry> lastSeen_;  // guarded by mu_
  // Per agent file, the artifact (kind, ID) its last import fed.
  std::map<std::string, std::pair<std::string, std::string>> lastSeenArtifact_;  // mu_
  // Artifact ID -> the head event of an edit made on top of the text its file held.  // mu_
  std::map<std::string, std::string> editsOnTop_;
  // Whether it wrote the merge back into path.
  bool MergeIntoSharedArtifact(const std::string& path, const PrimaryImport& imp,
                               const std::map<std::string, tcf::Event>& before);
  std::optional<std::string> LastCommonContent(const std::string& kind, const std::string& a,
                                               const std::string& b);
  // Fan-out held during the start-up's first imports: the held commits (adapter, artifact).
  std::mutex heldMu_;
  bool holding_ = false;
  std::vector<std::pair<adapter::Adapter*, std::string>> held_;
  // Imports the file with the import road's bookkeeping (heads, fingerprints, scan cache) and
  // nothing else: no conflict check, no fan-out. The import and the IDs that really changed.
  // written: the artifact (kind, ID) the engine has just written into the file, if any.
  std::pair<PrimaryImport, std::vector<std::string>> ImportOnly(
      const std::string& path, const std::pair<std::string, std::string>& written = {});
  std::unique_ptr<watcher::Debouncer> debouncer_;
  std::unique_ptr<RecursionGuard> guard_;
  SuppressionLedger suppressions_;
  PathLockSet sourcePathLocks_;
  base::Semaphore importSlots_{2};
  base::Semaphore largeImportSlots_{1};

  // Large conversations wait here, per conversation key (artifact ID, NUL, rule branch name).
  struct pendingLargeMaterialize {
    std::unique_ptr<base::Timer> timer;
    std::map<std::string, convSessionPlan> sessions;  // target NUL rule branch
    std::map<std::string, convDocPlan> docs;          // dest
  };
  using largeAdd = std::function<void(pendingLargeMaterialize&)>;
  bool joinPendingLargeMaterialize(const std::string& key, const largeAdd& add);
  void scheduleLargeMaterialize(const std::string& key, const largeAdd& add);
  void flushLargeMaterialize(const std::string& key);
  void deferPendingLargeOnClose();
  base::Error writeConversationDoc(const convDocPlan& p, const tcf::Event& head);
  base::Error writeConversationSession(const convSessionPlan& p, const tcf::Event& head);
  base::Error declineConversation(const convSessionPlan& p, const std::string& path,
                                  const std::string& reason);
  std::mutex largeMaterializeMu_;
  std::map<std::string, pendingLargeMaterialize> largeMaterializePending_;
  std::vector<std::unique_ptr<base::Timer>> firedLargeTimers_;
  std::shared_ptr<RulesEngine> rules_;  // guarded by mu_
  std::mutex deviceIDMu_;               // guards localDeviceIDOverride_ alone
  std::string localDeviceIDOverride_;
  RecipientResolver* recipients_ = nullptr;  // these three and cfg_.SnapshotCadence: mu_
  DeviceKeyProvider* deviceKeys_ = nullptr;
  WriteAuthorizer* writeAuthorizer_ = nullptr;

  std::mutex convMaterializeMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> convMaterializeLocks_;

  std::function<void()> adapterBlockerUnsubscribe_;

  // Background accounting: bgClosing_ refuses new tasks; bgDone_ is the closing signal every
  // wait of the engine also watches.
  std::mutex bgMu_;
  std::condition_variable bgCv_;
  bool bgClosing_ = false;
  int bgRunning_ = 0;
  base::Context bgDone_;
  // The initial scan's progress; counted by scanCandidates while initialScanning_ is set.
  std::atomic<bool> initialScanning_{false};
  std::atomic<bool> initialScanFinished_{false};
  std::atomic<int64_t> initialFilesDone_{0}, initialFilesTotal_{0};
  std::atomic<int64_t> initialBytesDone_{0}, initialBytesTotal_{0};
  std::function<void()> fireBgDone_;
  std::once_flag bgOnce_;
  base::TaskGroup tasks_;

  // ---- deferred writes: queues, journal, drain and retry, escalation, views ----
  // (deferred_drain.cpp, deferred_gates.cpp; the queue itself in deferred_queue.h)
 public:
  // Queues a write of the artifact into the target and schedules the target's drain.
  void deferMaterialization(const std::string& target, const std::string& artifact_id,
                            const std::string& origin_agent, bool include_primary,
                            bool mirrors_only, bool conversation);
  void scheduleDeferredMaterializationDrain(const std::string& target);
  void reopenDeferredMaterializationForDest(const std::string& path);
  void resumeDeferredMaterializationAfterUnblock(const std::string& agent);
  DeferredWrites::QueueState originSessionQueueState(const std::string& agent,
                                                     const std::string& artifact_id);
  // The target policy's facts (target_policy.cpp). The artifact's own: conflict (when asked),
  // project registration and the source agent's switch and block; project receives the
  // registered entry. Then the target's, on top of those: decision is the artifact's rule
  // decision when the caller has it (the fan-out), null to evaluate it for the target's branch.
  // The policy's decision for a write of the artifact into target now, every fact gathered.
  TargetDecision DecideTargetFor(const std::string& target, const std::string& source,
                                 bool include_primary, const tcf::Artifact& art);
  GateFacts ArtifactGateFacts(const std::string& source, bool include_primary,
                              const tcf::Artifact& art, bool check_conflict,
                              std::optional<project::Entry>* project);
  GateFacts TargetGateFacts(GateFacts f, const std::string& target,
                            adapter::Adapter* target_adapter, const std::string& source,
                            const tcf::Artifact& art, const std::optional<project::Entry>& project,
                            const RuleDecision* decision);
  // The gate that withholds the artifact from the target now (withheld false: none).
  std::pair<SuppressionReason, bool> deferredMaterializationTargetWithheld(
      const std::string& target, const std::string& source, bool include_primary,
      const tcf::Artifact& artifact);
  base::Error reconcileDeferredMaterializationTarget(const base::Context& ctx,
                                                     const std::string& target,
                                                     bool conversations_only);
  void seedLocalConversationProjectionRepairs();
  bool observeDeferredMaterializationInputs(const std::string& target, base::Time now,
                                            const tcf::Artifact& artifact);
  base::Error materializeDeferredArtifact(const base::Context& ctx, const std::string& target,
                                          const std::string& artifact_id,
                                          const deferredMaterializationEntry& entry);
  // Views and repairs.
  std::vector<base::JsonValue> DeferredMaterializations();
  std::map<std::string, materializationSurface> mirrorRepairByAgent();
  DropResult DropDeferredMaterializations(const std::string& agent, const std::string& artifact_id);
  std::vector<base::JsonValue> SyncSuppressions();
  std::pair<bool, bool> suppressionConditionLive(const std::string& agent,
                                                 const std::string& reason);
  bool SyncStructurallyDisabled();
  // What the convergence sweep and the diverged-session re-read see of the queues.
  bool deferredOwedWork();
  std::vector<DeferredQueueInspector::Abandoned> deferredAbandonedWrites();
  void reofferDeferredDecline(const std::string& agent, const std::string& artifact_id);

 private:
  // Construction: loads the journal (falling back to a reconcile of every agent); after the
  // rest of the construction, seeds the migration repairs and schedules every queue's drain.
  void loadDeferredMaterialization();
  void seedDeferredMaterializationMigration();
  void scheduleAllDeferredMaterializationDrains();
  void runDeferredMaterializationDrain(const std::string& target,
                                       std::shared_ptr<deferredMaterializationQueue> q);
  bool waitDeferredMaterializationRetry(const deferredMaterializationQueue& q, base::Duration d);
  void recordDeferredMaterializationFailure(const std::string& target,
                                            deferredMaterializationQueue& q, bool was_overflow,
                                            const std::string& artifact_id, const base::Error& err,
                                            const deferredMaterializationEntry& snapshot);
  base::Error persistDeferredMaterializationLocked();
  std::string deferredMaterializationSource(const tcf::Artifact& artifact);
  std::mutex deferredMaterializeMu_;  // guards every queue, entry and abandoned record
  deferredQueues deferredMaterialize_;
  bool deferredMigrationNeeded_ = false;
  bool deferredLoaded_ = false;
  std::unique_ptr<DeferredWrites> ownDeferred_;  // the engine's own queue behind Config::Deferred
                                                 // ---- end of deferred writes ----

  // ---- background loops and catch-up operations ----
  // root_scan.cpp, session_scans.cpp, live_scan.cpp, backfill.cpp, refanout.cpp,
  // convergence.cpp, reread.cpp; their state lives below.
 public:
  // Root scans: every file, newest first, through the scan entry; unchanged files cost one
  // metadata read each.
  [[nodiscard]] base::Error InitialScan(const base::Context& ctx);
  [[nodiscard]] base::Error scanConfiguredRoots(const base::Context& ctx);
  void scanNativeRoots(const base::Context& ctx);
  void ScanRoots(const base::Context& ctx, const std::vector<std::string>& roots);
  [[nodiscard]] base::Error scanRoot(const std::string& dir);
  [[nodiscard]] base::Error scanRootRecursive(const std::string& root);
  // The scan entry with the fingerprint the walk has just read (nullopt: read it now).
  bool handleScanEventWith(const std::string& path, std::optional<scanFP> fp);
  importScanCache& scanCache() { return *scanCache_; }

  // Recent session scans (the daemon polls both every 500 ms).
  size_t ScanRecentCodexSessions(const base::Context& ctx);
  size_t ScanRecentClaudeSessions(const base::Context& ctx);
  size_t scanRecentCodexSessionDays(const std::string& root, base::Time now);
  std::vector<scanFileCandidate> recentCodexSessionCandidates(const std::string& root,
                                                              base::Time now);
  void markClaudeHotSession(const std::string& path);

  // Native live scan and runtime discovery.
  void RunNativeLiveScan(const base::Context& ctx, base::Duration interval);
  bool runtimeAdapterAvailable(adapter::Adapter& ad);
  bool runtimeAdapterInstalled(adapter::Adapter& ad);
  adapter::Discovery CachedRuntimeDiscovery(adapter::Adapter& ad);
  void ensureRuntimeAdapterSafety(adapter::Adapter& ad, const adapter::Discovery& d);
  void refreshRuntimeAdapterDiscovery(const base::Context& ctx);
  void refreshNativeMirrorTopology(const base::Context& ctx);
  void refanNonConversationArtifactsInto(const base::Context& ctx,
                                         const std::set<std::string>& targets, bool mirrorsOnly,
                                         bool peerShells);
  bool peerAuthoredInboundShell(const tcf::Artifact& art);
  void seedRuntimeDiscoveryBaseline();
  void persistRuntimeDiscoveryBaseline();

  // Conversation backfill.
  void SetConvBackfill(std::map<std::string, int> depths);
  int convBackfillLimit(const std::string& agent);
  std::map<std::string, int> resolveConvBackfillDepths(const std::string& source,
                                                       const std::vector<std::string>& targets,
                                                       const tcf::Artifact& art);
  std::pair<ForcedBackfillResult, int64_t> backfillConversationsRun(const base::Context& ctx,
                                                                    const backfillRunOpts& o);
  std::pair<ForcedBackfillResult, base::Error> ForcedConversationBackfillPlan(
      const std::vector<std::string>& agents, int depth);
  std::pair<ForcedBackfillResult, base::Error> StartForcedConversationBackfill(
      const std::vector<std::string>& agents, int depth);
  std::pair<adapter::Adapter*, std::string> backfillPrimary(const tcf::Artifact& art);

  // Re-fan-out and branch materialisation.
  base::Result<int64_t> RefanOutByProject(const std::string& project_id);
  base::Result<int64_t> RefanOutAll(const base::Context& ctx);
  struct BranchMaterialized {
    std::string path;
    bool materialized = false;
    base::Error err;
  };
  BranchMaterialized MaterializeConversationBranch(const std::string& artifact_id,
                                                   const std::string& agent,
                                                   const std::string& branch);
  void IngestExternalConversations(const base::Context& ctx, adapter::Adapter* source,
                                   const std::vector<std::string>& ids);

  // Convergence sweep.
  void RunConvergence(const base::Context& ctx);
  void convergenceSweepOnce(const base::Context& ctx, base::Time now);
  struct convergenceDecision {
    bool sweep = false;
    convergenceFingerprint fp;
    bool fpValid = false;
  };
  convergenceDecision convergenceWorthSweeping(base::Time now);
  std::pair<convergenceFingerprint, bool> storeFingerprint();
  bool convergenceOwedWork();
  void noteConvergenceSweep(base::Time now, const convergenceFingerprint& fp, bool fpValid,
                            bool productive);
  void markConvergenceBaseline(base::Time now);
  size_t readmitStuckMaterializations(base::Time now);
  size_t queueForkedOriginSessions(base::Time now);
  convergenceState convergenceSnapshot();

  // Re-read of a diverged native session.
  bool nudgeDivergedNativeImport(const std::string& agent, const std::string& artifact_id,
                                 const std::string& path);
  void reofferDivergedNativeNudge(const std::string& agent, const std::string& artifact_id);
  void deferAbsorbedConversationFanOut(const std::vector<std::string>& ids);

 private:
  // Ends one background registration when it leaves scope.
  struct endBackgroundOnExit {
    Orchestrator* o;
    ~endBackgroundOnExit() { o->endBackground(); }
  };
  void runLiveScan(const base::Context& ctx);
  void scanCandidates(std::vector<scanFileCandidate>& cands);
  void processRecentCodexCandidate(const base::Context& ctx, const std::string& path, bool large);
  // Logs the candidate, hands it to the scan entry and warns when it was not handled.
  bool scanRecentCandidate(const char* scan, const std::string& path);
  void fanOutVia(const base::Context& ctx, adapter::Adapter* source,
                 const std::vector<std::string>& ids, const FanOutOptions& opts);
  adapter::Adapter* adapterNamed(const std::string& name);
  DeferredQueueInspector* deferredInspector();

  base::Result<int64_t> RefanOutAllOnce(const base::Context& ctx);
  std::mutex refanMu_;
  bool refanRunning_ = false;
  bool refanAgain_ = false;
  std::unique_ptr<importScanCache> scanCache_;
  std::mutex runtimeActivationMu_;
  std::map<std::string, std::string> runtimeDiscoveryTokens_;  // guarded by mu_
  // The last discovery of each runtime-discoverable agent (a failed one counts as not
  // installed). The discovery refresh replaces it; an availability test reads it and asks the
  // adapter only when there is none yet. Guarded by mu_.
  std::map<std::string, adapter::Discovery> runtimeDiscoveryCache_;
  std::map<std::string, bool> runtimeDiscoveryInstalled_;    // guarded by mu_
  std::map<std::string, std::string> runtimeSafetyTokens_;   // guarded by mu_
  std::map<std::string, std::string> nativeMirrorTopology_;  // guarded by mu_
  std::mutex recentCodexScanMu_;
  std::set<std::string> recentCodexInFlight_;
  bool recentCodexLargeInFlight_ = false;
  std::mutex recentClaudeScanMu_;
  std::map<std::string, base::Time> recentClaudeHot_;
  std::map<std::string, int> convBackfill_;  // guarded by mu_
  std::atomic<bool> forcedBackfillActive_{false};
  convergenceState convergence_;  // guarded by mu_
  std::mutex nativeReimportMu_;
  std::map<std::string, sessionWriteWitness> nativeReimportSeen_;
  std::vector<base::Time> nativeReimportAt_;

  // ---- refused files and failed imports (refusals.cpp) ----
 public:
  // Records a failed import of path by agent as its last error; a refusal of the agent-file
  // reader (agentfile::ErrRefused) is also logged, once per path and text, and shown in the
  // status as the suppression "native_file_refused" until the path is read again or is gone.
  void recordImportFailure(const std::string& agent, const std::string& path,
                           const base::Error& err);
  void recordRefusedFile(const std::string& agent, const std::string& path,
                         const std::string& text);
  void clearRefusedFile(const std::string& path);
  // The agent a file belongs to: the first owner of its folder, else the first adapter that
  // claims its base name; "" for none.
  std::string agentForPath(const std::string& path);
  // Whether a file of agent is refused now (the liveness of "native_file_refused").
  bool hasRefusedFiles(const std::string& agent);
  // An import whose failure holds while its file stays as it is (Disposition::lasting: a
  // refused file, a diverged session) is not tried again while the file keeps the fingerprint it
  // failed with, until its backoff ends (10 minutes, doubling up to an hour): such a file costs
  // nothing while it stays as it is.
  void recordFailedImport(const std::string& path, const scanFP& fp);
  bool failedImportAs(const std::string& path, const scanFP& fp);
  void clearFailedImport(const std::string& path);

 private:
  struct failedImport {
    scanFP fp;
    base::Time retryAt;
    base::Duration backoff{};
  };
  std::mutex refusalsMu_;
  std::map<std::string, std::pair<std::string, std::string>> refusedFiles_;  // path -> agent, text
  std::map<std::string, failedImport> failedImports_;
};

}  // namespace torvelin::syncd
