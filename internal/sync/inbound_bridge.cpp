#include "internal/sync/inbound_bridge.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/adapter/skill.h"
#include "internal/base/paths.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/importer.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {
namespace {

remote::bridge::InboundImporterConfig ImportOf(EngineCore& core, RemoteBridge& remote,
                                               remote::bridge::InboundEngine& engine) {
  const Config& cfg = core.Cfg();
  remote::bridge::InboundImporterConfig out;
  FillRemoteSettings(cfg, out);
  out.Clock = &core.Clock();
  out.Heads = &remote.Heads();
  out.Engine = &engine;
  return out;
}

}  // namespace

InboundBridge::InboundBridge(EngineCore& core, Writer& writer, syncd::Importer& files,
                             RemoteBridge& remote)
    : core_(core),
      writer_(writer),
      files_(files),
      remote_(remote),
      importer_(ImportOf(core, remote, *this)) {}

void InboundBridge::HoldUntilStartupImport() {
  std::lock_guard lock(startup_mu_);
  startup_pending_ = true;
}

void InboundBridge::StartupImportDone() {
  std::set<std::string> held;
  {
    std::lock_guard lock(startup_mu_);
    startup_pending_ = false;
    held.swap(held_);
  }
  for (const auto& id : held) (void)MaterializeInbound(id, false);
}

bool InboundBridge::CanonicalImportWaits(const std::vector<remote::bridge::RemoteEvent>& events) {
  auto conversation = std::ranges::find_if(events, [](const remote::bridge::RemoteEvent& e) {
    return e.Kind == tcf::kKindConversation;
  });
  if (conversation == events.end()) return false;
  std::lock_guard lock(startup_mu_);
  if (!startup_pending_) return false;
  if (!import_wait_logged_ && core_.Cfg().Logger != nullptr) {
    core_.Cfg().Logger->Info(
        "remote: inbound conversation waits for the start-up import (local state unavailable)",
        {{"artifact", conversation->ArtifactID}});
  }
  import_wait_logged_ = true;
  return true;
}

base::Error InboundBridge::MaterializeInbound(const std::string& artifact_id, bool strict) {
  const Config& cfg = core_.Cfg();
  if (cfg.Store == nullptr || cfg.Adapters.empty()) return {};
  {
    // An agent's files not yet imported at this start may hold edits the store has not seen:
    // nothing is written into them before the start-up import has read them.
    std::lock_guard lock(startup_mu_);
    if (startup_pending_) {
      if (held_.insert(artifact_id).second && cfg.Logger != nullptr) {
        cfg.Logger->Info("remote: inbound write waits for the start-up import",
                         {{"artifact", artifact_id}});
      }
      if (strict) {
        return base::Errorf("{}: the start-up import of the agents' files is not done yet",
                            base::W(ErrInboundMaterializationIncomplete));
      }
      return {};
    }
  }
  std::optional<tcf::Artifact> art = core_.FindArtifact(artifact_id);
  if (!art) return strict ? ErrInboundMaterializationIncomplete : base::Error{};
  std::string source_agent;
  auto last = cfg.Store->LastEvent(art->Kind, artifact_id);
  if (!last) {
    if (strict) return ErrInboundMaterializationIncomplete;
  } else if (last->Found) {
    source_agent = last->Header.Provenance.SourceAgent;
  }
  adapter::Adapter* source = cfg.Adapters.front().get();
  for (const auto& a : cfg.Adapters) {
    if (a->Name() == source_agent) {
      source = a.get();
      break;
    }
  }
  FanOutOptions opts;
  opts.IncludePrimary = true;
  opts.ContextDir = cfg.Dir;
  if (art->Scope == tcf::kScopeProject && art->Project && !art->Project->Path.empty()) {
    opts.ContextDir = art->Project->Path;
  }
  AdoptFreeNativeFile(*art, *source, opts.ContextDir);
  // A memory, skill or tool that arrived changed on another device: its own file here is one of
  // the files it is written into (the fan-out passes over the file a change came from).
  opts.SourcePath = art->Kind == tcf::kKindConversation ? art->SourcePath : std::string();
  opts.SourceAgent = source_agent.empty() ? source->Name() : source_agent;
  opts.Strict = strict;
  opts.DeferDivergedMirrors = strict;
  FanOut* fan_out = cfg.Fanout != nullptr ? cfg.Fanout : &writer_;
  return fan_out->FanOutWithOptions(base::Background(), source, {artifact_id}, opts);
}

void InboundBridge::AdoptFreeNativeFile(tcf::Artifact& art, adapter::Adapter& agent,
                                        const std::string& dir) {
  if (!art.SourcePath.empty() || art.Kind == tcf::kKindConversation) return;
  tcf::Store& store = *core_.Cfg().Store;
  // A skill from another device takes its folder before its path here is named (else the path
  // would be named after its id and kept as its file).
  if (adapter::ChooseReceivedSkillDir(store, art)) return;
  auto native = agent.NativePath(art, dir);
  if (!native || !native->has_value() || (*native)->empty()) return;
  auto path = base::filepath::Abs(**native);
  if (!path) return;
  struct stat st{};
  if (::lstat(path->c_str(), &st) == 0 || errno != ENOENT) return;
  auto claimed = store.FindBySourcePath(art.Kind, *path);
  if (!claimed || *claimed) return;
  auto updated = store.UpdateArtifactRecord(art.Kind, art.ArtifactID,
                                            [&](tcf::Artifact& a) -> base::Result<bool> {
                                              if (!a.SourcePath.empty()) return false;
                                              a.SourcePath = *path;
                                              if (a.Name.empty())
                                                a.Name = base::filepath::Base(*path);
                                              return true;
                                            });
  if (!updated || updated->SourcePath != *path) return;
  art = std::move(*updated);
  files_.RefreshSourcePathHeads(files_.ReadRecords({art.ArtifactID}));
  if (core_.Cfg().Logger != nullptr) {
    core_.Cfg().Logger->Info("remote: inbound artifact takes on its agent's file",
                             {{"artifact", art.ArtifactID}, {"path", *path}});
  }
}

base::Result<remote::bridge::InboundConversationHead> InboundBridge::ConversationHeadForBranch(
    const std::string& artifact_id, const std::string& branch) {
  TV_ASSIGN_OR_RETURN(ConversationHeadResult head,
                      syncd::ConversationHeadForBranch(*core_.Cfg().Store, artifact_id, branch));
  return remote::bridge::InboundConversationHead{std::move(head.Head), head.Found};
}

}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

std::vector<remote::bridge::ImportOutcome> Outcomes(
    std::vector<remote::bridge::InboundResult> results) {
  std::vector<remote::bridge::ImportOutcome> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(r.Outcome);
  return out;
}

}  // namespace

std::vector<remote::bridge::ImportOutcome> Orchestrator::ImportInboundResults(
    const std::vector<remote::bridge::RemoteEvent>& events) {
  return Outcomes(inbound_.Importer().ImportBatch(events, true));
}

std::vector<remote::bridge::ImportOutcome> Orchestrator::ImportInboundCanonicalResults(
    const std::vector<remote::bridge::RemoteEvent>& events) {
  // The whole delivery waits: a durable stream is ordered, so its events behind a held
  // conversation event wait for it anyway, and a delivery is completed only as a whole.
  if (inbound_.CanonicalImportWaits(events)) {
    return std::vector<remote::bridge::ImportOutcome>(
        events.size(), remote::bridge::ImportOutcome::kLocalStateUnavailable);
  }
  // A delivery holding texts the engine reconciles is taken in while no write of one into an
  // agent's file is being made (a fan-out holds this lock from a file's reconciliation to the
  // read-back of its write). Taken in between, an artifact's text moved on under the write: the
  // file held the delivery's older text in step while another file held its newer one, and the
  // next artifact written into the first file was merged with it as an edit made in two places.
  std::unique_lock<std::recursive_mutex> reconciling;
  for (const remote::bridge::RemoteEvent& e : events) {
    if (reconciling.owns_lock()) break;
    reconciling = importer_.Reconciling(e.Kind);
  }
  return Outcomes(inbound_.Importer().ImportBatch(events, false));
}

void Orchestrator::MaterializeInboundArtifacts(const std::vector<std::string>& artifact_ids) {
  inbound_.Importer().MaterializeArtifacts(artifact_ids);
}

base::Result<remote::bridge::InboundCanonicalEvidence> Orchestrator::CanonicalEvidenceForInbound(
    const remote::bridge::RemoteEvent& event) {
  return inbound_.Importer().CanonicalEvidence(event);
}

base::Result<remote::bridge::InboundCanonicalEvidence>
Orchestrator::CanonicalEvidenceForTerminalInbound(remote::bridge::ImportOutcome outcome,
                                                  const remote::bridge::RemoteEvent& event) {
  return inbound_.Importer().TerminalEvidence(outcome, event);
}

base::Error Orchestrator::FinalizeInboundCanonicalEvidence(
    const remote::bridge::InboundCanonicalEvidence& evidence) {
  return inbound_.Importer().FinalizeEvidence(evidence);
}

}  // namespace torvelin::syncd
