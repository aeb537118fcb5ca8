#pragma once
// The agents family: every adapter of the running daemon with its state and counts, and one
// agent's detail with the kinds it handles, the locations watched for it and its recent events.
// Also the record of one store event as the dashboard shows it (the event backfill answers with
// it too).
//
//   GET /api/agents          200 the agents in name order ([] when none)
//   GET /api/agents/{name}   200 the detail; 404 not_found "agent not found: <name>" (the name
//                            is matched exactly: no other case, no prefix)

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

struct AgentSummary {
  std::string Name;
  std::string Version;
  std::vector<std::string> Surfaces;
  std::vector<std::string> ActiveSurfaces;
  std::string SyncState;  // "blocked", "active" or "idle"
  base::Time LastActivity;
  bool Installed = false;
  // In the listing the discovery's global roots; in the detail the watched locations.
  std::vector<std::string> GlobalRoots;
  int64_t ArtifactCount = 0;
  bool SyncEnabled = false;  // whether the fan-out gate lets other agents' artifacts in

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = AgentSummary;
    return std::tuple{Field("name", &S::Name),
                      Field("version", &S::Version),
                      Field("surfaces", &S::Surfaces, kOmitEmpty),
                      Field("activeSurfaces", &S::ActiveSurfaces, kOmitEmpty),
                      Field("syncState", &S::SyncState),
                      Field("lastActivity", &S::LastActivity, base::kOmitZero),
                      Field("installed", &S::Installed),
                      Field("globalRoots", &S::GlobalRoots, kOmitEmpty),
                      Field("artifactCount", &S::ArtifactCount),
                      Field("syncEnabled", &S::SyncEnabled)};
  }
};

struct AgentEvent {
  base::Time Timestamp;
  std::string Type;  // "artifact.checkpoint", "artifact.synced" or "artifact.imported"
  std::string Detail;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("timestamp", &AgentEvent::Timestamp), Field("type", &AgentEvent::Type),
                      Field("detail", &AgentEvent::Detail, base::kOmitEmpty)};
  }
};

struct AgentDetail : AgentSummary {
  std::vector<std::string> Namespaces;   // "memory", "skill", "tool", "conversation" as supported
  std::vector<AgentEvent> RecentEvents;  // newest first

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple_cat(AgentSummary::Fields(),
                          std::tuple{Field("namespaces", &AgentDetail::Namespaces),
                                     Field("recentEvents", &AgentDetail::RecentEvents)});
  }
};

// One store event in web answers.
struct EventRecord {
  int64_t Seq = 0;  // the event's timestamp in milliseconds since the Unix epoch
  std::string Type;
  base::Time Timestamp;
  std::string ArtifactID;
  std::string Kind;
  std::string Agent;
  std::string Name;
  std::string Action;
  std::string SourcePath;
  std::vector<std::string> TargetAgents;
  std::string Scope;
  std::string ProjectID;
  std::string ProjectPath;
  std::string Origin;
  base::JsonValue Data;  // null: absent

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using E = EventRecord;
    return std::tuple{Field("seq", &E::Seq),
                      Field("type", &E::Type),
                      Field("timestamp", &E::Timestamp),
                      Field("artifactId", &E::ArtifactID, kOmitEmpty),
                      Field("kind", &E::Kind, kOmitEmpty),
                      Field("agent", &E::Agent, kOmitEmpty),
                      Field("name", &E::Name, kOmitEmpty),
                      Field("action", &E::Action, kOmitEmpty),
                      Field("sourcePath", &E::SourcePath, kOmitEmpty),
                      Field("targetAgents", &E::TargetAgents, kOmitEmpty),
                      Field("scope", &E::Scope, kOmitEmpty),
                      Field("projectId", &E::ProjectID, kOmitEmpty),
                      Field("projectPath", &E::ProjectPath, kOmitEmpty),
                      Field("origin", &E::Origin, kOmitEmpty),
                      Field("data", &E::Data, kOmitEmpty)};
  }
};

class AgentsAccessor {
 public:
  virtual ~AgentsAccessor() = default;
  // The agent whose adapter is called exactly name; nullopt when there is none.
  virtual std::optional<AgentDetail> Get(const std::string& name) = 0;
  virtual std::vector<AgentSummary> List() = 0;
};

class AgentsHandler final : public HandlerRegistrar {
 public:
  explicit AgentsHandler(std::shared_ptr<AgentsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<AgentsAccessor> accessor_;
};

}  // namespace torvelin::web::api
