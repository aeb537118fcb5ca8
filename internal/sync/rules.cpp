/*
 * Bridges the engine and the sync rules: a rules file becomes an evaluator, an artifact becomes
 * its input, and the outcome is repacked as a RuleDecision. Rule inputs and per-agent branch
 * selections share one normaliser, so their branch names can be compared as plain strings.
 */
#include "internal/sync/rules.h"

#include "internal/tcf/core/branch_name.h"

namespace torvelin::syncd {

RuleDecision SyncRulesEngine::Evaluate(const std::vector<std::string>& agents,
                                       const RuleInput& in) {
  syncrules::Decision d = e_->Evaluate(in, {agents});
  // Positional, so the order must follow RuleDecision's fields. An absent agent list becomes an
  // empty one; callers cannot tell the two apart.
  return {d.AllowedAgents.value_or(std::vector<std::string>{}), d.SkillMode, d.AssignedTags,
          d.HistoricalSyncDepth, d.RemoteAllowed};
}

base::Result<std::shared_ptr<RulesEngine>> LoadRulesFile(const std::string& path) {
  TV_ASSIGN_OR_RETURN(auto rules, syncrules::LoadFile(path));
  TV_ASSIGN_OR_RETURN(auto engine, syncrules::Engine::New(std::move(rules)));
  return std::shared_ptr<RulesEngine>(std::make_shared<SyncRulesEngine>(std::move(engine)));
}

std::string RuleBranchName(const std::string& branch) {
  if (branch.empty()) return "main";
  auto n = tcf::NormalizeBranchName(branch);
  return n ? *n : "main";
}

RuleInput RuleInputFor(const std::string& source_agent, const std::string& branch,
                       const tcf::Artifact& artifact) {
  RuleInput in;
  in.ArtifactID = artifact.ArtifactID;
  in.Kind = artifact.Kind;
  // Type and Kind carry the same value.
  in.Type = artifact.Kind;
  in.Tags = artifact.Tags;
  in.ScopeKind = artifact.Scope;
  // Without a project, both project fields keep their defaults.
  if (artifact.Project) {
    in.ProjectID = artifact.Project->ID;
    in.ProjectEphemeral = artifact.Project->Ephemeral;
  }
  in.OriginAgent = source_agent;
  in.NativePath = artifact.SourcePath;
  in.BranchName = RuleBranchName(branch);
  return in;
}

std::string SelectedBranchForAgent(const std::string& agent, const tcf::Artifact& artifact) {
  auto it = artifact.MaterializedBranchByAgent.find(agent);
  if (it == artifact.MaterializedBranchByAgent.end()) return "main";
  // An entry that is present but empty still yields "main" here.
  return RuleBranchName(it->second);
}

}  // namespace torvelin::syncd
