#pragma once
// The daemon's control socket: a Unix-domain stream socket (torvelind.sock in the state
// directory) on which commands of the same user send one JSON request line and read one JSON
// response line. The server knows no subsystem: what a command does comes from hooks that the
// daemon installs and from an activity provider (the sync engine); a command whose hook is absent
// answers a fixed text.
//
// The socket is a node of mode 0600 in a directory of mode 0700, and every connection's peer is
// checked with SO_PEERCRED: a peer of another uid is closed without an answer and logged. Each
// connection has a read deadline (and a write deadline for its answer), so that a client that
// sends nothing or half a line cannot hold a server thread, and the number of connections served
// at once is bounded. When every slot is taken and another client waits, the connection that has
// delivered the least of its request (an idle one first) is dropped to make room: idle clients
// can never keep a command such as status out until their deadlines pass.

#include <sys/types.h>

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
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace torvelin::daemon {

inline constexpr std::string_view kControlSocketName = "torvelind.sock";

// The largest request line, its line feed included.
inline constexpr size_t kMaxControlRequestBytes = 12 * 1024 * 1024;

struct Request {
  std::string Command;
  std::string ProjectID;
  std::string ArtifactID;
  std::string Agent;
  std::string Branch;
  std::string BackupID;
  std::vector<uint8_t> PlanBlob;
  bool IncludeSyncEvidence = false;
  std::vector<std::string> Agents;
  int64_t Depth = 0;
  std::string Scope;
  bool DryRun = false;
  int64_t Pick = 0;           // the head a "conflict-resolve" picks
  std::string JoinRequestID;  // the request a "remote-join-approve" approves

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("command", &Request::Command),
                      Field("projectId", &Request::ProjectID, kOmitEmpty),
                      Field("artifactId", &Request::ArtifactID, kOmitEmpty),
                      Field("agent", &Request::Agent, kOmitEmpty),
                      Field("branch", &Request::Branch, kOmitEmpty),
                      Field("backupId", &Request::BackupID, kOmitEmpty),
                      Field("planBlob", &Request::PlanBlob, kOmitEmpty),
                      Field("includeSyncEvidence", &Request::IncludeSyncEvidence, kOmitEmpty),
                      Field("agents", &Request::Agents, kOmitEmpty),
                      Field("depth", &Request::Depth, kOmitEmpty),
                      Field("scope", &Request::Scope, kOmitEmpty),
                      Field("dryRun", &Request::DryRun, kOmitEmpty),
                      Field("pick", &Request::Pick, kOmitEmpty),
                      Field("joinRequestId", &Request::JoinRequestID, kOmitEmpty)};
  }
};

struct Response {
  bool OK = false;
  base::RawJSON Data;  // empty: absent
  std::string Error;

  static constexpr auto Fields() {
    return std::tuple{base::Field("ok", &Response::OK),
                      base::Field("data", &Response::Data, base::kOmitEmpty),
                      base::Field("error", &Response::Error, base::kOmitEmpty)};
  }
};

// The durable outbox's state, as outbound publication reports it.
struct OutboxEvidenceStatus {
  bool Available = false;
  uint64_t Pending = 0;
  bool OldestPendingPresent = false;
  uint64_t OldestPendingAgeSeconds = 0;
  uint64_t DeadLetters = 0;  // events that will never go out (their tombstones in "dead")

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{
        Field("available", &OutboxEvidenceStatus::Available),
        Field("pending", &OutboxEvidenceStatus::Pending),
        Field("oldestPendingPresent", &OutboxEvidenceStatus::OldestPendingPresent),
        Field("oldestPendingAgeSeconds", &OutboxEvidenceStatus::OldestPendingAgeSeconds),
        Field("deadLetters", &OutboxEvidenceStatus::DeadLetters, base::kOmitEmpty)};
  }
};

struct SyncEvidenceStatus {
  bool RemoteAvailable = false;
  base::RawJSON Remote;  // the relay runner's status record; empty: absent
  OutboxEvidenceStatus Outbox;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("remoteAvailable", &SyncEvidenceStatus::RemoteAvailable),
                      Field("remote", &SyncEvidenceStatus::Remote, base::kOmitEmpty),
                      Field("outbox", &SyncEvidenceStatus::Outbox)};
  }
};

// What the pressure hook reports; copied into StatusInfo.
struct StorePressure {
  int64_t StoreBytes = 0;
  int64_t StoreMaxBytes = 0;
  int64_t StoreHighWatermarkBytes = 0;
  int64_t StoreReclaimableBytes = 0;
  int64_t StorePinnedBytes = 0;
  int64_t StoreEventLogBytes = 0;
  bool OverHighWatermark = false;
  bool OverEmergency = false;
  bool WatermarkUnreachable = false;
};

// How far the daemon's first import of the agents' files is (files and bytes of those listed).
struct InitialImportStatus {
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  bool Finished = false;
  static constexpr auto Fields() {
    using base::Field;
    using S = InitialImportStatus;
    return std::tuple{Field("filesDone", &S::FilesDone), Field("filesTotal", &S::FilesTotal),
                      Field("bytesDone", &S::BytesDone), Field("bytesTotal", &S::BytesTotal),
                      Field("finished", &S::Finished)};
  }
};

// An adapter plug-in the daemon loaded: State is "running" or "exited (<how>)".
struct AdapterPluginStatus {
  std::string Name;
  std::string Version;
  std::string State;
  static constexpr auto Fields() {
    using base::Field;
    using S = AdapterPluginStatus;
    return std::tuple{Field("name", &S::Name), Field("version", &S::Version),
                      Field("state", &S::State)};
  }
};

// The link to the relay as status shows it. State is one word for the whole link:
//   "not-configured"      config.json names no remote plug-in, or it is switched off
//   "not-built"           this build has no sync with other devices
//   "daemon-not-running"  (said by the command itself) no daemon answered
//   "plugin-missing"      the configured plug-in is not there
//   "plugin-refused"      the configured plug-in failed its signature or pinned-release check
//   "not-paired"          the plug-in has not named this device
//   "reconnecting"        the relay is not reachable; the daemon keeps trying
//   "connected"           the plug-in is up and this device is authorized
// Reason says, for every state but the last, why and what to run.
struct RemoteLinkStatus {
  bool Configured = false;  // config.json names a remote plug-in that is not switched off
  bool Running = false;     // this daemon runs the remote stack
  bool Authorized = false;  // the plug-in named this device: paired and authorized
  bool Connected = false;   // authorized and the runner's connection is up
  std::string State;
  std::string ConnState;         // the runner's connection state ("connected" when up)
  std::string Activation;        // the account's sync-generation activation (driver's state name)
  std::string ActivationReason;  // why activation waits
  std::string Reason;            // why the link is not up, and what to run
  uint64_t Pending = 0;          // events in the outbox the relay has not durably taken yet
  uint64_t DeadLetters = 0;      // events dead-lettered in the outbox: they never go out

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = RemoteLinkStatus;
    return std::tuple{Field("configured", &R::Configured),
                      Field("running", &R::Running),
                      Field("authorized", &R::Authorized),
                      Field("connected", &R::Connected),
                      Field("state", &R::State, kOmitEmpty),
                      Field("connState", &R::ConnState, kOmitEmpty),
                      Field("activation", &R::Activation, kOmitEmpty),
                      Field("activationReason", &R::ActivationReason, kOmitEmpty),
                      Field("reason", &R::Reason, kOmitEmpty),
                      Field("pending", &R::Pending),
                      Field("deadLetters", &R::DeadLetters)};
  }
};

struct StatusInfo {
  int64_t PID = 0;
  base::Time StartedAt;
  std::string WatchedDir;
  std::string Version;
  base::Time LastActivity;
  int64_t PendingImports = 0;
  std::optional<InitialImportStatus> InitialImport;
  std::string LocalDeviceID;
  std::map<std::string, std::string> AdapterStates;
  std::map<std::string, std::string> AdapterLastErrors;
  std::vector<AdapterPluginStatus> AdapterPlugins;
  std::vector<base::JsonValue> PendingProjects;
  std::vector<base::JsonValue> DeferredMaterializations;
  std::vector<base::JsonValue> SyncSuppressions;
  std::string SyncDisabledReason;
  int64_t StoreBytes = 0;
  int64_t StoreMaxBytes = 0;
  int64_t StoreHighWatermarkBytes = 0;
  int64_t StoreReclaimableBytes = 0;
  int64_t StorePinnedBytes = 0;
  int64_t StoreEventLogBytes = 0;
  bool OverHighWatermark = false;
  bool OverEmergency = false;
  bool StoreWatermarkUnreachable = false;
  std::optional<SyncEvidenceStatus> SyncEvidence;
  std::optional<RemoteLinkStatus> Remote;
  // Why the local web UI is not serving this run (it could not be built or its listener
  // stopped with an error); "" while it serves, starts, or is turned off.
  std::string WebError;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = StatusInfo;
    return std::tuple{Field("pid", &S::PID),
                      Field("startedAt", &S::StartedAt),
                      Field("watchedDir", &S::WatchedDir),
                      Field("version", &S::Version, kOmitEmpty),
                      Field("lastActivity", &S::LastActivity, base::kOmitZero),
                      Field("pendingImports", &S::PendingImports, kOmitEmpty),
                      Field("initialImport", &S::InitialImport, kOmitEmpty),
                      Field("localDeviceId", &S::LocalDeviceID, kOmitEmpty),
                      Field("adapterStates", &S::AdapterStates, kOmitEmpty),
                      Field("adapterLastErrors", &S::AdapterLastErrors, kOmitEmpty),
                      Field("adapterPlugins", &S::AdapterPlugins, kOmitEmpty),
                      Field("pendingProjects", &S::PendingProjects, kOmitEmpty),
                      Field("deferredMaterializations", &S::DeferredMaterializations, kOmitEmpty),
                      Field("syncSuppressions", &S::SyncSuppressions, kOmitEmpty),
                      Field("syncDisabledReason", &S::SyncDisabledReason, kOmitEmpty),
                      Field("storeBytes", &S::StoreBytes, kOmitEmpty),
                      Field("storeMaxBytes", &S::StoreMaxBytes, kOmitEmpty),
                      Field("storeHighWatermarkBytes", &S::StoreHighWatermarkBytes, kOmitEmpty),
                      Field("storeReclaimableBytes", &S::StoreReclaimableBytes, kOmitEmpty),
                      Field("storePinnedBytes", &S::StorePinnedBytes, kOmitEmpty),
                      Field("storeEventLogBytes", &S::StoreEventLogBytes, kOmitEmpty),
                      Field("overHighWatermark", &S::OverHighWatermark, kOmitEmpty),
                      Field("overEmergency", &S::OverEmergency, kOmitEmpty),
                      Field("storeWatermarkUnreachable", &S::StoreWatermarkUnreachable, kOmitEmpty),
                      Field("syncEvidence", &S::SyncEvidence, kOmitEmpty),
                      Field("remote", &S::Remote, kOmitEmpty),
                      Field("webError", &S::WebError, kOmitEmpty)};
  }
};

// The activity provider (the sync engine). Its operations may be called from several
// connections at once.
class Activity {
 public:
  virtual ~Activity() = default;

  struct Materialized {
    std::string Path;
    bool Written = false;
  };

  virtual std::map<std::string, std::string> AdapterLastErrors() = 0;
  virtual std::map<std::string, std::string> AdapterStates() = 0;
  virtual std::vector<base::JsonValue> DeferredMaterializations() = 0;
  virtual base::Result<int64_t> DropDeferredMaterializations(const std::string& agent,
                                                             const std::string& artifact_id) = 0;
  virtual base::Time LastActivity() = 0;
  virtual base::Result<Materialized> MaterializeConversationBranch(const std::string& artifact_id,
                                                                   const std::string& agent,
                                                                   const std::string& branch) = 0;
  virtual int64_t PendingImports() = 0;
  // The first import's progress; nullopt when the engine runs no initial scan.
  virtual std::optional<InitialImportStatus> InitialImport() { return std::nullopt; }
  virtual std::vector<base::JsonValue> PendingProjects() = 0;
  virtual base::Result<int64_t> RefanOutByProject(const std::string& project_id) = 0;
  // Writes every MCP-server artifact into the agents again (a secret whose sync was just turned
  // on reaches the copies that were written without it); the number of artifacts.
  virtual base::Result<int64_t> RefanOutTools() {
    return std::unexpected(base::NewError("refanout of servers is not wired"));
  }
  virtual bool SyncStructurallyDisabled() = 0;
  virtual std::vector<base::JsonValue> SyncSuppressions() = 0;
};

// The hooks. "Any value" results are JSON texts, sent as the response's data.
using Reloader = std::function<base::Result<base::RawJSON>()>;
using WebTokenIssuer = std::function<base::Result<std::string>()>;
using WebBootstrapFileIssuer = std::function<base::Result<std::string>()>;
using WebSessionRevoker = std::function<int64_t()>;
using ProjectRemover = std::function<base::Error(const std::string& project_id)>;
using NativeRestorer = std::function<base::Result<base::RawJSON>(
    const base::Context& ctx, const std::string& backup_id, const std::string& agent)>;
using GenerationActivationRequester = std::function<void()>;
using DeviceTransitionSubmitter =
    std::function<base::Error(const base::Context& ctx, std::vector<uint8_t> plan)>;
// The account's trust anchor as the relay holds it (a JSON object: found, account_id, blob).
using RemoteLinkProvider = std::function<RemoteLinkStatus(base::Time now)>;
using RelayTrustAnchorReader = std::function<base::Result<base::RawJSON>(const base::Context& ctx)>;
// The join and recovery commands ("remote-join-request", "remote-join-list",
// "remote-join-approve", "remote-account-chain", "remote-recovery-publish").
using AccountJoiner =
    std::function<base::Result<base::RawJSON>(const base::Context& ctx, const Request& req)>;
using PressureProvider = std::function<StorePressure()>;
using AdapterPluginsProvider = std::function<std::vector<AdapterPluginStatus>()>;
using SyncEvidenceProvider = std::function<SyncEvidenceStatus(const base::Context& ctx)>;
using BackfillRunner = std::function<base::Result<base::RawJSON>(
    const std::vector<std::string>& agents, int64_t depth, const std::string& scope, bool dry_run)>;
// Settles a recorded conflict with the head picked (the command line's `conflicts resolve`).
using ConflictResolver =
    std::function<base::Result<base::RawJSON>(const std::string& artifact_id, int64_t pick)>;

struct ControlServerOptions {
  // Time a client has to deliver its request line, from its acceptance.
  base::Duration ReadTimeout = std::chrono::seconds(10);
  // Time a client has to take the response.
  base::Duration WriteTimeout = std::chrono::seconds(10);
  // Connections served at once. A further client takes the slot of the connection whose request
  // has arrived least (see above); when every connection is being served it waits in the queue.
  int MaxConnections = 32;
  // Request bytes all connections together may hold while requests arrive; a request that would
  // go past it is refused ("control server busy"), so that many large requests at once cannot
  // take the daemon's memory. At least one whole request always fits.
  size_t MaxBufferedBytes = 2 * kMaxControlRequestBytes;
  // Drives the deadlines above; must outlive the server.
  base::Clock* Clock = &base::RealClock();
  // Receives refusals and deadline cuts; must outlive the server.
  base::Logger* Logger = &base::DiscardLogger();
};

class ControlServer {
 public:
  // activity may be null (the engine is absent) and must outlive the server.
  ControlServer(std::string sock_path, StatusInfo info, Activity* activity,
                ControlServerOptions options = {});
  // Stops the server, cuts connections still reading and waits for every connection task.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Prepares the private directory and the socket, then starts accepting. Failures:
  //   "daemon: mkdir control dir: <cause>", "daemon: bind control socket: <cause>",
  //   "daemon: protect control socket: <cause>" (no socket file is left behind).
  [[nodiscard]] base::Error Start();
  // Stops accepting, removes the socket file and ends Done. A second call does nothing;
  // connections already accepted run to their end.
  void Stop();
  // A context that ends when the server stops.
  const base::Context& Done() const { return done_; }

  void SetReloader(Reloader fn);
  void SetBackfillRunner(BackfillRunner fn);
  void SetConflictResolver(ConflictResolver fn);
  void SetPressureProvider(PressureProvider fn);
  void SetAdapterPluginsProvider(AdapterPluginsProvider fn);
  void SetSyncEvidenceProvider(SyncEvidenceProvider fn);
  void SetWebTokenIssuer(WebTokenIssuer fn);
  void SetWebBootstrapFileIssuer(WebBootstrapFileIssuer fn);
  void SetWebSessionRevoker(WebSessionRevoker fn);
  void SetProjectRemover(ProjectRemover fn);
  void SetNativeRestorer(NativeRestorer fn);
  void SetGenerationActivationRequester(GenerationActivationRequester fn);
  void SetDeviceTransitionSubmitter(DeviceTransitionSubmitter fn);
  void SetRelayTrustAnchorReader(RelayTrustAnchorReader fn);
  void SetAccountJoiner(AccountJoiner fn);
  void SetRemoteLinkProvider(RemoteLinkProvider fn);
  // An empty ID is ignored; any other replaces the one status reports.
  void SetLocalDeviceID(const std::string& id);
  // Why the web UI is not serving (status's webError, and the tail of the web commands' "web UI
  // not running: <cause>"); "" clears it.
  void SetWebError(const std::string& cause);
  // The request bytes the open connections hold now (what the shared budget counts).
  size_t BufferedRequestBytes();

 private:
  struct Conn;
  struct Hooks {
    Reloader Reload;
    WebTokenIssuer IssueWebToken;
    WebBootstrapFileIssuer IssueWebBootstrapFile;
    WebSessionRevoker RevokeWebSession;
    ProjectRemover RemoveProject;
    NativeRestorer RestoreNative;
    GenerationActivationRequester RequestGenerationActivation;
    DeviceTransitionSubmitter SubmitDeviceTransition;
    RelayTrustAnchorReader ReadRelayTrustAnchor;
    AccountJoiner JoinAccount;
    RemoteLinkProvider ProvideRemoteLink;
    PressureProvider ProvidePressure;
    AdapterPluginsProvider ProvideAdapterPlugins;
    SyncEvidenceProvider ProvideSyncEvidence;
    BackfillRunner RunBackfill;
    ConflictResolver ResolveConflict;
  };

  template <class F>
  F HookOf(F Hooks::* member) {
    std::lock_guard lock(mu_);
    return hooks_.*member;
  }
  void AcceptLoop(int listen_fd);
  // The connection to end when every slot is taken and a client waits; null when every
  // connection is being served. Called under mu_.
  std::shared_ptr<Conn> PickConnectionToDrop();
  void Serve(std::shared_ptr<Conn> conn);
  // The response to one request line; sets stop when the request was "stop".
  Response Handle(std::string_view line, bool& stop);
  Response Dispatch(const Request& req, bool& stop);
  Response BuildStatus(const Request& req);
  // "web UI not running", with the web error when there is one.
  std::string WebNotRunning();

  const std::string sock_path_;
  const StatusInfo info_;
  Activity* const activity_;
  const ControlServerOptions options_;

  std::mutex mu_;  // hooks_, stopped_, local_device_id_, web_error_, active_, buffered_, conns_
  std::condition_variable slot_cv_;
  Hooks hooks_;
  bool started_ = false;
  bool stopped_ = false;
  std::string local_device_id_;
  std::string web_error_;
  int active_ = 0;
  size_t buffered_ = 0;  // request bytes the connections hold, at most options_.MaxBufferedBytes
  std::set<std::shared_ptr<Conn>> conns_;

  base::Context done_;
  std::function<void()> cancel_done_;
  int wake_fds_[2] = {-1, -1};  // Stop writes to [1]; the accept loop polls [0]
  std::thread accept_thread_;
  base::TaskGroup tasks_;
};

// One message line of the control socket, collected from chunks as they arrive: everything up to
// and including the first line feed. The server's requests are bounded: past limit bytes without a
// line feed the frame is over and nothing more is read.
class LineFrame {
 public:
  explicit LineFrame(size_t limit = SIZE_MAX) : limit_(limit) {}
  // How many bytes the next read may take (the limit plus one at most, so an over-long request
  // shows as such).
  size_t Want(size_t buffer) const;
  // Takes a chunk; true once the line is complete or over the limit (no more is to be read).
  bool Add(std::string_view chunk);
  bool Complete() const { return complete_; }
  bool Over() const { return line_.size() > limit_; }
  const std::string& Line() const { return line_; }

 private:
  size_t limit_;
  std::string line_;
  bool complete_ = false;
};

// One exchange with the daemon: connects (within 2 s), sends req and reads the response line,
// all within timeout. ok is not interpreted; data comes back as a generic JSON value.
struct CommandResult {
  bool OK = false;
  base::JsonValue Data;
  std::string Error;
};
// The response line as the client reads it ("parse response: <cause>" when it is not one).
base::Result<CommandResult> DecodeResponseLine(std::string_view line);
base::Result<CommandResult> SendCommandWithTimeout(const std::string& sock_path,
                                                   base::Duration timeout, const Request& req);
// One exchange that waits for the answer as long as it takes, until ctx ends (the connection
// still within 2 s). Connected tells whether the connection was made, so that the daemon may hold
// the request even when the exchange failed afterwards.
struct CommandExchange {
  base::Result<CommandResult> Result = std::unexpected(base::Error());
  bool Connected = false;
};
CommandExchange SendCommandContext(const base::Context& ctx, const std::string& sock_path,
                                   const Request& req);

// The backfill scopes this daemon accepts: empty or "local"; "cloud" and anything else are
// refused with their texts. cloud_backfill is sync.cloudBackfill of the settings file.
[[nodiscard]] base::Error ValidateBackfillScope(const std::string& scope, bool cloud_backfill);

}  // namespace torvelin::daemon
