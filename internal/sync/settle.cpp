// Settling a conflict with the text the user chose. Two (or more) agents' files whose edits
// overlapped are held apart, each keeping its own text; the chosen text ends that: it becomes
// every member artifact's newest content and is written into each file through the agents' own
// exports, under the locks every import and reconciling write of those files takes, so that no
// save in any of them is replaced unread.

#include <sys/stat.h>

#include <set>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/mcp/canonical.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/orchestrator.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

namespace {

using base::Errorf;

// One file of the pair and what settling writes into it.
struct Side {
  tcf::Artifact Art;
  adapter::Adapter* Ad = nullptr;
  base::RawJSON Payload;
};

bool RegularFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Result<bool> Orchestrator::SettleConflict(const std::string& record_id,
                                                const std::string& kind,
                                                const base::RawJSON& chosen,
                                                const ResolutionAppender& append) {
  SyncBases& bases = importer_.Bases();
  const std::vector<std::string> members = bases.PairMembers(record_id);
  if (members.size() < 2) {
    // No two files of this engine are held apart for it: the resolution alone.
    TV_TRY(append(kind, record_id, chosen));
    return false;
  }
  const std::optional<std::string> content = Importer::PayloadContent(kind, chosen);
  if (!content)
    return std::unexpected(Errorf("syncd: the chosen {} payload does not decode", kind));
  if (kind == tcf::kKindMemory && base::TrimSpace(*content).empty()) {
    return std::unexpected(
        base::NewError("syncd: the chosen memory text is empty; a memory file is never emptied"));
  }
  if (kind == tcf::kKindTool) {
    if (auto set = mcp::Decode(*content); !set) {
      return std::unexpected(Errorf("syncd: the chosen MCP settings do not read as servers: {}",
                                    base::W(set.error())));
    }
  }
  // The record's own artifact first: its resolution is the one the record names.
  std::vector<std::string> order{record_id};
  for (const std::string& id : members) {
    if (id != record_id) order.push_back(id);
  }
  std::vector<Side> sides;
  std::vector<std::string> paths;
  for (const std::string& id : order) {
    auto art = core_.FindArtifact(id);
    if (!art) return std::unexpected(Errorf("syncd: artifact {} of the conflict not found", id));
    if (art->SourcePath.empty()) {
      return std::unexpected(Errorf("syncd: artifact {} has no file of its own", id));
    }
    adapter::Adapter* ad = core_.AdapterNamed(core_.AgentForPath(art->SourcePath));
    if (ad == nullptr) {
      return std::unexpected(
          Errorf("syncd: no agent in service writes {}", RedactHome(art->SourcePath)));
    }
    paths.push_back(art->SourcePath);
    sides.push_back({std::move(*art), ad, {}});
  }

  core_.GateLockRead();
  std::function<void()> unlock_paths = importer_.SourcePathLocks().LockAll(paths);
  struct Release {
    EngineCore& Core;
    std::function<void()>& UnlockPaths;
    ~Release() {
      UnlockPaths();
      Core.GateUnlockRead();
    }
  } release{core_, unlock_paths};
  std::vector<std::pair<adapter::Adapter*, std::string>> saved_after;
  {
    std::unique_lock<std::recursive_mutex> reconciling = importer_.Reconciling(kind);
    // An edit of either file that was imported meanwhile ended the pair (and the engine decided
    // again): the text chosen is no longer the choice the conflict offered.
    if (bases.PairMembers(record_id) != members) {
      return std::unexpected(Errorf(
          "syncd: the conflict on {} changed while it was being resolved; nothing was written",
          record_id));
    }
    for (Side& s : sides) {
      const std::string& path = s.Art.SourcePath;
      std::optional<project::Entry> proj;
      GateFacts facts = policy_.ArtifactGateFacts("", true, s.Art, false, &proj);
      facts = policy_.TargetGateFacts(facts, s.Ad->Name(), s.Ad, "", s.Art, proj, nullptr);
      // The artifact goes back into its own file: no routing rule decides that, and the conflict
      // is what is being settled.
      facts.ConflictUnresolved = false;
      facts.Rules = RuleVerdict::kAllowed;
      if (const TargetDecision d = DecideTarget(facts); d.Withheld()) {
        return std::unexpected(Errorf(
            "syncd: writes into {} are withheld now ({}); nothing was written and the conflict "
            "is kept",
            s.Ad->Name(), d.Reason.Code));
      }
      // The file must hold what the store last read from it: the fingerprint of the engine's
      // last read or write in this run, else the one the import scan cache kept from earlier
      // runs.
      const bool unchanged = RegularFile(path) && (fingerprints_.DestHashKnown(path)
                                                       ? !fingerprints_.DestChangedUnderUs(path)
                                                       : scan_cache_->Unchanged(path));
      if (!unchanged) {
        return std::unexpected(
            Errorf("syncd: {} changed since the store last read it; nothing was written and the "
                   "conflict is kept (resolve it again once the change is synced)",
                   RedactHome(path)));
      }
      TV_ASSIGN_OR_RETURN(s.Payload, importer_.ResolvedPayload(kind, s.Art.ArtifactID, *content));
    }
    for (const Side& s : sides) TV_TRY(append(kind, s.Art.ArtifactID, s.Payload));
    importer_.RefreshSourcePathHeads(importer_.ReadRecords(members));

    base::Error first_err;
    for (Side& s : sides) {
      const std::string& path = s.Art.SourcePath;
      if (auto art = core_.FindArtifact(s.Art.ArtifactID)) s.Art = std::move(*art);
      // The export checks right before its rename that the file is still as last read.
      const base::Context wctx = importer_.WithSeenDest(base::Background(), path, true);
      const uint64_t mark = guard_->Mark(path);
      if (base::Error err = ExportArtifactValue(*s.Ad, wctx, *cfg_.Store, s.Art, path)) {
        guard_->Unmark(path, mark);
        if (!first_err) first_err = Errorf("syncd: write {}: {}", RedactHome(path), base::W(err));
        continue;
      }
      fingerprints_.RecordDestHash(path);
      if (auto saved = importer_.AbsorbOwnWrite(path, s.Art, *content, "")) {
        saved_after.push_back(*saved);
      }
    }
    // A file not written keeps the pair apart: the resolution stands in the store and a second
    // resolve writes what is still missing.
    if (first_err) return std::unexpected(first_err);
    (void)bases.ClearPairConflict(record_id);
  }
  for (const std::string& id : members) (void)ForwardCommitted(id);
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info("conflict settled in both files", {{"artifact", record_id}});
  }
  std::set<std::string> out;
  auto fan_out = [&](adapter::Adapter* ad, const std::string& id) {
    auto art = core_.FindArtifact(id);
    if (!art) return;
    FanOutOptions o;
    o.SourcePath = art->SourcePath;
    o.ContextDir = base::filepath::Dir(art->SourcePath);
    o.Settled = true;
    FanOutVia(base::Background(), ad, {id}, o);
    out.insert(id);
  };
  // A save that landed right after a write goes out as any edit does.
  for (const auto& [ad, id] : saved_after) {
    fan_out(ad, id);
    importer_.ForwardUnsent(id);
  }
  // The other agents' files were held out of the conflict, each with the text it had: the chosen
  // text goes into them from every member's file (a file may take only one agent's memory).
  for (const Side& s : sides) {
    if (!out.contains(s.Art.ArtifactID)) fan_out(s.Ad, s.Art.ArtifactID);
  }
  return true;
}

}  // namespace torvelin::syncd
