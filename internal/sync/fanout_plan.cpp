/*
 * Chooses how one agent's copy of an artifact is written, then which files receive it.
 * PlanFanOutTarget picks the route from the facts, asking the callbacks only where the answer
 * matters; PlanFanOutDestinations sorts paths into plans or co_targets. When one plans map is
 * passed for several agents, the first claim on a path does the writing, so the order of the
 * agents decides whose it is.
 */
#include "internal/sync/fanout_plan.h"

namespace torvelin::syncd {

FanOutTargetStep PlanFanOutTarget(const FanOutTargetFacts& f, const FanOutTargetAsks& ask) {
  FanOutTargetStep step;
  if (!f.Listed) return step;
  if (f.Source && !f.IncludePrimary) {
    // The source agent is written only through its other files: a conversation's copy other
    // than the file fanned out, or a native mirror.
    if (f.Conversation ? f.SourceFileIsArtifacts : !f.MirrorTarget) return step;
  }
  step.Gate = ask.Gate();
  if (step.Gate.Withheld()) {
    step.Route = FanOutRoute::kWithheld;
    step.Unsettled = step.Gate.Defer;
    step.FailStrict = step.Gate.Defer && f.Strict;
    // With Strict and CanDefer both true a deferring refusal sets FailStrict and leaves Defer
    // false; with both false, only Unsettled remains.
    step.Defer = step.Gate.Defer && !f.Strict && f.CanDefer;
    return step;
  }
  if (f.Conversation && f.SessionTarget) {
    step.Route = FanOutRoute::kSession;
  } else if (f.Conversation && f.DocTarget) {
    step.Route = FanOutRoute::kDoc;
  } else if (ask.HandlesFormat()) {
    step.Route = FanOutRoute::kNative;
  }
  return step;
}

void PlanFanOutDestinations(const FanOutDestinations& d, const tcf::Artifact& art,
                            std::map<std::string, FanOutPlan>& plans,
                            std::vector<FanOutCoTarget>& co_targets) {
  std::vector<std::pair<std::string, bool>> dests;
  if (!d.MirrorsOnly) dests.emplace_back(d.Native, false);
  for (const auto& m : d.Mirrors) dests.emplace_back(m, true);
  for (const auto& [dest, mirror] : dests) {
    if (dest.empty()) continue;
    if (dest == d.SourcePath) {
      if (!d.Source) co_targets.push_back({art.ArtifactID, art.Kind, d.Name, ""});
      continue;
    }
    if (plans.contains(dest)) {
      co_targets.push_back({art.ArtifactID, art.Kind, d.Name, dest});
      continue;
    }
    plans[dest] = {d.Ad, art, dest, mirror, d.LastHash};
  }
}

}  // namespace torvelin::syncd
