// Writing committed artifacts into agents again, outside the watcher's import road: everything
// of one project, everything at all, one conversation branch into one agent, and conversations
// that another component committed.

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/sync/fanout_in_step.h"
#include "internal/sync/memory_roles.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/annotate/orphans.h"
#include "internal/tcf/core/branch_name.h"

namespace torvelin::syncd {

namespace {

// The read side of the native-restore gate for one operation.
struct RestoreGateRead {
  std::function<void()> Unlock;
  ~RestoreGateRead() { Unlock(); }
};

// What the pass's fan-out of one artifact decides from, gathered as the fan-out gathers it but
// without reading the artifact's log (its newest event's facts are given) or any destination:
// a digest of every fact, and every destination path named. Nothing when a fact cannot be had
// or a target's write would wait in its queue: such an artifact is passed as before.
struct PassTargeting {
  std::string Digest;
  std::vector<std::string> Dests;
};

std::optional<PassTargeting> PassTargetingOf(const Config& cfg, TargetPolicy& policy,
                                             const tcf::Artifact& art,
                                             const std::string& source_name,
                                             const FanOutInStep& last, const std::string& ctx_dir) {
  std::string facts;
  auto add = [&](std::string_view v) {
    facts += std::to_string(v.size());
    facts += ':';
    facts += v;
  };
  auto flag = [&](bool b) { facts += b ? '1' : '0'; };
  auto record = base::EncodeJson(art);
  if (!record) return std::nullopt;
  add(*record);
  add(source_name);
  add(last.LastHash);
  add(last.LastBranch);
  flag(last.LastFormat.has_value());
  add(last.LastFormat.value_or(""));
  add(ctx_dir);
  std::optional<project::Entry> proj;
  const GateFacts artifact_facts = policy.ArtifactGateFacts(source_name, false, art, false, &proj);
  const TargetDecision artifact_gate = DecideTarget(artifact_facts);
  add(artifact_gate.Reason.Code);
  if (proj) {
    auto entry = base::EncodeJson(*proj);
    if (!entry) return std::nullopt;
    add(*entry);
  }
  PassTargeting out;
  if (artifact_gate.Withheld()) {
    out.Digest = base::HexEncode(base::Sha256Sum(facts));
    return out;
  }
  std::vector<std::string> agent_names;
  for (const auto& a : cfg.Adapters) agent_names.push_back(a->Name());
  auto rules = policy.Rules();
  std::optional<RuleDecision> decision;
  flag(rules != nullptr);
  if (rules) {
    decision = rules->Evaluate(agent_names, RuleInputFor(source_name, last.LastBranch, art));
    add(std::to_string(rules->RuleCount()));
    for (const auto& a : decision->AllowedAgents) add(a);
    add(decision->SkillMode);
    for (const auto& t : decision->AssignedTags) add(t);
  }
  for (const auto& ad_ptr : cfg.Adapters) {
    adapter::Adapter* ad = ad_ptr.get();
    const std::string name = ad->Name();
    add(name);
    const TargetDecision gate = DecideTarget(policy.TargetGateFacts(
        artifact_facts, name, ad, source_name, art, proj, decision ? &*decision : nullptr));
    if (gate.Defer) return std::nullopt;
    add(gate.Reason.Code);
    flag(!last.LastFormat || ad->HandlesFormat(art.Kind, *last.LastFormat));
    flag(adapter::Extension<adapter::NativeMirrorTarget>(*ad) != nullptr);
    auto native = ad->NativePath(art, ctx_dir);
    if (!native) return std::nullopt;
    flag(native->has_value());
    if (!*native) continue;
    // The fan-out passes over a memory file of another role; so does the pass.
    if (art.Kind == tcf::kKindMemory && name != source_name &&
        !MemoryRoleAdmits(MemoryRoleOfPath(cfg.Adapters, art.SourcePath),
                          MemoryRoleOfPath(cfg.Adapters, **native))) {
      continue;
    }
    add(**native);
    out.Dests.push_back(**native);
    if (auto* mt = adapter::Extension<adapter::NativeMirrorTarget>(*ad)) {
      auto mirrors = mt->NativeMirrorPaths(art, ctx_dir, **native);
      if (!mirrors) return std::nullopt;
      for (const auto& m : *mirrors) {
        add(m);
        out.Dests.push_back(m);
      }
    }
  }
  if (!art.SourcePath.empty()) out.Dests.push_back(art.SourcePath);
  std::sort(out.Dests.begin(), out.Dests.end());
  out.Dests.erase(std::unique(out.Dests.begin(), out.Dests.end()), out.Dests.end());
  out.Digest = base::HexEncode(base::Sha256Sum(facts));
  return out;
}

// The pass's fan-out of art goes out from the file of its newest edit's agent when that is another
// agent's file on this device (source and source_path are set then, else left as they are).
void NewestEditsFile(const Config& cfg, EngineCore& core, const tcf::Artifact& art,
                     const std::string& ctx_dir, adapter::Adapter*& source,
                     std::string& source_path) {
  // The artifact's newest edit was made on this device in another agent's file than the one the
  // artifact names (a copy marked with the artifact feeds it too): the pass goes out from that
  // file, as the edit's own import would have, and the artifact's own file is a destination like
  // any other. Gone out from the artifact's own file, an edit of the copy whose fan-out was cut
  // short by a stop would never reach it.
  if (art.SourcePath.empty() || !art.RemoteSourceAgent.empty()) return;
  auto last = cfg.Store->LastEventSummary(art.Kind, art.ArtifactID);
  if (!last || !last->Found) return;
  const tcf::Provenance& from = last->Header.Provenance;
  if (from.SourceAgent.empty()) return;
  if (const std::string local = core.LocalDeviceID(); !local.empty() && from.DeviceID != local) {
    return;
  }
  adapter::Adapter* ad = core.AdapterNamed(from.SourceAgent);
  if (ad == nullptr) return;
  auto native = ad->NativePath(art, ctx_dir);
  if (!native || !*native || **native == art.SourcePath) return;
  struct stat st{};
  if (::lstat((*native)->c_str(), &st) != 0) return;
  source = ad;
  source_path = **native;
}

}  // namespace

// Why an agent declined a conversation session, for the user.
std::string SessionDeclineExplanation(const std::string& reason) {
  static const std::map<std::string, std::string> kExplain = {
      {"race", "its native session was being written; retry once it settles"},
      {"opt_out", "this payload is not materializable in that agent"},
      {"diverged", "its native session has diverged from the canonical conversation"},
      {"native_ahead",
       "its native session is ahead of the canonical conversation and must be imported first"},
      {"forked_mirror", "its session file holds rows the agent's own resume walk cannot reach"},
      {"chain_unspanned",
       "its session file holds a conversational row its own resume walk did not visit, and the "
       "graph is not forked"},
      {"graph_malformed", "its session file could not be authenticated as this conversation"},
      {"mirror_diverged",
       "the copy Torvelin maintains for that agent holds a turn the canonical conversation has "
       "not imported"},
  };
  auto it = kExplain.find(reason);
  return it == kExplain.end() ? "the agent reported no reason" : it->second;
}

base::Result<int64_t> Orchestrator::RefanOutByProject(const std::string& project_id) {
  core_.GateLockRead();
  RestoreGateRead gate{[this] { core_.GateUnlockRead(); }};
  if (project_id.empty()) return std::unexpected(base::NewError("refanout: empty projectID"));
  if (cfg_.Store == nullptr) return std::unexpected(base::NewError("refanout: store is nil"));
  // A project just linked by another process: read the registry again so that its gate and its
  // folder are known here. An artifact that carries no folder of its own (one that came from
  // another device) is written into the folder the project is linked to.
  std::string linked_path;
  if (cfg_.Projects != nullptr) {
    (void)cfg_.Projects->Reload();
    if (auto entry = cfg_.Projects->Get(project_id)) linked_path = entry->Path;
  }
  int64_t count = 0;
  for (const char* kind :
       {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) continue;
    for (const auto& art : *listed) {
      if (art.Scope != tcf::kScopeProject || !art.Project || art.Project->ID != project_id)
        continue;
      RefanOutArtifact(kind, art, art.Project->Path.empty() ? linked_path : art.Project->Path);
      ++count;
    }
  }
  return count;
}

base::Result<int64_t> Orchestrator::RefanOutTools() {
  core_.GateLockRead();
  RestoreGateRead gate{[this] { core_.GateUnlockRead(); }};
  if (cfg_.Store == nullptr) return std::unexpected(base::NewError("refanout: store is nil"));
  TV_ASSIGN_OR_RETURN(auto listed, cfg_.Store->ListArtifacts(tcf::kKindTool));
  int64_t count = 0;
  for (const auto& art : listed) {
    RefanOutArtifact(tcf::kKindTool, art, art.Project ? art.Project->Path : "");
    ++count;
  }
  return count;
}

void Orchestrator::RefanOutArtifact(const char* kind, const tcf::Artifact& art,
                                    const std::string& context_dir) {
  adapter::Adapter* source = nullptr;
  auto events = cfg_.Store->ReadEvents(kind, art.ArtifactID);
  if (events && !events->empty())
    source = core_.AdapterNamed(events->back().Provenance.SourceAgent);
  if (source == nullptr && !cfg_.Adapters.empty()) source = cfg_.Adapters.front().get();
  FanOutOptions o;
  o.Pass = true;
  o.ContextDir = context_dir;
  o.SourcePath = art.SourcePath;
  FanOutVia(base::Background(), source, {art.ArtifactID}, o);
}

base::Result<int64_t> Orchestrator::RefanOutAll(const base::Context& ctx) {
  // One at a time: a call while one runs (a reload that both enables an agent and changes the
  // rules, a reload during the start-up's pass) has the running one go over everything again,
  // so two passes never write the same files at once in different orders.
  {
    std::lock_guard lock(refan_mu_);
    if (refan_running_) {
      refan_again_ = true;
      return int64_t{0};
    }
    refan_running_ = true;
  }
  int64_t total = 0;
  for (;;) {
    auto n = RefanOutAllOnce(ctx);
    if (n) total += *n;
    std::lock_guard lock(refan_mu_);
    if (!n || !refan_again_ || ctx.Done()) {
      refan_running_ = false;
      refan_again_ = false;
      if (!n) return n;
      return total;
    }
    refan_again_ = false;
  }
}

base::Result<int64_t> Orchestrator::RefanOutAllOnce(const base::Context& ctx) {
  core_.GateLockRead();
  RestoreGateRead gate{[this] { core_.GateUnlockRead(); }};
  if (cfg_.Store == nullptr) return std::unexpected(base::NewError("refanout-all: store is nil"));
  int64_t count = 0;
  // What the last pass found settled: an artifact whose log, targeting facts and destinations
  // are all as it left them would be found settled again, and is passed over unread.
  const std::string root = cfg_.Store->Root();
  FanOutInStepRecords in_step = FanOutInStepRecords::Load(root);
  struct SaveOnExit {
    FanOutInStepRecords& Records;
    ~SaveOnExit() { (void)Records.Save(); }
  } save{in_step};
  std::set<std::string> seen;  // the keys of the artifacts the pass went over
  for (const char* kind : {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) continue;
    // The artifacts fed by each file of this kind: a destination's reconcile reads the newest
    // event of the one it holds.
    std::map<std::string, std::string> owners;
    for (const auto& a : *listed) {
      if (!a.SourcePath.empty()) owners[a.SourcePath] = a.ArtifactID;
    }
    for (const auto& art : *listed) {
      if (ctx.Done()) return count;  // the daemon is stopping: the rest waits for the next pass
      ++count;
      const std::string key = FanOutInStepRecords::Key(art.Kind, art.ArtifactID);
      seen.insert(key);
      const std::string log_path =
          root.empty() ? std::string()
                       : base::filepath::Join({root, tcf::EventsRel(kind, art.ArtifactID)});
      if (SettledAsRecorded(in_step.Find(key), art, log_path, owners)) continue;
      auto [source, name] = BackfillPrimary(art);
      FanOutOptions o;
      o.Pass = true;
      if (art.Scope == tcf::kScopeProject && art.Project) o.ContextDir = art.Project->Path;
      o.SourcePath = art.SourcePath;
      NewestEditsFile(cfg_, core_, art, o.ContextDir, source, o.SourcePath);
      FanOutOutcome outcome;
      o.Outcome = &outcome;
      // An artifact held by a conflict is recorded only when its pass changed nothing the entry
      // guards (both files, both logs, the conflict's record): the next pass over the same
      // inputs then does the same, nothing.
      std::optional<FanOutInStep> held_before;
      if (!log_path.empty() && (importer_.Bases().PairConflict(art.ArtifactID) ||
                                core_.InUnresolvedConflict(art.ArtifactID))) {
        held_before = SettledEntry(art, log_path, o.ContextDir, owners, true);
      }
      FanOutVia(ctx, source, {art.ArtifactID}, o);
      if (!log_path.empty() && outcome.Ran && outcome.HeldByConflict && held_before) {
        auto held = SettledEntry(art, log_path, o.ContextDir, owners, true);
        if (held && *held == *held_before) {
          in_step.Put(key, std::move(*held));
        } else {
          in_step.Forget(key);
        }
      } else if (log_path.empty() || !outcome.Ran || !outcome.Settled ||
                 !RecordSettled(in_step, key, art, log_path, o.ContextDir, owners)) {
        in_step.Forget(key);
      }
    }
  }
  if (ctx.Done()) return count;
  BackfillRunOpts b;
  b.Apply = true;
  b.Known = &in_step;
  auto [result, visited] = BackfillConversationsRun(ctx, b);  // the gate is already held
  if (!ctx.Done() && !result.Truncated) {
    if (auto convs = cfg_.Store->ListArtifacts(tcf::kKindConversation)) {
      for (const auto& a : *convs) seen.insert(FanOutInStepRecords::Key(a.Kind, a.ArtifactID));
      in_step.KeepOnly(seen);
    }
  }
  return count + visited;
}

bool Orchestrator::SettledAsRecorded(const FanOutInStep* rec, const tcf::Artifact& art,
                                     const std::string& log_path,
                                     const std::map<std::string, std::string>& owners) {
  if (rec == nullptr || log_path.empty() || !rec->Log.Present) return false;
  if (StampPath(log_path) != rec->Log) return false;
  if (rec->Conflict) {
    // Held by the conflict as the last pass left it: its record file is looked at, not read.
    const std::string path =
        cfg_.Conflicts != nullptr ? cfg_.Conflicts->RecordPath(rec->ConflictRecord) : "";
    if (path.empty() || StampPath(path) != *rec->Conflict) return false;
  } else if (core_.InUnresolvedConflict(art.ArtifactID)) {
    return false;
  }
  std::string ctx_dir;
  if (art.Scope == tcf::kScopeProject && art.Project) ctx_dir = art.Project->Path;
  auto targeting = PassTargetingOf(
      cfg_, policy_, art, BackfillPrimary(art, &rec->LastSourceAgent).second, *rec, ctx_dir);
  if (!targeting || targeting->Digest != rec->Targeting) return false;
  if (targeting->Dests.size() != rec->Dests.size() ||
      targeting->Dests.size() != rec->DestLogs.size()) {
    return false;
  }
  for (const auto& d : targeting->Dests) {
    auto it = rec->Dests.find(d);
    if (it == rec->Dests.end() || StampPath(d) != it->second) return false;
    auto log = rec->DestLogs.find(d);
    if (log == rec->DestLogs.end() || OwnerLogStamp(art.Kind, owners, d) != log->second) {
      return false;
    }
  }
  return true;
}

PathStamp Orchestrator::OwnerLogStamp(const std::string& kind,
                                      const std::map<std::string, std::string>& owners,
                                      const std::string& dest) {
  auto it = owners.find(dest);
  if (it == owners.end()) return PathStamp{};
  return StampPath(base::filepath::Join({cfg_.Store->Root(), tcf::EventsRel(kind, it->second)}));
}

bool Orchestrator::RecordSettled(FanOutInStepRecords& records, const std::string& key,
                                 const tcf::Artifact& planned, const std::string& log_path,
                                 const std::string& ctx_dir,
                                 const std::map<std::string, std::string>& owners) {
  auto rec = SettledEntry(planned, log_path, ctx_dir, owners, false);
  if (!rec) return false;
  records.Put(key, std::move(*rec));
  return true;
}

std::optional<FanOutInStep> Orchestrator::SettledEntry(
    const tcf::Artifact& planned, const std::string& log_path, const std::string& ctx_dir,
    const std::map<std::string, std::string>& owners, bool held_by_conflict) {
  // The log is taken before and after its newest event is read: an append in between (an import
  // of a change) leaves nothing recorded.
  FanOutInStep rec;
  rec.Log = StampPath(log_path);
  if (!rec.Log.Present) return std::nullopt;
  auto last = cfg_.Store->LastEventSummary(planned.Kind, planned.ArtifactID);
  if (!last || !last->Found) return std::nullopt;
  rec.LastHash = last->Header.Hash;
  rec.LastBranch = last->Header.Branch;
  rec.LastSourceAgent = last->Header.Provenance.SourceAgent;
  rec.LastFormat = last->Format;
  // The record as the fan-out left it (the agents it credited); its scope and project are the
  // planned ones, or nothing is recorded.
  auto art = core_.FindArtifact(planned.ArtifactID);
  if (!art || art->Scope != planned.Scope || art->SourcePath != planned.SourcePath)
    return std::nullopt;
  auto targeting = PassTargetingOf(
      cfg_, policy_, *art, BackfillPrimary(*art, &rec.LastSourceAgent).second, rec, ctx_dir);
  if (!targeting) return std::nullopt;
  rec.Targeting = std::move(targeting->Digest);
  for (const auto& d : targeting->Dests) {
    rec.Dests[d] = StampPath(d);
    rec.DestLogs[d] = OwnerLogStamp(art->Kind, owners, d);
  }
  if (held_by_conflict) {
    // The record that holds it: the pair's (which names the artifact whose record stands for
    // both), or the artifact's own.
    if (cfg_.Conflicts == nullptr) return std::nullopt;
    rec.ConflictRecord = importer_.Bases().PairConflict(art->ArtifactID).value_or(art->ArtifactID);
    const std::string path = cfg_.Conflicts->RecordPath(rec.ConflictRecord);
    if (path.empty()) return std::nullopt;
    rec.Conflict = StampPath(path);
    if (!rec.Conflict->Present) return std::nullopt;
  }
  if (StampPath(log_path) != rec.Log) return std::nullopt;
  return rec;
}

Orchestrator::BranchMaterialized Orchestrator::MaterializeConversationBranch(
    const std::string& artifact_id_in, const std::string& agent_in, const std::string& branch_in) {
  core_.GateLockRead();
  RestoreGateRead gate{[this] { core_.GateUnlockRead(); }};
  auto fail = [](base::Error err, std::string path = "", bool materialized = false) {
    return BranchMaterialized{std::move(path), materialized, std::move(err)};
  };
  const std::string artifact_id(base::TrimSpace(artifact_id_in));
  const std::string agent(base::TrimSpace(agent_in));
  if (artifact_id.empty()) return fail(base::NewError("materialize: empty artifactID"));
  if (agent.empty()) return fail(base::NewError("materialize: empty agent"));
  if (cfg_.Store == nullptr) return fail(base::NewError("materialize: store is nil"));
  std::string branch = "main";
  if (!branch_in.empty()) {
    auto n = tcf::NormalizeBranchName(branch_in);
    if (!n) return fail(base::Errorf("materialize: branch: {}", base::W(n.error())));
    branch = *n;
  }
  auto art = cfg_.Store->ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!art) {
    return fail(
        base::Errorf("materialize: read conversation {}: {}", artifact_id, base::W(art.error())));
  }
  tcf::BranchIndexRefresh idx =
      tcf::RefreshBranchIndex(*cfg_.Store, tcf::kKindConversation, artifact_id);
  if (idx.Err) return fail(base::Errorf("materialize: refresh branch index: {}", base::W(idx.Err)));
  auto bi = idx.Index.Branches.find(branch);
  if (bi == idx.Index.Branches.end()) {
    return fail(base::Errorf("materialize: branch {} does not exist on conversation {}",
                             base::Quote(branch), artifact_id));
  }
  if (bi->second.Archived) {
    return fail(base::Errorf("materialize: branch {} is archived", base::Quote(branch)));
  }
  adapter::Adapter* ad = core_.AdapterNamed(agent);
  if (ad == nullptr) {
    return fail(base::Errorf("materialize: agent {} is not configured", base::Quote(agent)));
  }
  if (auto [reason, blocked] = core_.AdapterBlocked(agent); blocked) {
    return fail(base::Errorf("materialize: agent {} is {}", base::Quote(agent),
                             reason.empty() ? std::string("blocked") : reason));
  }
  std::function<void()> unlock_conv = writer_.LockConversationMaterialize(artifact_id);
  RestoreGateRead conv_lock{unlock_conv};
  auto head = ConversationHeadForBranch(*cfg_.Store, artifact_id, branch);
  if (!head) return fail(base::Errorf("materialize: conversation head: {}", base::W(head.error())));
  if (!head->Found) {
    return fail(base::Errorf("materialize: no materializable conversation payload for branch {}",
                             base::Quote(branch)));
  }
  if (adapter::Extension<adapter::ConversationSessionTarget>(*ad) == nullptr) {
    return fail(base::Errorf("materialize: agent {} does not support conversation materialization",
                             base::Quote(agent)));
  }

  const std::string origin =
      core_.ConversationOriginAgent(*art, ConversationSourceAgent(head->Head));
  // The session route: plan the destination first when the adapter can.
  if (adapter::Extension<adapter::ConversationSessionPathTarget>(*ad) != nullptr) {
    auto plan = PlanConversationSessionPath(*ad, *art, head->Head, origin);
    if (!plan) {
      notes_.RecordAdapterError(agent, plan.error());
      return fail(plan.error());
    }
    if (!plan->OK) {
      return fail(base::Errorf("materialize: agent {} declined conversation session path ({})",
                               base::Quote(agent), SessionDeclineExplanation(plan->Reason)));
    }
    if (!plan->Path.empty()) {
      if (fingerprints_.DestChangedUnderUs(plan->Path)) {
        MarkHotSession(plan->Path);
        return fail(base::NewError(
            "materialize: destination changed under us; wait for the pending import, then retry"));
      }
      guard_->Mark(plan->Path);
      MarkHotSession(plan->Path);
    }
  }
  auto written = MaterializeConversationSessionInto(*ad, *art, head->Head, origin);
  if (!written) {
    notes_.RecordAdapterError(agent, written.error());
    return fail(written.error());
  }
  if (!written->OK) {
    return fail(base::Errorf("materialize: agent {} did not materialize the conversation ({})",
                             base::Quote(agent), SessionDeclineExplanation(written->Reason)),
                written->Path);
  }
  if (!written->Path.empty()) {
    guard_->Mark(written->Path);
    fingerprints_.RecordDestHash(written->Path);
    MarkHotSession(written->Path);
  }
  notes_.RecordAdapterSuccess(agent);

  // The branch pointer: this agent follows the branch from now on.
  auto again = cfg_.Store->ReadArtifact(tcf::kKindConversation, artifact_id);
  if (!again) {
    return fail(base::Errorf("materialize: read artifact after write: {}", base::W(again.error())),
                written->Path, true);
  }
  again->MaterializedBranchByAgent[agent] = branch;
  if (std::find(again->SyncedAgents.begin(), again->SyncedAgents.end(), agent) ==
      again->SyncedAgents.end()) {
    again->SyncedAgents.push_back(agent);
    std::sort(again->SyncedAgents.begin(), again->SyncedAgents.end());
  }
  if (base::Error err = cfg_.Store->WriteArtifact(*again)) {
    return fail(base::Errorf("materialize: write artifact branch pointer: {}", base::W(err)),
                written->Path, true);
  }
  (void)tcf::ClearOrphan(*cfg_.Store, artifact_id, agent);
  return {written->Path, true, {}};
}

void Orchestrator::IngestExternalConversations(const base::Context& ctx, adapter::Adapter* source,
                                               const std::vector<std::string>& ids) {
  if (ids.empty() || cfg_.Store == nullptr) return;
  for (const auto& id : ids) {
    FanOutOptions o;
    if (auto art = cfg_.Store->ReadArtifact(tcf::kKindConversation, id))
      o.SourcePath = art->SourcePath;
    FanOutVia(ctx, source, {id}, o);
  }
  if (remote_.PublisherSet()) {
    for (const auto& id : ids) (void)remote_.ForwardCommitted(id);
  }
  notes_.SetLastActivity(clock_->Now());
}

}  // namespace torvelin::syncd
