#pragma once
// What the engine is built from (Config) and the seams it calls: the event bus, the remote
// paths' providers, the latency observer, the fan-out and deferred-write seams and the
// conversation documents. The daemon, the commands and the remote parts fill these; the
// engine's parts read them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "internal/base/time.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/pausestate/pause_store.h"
#include "internal/project/registry.h"
#include "internal/remote/bridge/providers.h"
#include "internal/sync/conflict_store.h"
#include "internal/sync/guard.h"
#include "internal/sync/quarantine.h"
#include "internal/sync/rules.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"
#include "internal/watcher/source.h"

namespace torvelin::syncd {

// The event bus for UI events such as "artifact.synced".
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void Publish(const std::string& topic, const base::JsonValue& body) = 0;
};

// The remote paths' providers (remote/bridge/providers.h), set after construction by the daemon's
// remote stack (absent without it) and read afresh by every remote operation: where sealed
// events go (RemoteEventPublisher, with the optional LargeRetainedCheckpointPublisher and
// EnvelopeCapsPublisher), who receives them in the legacy mode (RecipientResolver), this
// device's keys and signing identity (DeviceKeyProvider) and the verified roster of a scope.
using OutboundEvent = remote::bridge::OutboundEvent;
using Recipient = remote::bridge::Recipient;
using RemoteEventPublisher = remote::bridge::RemoteEventPublisher;
using DeviceKeyProvider = remote::bridge::DeviceKeyProvider;
using RecipientResolver = remote::bridge::RecipientResolver;
using RosterSnapshot = remote::bridge::RosterSnapshot;
using VerifiedRosterProvider = remote::bridge::VerifiedRosterProvider;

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

// Receives the import-to-commit latency of every committed artifact, in seconds.
class SyncLatencyObserver {
 public:
  virtual ~SyncLatencyObserver() = default;
  virtual void Observe(double seconds) = 0;
};

struct FanOutOutcome {
  bool Ran = false;  // the engine's own fan-out took the call
  bool Settled = false;
  // Not settled only because a conflict holds it: the IDs' own conflict records, or the pair
  // conflict of a destination's edits with theirs (nothing else short, deferred or to follow).
  bool HeldByConflict = false;
};

struct FanOutOptions {
  bool IncludePrimary = false;  // the source agent is a target like any other
  // Where project-relative native paths resolve when the artifact carries no project path.
  std::string ContextDir;
  std::string SourcePath;  // the native file the change came from; never written
  std::optional<std::set<std::string>> Targets;  // only these agents (orphan marking too)
  std::optional<std::string> SourceAgent;        // instead of the source adapter's name
  bool FlushLarge = false;                       // write large conversations now
  bool MirrorsOnly = false;                      // only native-mirror destinations
  bool Strict = false;  // every shortfall fails the call; nothing is deferred
  // Strict, but a conversation copy this system keeps for an agent that declines the thread as
  // "mirror_diverged" (someone else changed it, and it holds the thread's turns in another order)
  // is no shortfall: no retry of this call could write it before that file is imported. The write
  // goes to the deferred retries, which record the decline and show it to the user.
  bool DeferDivergedMirrors = false;
  // A pass over committed artifacts (not the fan-out of a change just committed): a file that
  // holds a newer text in step from another artifact is not written (Importer::HoldsNewerText).
  bool Pass = false;
  // The caller has just settled the IDs' conflict (the resolve run clears its record once the
  // settling returns): they are not passed over for it.
  bool Settled = false;
  // The records of some of the IDs as the caller has just read them (the importer, right after
  // the commit); the fan-out reads only the others.
  std::map<std::string, tcf::Artifact> Records;
  // Told how the call ended, when set: settled only when every target of every ID was left in
  // step, written, or passed over for a reason that holds while nothing changes (no shortfall,
  // no deferral, no import of a target's file to follow).
  FanOutOutcome* Outcome = nullptr;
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
  std::string Target;
  std::string ArtifactID;
  std::string OriginAgent;
  bool IncludePrimary = false;
  bool MirrorsOnly = false;
  bool Conversation = false;  // a conversation-session write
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
  // As Defer, for a write held only while dest is being saved: the next import of dest makes it
  // due at once, whatever its back-off has grown to.
  virtual void DeferWhileSaved(const DeferredWrite& w, const std::string& dest) {
    (void)dest;
    Defer(w);
  }
  // The agent's queue state for the artifact: (queued, abandoned, origin repair queued).
  struct QueueState {
    bool Queued = false;
    bool Abandoned = false;
    bool OriginRepairQueued = false;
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
  keyrotation::NamespaceKeyProvider* NamespaceKeys = nullptr;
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
  // The daemon's start: nothing is written into an agent (no fan-out of an import, no deferred
  // write, no inbound write) until InitialScan has imported every agent's files. A file edited
  // while the daemon was down is read before any write can go over it.
  bool HoldWritesUntilInitialScan = false;
  // Called once per new discovery of an installed runtime-discoverable agent.
  std::function<void(const std::string&, const adapter::Discovery&)> RuntimeAdapterActivated;
  base::Duration LiveScanInterval{};       // >0: Run rescans every configured root at this interval
  bool DedicatedDatedSessionScan = false;  // the native-root scan leaves dated session roots alone
  base::Duration HotSessionWindow{};       // <=0: no hot session files
  // Told of every adapter import the import step makes: the path, the agent, and the artifact
  // IDs or the failure (the foreground `watch` prints them). Called on the import task.
  std::function<void(const std::string& path, const std::string& agent,
                     const base::Result<std::vector<std::string>>& ids)>
      ImportObserver;
  // Told, instead of nothing, of a settled SQLite database or side file of one ("-wal", "-shm",
  // "-journal"), with the database's own path: the foreground `watch` imports the database
  // through its adapter. The daemon leaves databases to the adapters' pollers and sets none.
  std::function<void(const std::string& db_path)> DatabaseSettled;
  // The agents without a poller of their own whose databases take the import road of any other
  // native file when the database or one of its side files settles (DatabaseSettled unset): the
  // database's own path is imported, committed and fanned out, and it is read again only when it
  // or its write-ahead log changed size or time. Any other agent's databases are passed over.
  std::set<std::string> SettledDatabaseAgents;
  // Conversation backfill depth per target agent from the start (SetConvBackfill replaces it);
  // an agent without an entry gets 10.
  std::map<std::string, int> ConvBackfill;
};

}  // namespace torvelin::syncd
