#pragma once
// The user's routing policy: the named rules of rules.toml ([[sync.rules]]), validated and
// compiled into an Engine that answers, for one artifact and the agents that could receive it,
// where it goes, which tags it picks up, whether it may leave the device and how strictly skills
// are converted. Safe by default: no enabled matching rule routes an artifact nowhere.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace re2 {
class RE2;
}

namespace torvelin::syncrules {

struct MatchScopeProjectSpec {
  std::vector<std::string> ID;    // glob patterns over the project ID
  std::optional<bool> Ephemeral;  // unset: no condition

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using T = MatchScopeProjectSpec;
    return std::tuple{Field("id", &T::ID, kOmitEmpty),
                      Field("ephemeral", &T::Ephemeral, kOmitEmpty)};
  }
};

struct MatchScopeSpec {
  std::vector<std::string> Kind;
  MatchScopeProjectSpec Project;
  std::vector<std::string> Namespace;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using T = MatchScopeSpec;
    return std::tuple{Field("kind", &T::Kind, kOmitEmpty), Field("project", &T::Project),
                      Field("namespace", &T::Namespace, kOmitEmpty)};
  }
};

struct MatchSpec {
  std::string Kind;  // "all" (also when empty) or "any"
  std::vector<std::string> Tag;
  std::vector<std::string> Type;
  std::vector<std::string> ToolKind;
  std::vector<std::string> ToolCapability;
  std::vector<std::string> AgentSource;
  std::vector<std::string> DeviceSource;
  std::string Size;  // reserved: any value is refused
  std::string Path;
  std::string BranchName;  // RE2, unanchored
  MatchScopeSpec Scope;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using T = MatchSpec;
    return std::tuple{Field("kind", &T::Kind, kOmitEmpty),
                      Field("tag", &T::Tag, kOmitEmpty),
                      Field("type", &T::Type, kOmitEmpty),
                      Field("toolKind", &T::ToolKind, kOmitEmpty),
                      Field("toolCapability", &T::ToolCapability, kOmitEmpty),
                      Field("agentSource", &T::AgentSource, kOmitEmpty),
                      Field("deviceSource", &T::DeviceSource, kOmitEmpty),
                      Field("size", &T::Size, kOmitEmpty),
                      Field("path", &T::Path, kOmitEmpty),
                      Field("branchName", &T::BranchName, kOmitEmpty),
                      Field("scope", &T::Scope)};
  }
};

struct RouteSpec {
  std::vector<std::string> Agents;  // "!x" denies x; "__originatingAgent__" is the origin agent
  std::string Remote;               // "" or "exclude"
  std::string SkillMode;            // "", "lossy" or "strict"
  std::optional<bool> IncludeSecrets;
  std::vector<std::string> Devices;  // kept, not evaluated
  std::map<std::string, int64_t> HistoricalSyncDepth;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using T = RouteSpec;
    return std::tuple{Field("agents", &T::Agents, kOmitEmpty),
                      Field("remote", &T::Remote, kOmitEmpty),
                      Field("skillMode", &T::SkillMode, kOmitEmpty),
                      Field("includeSecrets", &T::IncludeSecrets, kOmitEmpty),
                      Field("devices", &T::Devices, kOmitEmpty),
                      Field("historicalSyncDepth", &T::HistoricalSyncDepth, kOmitEmpty)};
  }
};

struct AssignSpec {
  std::vector<std::string> Tags;

  static constexpr auto Fields() {
    return std::tuple{base::Field("tags", &AssignSpec::Tags, base::kOmitEmpty)};
  }
};

struct Rule {
  std::string Name;
  MatchSpec Match;
  RouteSpec Route;
  AssignSpec Assign;
  std::string Mode;  // "", "live", "scheduled", "manual"
  int64_t ScheduledIntervalSeconds = 0;
  std::optional<bool> Enabled;  // unset: enabled
  std::string Source;           // "local" or "cloud"; never read from TOML

  // The JSON form of the web API, the rules commands and the reload's rule-list signature.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using T = Rule;
    return std::tuple{Field("Name", &T::Name),
                      Field("Match", &T::Match),
                      Field("Route", &T::Route),
                      Field("Assign", &T::Assign),
                      Field("Mode", &T::Mode),
                      Field("ScheduledIntervalSeconds", &T::ScheduledIntervalSeconds, kOmitEmpty),
                      Field("enabled", &T::Enabled, kOmitEmpty),
                      Field("Source", &T::Source, kOmitEmpty)};
  }
};

// The evaluation input; every text may be empty.
struct Artifact {
  std::string ArtifactID;
  std::string Kind;
  std::vector<std::string> Tags;
  std::string Type;
  std::string ToolKind;
  std::vector<std::string> ToolCapabilities;
  std::string ScopeKind;
  std::string ProjectID;
  bool ProjectEphemeral = false;
  std::string Namespace;
  std::string OriginAgent;
  std::string OriginDevice;
  int64_t SizeBytes = 0;  // not evaluated
  std::string NativePath;
  std::string BranchName;

  // The JSON form of the rules test command: the field names as keys.
  static constexpr auto Fields() {
    using base::Field;
    using T = Artifact;
    return std::tuple{Field("ArtifactID", &T::ArtifactID),
                      Field("Kind", &T::Kind),
                      Field("Tags", &T::Tags),
                      Field("Type", &T::Type),
                      Field("ToolKind", &T::ToolKind),
                      Field("ToolCapabilities", &T::ToolCapabilities),
                      Field("ScopeKind", &T::ScopeKind),
                      Field("ProjectID", &T::ProjectID),
                      Field("ProjectEphemeral", &T::ProjectEphemeral),
                      Field("Namespace", &T::Namespace),
                      Field("OriginAgent", &T::OriginAgent),
                      Field("OriginDevice", &T::OriginDevice),
                      Field("SizeBytes", &T::SizeBytes),
                      Field("NativePath", &T::NativePath),
                      Field("BranchName", &T::BranchName)};
  }
};

struct EvaluateOpts {
  std::vector<std::string> InstalledAgents;  // the candidates
};

struct Decision {
  // Sorted; nullopt when no enabled rule matched.
  std::optional<std::vector<std::string>> AllowedAgents;
  std::vector<std::string> DeniedAgents;  // sorted
  std::vector<std::string> AssignedTags;  // sorted
  bool RemoteAllowed = true;
  std::string Mode;  // "live", "scheduled" or "manual"
  int64_t ScheduledIntervalSeconds = 0;
  std::string SkillMode;  // "lossy" or "strict"
  std::vector<std::string> MatchedRules;
  std::optional<bool> IncludeSecrets;
  std::map<std::string, int64_t> HistoricalSyncDepth;

  // The JSON form of the rules test command: the field names as keys.
  static constexpr auto Fields() {
    using base::Field;
    using T = Decision;
    return std::tuple{Field("AllowedAgents", &T::AllowedAgents),
                      Field("DeniedAgents", &T::DeniedAgents),
                      Field("AssignedTags", &T::AssignedTags),
                      Field("RemoteAllowed", &T::RemoteAllowed),
                      Field("Mode", &T::Mode),
                      Field("ScheduledIntervalSeconds", &T::ScheduledIntervalSeconds),
                      Field("SkillMode", &T::SkillMode),
                      Field("MatchedRules", &T::MatchedRules),
                      Field("IncludeSecrets", &T::IncludeSecrets),
                      Field("HistoricalSyncDepth", &T::HistoricalSyncDepth)};
  }
};

// Decodes rules.toml, validates the list and refuses keys no field takes. Refusals found in a
// parsed document name the line of the offending rule or key.
base::Result<std::vector<Rule>> Parse(std::string_view data);
// The checks of every rule, in list order; the first failure.
[[nodiscard]] base::Error Validate(const std::vector<Rule>& rules);

class Engine {
 public:
  static constexpr size_t kCacheLimit = 10000;

  // Validates, copies and compiles the rules.
  static base::Result<std::shared_ptr<Engine>> New(std::vector<Rule> rules);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::vector<Rule> Rules() const { return rules_; }
  size_t RuleCount() const { return rules_.size(); }
  // Safe from any number of threads; the caller owns the result.
  Decision Evaluate(const Artifact& a, const EvaluateOpts& opts);

 private:
  Engine() = default;
  Decision Decide(const Artifact& a, const EvaluateOpts& opts) const;
  bool Matches(size_t i, const Artifact& a) const;

  std::vector<Rule> rules_;
  std::vector<std::unique_ptr<re2::RE2>> branch_;  // null where match.branchName is empty
  std::shared_mutex mu_;
  std::unordered_map<std::string, Decision> cache_;
};

// Reads and parses the rules file; a missing file is an empty list.
base::Result<std::vector<Rule>> LoadFile(const std::string& path);

// Internal helpers, exposed for the tests.
bool GlobMatch(std::string_view pattern, std::string_view text);
bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace torvelin::syncrules
