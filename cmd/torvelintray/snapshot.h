#pragma once
// The tray's reading of one status feed line: the status snapshot that `torvelin status --watch
// --json` writes, with the fields the tray acts on. Keys are matched as the writer produces them
// (and, as for every record of ours, without regard to case when no exact match exists); keys the
// record does not name, such as the writer's "agents", are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"

namespace torvelin::tray {

struct Head {
  std::string SourceAgent;
  std::string EventID;
  std::string ContentSHA256;
  double AbsTimestamp = 0;
  std::string PayloadPreview;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("sourceAgent", &Head::SourceAgent), Field("eventId", &Head::EventID),
                      Field("contentSha256", &Head::ContentSHA256),
                      Field("absTimestamp", &Head::AbsTimestamp),
                      Field("payloadPreview", &Head::PayloadPreview, base::kOmitEmpty)};
  }
};

struct Conflict {
  std::string ArtifactID;
  std::string Kind;
  std::vector<Head> Heads;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("artifactId", &Conflict::ArtifactID), Field("kind", &Conflict::Kind),
                      Field("heads", &Conflict::Heads)};
  }
};

// A pending project as the feed gives it: an object whose "id" should be a text and whose
// "artifactCount" a number; the label reads them as they come (PendingSlotLabel).
using PendingProject = std::map<std::string, base::JsonValue>;

struct DaemonInfo {
  int64_t PID = 0;
  base::Time StartedAt;
  std::string WatchedDir;
  std::string Version;
  base::Time LastActivity;  // zero: no sync activity reported
  int64_t PendingImports = 0;
  std::map<std::string, std::string> AdapterStates;
  std::map<std::string, std::string> AdapterLastErrors;
  // The writer never sends it; the tray sets it from the pause file before use.
  bool Paused = false;
  std::vector<PendingProject> PendingProjects;
  bool OverHighWatermark = false;
  bool OverEmergency = false;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using D = DaemonInfo;
    return std::tuple{Field("pid", &D::PID),
                      Field("startedAt", &D::StartedAt),
                      Field("watchedDir", &D::WatchedDir),
                      Field("version", &D::Version, kOmitEmpty),
                      Field("lastActivity", &D::LastActivity, base::kOmitZero),
                      Field("pendingImports", &D::PendingImports, kOmitEmpty),
                      Field("adapterStates", &D::AdapterStates, kOmitEmpty),
                      Field("adapterLastErrors", &D::AdapterLastErrors, kOmitEmpty),
                      Field("paused", &D::Paused, kOmitEmpty),
                      Field("pendingProjects", &D::PendingProjects, kOmitEmpty),
                      Field("overHighWatermark", &D::OverHighWatermark, kOmitEmpty),
                      Field("overEmergency", &D::OverEmergency, kOmitEmpty)};
  }
};

struct StatusSnapshot {
  base::Time Timestamp;
  bool DaemonAvailable = false;
  std::optional<DaemonInfo> Info;  // absent when the daemon did not answer
  std::vector<Conflict> Conflicts;
  int64_t ConflictCount = 0;

  static constexpr auto Fields() {
    using base::Field;
    using S = StatusSnapshot;
    return std::tuple{Field("timestamp", &S::Timestamp),
                      Field("daemonAvailable", &S::DaemonAvailable),
                      Field("daemonInfo", &S::Info, base::kOmitEmpty),
                      Field("conflicts", &S::Conflicts), Field("conflictCount", &S::ConflictCount)};
  }
};

// Decodes one line (without its line feed). A malformed line, or a value of the wrong type for
// its key, fails with the decoder's error.
base::Result<StatusSnapshot> DecodeSnapshot(std::string_view line);

}  // namespace torvelin::tray
