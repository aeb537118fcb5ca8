/*
 * Computes each agent's backup roots, the paths excluded or redacted inside them, and the
 * signature that identifies a set of roots. Discoveries, widened by BackupDiscovery where an
 * adapter offers candidate roots, pass through AgentRootsFromDiscoveries, which compacts the
 * roots, adds the files beside them and applies the rules of the agent's registry row.
 * WithWrittenNames runs after that, as it looks the finished agents up by name. Exclusions that
 * depend on file content are a separate step, which the caller runs on the result. The rules are
 * optional callbacks, tested for null before use.
 */
#include "internal/nativeroots/roots.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/adapter/host_defaults.h"
#include "internal/agents/registry.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/platform/node.h"

namespace torvelin::nativeroots {

namespace {

namespace fp = base::filepath;
using nativebackup::AgentRoots;
using nativebackup::FileRedaction;

// The backup rules of a known agent; none for any other (an adapter plug-in gets roots but no
// exclusions or redactions).
const adapter::BackupRules* RulesOf(const std::string& agent) {
  // The result points into the row that was found; nothing is copied, so it is valid as long as
  // that row.
  const agents::Agent* row = agents::Find(agent);
  return row != nullptr ? &row->Backup : nullptr;
}

// Sorted, distinct.
void SortUnique(std::vector<std::string>& v) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// roots with the single files the agent keeps beside them, compacted again.
std::vector<std::string> WithFilesBeside(const std::string& agent, std::vector<std::string> roots) {
  const adapter::BackupRules* rules = RulesOf(agent);
  if (rules == nullptr || rules->FilesBeside == nullptr) return roots;
  std::vector<std::string> beside;
  for (const std::string& root : roots) rules->FilesBeside(root, beside);
  if (beside.empty()) return roots;
  roots.insert(roots.end(), beside.begin(), beside.end());
  // Compacting again drops a file that lies inside another root and restores the order the append
  // broke. ~/.claude.json stays beside ~/.claude, since it is not below "~/.claude/".
  return CompactBackupRoots(roots);
}

// agents with the base names their adapters write; of two adapters of one name the later wins.
std::vector<AgentRoots> WithWrittenNames(
    std::vector<AgentRoots> agents,
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters) {
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& a : adapters) {
    if (a != nullptr) names[a->Name()] = a->Capabilities().NativeBasenames;
  }
  for (AgentRoots& agent : agents) {
    auto it = names.find(agent.Name);
    // An agent without an adapter keeps the WrittenNames it came with.
    if (it == names.end()) continue;
    agent.WrittenNames = it->second;
    SortUnique(agent.WrittenNames);
  }
  return agents;
}

}  // namespace

base::Result<std::string> NativeBackupsRoot() {
  const std::string home = adapter::DefaultHomeDir();
  if (home.empty() || !fp::IsAbs(home)) {
    return std::unexpected(
        base::NewError("nativebackup: resolve home dir: no absolute home directory"));
  }
  return fp::Join({home, ".torvelin", "backups"});
}

// Cleans the paths, then keeps one only if no kept path covers it. "/c/a", "/c/ab" and
// "/c/a/../ab/x" clean to /c/a, /c/ab and /c/ab/x; the last lies below "/c/ab/" and goes, while
// /c/ab is not below "/c/a/" and stays.
std::vector<std::string> CompactBackupRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> clean;
  for (const std::string& r : roots) {
    if (!r.empty()) clean.push_back(fp::Clean(r));
  }
  SortUnique(clean);
  // A parent is shorter than anything inside it, so going by length puts each possible cover into
  // kept before the paths it covers.
  std::stable_sort(clean.begin(), clean.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (const std::string& p : clean) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      // The prefix must end in exactly one slash. The root "/" is stripped to nothing and becomes
      // "/" again; without the strip it would be "//" and cover nothing.
      std::string prefix = k;
      while (prefix.ends_with('/')) prefix.pop_back();
      prefix.push_back('/');
      return p == k || p.starts_with(prefix);
    });
    if (!covered) kept.push_back(p);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> NativeBackupExcludePaths(const std::string& agent,
                                                  const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  const adapter::BackupRules* rules = RulesOf(agent);
  if (rules == nullptr || rules->ExcludedBelow == nullptr) return out;
  for (const std::string& root : roots) rules->ExcludedBelow(root, out);
  SortUnique(out);
  return out;
}

// The entries keep the order in which the rule reported them, root by root; unlike the exclusions
// they are neither sorted nor made distinct.
std::vector<FileRedaction> NativeBackupRedactFiles(const std::string& agent,
                                                   const std::vector<std::string>& roots) {
  std::vector<FileRedaction> out;
  const adapter::BackupRules* rules = RulesOf(agent);
  if (rules == nullptr || rules->RedactedBelow == nullptr) return out;
  std::vector<adapter::BackupRedaction> found;
  for (const std::string& root : roots) rules->RedactedBelow(root, found);
  for (adapter::BackupRedaction& r : found) {
    out.push_back(FileRedaction{std::move(r.Path), std::move(r.Kind)});
  }
  return out;
}

std::vector<AgentRoots> AgentRootsFromDiscoveries(
    const std::map<std::string, adapter::Discovery>& discoveries) {
  std::vector<AgentRoots> out;
  for (const auto& [name, d] : discoveries) {
    if (!d.Installed) continue;
    std::vector<std::string> all = d.GlobalRoots;
    all.insert(all.end(), d.RecursiveRoots.begin(), d.RecursiveRoots.end());
    std::vector<std::string> roots = CompactBackupRoots(all);
    if (roots.empty()) continue;
    roots = WithFilesBeside(name, std::move(roots));
    AgentRoots agent;
    agent.Name = name;
    // Both rules need the final roots, with the files beside them, and must run before the roots
    // are moved into the agent below.
    agent.ExcludePaths = NativeBackupExcludePaths(name, roots);
    agent.RedactFiles = NativeBackupRedactFiles(name, roots);
    agent.Roots = std::move(roots);
    out.push_back(std::move(agent));
  }
  // The map is ordered by name already.
  return out;
}

std::vector<AgentRoots> AgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters) {
  std::map<std::string, adapter::Discovery> discoveries;
  for (const auto& a : adapters) {
    if (a == nullptr) continue;
    auto d = a->Discover();
    // A failure stores nothing, so of two adapters with one name an earlier good result survives
    // the later one's failure.
    if (!d) continue;
    discoveries[a->Name()] = BackupDiscovery(*a, *d);
  }
  return WithWrittenNames(AgentRootsFromDiscoveries(discoveries), adapters);
}

std::vector<AgentRoots> AgentRootsFromBackupDiscoveries(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters,
    const std::map<std::string, adapter::Discovery>& discoveries) {
  return WithWrittenNames(AgentRootsFromDiscoveries(BackupDiscoveries(adapters, discoveries)),
                          adapters);
}

std::vector<AgentRoots> RestoreAgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters) {
  std::map<std::string, adapter::Discovery> discoveries;
  for (const auto& a : adapters) {
    if (a == nullptr) continue;
    auto d = a->Discover();
    // A failed discovery counts as an agent that is not installed, so its candidate roots are
    // tried next.
    adapter::Discovery found = d ? *d : adapter::Discovery{};
    if (!found.Installed) {
      // Only the roots the adapter itself names, never one a manifest brings along.
      auto* runtime = adapter::Extension<adapter::RuntimeDiscoverable>(*a);
      if (runtime == nullptr) continue;
      found = runtime->CandidateDiscovery();
      // BackupDiscovery and AgentRootsFromDiscoveries both pass over an agent that is not
      // installed, so the flag is raised here. BackupDiscovery then appends the same candidate
      // roots once more, and compaction folds them.
      found.Installed = true;
    }
    discoveries[a->Name()] = BackupDiscovery(*a, found);
  }
  return WithWrittenNames(AgentRootsFromDiscoveries(discoveries), adapters);
}

adapter::Discovery BackupDiscovery(adapter::Adapter& agent, const adapter::Discovery& discovered) {
  adapter::Discovery out = discovered;
  auto* runtime = adapter::Extension<adapter::RuntimeDiscoverable>(agent);
  if (runtime == nullptr || !discovered.Installed) return out;
  // Compaction in AgentRootsFromDiscoveries cleans and drops the repeats.
  const adapter::Discovery candidate = runtime->CandidateDiscovery();
  out.GlobalRoots.insert(out.GlobalRoots.end(), candidate.GlobalRoots.begin(),
                         candidate.GlobalRoots.end());
  out.RecursiveRoots.insert(out.RecursiveRoots.end(), candidate.RecursiveRoots.begin(),
                            candidate.RecursiveRoots.end());
  return out;
}

std::map<std::string, adapter::Discovery> BackupDiscoveries(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters,
    const std::map<std::string, adapter::Discovery>& discoveries) {
  std::map<std::string, adapter::Discovery> out = discoveries;
  for (const auto& a : adapters) {
    if (a == nullptr) continue;
    auto it = out.find(a->Name());
    // This reads the original record, not the one in out: a second adapter of the same name
    // replaces the first one's result instead of adding to it. at() finds the key because out
    // started as a copy of discoveries.
    if (it != out.end()) it->second = BackupDiscovery(*a, discoveries.at(a->Name()));
  }
  return out;
}

// The agent selects the rule and the relative path alone decides; an agent without such a rule
// excludes nothing.
bool NativeBackupDynamicTargetExcluded(const nativebackup::NativeTarget& target) {
  const adapter::BackupRules* rules = RulesOf(target.Agent);
  return rules != nullptr && rules->RelativePathExcluded != nullptr &&
         rules->RelativePathExcluded(target.RelativePath);
}

void KeepContentExclusionMemoriesIn(const std::string& dir) {
  // The walk covers the whole registry, whether an agent is installed or not. An empty dir is
  // passed on as an empty path, since joined with the file name it would no longer be empty.
  for (const agents::Agent& row : agents::All()) {
    if (row.Backup.KeepContentMemoryIn == nullptr) continue;
    row.Backup.KeepContentMemoryIn(dir.empty() ? std::string()
                                               : fp::Join({dir, row.Backup.ContentMemoryFile}));
  }
}

std::vector<AgentRoots> WithNativeBackupContentExclusions(const std::vector<AgentRoots>& agents) {
  std::vector<AgentRoots> out = agents;
  for (AgentRoots& agent : out) {
    const adapter::BackupRules* rules = RulesOf(agent.Name);
    if (rules == nullptr || rules->ContentExcludedBelow == nullptr) continue;
    std::set<std::string> have;
    // Comparing cleaned forms keeps a path that is already excluded under another spelling from
    // being added twice. The existing entries stay as they were written.
    for (const std::string& p : agent.ExcludePaths) have.insert(fp::Clean(p));
    for (const std::string& root : agent.Roots) {
      std::vector<std::string> found;
      rules->ContentExcludedBelow(root, found);
      for (const std::string& path : found) {
        std::string clean = fp::Clean(path);
        if (have.insert(clean).second) agent.ExcludePaths.push_back(std::move(clean));
      }
    }
    std::sort(agent.ExcludePaths.begin(), agent.ExcludePaths.end());
  }
  return out;
}

// For codex with the roots /h/b and /h/a the hash runs over "codex\0/h/a\0/h/b", so the order of
// the roots does not matter. The zero byte, which no Linux path can hold, marks the boundaries:
// the roots /a and /b do not hash like the single root /a/b. A repeated root does change the
// result.
std::string AgentRootSignature(const AgentRoots& agent) {
  std::vector<std::string> roots = agent.Roots;
  std::sort(roots.begin(), roots.end());
  base::Sha256 hash;
  hash.Update(agent.Name);
  for (const std::string& root : roots) {
    // The length is given because "\0" taken as a plain C string would be empty and add nothing to
    // the hash.
    hash.Update(std::string_view("\0", 1));
    hash.Update(root);
  }
  const base::Sha256Digest digest = hash.Finish();
  return base::HexEncode(std::span<const std::uint8_t>(digest));
}

}  // namespace torvelin::nativeroots
