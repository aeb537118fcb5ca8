// The fan-out: for every committed artifact and every other agent, either a planned write or the
// recorded reason why not; then one write phase.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/types.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/writer.h"
#include "internal/tcf/annotate/orphans.h"

namespace torvelin::syncd {

namespace {

struct Plan {
  adapter::Adapter* Ad = nullptr;
  tcf::Artifact Art;
  std::string Dest;
  bool Mirror = false;
  std::string SourceHash;
};

struct CoTarget {
  std::string ArtifactID;
  std::string Kind;
  std::string Name;
  std::string Dest;
};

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

base::Error Writer::FanOutWithOptions(const base::Context& ctx, adapter::Adapter* source,
                                      const std::vector<std::string>& ids,
                                      const FanOutOptions& opts) {
  const bool include_primary = opts.IncludePrimary;
  std::string source_name = opts.SourceAgent.value_or("");
  if (source_name.empty() && source != nullptr) source_name = source->Name();

  std::vector<std::string> work;
  for (const auto& id : ids) {
    if (!core_.InUnresolvedConflict(id)) work.push_back(id);
  }
  // Held by a conflict, the IDs' own or a destination's pair conflict: not settled, but the same
  // call finds them so again while nothing changes.
  bool held_by_conflict = work.size() < ids.size();
  if (work.empty()) {
    if (opts.Outcome != nullptr && held_by_conflict) {
      opts.Outcome->Ran = true;
      opts.Outcome->HeldByConflict = true;
    }
    return {};
  }

  base::Error kept;
  bool shortfall = false;
  bool unsettled = false;  // a deferral or an import to follow: the same call would do more
  bool pair_held = false;  // a destination held by its pair conflict (a shortfall all the same)
  auto fall = [&](const base::Error& err) {
    shortfall = true;
    Keep(kept, err);
  };
  auto refuse = [&](const std::string& agent, const char* reason, const std::string& id) {
    notes_.Ledger().Record(agent, reason, id, clock_->Now().UTC());
  };

  std::vector<std::string> agent_names;
  for (const auto& a : cfg_.Adapters) agent_names.push_back(a->Name());
  const std::string clean_source_path = base::filepath::Clean(opts.SourcePath);

  std::map<std::string, Plan> plans;
  std::vector<CoTarget> co_targets;
  std::map<std::string, ConvDocPlan> doc_plans;
  std::vector<ConvSessionPlan> session_plans;

  for (const auto& id : work) {
    std::optional<tcf::Artifact> found;
    if (auto known = opts.Records.find(id); known != opts.Records.end()) {
      found = known->second;
    } else {
      found = core_.FindArtifact(id);
    }
    if (!found) {
      fall(base::Errorf("syncd: artifact {} not found", id));
      continue;
    }
    tcf::Artifact art = std::move(*found);
    const bool conversation = art.Kind == tcf::kKindConversation;
    std::string ctx_dir = opts.ContextDir;
    if (art.Scope == tcf::kScopeProject && art.Project && !art.Project->Path.empty()) {
      ctx_dir = art.Project->Path;
    }
    // A project artifact goes only into its project's folder: without a project record there is
    // none (the watched directory is not its folder).
    if (art.Scope == tcf::kScopeProject && !art.Project && !conversation) continue;
    // The artifact-wide gates (unregistered project, source agent off or blocked) pass the
    // artifact over without a ledger row; conflicts were taken out above.
    std::optional<project::Entry> proj;
    const GateFacts artifact_facts =
        policy_.ArtifactGateFacts(source_name, include_primary, art, false, &proj);
    if (DecideTarget(artifact_facts).Withheld()) continue;
    auto last = cfg_.Store->LastEventSummary(art.Kind, id);
    if (!last) {
      fall(last.error());
      continue;
    }
    std::string last_hash, last_branch;
    std::optional<std::string> format;
    if (last->Found) {
      last_hash = last->Header.Hash;
      last_branch = last->Header.Branch;
      format = last->Format;
    }
    if (!format) {
      auto history = cfg_.Store->ReadEvents(art.Kind, id);
      if (!history) {
        fall(history.error());
        continue;
      }
      format = tcf::LatestEventFormat(*history);
    }

    auto rules = policy_.Rules();
    std::set<std::string> allowed;
    std::optional<RuleDecision> decision;
    if (rules) {
      decision = rules->Evaluate(agent_names, RuleInputFor(source_name, last_branch, art));
      const RuleDecision& d = *decision;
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
        if (allowed.contains(agent) || agent == source_name) continue;
        (void)tcf::MarkOrphan(*cfg_.Store, art.Kind, id, agent, "");
      }
    }

    for (const auto& ad_ptr : cfg_.Adapters) {
      adapter::Adapter* ad = ad_ptr.get();
      const std::string name = ad->Name();
      if (opts.Targets && !opts.Targets->contains(name)) continue;
      if (name == source_name && !include_primary) {
        if (conversation) {
          if (base::filepath::Clean(art.SourcePath) == clean_source_path) continue;
        } else if (adapter::Extension<adapter::NativeMirrorTarget>(*ad) == nullptr) {
          continue;
        }
      }
      const TargetDecision gate = DecideTarget(policy_.TargetGateFacts(
          artifact_facts, name, ad, source_name, art, proj, decision ? &*decision : nullptr));
      if (gate.Withheld()) {
        refuse(name, gate.Reason.Code.c_str(), id);
        if (gate.Defer) unsettled = true;
        if (gate.Defer && opts.Strict) {
          fall(NewMaterializationGateError(gate.Reason));
        } else if (gate.Defer && cfg_.Deferred != nullptr) {
          cfg_.Deferred->Defer({name, id, source_name, include_primary, opts.MirrorsOnly, false});
        }
        continue;
      }
      if (conversation) {
        const std::string branch = SelectedBranchForAgent(name, art);
        if (adapter::Extension<adapter::ConversationSessionTarget>(*ad) != nullptr ||
            adapter::Extension<adapter::ConversationSessionDeclineReporter>(*ad) != nullptr) {
          session_plans.push_back(
              {ad, name, art, branch, source_name, include_primary, opts.MirrorsOnly});
          continue;
        }
        if (auto* dt = adapter::Extension<adapter::ConversationDocTarget>(*ad)) {
          auto dir = dt->ConversationDocDir();
          if (dir && cfg_.Docs != nullptr) {
            std::string dest =
                base::filepath::Join({*dir, cfg_.Docs->FileName(source_name, id, branch)});
            if (dest != opts.SourcePath && !doc_plans.contains(dest)) {
              doc_plans[dest] = {art, branch, dest, source_name, name};
            }
          }
          continue;
        }
      }
      if (format && !ad->HandlesFormat(art.Kind, *format)) continue;
      auto native = ad->NativePath(art, ctx_dir);
      if (!native) {
        fall(native.error());
        continue;
      }
      if (!*native) continue;
      std::vector<std::pair<std::string, bool>> dests;
      if (!opts.MirrorsOnly) dests.emplace_back(**native, false);
      if (auto* mt = adapter::Extension<adapter::NativeMirrorTarget>(*ad)) {
        auto mirrors = mt->NativeMirrorPaths(art, ctx_dir, **native);
        if (!mirrors) {
          notes_.RecordAdapterError(name, mirrors.error());
          fall(mirrors.error());
        } else {
          for (const auto& m : *mirrors) dests.emplace_back(m, true);
        }
      }
      for (const auto& [dest, mirror] : dests) {
        if (dest.empty()) continue;
        if (dest == opts.SourcePath) {
          if (name != source_name) co_targets.push_back({id, art.Kind, name, ""});
          continue;
        }
        if (plans.contains(dest)) {
          co_targets.push_back({id, art.Kind, name, dest});
          continue;
        }
        plans[dest] = {ad, art, dest, mirror, last_hash};
      }
    }
  }

  // ---- write phase ----
  std::set<std::string> written;
  // known: the artifact as planned; SyncedAgents only grows, so an agent it already lists needs
  // no record update (and no read of the record).
  auto credit = [&](const std::string& kind, const std::string& id, const std::string& agent,
                    bool always_note, const tcf::Artifact* known = nullptr) {
    if (known != nullptr && Contains(known->SyncedAgents, agent)) {
      notes_.RecordAdapterSuccess(agent);
      (void)tcf::ClearOrphan(*cfg_.Store, id, agent);
      return;
    }
    bool wrote_record = false;
    auto rec =
        cfg_.Store->UpdateArtifactRecord(kind, id, [&](tcf::Artifact& a) -> base::Result<bool> {
          if (Contains(a.SyncedAgents, agent)) return false;
          a.SyncedAgents.insert(
              std::upper_bound(a.SyncedAgents.begin(), a.SyncedAgents.end(), agent), agent);
          wrote_record = true;
          return true;
        });
    if (!rec) return;
    if (always_note || wrote_record || Contains(rec->SyncedAgents, agent)) {
      notes_.RecordAdapterSuccess(agent);
      (void)tcf::ClearOrphan(*cfg_.Store, id, agent);
    }
  };
  adapter::Adapter* source_ad = source != nullptr ? source : core_.AdapterNamed(source_name);
  struct FollowUp {
    adapter::Adapter* Ad;
    std::string ID;
    std::string Path;
    std::string ContextDir;
  };
  std::vector<FollowUp> follow_ups;
  for (auto& [dest, p] : plans) {
    const std::string name = p.Ad->Name();
    std::unique_lock<std::recursive_mutex> reconciling;
    std::optional<std::string> reconciled;  // the text dest was reconciled with
    if (!p.Mirror) {
      reconciling = importer_.Reconciling(p.Art.Kind);
      if (opts.Pass && importer_.HoldsNewerText(p.Art, dest)) {
        // Another artifact of this file brought a newer text since (an edit made elsewhere, or
        // on another device): this one's text is older and not written back over it.
        if (cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug)) {
          cfg_.Logger->Debug("destination holds a newer text",
                             {{"path", RedactHome(dest)}, {"artifact", p.Art.ArtifactID}});
        }
        continue;
      }
      Importer::DestDecision dd = importer_.ReconcileDestination(p.Ad, p.Art, dest, source_ad);
      if (cfg_.Logger != nullptr && cfg_.Logger->Enabled(base::LogLevel::kDebug)) {
        static constexpr const char* kActions[] = {"write", "in step", "held", "skip"};
        cfg_.Logger->Debug("destination reconciled",
                           {{"path", RedactHome(dest)},
                            {"artifact", p.Art.ArtifactID},
                            {"Action", kActions[static_cast<int>(dd.Action)]},
                            {"Retry", dd.Retry},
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
        follow_ups.push_back({dd.FollowUpAd, dd.FollowUpID, dest, cd});
        unsettled = true;
      }
      reconciled = std::move(dd.Reconciled);
      if (dd.Action == Importer::DestAction::kSkip) continue;
      if (dd.Action == Importer::DestAction::kInStep) {
        credit(p.Art.Kind, p.Art.ArtifactID, name, true, &p.Art);
        continue;
      }
      if (dd.Action == Importer::DestAction::kHeld) {
        if (dd.Retry && !opts.Strict && cfg_.Deferred != nullptr) {
          cfg_.Deferred->DeferWhileSaved(
              {name, p.Art.ArtifactID, source_name, include_primary, opts.MirrorsOnly, false},
              dest);
        }
        if (dd.PairConflict && !dd.Retry) {
          held_by_conflict = true;
          pair_held = true;
          Keep(kept, dd.Err);
        } else {
          fall(dd.Err);
        }
        continue;
      }
    }
    if (p.Mirror && !fingerprints_.DestHashKnown(dest)) {
      struct stat st{};
      base::Error refusal;
      if (::lstat(dest.c_str(), &st) != 0) {
        if (errno != ENOENT) {
          refusal = base::Errorf("inspect native mirror: {}",
                                 base::W(base::NewError(std::strerror(errno))));
        }
      } else if (auto* g = adapter::Extension<adapter::NativeMirrorFirstContactGuard>(*p.Ad)) {
        auto safe = g->NativeMirrorFirstContactSafe(*cfg_.Store, p.Art, dest);
        if (!safe) {
          refusal = safe.error();
        } else if (!*safe) {
          refusal = base::Errorf("native mirror has local changes; refusing overwrite: {}", dest);
        }
      } else {
        refusal = base::Errorf("native mirror already exists; refusing first write: {}", dest);
      }
      if (refusal) {
        notes_.RecordAdapterError(name, refusal);
        fall(refusal);
        continue;
      }
    }
    // dest as it is now is taken before the check that it is as last seen, so a save landing
    // after the check is caught by the export's own check right before its rename (taken after
    // it, the save would count as the file seen and be replaced).
    base::Context wctx = importer_.WithSeenDest(ctx, dest, false);
    if (fingerprints_.DestChangedUnderUs(dest)) {
      fall(base::Errorf("syncd: {} changed since the last write; not overwritten", dest));
      continue;
    }
    if (base::Error refusal = RefuseOversizeDestination(name, dest)) {
      fall(refusal);
      continue;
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
        cfg_.Deferred->DeferWhileSaved(
            {name, p.Art.ArtifactID, source_name, include_primary, opts.MirrorsOnly, false}, dest);
      }
      fall(base::Errorf("syncd: {} changed while {} was reconciled; written once it settles",
                        p.Art.ArtifactID, dest));
      continue;
    }
    if (!p.SourceHash.empty()) wctx = adapter::WithCausedBy(wctx, p.SourceHash);
    if (p.Mirror) wctx = adapter::WithNativeMirror(wctx);
    if (base::Error err = ExportArtifactValue(*p.Ad, wctx, *cfg_.Store, p.Art, dest)) {
      if (base::Is(err, adapter::ErrDestinationChanged)) {
        // Someone saved the file while it was being written: their save stays, is imported as a
        // change of its own, and is no failure of the agent.
        guard_->Unmark(dest, mark);
        fall(base::Errorf("syncd: {} changed since the last write; not overwritten", dest));
        continue;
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
        continue;
      }
      if (base::Is(err, agentfile::ErrRefused)) {
        // The destination is one the agent-file reader refuses (a link out of its place, not a
        // regular file, not UTF-8 text): it is left alone, which is no failure of the agent.
        guard_->Unmark(dest, mark);
        notes_.RecordRefusedFile(name, dest, err.Message());
        fall(err);
        continue;
      }
      notes_.RecordAdapterError(name, err);
      if (cfg_.Quarantine != nullptr) (void)cfg_.Quarantine->RecordFailure(name, clock_->Now());
      fall(err);
      continue;
    }
    if (cfg_.Quarantine != nullptr) cfg_.Quarantine->RecordSuccess(name);
    notes_.RecordAdapterSuccess(name);
    written.insert(dest);
    fingerprints_.RecordDestHash(dest);
    const std::optional<std::string> content = importer_.ContentOf(p.Art.Kind, p.Art.ArtifactID);
    std::string read_back;
    if (content) {
      if (auto saved = importer_.AbsorbOwnWrite(dest, p.Art, *content, p.Art.SourcePath, earlier,
                                                &read_back)) {
        follow_ups.push_back({saved->first, saved->second, dest, base::filepath::Dir(dest)});
        unsettled = true;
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
    credit(p.Art.Kind, p.Art.ArtifactID, name, true, &p.Art);
  }
  for (const auto& f : follow_ups) {
    FanOutOptions o;
    o.SourcePath = f.Path;
    o.ContextDir = f.ContextDir;
    (void)fan_out_->FanOutWithOptions(ctx, f.Ad, {f.ID}, o);
    // A save this write found goes to the other devices as well: no watcher import will bring
    // it, the file being as the engine read it.
    importer_.ForwardUnsent(f.ID);
  }
  for (const auto& c : co_targets) {
    if (!c.Dest.empty() && !written.contains(c.Dest) && !FileExists(c.Dest)) continue;
    credit(c.Kind, c.ArtifactID, c.Name, false);
  }

  const bool flush = opts.Strict || opts.FlushLarge;
  for (const auto& [dest, p] : doc_plans) {
    if (base::Error err = MaterializeConversationDoc(flush, p)) fall(err);
  }
  for (const auto& p : session_plans) {
    if (base::Error err = MaterializeConversationSession(flush, p)) {
      const auto* decline = base::As<ConversationDeclineError>(err);
      const bool kept_mirror = opts.Strict && opts.DeferDivergedMirrors && decline != nullptr &&
                               decline->Reason == adapter::kDeclineMirrorDiverged &&
                               cfg_.Deferred != nullptr;
      if (kept_mirror) {
        unsettled = true;
        if (cfg_.Logger != nullptr) {
          cfg_.Logger->Info(
              "conversation copy changed by another writer kept; its write is retried",
              {{"agent", p.Name},
               {"artifact", p.Art.ArtifactID},
               {"path", decline->Path},
               {"reason", decline->Reason}});
        }
      } else {
        fall(err);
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
        !shortfall && !unsettled && session_plans.empty() && doc_plans.empty();
    opts.Outcome->Settled = rest_settled && !held_by_conflict;
    opts.Outcome->HeldByConflict = rest_settled && held_by_conflict;
  }
  if (opts.Strict && (shortfall || pair_held)) return StrictMaterializationFailure(kept);
  return {};
}

}  // namespace torvelin::syncd
