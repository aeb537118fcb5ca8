// Conversation backfill: every conversation, newest first, written through the ordinary fan-out
// into the conversation-capable agents that should hold it, up to each agent's depth. Runs for
// agents that appear at run time, inside the re-fan-out of everything, and as a forced run the
// user asks for.

#include <algorithm>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

// Used for an agent that has no entry in conv_backfill_; an explicit 0 there is kept and selects
// nothing.
constexpr int kDefaultConvBackfillDepth = 10;

// Either extension is enough: an agent may take conversations as sessions or as documents.
bool ConversationCapable(adapter::Adapter& a) {
  return adapter::Extension<adapter::ConversationSessionTarget>(a) != nullptr ||
         adapter::Extension<adapter::ConversationDocTarget>(a) != nullptr;
}

base::Error ErrBackfillDepthZero() {
  return base::NewError(
      "syncd: backfill depth 0 plans nothing; use a positive depth or -1 for full history");
}

}  // namespace

// An empty request means every target and passes as long as there is one. Otherwise each requested
// name must be among the targets, and the first that is not is named in the error.
base::Error ValidateForcedBackfillTargets(const std::vector<std::string>& requested,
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

// Chooses the targets of each conversation, walking them in the order given and counting per
// target. The last two vectors must be as long as sources. Example with sources A, B, A, targets A
// and B, depth 1 throughout and no source allowed: the first goes to B, the second to A, and the
// third to nobody, since A is its source and B is full.
std::vector<std::set<std::string>> CapConvBackfillWithPerConversationSourcePolicy(
    const std::vector<std::string>& sources, const std::vector<std::string>& targets,
    const std::vector<bool>& source_allowed,
    const std::vector<std::map<std::string, int>>& depths) {
  std::map<std::string, int> counter;
  std::vector<std::set<std::string>> out(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    for (const auto& t : targets) {
      if (t == sources[i] && !source_allowed[i]) continue;
      // A target without a depth counts as 0 and gets nothing.
      auto it = depths[i].find(t);
      const int d = it == depths[i].end() ? 0 : it->second;
      // A negative depth selects without using up the count. Depths can differ between
      // conversations: a target that already counts 5 is passed over at depth 3 but still chosen
      // for a later conversation at depth 10.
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
  base::MutexLock lock(mu_);
  conv_backfill_ = std::move(depths);
}

int Orchestrator::ConvBackfillLimit(const std::string& agent) {
  base::MutexLock lock(mu_);
  auto it = conv_backfill_.find(agent);
  return it == conv_backfill_.end() ? kDefaultConvBackfillDepth : it->second;
}

// Starts from each target's configured limit and lets a rule's historical depth replace it. The
// rules are evaluated anew per target because the selected branch, which is part of their input,
// can differ between agents.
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
        rules->Evaluate(candidates, RuleInputFor(source, SelectedBranchForAgent(t, art), art));
    if (auto it = d.HistoricalSyncDepth.find(t); it != d.HistoricalSyncDepth.end()) {
      out[t] = static_cast<int>(it->second);
    }
  }
  return out;
}

// Finds the agent a conversation came from: the sole owner of its source path, then the recorded
// remote source, then the source of the newest event. A non-null known_last_source stands in for
// reading the log, even when it is empty. The returned name stays as found, possibly empty,
// although the adapter may be a fallback.
std::pair<adapter::Adapter*, std::string> Orchestrator::BackfillPrimary(
    const tcf::Artifact& art, const std::string* known_last_source,
    std::optional<std::string>* read_last_source) {
  std::string name;
  if (!art.SourcePath.empty()) {
    auto owners = core_.PathOwners(art.SourcePath);
    // A path owned by several agents does not say which one wrote it, so the search goes on.
    if (owners && owners->size() == 1) name = *owners->begin();
  }
  if (name.empty()) name = art.RemoteSourceAgent;
  if (name.empty() && known_last_source != nullptr) name = *known_last_source;
  if (name.empty() && known_last_source == nullptr && cfg_.Store != nullptr) {
    auto last = cfg_.Store->LastEventSummary(art.Kind, art.ArtifactID);
    if (last && last->Found) {
      name = last->Header.Provenance.SourceAgent;
      // Set only when the name really came from the log; the caller relies on this to decide what
      // it may remember.
      if (read_last_source != nullptr) *read_last_source = name;
    }
  }
  adapter::Adapter* ad = name.empty() ? nullptr : core_.AdapterNamed(name);
  // An unknown or empty name falls back to the first configured adapter, so the result is null
  // only when no adapter is configured.
  if (ad == nullptr && !cfg_.Adapters.empty()) ad = cfg_.Adapters.front().get();
  return {ad, name};
}

// Works in two passes: the first finds source, depth and permission for each conversation, the
// second counts the selection and, with Apply, writes it. The number returned is how many
// conversations were passed before the end or a stop. A missing store or a failed listing gives an
// empty result, not an error.
std::pair<ForcedBackfillResult, int64_t> Orchestrator::BackfillConversationsRun(
    const base::Context& ctx, const BackfillRunOpts& o) {
  ForcedBackfillResult r;
  r.DryRun = !o.Apply;
  if (cfg_.Store == nullptr) return {r, 0};
  auto listed = cfg_.Store->ListArtifacts(tcf::kKindConversation);
  if (!listed) return {r, 0};
  std::vector<tcf::Artifact> convs = std::move(*listed);
  // The depth caps are used up from the front, so this order decides which conversations fall
  // inside them. Equal times keep the store's order.
  std::stable_sort(convs.begin(), convs.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });

  std::vector<std::string> targets;
  for (const auto& a : cfg_.Adapters) {
    const std::string name = a->Name();
    if (o.Only && !o.Only->contains(name)) continue;
    if (!policy_.FanOutEnabled(name) || !ConversationCapable(*a)) continue;
    targets.push_back(name);
  }

  const std::string own = core_.LocalDeviceID();
  std::vector<adapter::Adapter*> source_ads(convs.size());
  std::vector<std::string> sources(convs.size());
  std::vector<bool> remote_only(convs.size());
  std::vector<std::map<std::string, int>> depths(convs.size());
  const std::string root = cfg_.Store->Root();
  for (size_t i = 0; i < convs.size(); ++i) {
    const tcf::Artifact& art = convs[i];
    if (o.Known != nullptr && !root.empty()) {
      // The source agent of the newest event, as the last pass read it while the log is as it
      // was then: a conversation's newest line may be its whole state, megabytes long.
      const std::string key = FanOutInStepRecords::Key(art.Kind, art.ArtifactID);
      const std::string log_path =
          base::filepath::Join({root, tcf::EventsRel(art.Kind, art.ArtifactID)});
      // Stamped before the log is read and compared again afterwards, so that a source agent read
      // while the log was changing is not remembered under a stamp it does not belong to.
      const PathStamp stamp = StampPath(log_path);
      const FanOutInStep* rec = o.Known->Find(key);
      if (rec != nullptr && stamp.Present && rec->Log == stamp) {
        std::tie(source_ads[i], sources[i]) = BackfillPrimary(art, &rec->LastSourceAgent);
      } else {
        std::optional<std::string> read;
        std::tie(source_ads[i], sources[i]) = BackfillPrimary(art, nullptr, &read);
        if (read && stamp.Present && StampPath(log_path) == stamp) {
          FanOutInStep known;
          known.Log = stamp;
          known.LastSourceAgent = *read;
          o.Known->Put(key, std::move(known));
        } else {
          // Reached when the log moved during the read, or when the name did not come from the log
          // at all; an old record would no longer match.
          o.Known->Forget(key);
        }
      }
    } else {
      std::tie(source_ads[i], sources[i]) = BackfillPrimary(art);
    }
    const std::string& src = sources[i];
    // Marks a conversation from another device with no name or source path here. If its branch
    // also has a head, the source agent itself may receive it, which the selection otherwise rules
    // out.
    bool remote = o.IncludeSource && art.Name.empty() && art.SourcePath.empty() && !own.empty() &&
                  !art.RemoteOriginDeviceID.empty() && art.RemoteOriginDeviceID != own;
    if (remote) {
      auto head =
          ConversationHeadForBranch(*cfg_.Store, art.ArtifactID, SelectedBranchForAgent(src, art));
      remote = head && head->Found;
    }
    remote_only[i] = remote;
    std::map<std::string, int> d;
    // An override replaces both the configured limits and the rules' depths, but the permission
    // check below still applies to it.
    if (o.DepthOverride) {
      for (const auto& t : targets) d[t] = *o.DepthOverride;
    } else {
      d = ResolveConvBackfillDepths(src, targets, art);
    }
    for (const auto& t : targets) {
      if (!policy_.ConversationRuleAllowsTarget(src, t, SelectedBranchForAgent(t, art), art))
        d[t] = 0;
    }
    // An empty source matches no target, so the selection could not hold back the agent that wrote
    // the conversation; with IncludeSource such a conversation is therefore planned for nobody.
    if (o.IncludeSource && src.empty() && !remote) {
      for (auto& [t, v] : d) v = 0;
    }
    depths[i] = std::move(d);
  }
  auto selected =
      CapConvBackfillWithPerConversationSourcePolicy(sources, targets, remote_only, depths);

  r.Targets = targets;
  for (size_t i = 0; i < convs.size(); ++i) {
    if (selected[i].empty()) continue;
    // Shutdown is looked at only between conversations, so one already begun is finished. The
    // index returned is the first conversation not handled, and the counts cover those before it.
    if (o.Apply && bg_done_.Done()) {
      r.Truncated = true;
      return {r, static_cast<int64_t>(i)};
    }
    // Counted before the in-step check, so the numbers tell what was selected and not how many
    // copies were written.
    for (const auto& t : selected[i]) ++r.PerAgent[t];
    ++r.Conversations;
    if (!o.Apply) continue;
    const tcf::Artifact& art = convs[i];
    // A target whose copy is still what the engine last wrote there from the log as it stands
    // would get nothing: neither the head nor its file is read for it.
    std::set<std::string> behind = selected[i];
    const std::optional<ScanFP> log = ConversationLogStamp(*cfg_.Store, art.ArtifactID);
    std::erase_if(behind, [&](const std::string& t) {
      return writer_.TargetSessionInStep(t, art, SelectedBranchForAgent(t, art), log);
    });
    if (behind.empty()) continue;
    FanOutOptions fo;
    fo.Targets = std::move(behind);
    fo.SourceAgent = sources[i];
    fo.FlushLarge = o.FlushLarge;
    fo.SourcePath = art.SourcePath;
    if (art.Scope == tcf::kScopeProject && art.Project) fo.ContextDir = art.Project->Path;
    // Lets the fan-out write to the source agent too, which is wanted only for a conversation that
    // came from another device.
    fo.IncludePrimary = remote_only[i] && source_ads[i] != nullptr;
    // Held for one fan-out at a time and released between conversations, so a long run does not
    // keep the gate for its whole length.
    if (o.HoldRestoreGate) core_.GateLockRead();
    FanOutVia(ctx, source_ads[i], {art.ArtifactID}, fo);
    if (o.HoldRestoreGate) core_.GateUnlockRead();
  }
  return {r, static_cast<int64_t>(convs.size())};
}

// Counts what a forced run would select at this depth. The plan is returned even when the targets
// are refused, so a caller must look at the error first.
std::pair<ForcedBackfillResult, base::Error> Orchestrator::ForcedConversationBackfillPlan(
    const std::vector<std::string>& agents, int depth) {
  if (depth == 0) return {ForcedBackfillResult{}, ErrBackfillDepthZero()};
  BackfillRunOpts o;
  if (!agents.empty()) o.Only = std::set<std::string>(agents.begin(), agents.end());
  o.DepthOverride = depth;
  o.FlushLarge = true;
  o.HoldRestoreGate = true;
  auto [plan, visited] = BackfillConversationsRun(base::Background(), o);
  return {plan, ValidateForcedBackfillTargets(agents, plan.Targets)};
}

// Plans in the caller's thread, so that a bad request is answered at once, then applies in a
// background task. forced_backfill_active_ is claimed first, and each failing return after that
// clears it; otherwise no later forced run could start.
std::pair<ForcedBackfillResult, base::Error> Orchestrator::StartForcedConversationBackfill(
    const std::vector<std::string>& agents, int depth) {
  if (depth == 0) return {ForcedBackfillResult{}, ErrBackfillDepthZero()};
  bool expected = false;
  if (!forced_backfill_active_.compare_exchange_strong(expected, true)) {
    return {ForcedBackfillResult{},
            base::NewError("syncd: a forced conversation backfill is already running")};
  }
  auto [plan, err] = ForcedConversationBackfillPlan(agents, depth);
  if (err) {
    forced_backfill_active_ = false;
    return {plan, err};
  }
  // Registered before the task is spawned. From here on, each way out needs exactly one
  // EndBackground: in the task, or below when the spawn fails.
  if (!core_.BeginBackground()) {
    forced_backfill_active_ = false;
    return {plan, base::NewError("syncd: orchestrator is shutting down")};
  }
  BackfillRunOpts o;
  if (!agents.empty()) o.Only = std::set<std::string>(agents.begin(), agents.end());
  o.DepthOverride = depth;
  o.Apply = true;
  o.FlushLarge = true;
  o.HoldRestoreGate = true;
  // o and depth are captured by copy because this method returns while the task still runs. The
  // task lists the conversations again, so its counts can differ from the plan's.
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
        // Cleared after the event is published, so another forced run cannot start before this one
        // is announced. EndBackground comes last, after the final use of the object's members.
        forced_backfill_active_ = false;
        core_.EndBackground();
      })) {
    forced_backfill_active_ = false;
    core_.EndBackground();
    return {plan, base::NewError("syncd: orchestrator is shutting down")};
  }
  // The caller gets the plan's counts, marked as being applied; the actual outcome arrives with
  // the event.
  plan.DryRun = false;
  return {plan, {}};
}

}  // namespace torvelin::syncd
