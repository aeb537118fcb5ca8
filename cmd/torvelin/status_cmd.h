#pragma once
// The `status` command and the status feed: one snapshot of the daemon (when it answers), the
// built-in agents with their artifact counts, and the unresolved conflicts; printed once, or
// with --watch once per interval until Ctrl-C or SIGTERM. With --json each snapshot is one line
// of JSON, the feed that the tray program reads.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"

namespace torvelin::cli {

// One head of a conflict record as the feed shows it. The head's full payload never reaches the
// feed.
struct StatusConflictHead {
  std::string SourceAgent;
  std::string EventID;
  std::string ContentSHA256;
  double AbsTimestamp = 0;  // seconds since the Unix epoch, with the fraction
  std::string PayloadPreview;

  static constexpr auto Fields() {
    using base::Field;
    using H = StatusConflictHead;
    return std::tuple{Field("sourceAgent", &H::SourceAgent), Field("eventId", &H::EventID),
                      Field("contentSha256", &H::ContentSHA256),
                      Field("absTimestamp", &H::AbsTimestamp),
                      Field("payloadPreview", &H::PayloadPreview, base::kOmitEmpty)};
  }
};

struct StatusConflict {
  std::string ArtifactID;
  std::string Kind;  // empty for an unreadable record
  std::vector<StatusConflictHead> Heads;

  static constexpr auto Fields() {
    using base::Field;
    using C = StatusConflict;
    return std::tuple{Field("artifactId", &C::ArtifactID), Field("kind", &C::Kind),
                      Field("heads", &C::Heads)};
  }
};

// Lists the conflict records of the conflict store rooted at the given directory, without
// creating it. The program gets its lister from the conflict store; until that store is part of
// the program there is none and the feed shows no conflicts.
using ConflictLister =
    std::function<base::Result<std::vector<StatusConflict>>(const std::string& root)>;

struct AgentStatus {
  std::string Name;
  bool Installed = false;
  int64_t ArtifactCount = 0;
  base::Time LastActivity;  // zero: no counted artifact
  std::string Detail;

  static constexpr auto Fields() {
    using base::Field;
    using A = AgentStatus;
    return std::tuple{Field("name", &A::Name), Field("installed", &A::Installed),
                      Field("artifactCount", &A::ArtifactCount),
                      Field("lastActivity", &A::LastActivity, base::kOmitZero),
                      Field("detail", &A::Detail, base::kOmitEmpty)};
  }
};

struct StatusSnapshot {
  base::Time Timestamp;  // UTC
  bool DaemonAvailable = false;
  std::optional<daemon::StatusInfo> DaemonInfo;
  std::optional<std::vector<StatusConflict>> Conflicts;  // null: none, or listing failed
  int64_t ConflictCount = 0;
  std::vector<AgentStatus> Agents;
  // Without a daemon: the remote link as the settings file names it (the daemon's own record
  // carries it otherwise).
  std::optional<daemon::RemoteLinkStatus> Remote;

  static constexpr auto Fields() {
    using base::Field;
    using S = StatusSnapshot;
    return std::tuple{Field("timestamp", &S::Timestamp),
                      Field("daemonAvailable", &S::DaemonAvailable),
                      Field("daemonInfo", &S::DaemonInfo, base::kOmitEmpty),
                      Field("remote", &S::Remote, base::kOmitEmpty),
                      Field("conflicts", &S::Conflicts),
                      Field("conflictCount", &S::ConflictCount),
                      Field("agents", &S::Agents)};
  }
};

struct StatusFlags {
  std::string ConflictsRoot;
  std::string StateDir;
  std::string Store;
  bool Watch = false;
  base::Duration Interval = std::chrono::seconds(5);
  bool Json = false;
  bool SyncEvidence = false;
};

// What the command needs beyond its flags. Everything must outlive the program.
struct StatusDeps {
  const AdapterBuilders* Builders = nullptr;  // the built-in adapters
  ConflictLister ListConflicts;               // empty: no conflict store in this program
  base::Clock* Clock = &base::RealClock();
};

void AddStatusCommand(Command& root, StatusFlags& flags, const StatusDeps& deps);

// The agents in name order: each built-in adapter's discovery and the artifacts of the store at
// store_root that belong to it. A known agent whose adapter is not in builders is listed as not
// installed.
std::vector<AgentStatus> CollectAgents(const AdapterBuilders& builders,
                                       const std::string& store_root);

// A text, or a flag, member of a free-form object of the daemon's status (its deferred rows, its
// suppressions): missing or of another kind reads as empty, or false.
std::string StringMember(const base::JsonValue& v, std::string_view key);
bool BoolMember(const base::JsonValue& v, std::string_view key);

// The daemon's status record over the control socket at sock_path (5 s).
base::Result<daemon::StatusInfo> QueryDaemonStatus(const std::string& sock_path,
                                                   bool include_sync_evidence);

// The device identifier that a running daemon reports (its status over DaemonControlSocket()), or
// "" when none answers.
std::string CliCloudDeviceID();

// A snapshot around the given agents, collected at now.
StatusSnapshot CollectStatusWithAgents(const StatusFlags& flags, const StatusDeps& deps,
                                       base::Time now, std::vector<AgentStatus> agents);

// Writes one snapshot: a single JSON line, or the text report.
[[nodiscard]] base::Error EmitStatus(std::ostream& out, bool json, const StatusSnapshot& snap);

// The daemon-dependent blocks of the text report.
void RenderStorePressure(std::ostream& w, const daemon::StatusInfo& info);
// "  First import: ..." while the daemon's first import runs; nothing once it has finished.
void RenderInitialImport(std::ostream& w, const daemon::StatusInfo& info);
void RenderDeferredMaterializations(std::ostream& w, const daemon::StatusInfo& info);
void RenderSyncSuppressions(std::ostream& w, const daemon::StatusInfo& info);
// "  Remote: ..." for the link to the relay, when the daemon reports it: its state, why it is
// not up and what to run, the account's activation, the outbox's pending and dead-lettered
// events.
void RenderRemoteLink(std::ostream& w, const daemon::StatusInfo& info);
void RenderRemoteLinkStatus(std::ostream& w, const daemon::RemoteLinkStatus& link);
// The link when no daemon answers: not configured, or configured with the daemon not running.
daemon::RemoteLinkStatus RemoteLinkWithoutDaemon(const daemon::RemoteConfig& remote);
// The adapter plug-ins the daemon loaded, one line each with its version and state.
void RenderAdapterPlugins(std::ostream& w, const daemon::StatusInfo& info);

}  // namespace torvelin::cli
