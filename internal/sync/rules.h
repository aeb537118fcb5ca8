#pragma once
// What the engine asks of the sync rules, and the shared way it builds their input. Until a
// rules engine is configured every target is allowed.

#include <string>
#include <vector>

#include <memory>

#include "internal/base/error.h"
#include "internal/syncrules/syncrules.h"
#include "internal/tcf/core/records.h"

namespace torvelin::syncd {

// The rules' view of one artifact on one branch. The engine leaves ToolKind, ToolCapabilities,
// Namespace and OriginDevice empty: rules that need them do not match its input.
using RuleInput = syncrules::Artifact;

struct RuleDecision {
  std::vector<std::string> AllowedAgents;
  std::string SkillMode;
  std::vector<std::string> AssignedTags;
  std::map<std::string, int64_t> HistoricalSyncDepth;  // agent -> conversation backfill depth
  bool RemoteAllowed = true;  // the artifact may leave the device
};

class RulesEngine {
 public:
  virtual ~RulesEngine() = default;
  virtual size_t RuleCount() const = 0;
  // The decision for the input among the candidate agents.
  virtual RuleDecision Evaluate(const std::vector<std::string>& agents, const RuleInput& in) = 0;
};

// The user's rules file behind the engine's seam.
class SyncRulesEngine : public RulesEngine {
 public:
  explicit SyncRulesEngine(std::shared_ptr<syncrules::Engine> e) : e_(std::move(e)) {}
  size_t RuleCount() const override { return e_->RuleCount(); }
  RuleDecision Evaluate(const std::vector<std::string>& agents, const RuleInput& in) override;

 private:
  std::shared_ptr<syncrules::Engine> e_;
};

// Reads and compiles a rules file (a missing file gives an engine without rules).
base::Result<std::shared_ptr<RulesEngine>> LoadRulesFile(const std::string& path);

// The branch name as the rules see it: normalised, or "main" when empty or refused.
std::string RuleBranchName(const std::string& branch);
RuleInput RuleInputFor(const std::string& source_agent, const std::string& branch,
                       const tcf::Artifact& artifact);
// The branch of the artifact that the agent follows ("main" without a valid entry).
std::string SelectedBranchForAgent(const std::string& agent, const tcf::Artifact& artifact);

}  // namespace torvelin::syncd
