// Which adapter imports a settled file, and which of the artifacts it reports really changed.

#include "internal/adapter/errors.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/mcp/tree.h"
#include "internal/sync/importer.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

// Lookups and stored keys both pass through here, so an index entry is found only if the two sides
// agree on the form. A path that cannot be made absolute is used as given, and an empty one stays
// empty so that callers can tell an artifact without a source file.
std::string NormalizedSourcePath(const std::string& path) {
  if (path.empty()) return path;
  auto abs = base::filepath::Abs(path);
  return abs ? *abs : path;
}

// Indexes the artifact under its source path; path_of remembers where, so that a refresh finds
// the old entry without walking the index.
void RecordSourcePathHead(std::map<std::string, Importer::Heads>& index,
                          std::map<std::string, std::string>& path_of, const tcf::Artifact& a) {
  std::string key = NormalizedSourcePath(a.SourcePath);
  if (key.empty()) return;
  index[key][a.ArtifactID] = a.HeadEventHash;
  path_of[a.ArtifactID] = key;
}

}  // namespace

// No value means that no roots are configured at all; an empty set means that roots exist but
// neither they nor the project probe name an owner.
std::optional<std::set<std::string>> EngineCore::PathOwners(const std::string& path) {
  if (cfg_.RootsByAdapter.empty()) return std::nullopt;
  auto abs = base::filepath::Abs(path);
  std::string p = abs ? *abs : path;
  std::set<std::string> owners;
  for (const auto& [agent, roots] : cfg_.RootsByAdapter) {
    for (std::string root : roots) {
      if (root.empty()) continue;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      if (p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                        (root == "/" || p[root.size()] == '/'))) {
        owners.insert(agent);
        break;
      }
    }
  }
  // A project's file outside every root (its .agents/skills, .claude/skills, .codex) belongs to
  // the agent that keeps such files there, whatever other agent claims the name SKILL.md.
  if (owners.empty()) owners = ProjectNativeOwners(p);
  return owners;
}

// Owners come first and the others follow, each group in configuration order. Without known owners
// the result is simply the configured order.
std::vector<adapter::Adapter*> EngineCore::AdaptersByPathOwnership(const std::string& path) {
  auto owners = PathOwners(path);
  std::vector<adapter::Adapter*> first, rest;
  for (const auto& a : cfg_.Adapters) {
    if (owners && owners->contains(a->Name())) {
      first.push_back(a.get());
    } else {
      rest.push_back(a.get());
    }
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Tries the adapter that fits the file's name best, then the eligible ones in ownership order; the
// first success ends the search. When Handled stays false, the other flags tell the caller why.
Importer::PrimaryImport Importer::PrimaryImportWithDisposition(const base::Context& ctx,
                                                               const std::string& path) {
  PrimaryImport r;
  auto owners = core_.PathOwners(path);
  // An empty owner set restricts nothing: every adapter is then eligible, just as when no roots
  // are configured.
  bool have_owners = owners && !owners->empty();
  std::string base_name = base::filepath::Base(path);
  auto eligible = [&](adapter::Adapter* a) { return !have_owners || owners->contains(a->Name()); };
  auto unusable = [&](adapter::Adapter* a) {
    return !discoveries_.AdapterAvailable(a->Name()) || core_.AdapterBlocked(a->Name()).second;
  };
  auto succeed = [&](adapter::Adapter* a, std::vector<std::string> ids) {
    notes_.RecordAdapterSuccess(a->Name());
    notes_.ClearRefusedFile(path);
    if (cfg_.Quarantine != nullptr) cfg_.Quarantine->RecordSuccess(a->Name());
    r.Ad = a;
    r.Ids = std::move(ids);
    r.Handled = true;
  };

  // Failures that hold while the file stays as it is, against those that may pass by themselves.
  bool lasting_failure = false, passing_failure = false;
  auto failed = [&](adapter::Adapter* a, const base::Error& err) {
    if (base::Is(err, adapter::ErrSourceChanged)) {
      // Read in the middle of a save: no failure of the agent; the save's settled import reads it.
      r.Unsettled = true;
      return;
    }
    // A preferred adapter that declines the file is still noted here, but the return below keeps
    // that from counting as a failure.
    notes_.RecordImportFailure(a->Name(), path, err);
    if (base::Is(err, adapter::ErrFileNotHandled)) return;
    r.Failed = true;
    const bool lasting = base::Is(err, agentfile::ErrRefused) ||
                         base::Is(err, mcp::ErrUnparsable) ||
                         base::Is(err, adapter::ErrTurnsDiverged);
    (lasting ? lasting_failure : passing_failure) = true;
    // Worked out again after each failure, since one that may pass outweighs the lasting ones: a
    // refusal alone gives true, and a later passing failure of another adapter turns it back to
    // false.
    r.Lasting = lasting_failure && !passing_failure;
  };

  adapter::Adapter* primary = nullptr;
  adapter::Adapter* secondary = nullptr;
  for (const auto& sp : cfg_.Adapters) {
    adapter::Adapter* a = sp.get();
    if (!eligible(a)) continue;
    auto caps = a->Capabilities();
    auto kind = caps.BasenameToKind.find(base_name);
    bool claimed = kind != caps.BasenameToKind.end();
    if (unusable(a)) {
      // With no known owner, an unusable adapter matters only if it claims this basename;
      // otherwise the file would seem withheld by agents that have nothing to do with it.
      if (have_owners || claimed) r.Withheld = true;
      continue;
    }
    if (!claimed) continue;
    // Asks where the adapter itself would put a global artifact of this kind and name. If the
    // answer ends in the same basename, the file is its native one and it ranks as primary; a
    // claim without that match ranks as secondary. The first in configuration order wins within
    // each rank.
    tcf::Artifact probe;
    probe.Kind = kind->second;
    probe.Scope = tcf::kScopeGlobal;
    probe.Name = base_name;
    auto np = a->NativePath(probe, "/probe");
    bool is_primary = np && np->has_value() && base::filepath::Base(**np) == base_name;
    if (is_primary && primary == nullptr) primary = a;
    if (!is_primary && secondary == nullptr) secondary = a;
  }
  adapter::Adapter* preferred = primary != nullptr ? primary : secondary;
  if (preferred != nullptr) {
    auto ids = preferred->Import(ctx, *cfg_.Store, path);
    // The observer has to run before succeed, which moves the IDs out of the result.
    if (cfg_.ImportObserver) cfg_.ImportObserver(path, preferred->Name(), ids);
    if (ids) {
      succeed(preferred, std::move(*ids));
      return r;
    }
    failed(preferred, ids.error());
    // Another adapter would read the same half-saved file, so the search stops here.
    if (r.Unsettled) return r;
  }
  for (adapter::Adapter* a : core_.AdaptersByPathOwnership(path)) {
    if (!eligible(a)) continue;
    if (unusable(a)) {
      // This loop does not look at basenames, so only ownership can show that an unusable adapter
      // was meant for the file.
      if (have_owners) r.Withheld = true;
      continue;
    }
    auto ids = a->Import(ctx, *cfg_.Store, path);
    if (cfg_.ImportObserver) cfg_.ImportObserver(path, a->Name(), ids);
    if (ids) {
      succeed(a, std::move(*ids));
      return r;
    }
    // Adapters are tried here whether or not they claim the name, so declining is an ordinary
    // answer and is not recorded.
    if (!base::Is(ids.error(), adapter::ErrFileNotHandled)) failed(a, ids.error());
    if (r.Unsettled) return r;
  }
  return r;
}

// The store is listed into local maps without holding mu_, which is taken only for the swap. A
// kind whose listing fails is left out.
void Importer::BuildSourcePathHeadIndex() {
  std::map<std::string, Heads> index;
  std::map<std::string, std::string> path_of;
  for (std::string_view kind : tcf::kAllKinds) {
    auto list = cfg_.Store->ListArtifacts(kind);
    if (!list) continue;
    for (const auto& a : *list) RecordSourcePathHead(index, path_of, a);
  }
  std::lock_guard lock(mu_);
  source_path_heads_ = std::move(index);
  source_path_of_ = std::move(path_of);
  source_path_heads_built_ = true;
}

// Gives the heads known for a path before an import, against which FreshlyCommittedIDs later
// compares. It must therefore be called before the import commits anything.
Importer::Heads Importer::SourcePathHeadHashes(const std::string& path) {
  std::string key = NormalizedSourcePath(path);
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && source_path_heads_built_) {
      auto it = source_path_heads_.find(key);
      return it == source_path_heads_.end() ? Heads{} : it->second;
    }
  }
  // The engine lock is busy: ask the store rather than wait.
  Heads out;
  // Also reached when the lock was free but the index is not built yet. The store answers with at
  // most one artifact per kind.
  for (std::string_view kind : tcf::kAllKinds) {
    auto found = cfg_.Store->FindBySourcePath(kind, key);
    if (found && *found) out[(*found)->ArtifactID] = (*found)->HeadEventHash;
  }
  return out;
}

// Waits for the lock, unlike SourcePathHeadHashes, and never asks the store: before the index is
// built the result is empty.
Importer::Heads Importer::SourcePathHeadHashesFromIndex(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = source_path_heads_.find(NormalizedSourcePath(path));
  return it == source_path_heads_.end() ? Heads{} : it->second;
}

// Repeated IDs are looked up once. An ID that is not found gets no entry, and the methods taking
// Records pass over it.
Importer::Records Importer::ReadRecords(const std::vector<std::string>& ids) {
  Records out;
  for (const auto& id : ids) {
    if (out.contains(id)) continue;
    if (auto a = core_.FindArtifact(id)) out.emplace(id, std::move(*a));
  }
  return out;
}

// An import may report an artifact whose own source is another file, which the heads gathered for
// path lack; unchanged, it would look new. Must run before RefreshSourcePathHeads: with h1 indexed
// and h2 just committed, prior gets h1 and the change shows, whereas after a refresh it would get
// h2 and the change would be lost.
void Importer::ExpandPriorHeadsForImportedSources(const std::string& path,
                                                  const std::vector<std::string>& ids,
                                                  const Records& records, Heads& prior) {
  if (ids.empty()) return;
  std::string imported = NormalizedSourcePath(path);
  for (const auto& id : ids) {
    if (prior.contains(id)) continue;
    auto a = records.find(id);
    if (a == records.end()) continue;
    std::string own = NormalizedSourcePath(a->second.SourcePath);
    if (own.empty() || own == imported) continue;
    for (const auto& [other_id, head] : SourcePathHeadHashesFromIndex(own)) {
      // Heads already in prior were taken before the import and must not be replaced.
      prior.try_emplace(other_id, head);
    }
  }
}

void Importer::RefreshSourcePathHeads(const Records& records) {
  if (records.empty()) return;
  std::lock_guard lock(mu_);
  if (!source_path_heads_built_) return;
  for (const auto& [id, a] : records) {
    // The artifact's source path may have changed since it was indexed, so the old entry is found
    // through source_path_of_ and removed first; otherwise the artifact would stay listed under
    // both paths.
    auto old = source_path_of_.find(a.ArtifactID);
    if (old != source_path_of_.end()) {
      auto entry = source_path_heads_.find(old->second);
      if (entry != source_path_heads_.end()) {
        entry->second.erase(a.ArtifactID);
        if (entry->second.empty()) source_path_heads_.erase(entry);
      }
      source_path_of_.erase(old);
    }
    RecordSourcePathHead(source_path_heads_, source_path_of_, a);
  }
}

// An artifact without a prior head counts as fresh, so a newly created one is reported. The order
// of ids is kept.
std::vector<std::string> Importer::FreshlyCommittedIDs(const std::vector<std::string>& ids,
                                                       const Heads& prior, const Records& records) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto a = records.find(id);
    if (a == records.end()) continue;
    auto it = prior.find(id);
    if (it != prior.end() && it->second == a->second.HeadEventHash) continue;  // nothing appended
    out.push_back(id);
  }
  return out;
}

}  // namespace torvelin::syncd
