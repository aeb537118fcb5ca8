// The fan-out: for every committed artifact and every other agent, either a planned write or the
// recorded reason why not; then one write phase.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/tool_settings.h"
#include "internal/adapter/types.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/fanout_plan.h"
#include "internal/sync/memory_roles.h"
#include "internal/sync/reconcile_texts.h"
#include "internal/sync/writer.h"
#include "internal/tcf/annotate/orphans.h"

namespace torvelin::syncd {

namespace {

// Keeps the first error, unless it was only a withholding and the later one is not.
void Keep(base::Error& kept, const base::Error& err) {
  if (!err) return;
  if (!kept || (DeferredMaterializationWithheld(kept) && !DeferredMaterializationWithheld(err))) {
    kept = err;
  }
}

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Writer::Writer(EngineCore& core, AgentNotes& notes, TargetPolicy& policy, RecursionGuard* guard,
               DestFingerprints& fingerprints, Importer& importer, ImportScanCache* scan_cache)
    : core_(core),
      cfg_(core.Cfg()),
      clock_(&core.Clock()),
      tasks_(core.Tasks()),
      notes_(notes),
      policy_(policy),
      guard_(guard),
      fingerprints_(fingerprints),
      importer_(importer),
      scan_cache_(scan_cache) {}

base::Error Writer::StrictMaterializationFailure(const base::Error& kept) {
  if (!kept) return ErrInboundMaterializationIncomplete;
  if (base::Is(kept, ErrInboundMaterializationIncomplete)) return kept;
  return base::Errorf("{}: {}", base::W(ErrInboundMaterializationIncomplete), base::W(kept));
}

// ---- the fan-out ----

base::Error ExportArtifactValue(adapter::Adapter& ad, const base::Context& ctx, tcf::Store& store,
                                const tcf::Artifact& artifact, const std::string& dest_path) {
  if (auto* e = adapter::Extension<adapter::ArtifactExporter>(ad)) {
    return e->ExportArtifact(ctx, store, artifact, dest_path);
  }
  return ad.Export(ctx, store, artifact.ArtifactID, dest_path);
}

// What one fan-out call gathers: its options, its plans and how far it got.
struct FanOutRun {
  FanOutRun(const FanOutOptions& o, std::string source) : Opts(o), SourceName(std::move(source)) {}
  const FanOutOptions& Opts;
  const std::string SourceName;
  std::vector<std::string> AgentNames;
  std::string CleanSourcePath;

  base::Error Kept;
  bool Shortfall = false;
  bool Unsettled = false;  // a deferral or an import to follow: the same call would do more
  bool PairHeld = false;   // a destination held by its pair conflict (a shortfall all the same)
  bool HeldByConflict = false;  // the IDs' own or a destination's pair conflict

  std::map<std::string, FanOutPlan> Plans;
  std::vector<FanOutCoTarget> CoTargets;
  std::map<std::string, Writer::ConvDocPlan> DocPlans;
  std::vector<Writer::ConvSessionPlan> SessionPlans;
  struct FollowUp {
    adapter::Adapter* Ad;
    std::string ID;
    std::string Path;
    std::string ContextDir;
  };
  std::vector<FollowUp> FollowUps;
  std::set<std::string> Written;
  // What each planned artifact's source file held in step before the first write of the call.
  std::map<std::string, std::optional<SyncBases::Entry>> SourceBases;

  void Fall(const base::Error& err) {
    Shortfall = true;
    Keep(Kept, err);
  }
  DeferredWrite Deferral(const std::string& target, const std::string& id) const {
    return {target, id, SourceName, Opts.IncludePrimary, Opts.MirrorsOnly, false};
  }
};

// One artifact as its targets are planned: the record and what was read of its history, gates
// and rules.
struct FanOutArtifact {
  tcf::Artifact Art;
  std::string ContextDir;
  GateFacts Facts;
  std::optional<project::Entry> Project;
  std::optional<RuleDecision> Decision;
  std::optional<std::string> Format;
  std::string LastHash;
  adapter::MemoryRole Role = adapter::MemoryRole::kInstructions;  // memories: its source file's
};

base::Error Writer::FanOutWithOptions(const base::Context& ctx, adapter::Adapter* source,
                                      const std::vector<std::string>& ids,
                                      const FanOutOptions& opts) {
  std::string source_name = opts.SourceAgent.value_or("");
  if (source_name.empty() && source != nullptr) source_name = source->Name();

  std::vector<std::string> work;
  for (const auto& id : ids) {
    if (opts.Settled || !core_.InUnresolvedConflict(id)) work.push_back(id);
  }
  // Held by a conflict, the IDs' own or a destination's pair conflict: not settled, but the same
  // call finds them so again while nothing changes.
  const bool held_by_conflict = work.size() < ids.size();
  if (work.empty()) {
    if (opts.Outcome != nullptr && held_by_conflict) {
      opts.Outcome->Ran = true;
      opts.Outcome->HeldByConflict = true;
    }
    return {};
  }

  FanOutRun run(opts, std::move(source_name));
  run.HeldByConflict = held_by_conflict;
  for (const auto& a : cfg_.Adapters) run.AgentNames.push_back(a->Name());
  run.CleanSourcePath = base::filepath::Clean(opts.SourcePath);
  for (const auto& id : work) PlanArtifactFanOut(run, id);

  adapter::Adapter* source_ad = source != nullptr ? source : core_.AdapterNamed(run.SourceName);
  for (const auto& [dest, p] : run.Plans) {
    // Transcripts are not merged: their writes read no text in step.
    if (p.Art.Kind != tcf::kKindConversation && !p.Art.SourcePath.empty() &&
        !run.SourceBases.contains(p.Art.SourcePath)) {
      run.SourceBases[p.Art.SourcePath] = importer_.Bases().Base(p.Art.SourcePath);
    }
  }
  // Files edited since they were last in step are reconciled first, files not made yet last: an
  // overlap of an edited file with the artifact's text is a recorded conflict before an untouched
  // or new file takes that text (which would give it one side of the overlap).
  std::vector<std::pair<const std::string*, FanOutPlan*>> order;
  order.reserve(run.Plans.size());
  for (auto& [dest, p] : run.Plans) order.emplace_back(&dest, &p);
  if (order.size() > 1) {
    auto rank = [&](const std::pair<const std::string*, FanOutPlan*>& e) {
      if (e.second->Mirror || !Reconciled(e.second->Art.Kind)) return 1;
      if (!FileExists(*e.first)) return 2;
      return importer_.EditedSinceInStep(*e.first) ? 0 : 1;
    };
    std::vector<std::pair<int, std::pair<const std::string*, FanOutPlan*>>> ranked;
    ranked.reserve(order.size());
    for (const auto& e : order) ranked.emplace_back(rank(e), e);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < order.size(); ++i) order[i] = ranked[i].second;
  }
  for (auto& [dest, p] : order) WritePlanned(ctx, run, source_ad, *dest, *p);
  return FinishFanOut(ctx, run);
}

void Writer::PlanArtifactFanOut(FanOutRun& run, const std::string& id) {
  const FanOutOptions& opts = run.Opts;
  std::optional<tcf::Artifact> found;
  if (auto known = opts.Records.find(id); known != opts.Records.end()) {
    found = known->second;
  } else {
    found = core_.FindArtifact(id);
  }
  if (!found) {
    run.Fall(base::Errorf("syncd: artifact {} not found", id));
    return;
  }
  FanOutArtifact a;
  a.Art = std::move(*found);
  tcf::Artifact& art = a.Art;
  // A skill from another device gets its own folder here before any agent's path is named.
  if (base::Error err = adapter::ChooseReceivedSkillDir(*cfg_.Store, art)) {
    run.Fall(err);
    return;
  }
  const bool conversation = art.Kind == tcf::kKindConversation;
  a.ContextDir = opts.ContextDir;
  if (art.Scope == tcf::kScopeProject && art.Project && !art.Project->Path.empty()) {
    a.ContextDir = art.Project->Path;
  }
  // A project artifact goes only into its project's folder: without a project record there is
  // none (the watched directory is not its folder).
  if (art.Scope == tcf::kScopeProject && !art.Project && !conversation) return;
  // The artifact-wide gates (unregistered project, source agent off or blocked) pass the
  // artifact over without a ledger row; conflicts were taken out above.
  a.Facts = policy_.ArtifactGateFacts(run.SourceName, opts.IncludePrimary, art, false, &a.Project);
  if (DecideTarget(a.Facts).Withheld()) return;
  if (art.Kind == tcf::kKindMemory) a.Role = MemoryRoleOfPath(cfg_.Adapters, art.SourcePath);
  auto last = cfg_.Store->LastEventSummary(art.Kind, id);
  if (!last) {
    run.Fall(last.error());
    return;
  }
  std::string last_branch;
  if (last->Found) {
    a.LastHash = last->Header.Hash;
    last_branch = last->Header.Branch;
    a.Format = last->Format;
  }
  if (!a.Format) {
    auto history = cfg_.Store->ReadEvents(art.Kind, id);
    if (!history) {
      run.Fall(history.error());
      return;
    }
    a.Format = tcf::LatestEventFormat(*history);
  }

  auto rules = policy_.Rules();
  std::set<std::string> allowed;
  if (rules) {
    a.Decision = rules->Evaluate(run.AgentNames, RuleInputFor(run.SourceName, last_branch, art));
    const RuleDecision& d = *a.Decision;
    allowed.insert(d.AllowedAgents.begin(), d.AllowedAgents.end());
    std::vector<std::string> missing;
    for (const auto& t : d.AssignedTags) {
      if (!Contains(art.Tags, t)) missing.push_back(t);
    }
    if (!missing.empty()) {
      auto updated = cfg_.Store->UpdateArtifactRecord(
          art.Kind, id, [&](tcf::Artifact& rec) -> base::Result<bool> {
            bool changed = false;
            for (const auto& t : missing) {
              if (!Contains(rec.Tags, t)) {
                rec.Tags.push_back(t);
                changed = true;
              }
            }
            return changed;
          });
      if (updated) art = std::move(*updated);
    }
  }
  if (!conversation && rules) {
    for (const auto& agent : art.SyncedAgents) {
      if (opts.Targets && !opts.Targets->contains(agent)) continue;
      if (allowed.contains(agent) || agent == run.SourceName) continue;
      (void)tcf::MarkOrphan(*cfg_.Store, art.Kind, id, agent, "");
    }
  }
  for (const auto& ad_ptr : cfg_.Adapters) PlanTargetFanOut(run, a, id, ad_ptr.get());
}

void Writer::PlanTargetFanOut(FanOutRun& run, const FanOutArtifact& a, const std::string& id,
                              adapter::Adapter* ad) {
  const FanOutOptions& opts = run.Opts;
  const tcf::Artifact& art = a.Art;
  const std::string name = ad->Name();
  FanOutTargetFacts facts;
  facts.Listed = !opts.Targets || opts.Targets->contains(name);
  facts.Source = name == run.SourceName;
  facts.IncludePrimary = opts.IncludePrimary;
  facts.Conversation = art.Kind == tcf::kKindConversation;
  facts.SourceFileIsArtifacts =
      facts.Conversation && base::filepath::Clean(art.SourcePath) == run.CleanSourcePath;
  facts.MirrorTarget = adapter::Extension<adapter::NativeMirrorTarget>(*ad) != nullptr;
  facts.SessionTarget =
      adapter::Extension<adapter::ConversationSessionTarget>(*ad) != nullptr ||
      adapter::Extension<adapter::ConversationSessionDeclineReporter>(*ad) != nullptr;
  facts.DocTarget = adapter::Extension<adapter::ConversationDocTarget>(*ad) != nullptr;
  facts.Strict = opts.Strict;
  facts.CanDefer = cfg_.Deferred != nullptr;
  FanOutTargetAsks ask;
  ask.Gate = [&] {
    return DecideTarget(policy_.TargetGateFacts(a.Facts, name, ad, run.SourceName, art, a.Project,
                                                a.Decision ? &*a.Decision : nullptr));
  };
  ask.HandlesFormat = [&] { return !a.Format || ad->HandlesFormat(art.Kind, *a.Format); };
  const FanOutTargetStep step = PlanFanOutTarget(facts, ask);

  switch (step.Route) {
    case FanOutRoute::kPass:
      return;
    case FanOutRoute::kWithheld:
      notes_.Ledger().Record(name, step.Gate.Reason.Code.c_str(), id, clock_->Now().UTC());
      if (step.Unsettled) run.Unsettled = true;
      if (step.FailStrict) run.Fall(NewMaterializationGateError(step.Gate.Reason));
      if (step.Defer) cfg_.Deferred->Defer(run.Deferral(name, id));
      return;
    case FanOutRoute::kSession:
      run.SessionPlans.push_back({ad, name, art, SelectedBranchForAgent(name, art), run.SourceName,
                                  opts.IncludePrimary, opts.MirrorsOnly});
      return;
    case FanOutRoute::kDoc: {
      auto dir = adapter::Extension<adapter::ConversationDocTarget>(*ad)->ConversationDocDir();
      if (dir && cfg_.Docs != nullptr) {
        const std::string branch = SelectedBranchForAgent(name, art);
        std::string dest =
            base::filepath::Join({*dir, cfg_.Docs->FileName(run.SourceName, id, branch)});
        if (dest != opts.SourcePath && !run.DocPlans.contains(dest)) {
          run.DocPlans[dest] = {art, branch, dest, run.SourceName, name};
        }
      }
      return;
    }
    case FanOutRoute::kNative:
      break;
  }
  auto native = ad->NativePath(art, a.ContextDir);
  if (!native) {
    run.Fall(native.error());
    return;
  }
  if (!*native) return;
  // A memory goes only into a file of its own role: instructions into instructions, a persona
  // into a persona, a log into a log; never into an agent's own setup file.
  if (art.Kind == tcf::kKindMemory && !facts.Source &&
      !MemoryRoleAdmits(a.Role, MemoryRoleOfPath(cfg_.Adapters, **native))) {
    return;
  }
  FanOutDestinations d;
  d.Ad = ad;
  d.Name = name;
  d.Source = facts.Source;
  d.SourcePath = opts.SourcePath;
  d.MirrorsOnly = opts.MirrorsOnly;
  d.Native = **native;
  d.LastHash = a.LastHash;
  if (auto* mt = adapter::Extension<adapter::NativeMirrorTarget>(*ad)) {
    auto mirrors = mt->NativeMirrorPaths(art, a.ContextDir, **native);
    if (!mirrors) {
      notes_.RecordAdapterError(name, mirrors.error());
      run.Fall(mirrors.error());
    } else {
      d.Mirrors = std::move(*mirrors);
    }
  }
  PlanFanOutDestinations(d, art, run.Plans, run.CoTargets);
}

// known: the artifact as planned; SyncedAgents only grows, so an agent it already lists needs no
// record update (and no read of the record).
void Writer::CreditTarget(const std::string& kind, const std::string& id, const std::string& agent,
                          bool always_note, const tcf::Artifact* known) {
  if (known != nullptr && Contains(known->SyncedAgents, agent)) {
    notes_.RecordAdapterSuccess(agent);
    (void)tcf::ClearOrphan(*cfg_.Store, id, agent);
    return;
  }
  bool wrote_record = false;
  auto rec =
      cfg_.Store->UpdateArtifactRecord(kind, id, [&](tcf::Artifact& a) -> base::Result<bool> {
        if (Contains(a.SyncedAgents, agent)) return false;
        a.SyncedAgents.insert(std::upper_bound(a.SyncedAgents.begin(), a.SyncedAgents.end(), agent),
                              agent);
        wrote_record = true;
        return true;
      });
  if (!rec) return;
  if (always_note || wrote_record || Contains(rec->SyncedAgents, agent)) {
    notes_.RecordAdapterSuccess(agent);
    (void)tcf::ClearOrphan(*cfg_.Store, id, agent);
  }
}

bool Writer::ReconcilePlanned(FanOutRun& run, adapter::Adapter* source_ad, const std::string& dest,
                              const FanOutPlan& p, std::optional<std::string>& reconciled) {
  const FanOutOptions& opts = run.Opts;
  const std::string name = p.Ad->Name();
  if (opts.Pass && importer_.HoldsNewerText(p.Art, dest)) {
    // Another artifact of this file brought a newer text since (an edit made elsewhere, or on
    // another device): this one's text is older and not written back over it.
    if (cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug)) {
      cfg_.Logger->Debug("destination holds a newer text",
                         {{"path", RedactHome(dest)}, {"artifact", p.Art.ArtifactID}});
    }
    return false;
  }
  const auto before = run.SourceBases.find(p.Art.SourcePath);
  Importer::DestDecision dd = importer_.ReconcileDestination(
      p.Ad, p.Art, dest, source_ad, before == run.SourceBases.end() ? nullptr : &before->second);
  if (cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug)) {
    static constexpr const char* kActions[] = {"write", "in step", "held", "skip"};
    cfg_.Logger->Debug("destination reconciled",
                       {{"path", RedactHome(dest)},
                        {"artifact", p.Art.ArtifactID},
                        {"action", kActions[static_cast<int>(dd.Action)]},
                        {"retry", dd.Retry},
                        {"reason", dd.Err ? dd.Err.Message() : std::string()},
                        {"incoming", dd.IncomingDigest},
                        {"read", dd.ReadDigest},
                        {"merged", dd.MergedDigest}});
  }
  if (!dd.FollowUpID.empty() && dd.FollowUpAd != nullptr) {
    std::string cd = base::filepath::Dir(dest);
    if (p.Art.Scope == tcf::kScopeProject && p.Art.Project && !p.Art.Project->Path.empty()) {
      cd = p.Art.Project->Path;
    }
    run.FollowUps.push_back({dd.FollowUpAd, dd.FollowUpID, dest, cd});
    run.Unsettled = true;
  }
  reconciled = std::move(dd.Reconciled);
  switch (dd.Action) {
    case Importer::DestAction::kSkip:
      return false;
    case Importer::DestAction::kInStep:
      CreditTarget(p.Art.Kind, p.Art.ArtifactID, name, true, &p.Art);
      return false;
    case Importer::DestAction::kHeld:
      if (dd.Retry && !opts.Strict && cfg_.Deferred != nullptr) {
        cfg_.Deferred->DeferWhileSaved(run.Deferral(name, p.Art.ArtifactID), dest);
      }
      if (dd.PairConflict && !dd.Retry) {
        run.HeldByConflict = true;
        run.PairHeld = true;
        Keep(run.Kept, dd.Err);
      } else {
        run.Fall(dd.Err);
      }
      return false;
    case Importer::DestAction::kWrite:
      break;
  }
  return true;
}

base::Error Writer::RefuseMirrorFirstContact(const std::string& dest, const FanOutPlan& p) {
  struct stat st{};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("inspect native mirror: {}", base::W(base::NewError(std::strerror(errno))));
  }
  if (auto* g = adapter::Extension<adapter::NativeMirrorFirstContactGuard>(*p.Ad)) {
    auto safe = g->NativeMirrorFirstContactSafe(*cfg_.Store, p.Art, dest);
    if (!safe) return safe.error();
    if (!*safe)
      return base::Errorf("native mirror has local changes; refusing overwrite: {}", dest);
    return {};
  }
  return base::Errorf("native mirror already exists; refusing first write: {}", dest);
}

void Writer::WritePlanned(const base::Context& ctx, FanOutRun& run, adapter::Adapter* source_ad,
                          const std::string& dest, FanOutPlan& p) {
  const FanOutOptions& opts = run.Opts;
  const std::string name = p.Ad->Name();
  std::unique_lock<std::recursive_mutex> reconciling;
  PathHold dest_hold;
  std::optional<std::string> reconciled;  // the text dest was reconciled with
  if (!p.Mirror) {
    reconciling = importer_.Reconciling(p.Art.Kind);
    // dest is read, written and read back under its import lock: an import of it under way in
    // another thread (the watcher's, writing a merge back into it) would otherwise be read in
    // the middle, and the text read before its write committed on top of its merge. That import
    // fans its text out itself; this write is made again once it has ended.
    if (reconciling.owns_lock() && !dest_hold.Take(importer_.SourcePathLocks(), dest)) {
      if (!opts.Strict && cfg_.Deferred != nullptr) {
        cfg_.Deferred->DeferWhileSaved(run.Deferral(name, p.Art.ArtifactID), dest);
      }
      run.Fall(base::Errorf("syncd: {} is being imported; written once that ends", dest));
      return;
    }
    if (!ReconcilePlanned(run, source_ad, dest, p, reconciled)) return;
  }
  if (p.Mirror && !fingerprints_.DestHashKnown(dest)) {
    if (base::Error refusal = RefuseMirrorFirstContact(dest, p)) {
      notes_.RecordAdapterError(name, refusal);
      run.Fall(refusal);
      return;
    }
  }
  // dest as it is now is taken before the check that it is as last seen, so a save landing
  // after the check is caught by the export's own check right before its rename (taken after
  // it, the save would count as the file seen and be replaced).
  base::Context wctx = importer_.WithSeenDest(ctx, dest, false);
  if (fingerprints_.DestChangedUnderUs(dest)) {
    run.Fall(base::Errorf("syncd: {} changed since the last write; not overwritten", dest));
    return;
  }
  if (base::Error refusal = RefuseOversizeDestination(name, dest)) {
    run.Fall(refusal);
    return;
  }
  // A memory file the engine makes here (or a copy it made that the user has not saved since)
  // holds none of the user's text: their first save there is told from an edit of the copy.
  const bool copy = !p.Mirror && p.Art.Kind == tcf::kKindMemory &&
                    (!FileExists(dest) || importer_.UntouchedCopy(dest));
  const uint64_t mark = guard_->Mark(dest);
  // The export writes the artifact's newest text when it reads the store: when an import
  // commits a newer one meanwhile, the file may hold this one.
  const std::optional<std::string> earlier = importer_.ContentOf(p.Art.Kind, p.Art.ArtifactID);
  if (reconciled && earlier && *earlier != *reconciled) {
    // The artifact moved on since dest was reconciled with it (its own file's save committed
    // meanwhile, on top of a merge made with dest's text and not yet merged with it): that text
    // may lack dest's own lines. The import that committed it fans it out, reconciling dest
    // again; the write is retried as well.
    guard_->Unmark(dest, mark);
    if (!opts.Strict && cfg_.Deferred != nullptr) {
      cfg_.Deferred->DeferWhileSaved(run.Deferral(name, p.Art.ArtifactID), dest);
    }
    run.Fall(base::Errorf("syncd: {} changed while {} was reconciled; written once it settles",
                          p.Art.ArtifactID, dest));
    return;
  }
  if (!p.SourceHash.empty()) wctx = adapter::WithCausedBy(wctx, p.SourceHash);
  if (p.Mirror) wctx = adapter::WithNativeMirror(wctx);
  std::vector<std::string> withheld;
  if (p.Art.Kind == tcf::kKindTool) wctx = adapter::WithWithheldSecrets(wctx, &withheld);
  if (base::Error err = ExportArtifactValue(*p.Ad, wctx, *cfg_.Store, p.Art, dest)) {
    FailedExport(run, dest, p, mark, err);
    return;
  }
  if (p.Art.Kind == tcf::kKindTool) notes_.RecordWithheldSecrets(name, dest, withheld);
  if (cfg_.Quarantine != nullptr) cfg_.Quarantine->RecordSuccess(name);
  notes_.RecordAdapterSuccess(name);
  run.Written.insert(dest);
  fingerprints_.RecordDestHash(dest);
  const std::optional<std::string> content = importer_.ContentOf(p.Art.Kind, p.Art.ArtifactID);
  std::string read_back;
  if (content) {
    if (auto saved = importer_.AbsorbOwnWrite(dest, p.Art, *content, p.Art.SourcePath, earlier,
                                              &read_back)) {
      run.FollowUps.push_back({saved->first, saved->second, dest, base::filepath::Dir(dest)});
      run.Unsettled = true;
    } else if (copy) {
      importer_.NoteCopy(dest);
    }
  }
  if (importer_.Debugging()) {
    // The text written as the store had it right after the write (the export took the newest
    // one), and what the read-back of the file found.
    cfg_.Logger->Debug("artifact written",
                       {{"path", RedactHome(dest)},
                        {"artifact", p.Art.ArtifactID},
                        {"agent", name},
                        {"written", content ? ContentDigest(*content) : std::string()},
                        {"earlier", earlier ? ContentDigest(*earlier) : std::string()},
                        {"readBack", read_back}});
  }
  CreditTarget(p.Art.Kind, p.Art.ArtifactID, name, true, &p.Art);
}

void Writer::FailedExport(FanOutRun& run, const std::string& dest, const FanOutPlan& p,
                          uint64_t mark, const base::Error& err) {
  const std::string name = p.Ad->Name();
  if (base::Is(err, adapter::ErrDestinationChanged)) {
    // Someone saved the file while it was being written: their save stays, is imported as a
    // change of its own, and is no failure of the agent.
    guard_->Unmark(dest, mark);
    run.Fall(base::Errorf("syncd: {} changed since the last write; not overwritten", dest));
    return;
  }
  if (base::Is(err, adapter::ErrBlankMemoryKept)) {
    // Nothing of the text is for this file (all of it is what the agent adds from its own
    // memory files) and the file holds text: it keeps it. That is no write: the file is not
    // credited, nor recorded as holding the text, and its read-back imports nothing.
    guard_->Unmark(dest, mark);
    if (cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug)) {
      cfg_.Logger->Debug("destination keeps its text over a blank export",
                         {{"path", RedactHome(dest)}, {"artifact", p.Art.ArtifactID}});
    }
    return;
  }
  if (base::Is(err, agentfile::ErrRefused)) {
    // The destination is one the agent-file reader refuses (a link out of its place, not a
    // regular file, not UTF-8 text): it is left alone, which is no failure of the agent.
    guard_->Unmark(dest, mark);
    notes_.RecordRefusedFile(name, dest, err.Message());
    run.Fall(err);
    return;
  }
  notes_.RecordAdapterError(name, err);
  if (cfg_.Quarantine != nullptr) (void)cfg_.Quarantine->RecordFailure(name, clock_->Now());
  run.Fall(err);
}

base::Error Writer::FinishFanOut(const base::Context& ctx, FanOutRun& run) {
  const FanOutOptions& opts = run.Opts;
  for (const auto& f : run.FollowUps) {
    FanOutOptions o;
    o.SourcePath = f.Path;
    o.ContextDir = f.ContextDir;
    (void)fan_out_->FanOutWithOptions(ctx, f.Ad, {f.ID}, o);
    // A save this write found goes to the other devices as well: no watcher import will bring
    // it, the file being as the engine read it.
    importer_.ForwardUnsent(f.ID);
  }
  for (const auto& c : run.CoTargets) {
    if (!c.Dest.empty() && !run.Written.contains(c.Dest) && !FileExists(c.Dest)) continue;
    CreditTarget(c.Kind, c.ArtifactID, c.Name, false);
  }

  const bool flush = opts.Strict || opts.FlushLarge;
  for (const auto& [dest, p] : run.DocPlans) {
    if (base::Error err = MaterializeConversationDoc(flush, p)) run.Fall(err);
  }
  for (const auto& p : run.SessionPlans) {
    if (base::Error err = MaterializeConversationSession(flush, p)) {
      const auto* decline = base::As<ConversationDeclineError>(err);
      const bool kept_mirror = opts.Strict && opts.DeferDivergedMirrors && decline != nullptr &&
                               decline->Reason == adapter::kDeclineMirrorDiverged &&
                               cfg_.Deferred != nullptr;
      if (kept_mirror) {
        run.Unsettled = true;
        if (cfg_.Logger != nullptr) {
          cfg_.Logger->Info(
              "conversation copy changed by another writer kept; its write is retried",
              {{"agent", p.Name},
               {"artifact", p.Art.ArtifactID},
               {"path", decline->Path},
               {"reason", decline->Reason}});
        }
      } else {
        run.Fall(err);
      }
      if ((!opts.Strict || kept_mirror) && cfg_.Deferred != nullptr) {
        cfg_.Deferred->Defer(
            {p.Name, p.Art.ArtifactID, p.SourceAgent, p.IncludePrimary, p.MirrorsOnly, true});
      }
    }
  }
  if (opts.Outcome != nullptr) {
    opts.Outcome->Ran = true;
    const bool rest_settled =
        !run.Shortfall && !run.Unsettled && run.SessionPlans.empty() && run.DocPlans.empty();
    opts.Outcome->Settled = rest_settled && !run.HeldByConflict;
    opts.Outcome->HeldByConflict = rest_settled && run.HeldByConflict;
  }
  if (opts.Strict && (run.Shortfall || run.PairHeld)) return StrictMaterializationFailure(run.Kept);
  return {};
}

}  // namespace torvelin::syncd
