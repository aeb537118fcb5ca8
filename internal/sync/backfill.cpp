// Conversation backfill: every conversation, newest first, written through the ordinary fan-out
// into the conversation-capable agents that should hold it, up to each agent's depth. Runs for
// agents that appear at run time, inside the re-fan-out of everything, and as a forced run the
// user asks for.

#include <algorithm>

#include "internal/base/text.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

constexpr int kDefaultConvBackfillDepth = 10;

bool ConversationCapable(adapter::Adapter& a) {
  return adapter::Extension<adapter::ConversationSessionTarget>(a) != nullptr ||
         adapter::Extension<adapter::ConversationDocTarget>(a) != nullptr;
}

base::Error ErrBackfillDepthZero() {
  return base::NewError(
      "syncd: backfill depth 0 plans nothing; use a positive depth or -1 for full history");
}

}  // namespace

base::Error validateForcedBackfillTargets(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& targets) {
  if (targets.empty()) {
    return base::NewError("syncd: no enabled conversation-capable agent matches the request");
  }
  for (const auto& a : requested) {
    if (std::find(targets.begin(), targets.end(), a) == targets.end()) {
      return base::Errorf("syncd: agent {} is not an enabled conversation-capable target",
                          base::Quote(a));
    }
  }
  return {};
}

std::vector<std::set<std::string>> capConvBackfillWithPerConversationSourcePolicy(
    const std::vector<std::string>& sources, const std::vector<std::string>& targets,
    const std::vector<bool>& source_allowed,
    const std::vector<std::map<std::string, int>>& depths) {
  std::map<std::string, int> counter;
  std::vector<std::set<std::string>> out(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const auto& t : targets) {
      if (t == sources[i] && !source_allowed[i]) continue;
      auto it = depths[i].find(t);
      const int d = it == depths[i].end() ? 0 : it->second;
      if (d < 0) {
        out[i].insert(t);
      } else if (counter[t] < d) {
        out[i].insert(t);
        ++counter[t];
      }
    }
  }
  return out;
}

void Orchestrator::SetConvBackfill(std::map<std::string, int> depths) {
  std::lock_guard lock(mu_);
  convBackfill_ = std::move(depths);
}

int Orchestrator::ConvBackfillLimit(const std::string& agent) {
  std::lock_guard lock(mu_);
  auto it = convBackfill_.find(agent);
  return it == convBackfill_.end() ? kDefaultConvBackfillDepth : it->second;
}

std::map<std::string, int> Orchestrator::ResolveConvBackfillDepths(
    const std::string& source, const std::vector<std::string>& targets, const tcf::Artifact& art) {
  std::map<std::string, int> out;
  auto rules = policy_.Rules();
  std::vector<std::string> candidates;
  for (const auto& a : cfg_.Adapters) candidates.push_back(a->Name());
  for (const auto& t : targets) {
    out[t] = ConvBackfillLimit(t);
    if (!rules) continue;
    RuleDecision d =
        rules->Evaluate(candidates, ruleInputFor(source, selectedBranchForAgent(t, art), art));
    if (auto it = d.HistoricalSyncDepth.find(t); it != d.HistoricalSyncDepth.end()) {
      out[t] = static_cast<int>(it->second);
    }
  }
  return out;
}

std::pair<adapter::Adapter*, std::string> Orchestrator::BackfillPrimary(const tcf::Artifact& art) {
  std::string name;
  if (!art.SourcePath.empty()) {
    auto owners = core_.PathOwners(art.SourcePath);
    if (owners && owners->size() == 1) name = *owners->begin();
  }
  if (name.empty()) name = art.RemoteSourceAgent;
  if (name.empty() && cfg_.Store != nullptr) {
    auto last = cfg_.Store->LastEventSummary(art.Kind, art.ArtifactID);
    if (last && last->found) name = last->event.Provenance.SourceAgent;
  }
  adapter::Adapter* ad = name.empty() ? nullptr : core_.AdapterNamed(name);
  if (ad == nullptr && !cfg_.Adapters.empty()) ad = cfg_.Adapters.front().get();
  return {ad, name};
}

std::pair<ForcedBackfillResult, int64_t> Orchestrator::BackfillConversationsRun(
    const base::Context& ctx, const backfillRunOpts& o) {
  ForcedBackfillResult r;
  r.DryRun = !o.apply;
  if (cfg_.Store == nullptr) return {r, 0};
  auto listed = cfg_.Store->ListArtifacts(tcf::KindConversation);
  if (!listed) return {r, 0};
  std::vector<tcf::Artifact> convs = std::move(*listed);
  std::stable_sort(convs.begin(), convs.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });

  std::vector<std::string> targets;
  for (const auto& a : cfg_.Adapters) {
    const std::string name = a->Name();
    if (o.only && !o.only->contains(name)) continue;
    if (!policy_.FanOutEnabled(name) || !ConversationCapable(*a)) continue;
    targets.push_back(name);
  }

  const std::string own = core_.LocalDeviceID();
  std::vector<adapter::Adapter*> source_ads(convs.size());
  std::vector<std::string> sources(convs.size());
  std::vector<bool> remote_only(convs.size());
  std::vector<std::map<std::string, int>> depths(convs.size());
  for (size_t i = 0; i < convs.size(); ++i) {
    const tcf::Artifact& art = convs[i];
    std::tie(source_ads[i], sources[i]) = BackfillPrimary(art);
    const std::string& src = sources[i];
    bool remote = o.includeSource && art.Name.empty() && art.SourcePath.empty() && !own.empty() &&
                  !art.RemoteOriginDeviceID.empty() && art.RemoteOriginDeviceID != own;
    if (remote) {
      auto head =
          conversationHeadForBranch(*cfg_.Store, art.ArtifactID, selectedBranchForAgent(src, art));
      remote = head && head->found;
    }
    remote_only[i] = remote;
    std::map<std::string, int> d;
    if (o.depthOverride) {
      for (const auto& t : targets) d[t] = *o.depthOverride;
    } else {
      d = ResolveConvBackfillDepths(src, targets, art);
    }
    for (const auto& t : targets) {
      if (!policy_.ConversationRuleAllowsTarget(src, t, selectedBranchForAgent(t, art), art))
        d[t] = 0;
    }
    if (o.includeSource && src.empty() && !remote) {
      for (auto& [t, v] : d) v = 0;
    }
    depths[i] = std::move(d);
  }
  auto selected =
      capConvBackfillWithPerConversationSourcePolicy(sources, targets, remote_only, depths);

  r.Targets = targets;
  for (size_t i = 0; i < convs.size(); ++i) {
    if (selected[i].empty()) continue;
    if (o.apply && bgDone_.Done()) {
      r.Truncated = true;
      return {r, static_cast<int64_t>(i)};
    }
    for (const auto& t : selected[i]) ++r.PerAgent[t];
    ++r.Conversations;
    if (!o.apply) continue;
    const tcf::Artifact& art = convs[i];
    FanOutOptions fo;
    fo.targets = selected[i];
    fo.sourceAgent = sources[i];
    fo.flushLarge = o.flushLarge;
    fo.sourcePath = art.SourcePath;
    if (art.Scope == tcf::ScopeProject && art.Project) fo.contextDir = art.Project->Path;
    fo.includePrimary = remote_only[i] && source_ads[i] != nullptr;
    if (o.holdRestoreGate) core_.GateLockRead();
    FanOutVia(ctx, source_ads[i], {art.ArtifactID}, fo);
    if (o.holdRestoreGate) core_.GateUnlockRead();
  }
  return {r, static_cast<int64_t>(convs.size())};
}

std::pair<ForcedBackfillResult, base::Error> Orchestrator::ForcedConversationBackfillPlan(
    const std::vector<std::string>& agents, int depth) {
  if (depth == 0) return {ForcedBackfillResult{}, ErrBackfillDepthZero()};
  backfillRunOpts o;
  if (!agents.empty()) o.only = std::set<std::string>(agents.begin(), agents.end());
  o.depthOverride = depth;
  o.flushLarge = true;
  o.holdRestoreGate = true;
  auto [plan, visited] = BackfillConversationsRun(base::Background(), o);
  return {plan, validateForcedBackfillTargets(agents, plan.Targets)};
}

std::pair<ForcedBackfillResult, base::Error> Orchestrator::StartForcedConversationBackfill(
    const std::vector<std::string>& agents, int depth) {
  if (depth == 0) return {ForcedBackfillResult{}, ErrBackfillDepthZero()};
  bool expected = false;
  if (!forcedBackfillActive_.compare_exchange_strong(expected, true)) {
    return {ForcedBackfillResult{},
            base::NewError("syncd: a forced conversation backfill is already running")};
  }
  auto [plan, err] = ForcedConversationBackfillPlan(agents, depth);
  if (err) {
    forcedBackfillActive_ = false;
    return {plan, err};
  }
  if (!core_.BeginBackground()) {
    forcedBackfillActive_ = false;
    return {plan, base::NewError("syncd: orchestrator is shutting down")};
  }
  backfillRunOpts o;
  if (!agents.empty()) o.only = std::set<std::string>(agents.begin(), agents.end());
  o.depthOverride = depth;
  o.apply = true;
  o.flushLarge = true;
  o.holdRestoreGate = true;
  if (tasks_.Spawn([this, o, depth] {
        auto [done, visited] = BackfillConversationsRun(base::Background(), o);
        if (cfg_.Events != nullptr) {
          std::vector<base::JsonMember> per;
          for (const auto& [a, n] : done.PerAgent) per.push_back({a, base::JsonValue::Int(n)});
          cfg_.Events->Publish(
              "backfill.forced_completed",
              base::JsonValue::Object({{"conversations", base::JsonValue::Int(done.Conversations)},
                                       {"perAgent", base::JsonValue::Object(std::move(per))},
                                       {"depth", base::JsonValue::Int(depth)},
                                       {"truncated", base::JsonValue::Bool(done.Truncated)}}));
        }
        forcedBackfillActive_ = false;
        core_.EndBackground();
      })) {
    forcedBackfillActive_ = false;
    core_.EndBackground();
    return {plan, base::NewError("syncd: orchestrator is shutting down")};
  }
  plan.DryRun = false;
  return {plan, {}};
}

}  // namespace torvelin::syncd
