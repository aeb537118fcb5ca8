#pragma once
// The daemon's side of the agents endpoints: each adapter with its state, fan-out switch and the
// number of store artifacts that belong to it; the detail adds the kinds it handles, the
// locations watched for it and its recent events. Each request lists the store's records once
// (for every agent at a time) and then reads the newest candidates' logs; nothing is cached
// between requests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/error.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/core/records.h"
#include "internal/web/api/agents.h"

namespace torvelin::daemon {

struct Attribution {
  bool UnderRoot = false;  // the record's source path lies under one of the roots
  bool Synced = false;     // the agent is among the record's synced agents
};

// Whether record belongs to agent: its source path begins with a non-empty root followed by "/"
// (exact bytes; trailing slashes of a root ignored), or agent is in its syncedAgents.
Attribution AgentAttribution(std::string_view agent, const std::vector<std::string>& roots,
                             const tcf::Artifact& record);

// The discovery's global then recursive roots, then the paths of the registry's current
// local-scope projects (in path order) whose agent list is empty or names agent; empty and
// repeated entries left out, paths as stored. registry may be null.
std::vector<std::string> AgentWatchedLocations(const project::Registry* registry,
                                               std::string_view agent,
                                               const adapter::Discovery& discovery);

class AgentsWebAccessor final : public web::api::AgentsAccessor {
 public:
  using ReadEventsFn =
      std::function<base::Result<std::vector<tcf::Event>>(std::string_view, std::string_view)>;
  // read_events replaces the store's ReadEvents (tests); the daemon leaves it empty.
  explicit AgentsWebAccessor(const WebAPIDeps& deps, ReadEventsFn read_events = {})
      : d_(deps), read_events_(std::move(read_events)) {}
  std::optional<web::api::AgentDetail> Get(const std::string& name) override;
  std::vector<web::api::AgentSummary> List() override;

  // The detail shows at most this many recent events.
  static constexpr int kRecentEvents = 25;

 private:
  // An artifact whose events may be among the agent's recent events.
  struct Candidate {
    std::string Kind;
    std::string ID;
    std::string Name;
    base::Time UpdatedAt;
    bool Owned = false;  // under one of the agent's roots
  };
  // Everything but the artifact count, the state and the last activity.
  web::api::AgentSummary Summary(adapter::Adapter& a, const adapter::Discovery& discovery);
  std::vector<web::api::AgentEvent> RecentEvents(const std::string& agent,
                                                 std::vector<Candidate> candidates, int limit);
  base::Result<std::vector<tcf::Event>> ReadEvents(std::string_view kind, std::string_view id);

  const WebAPIDeps& d_;
  ReadEventsFn read_events_;
};

}  // namespace torvelin::daemon
