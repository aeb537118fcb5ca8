/*
 * Builds the rows of the pending list from stored artifacts, registered projects and discovered
 * folders. List groups the artifacts that RegisteredMatcher cannot tie to a registration, and
 * ListWithDiscovered merges unregistered folders into those rows or appends them. AgentSuggestions
 * works separately, from registered projects and discovered folders, and ApplyDenied lays the
 * user's refusals over rows that a caller already has. Folders are compared as absolute path
 * strings, so both sides go through the same conversion first.
 */
#include "internal/pending/pending.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/paths.h"
#include "internal/project/identity.h"

namespace torvelin::pending {
namespace {

namespace fp = base::filepath;

// The path made absolute; unchanged when that fails.
std::string AbsOrSelf(const std::string& path) {
  auto abs = fp::Abs(path);
  return abs ? *abs : path;
}

// The registered projects as the listings compare artifacts and folders with them.
struct RegisteredMatcher {
  std::set<std::string> Ids;
  std::set<std::string> Folders;
  std::map<std::string, int> Slugs;  // slug of a folder's path-derived ID -> number of folders

  // Without a registry the three containers stay empty and no artifact matches.
  explicit RegisteredMatcher(const project::Registry* registry) {
    if (registry == nullptr) return;
    for (const project::Entry& e : registry->List()) {
      if (!e.ID.empty()) Ids.insert(e.ID);
      if (e.Path.empty()) continue;
      std::string folder = AbsOrSelf(e.Path);
      Folders.insert(folder);
      std::string slug = internal::LocalIDSlug(project::PathDerivedID(folder));
      // A count and not a set, so that MatchesArtifact can tell a name held by one folder from an
      // ambiguous one.
      if (!slug.empty()) Slugs[slug]++;
    }
  }

  // Tries the strongest evidence first: the ID, then the project path, then the slug. The slug
  // counts only when the artifact gives no folder at all and exactly one registration has it:
  // local:0a0b0c:app matches a single registered folder named app, but with two folders named api,
  // local:0a0b0c:api matches neither.
  bool MatchesArtifact(const tcf::Placement& a) const {
    if (!a.Project || a.Project->ID.empty()) return false;
    if (Ids.count(a.Project->ID)) return true;
    // A recorded project path settles the question; when it is not registered, the slug is not
    // tried.
    if (!a.Project->Path.empty()) return Folders.count(AbsOrSelf(a.Project->Path)) != 0;
    // The project path is empty here, so this asks whether SourcePath yields a folder. Such a
    // folder is known to the user by its place, and an equal name elsewhere is no match.
    if (!internal::ArtifactFolderPath(a).empty()) return false;
    std::string slug = internal::LocalIDSlug(a.Project->ID);
    auto it = slug.empty() ? Slugs.end() : Slugs.find(slug);
    return it != Slugs.end() && it->second == 1;
  }
};

}  // namespace

namespace internal {

std::string LocalIDSlug(std::string_view id) {
  if (!id.starts_with("local:")) return "";
  size_t first = id.find(':');
  // For "local:0a:b:c" the colons are found at 5 and 8, and the slug is "b:c". The middle part is
  // not checked for length or hex digits.
  size_t second = id.find(':', first + 1);
  if (second == std::string_view::npos) return "";
  return std::string(id.substr(second + 1));  // the rest, ":" included, is the third part
}

std::string ArtifactFolderPath(const tcf::Placement& a) {
  if (a.Project && !a.Project->Path.empty()) return a.Project->Path;
  const std::string& src = a.SourcePath;
  if (src.empty()) return "";
  size_t sep = src.find_last_of("/\\");
  std::string_view last =
      sep == std::string::npos ? std::string_view(src) : std::string_view(src).substr(sep + 1);
  // The name alone decides, without a look at the disk: a dot in the last component marks a file,
  // so /s/file.md gives /s, while /s.d/dir is returned whole because its dot is in the parent.
  if (last.find('.') != std::string_view::npos) return fp::Dir(src);
  return src;
}

}  // namespace internal

std::string DismissedSuggestionKey(const std::string& project_id, const std::string& agent) {
  // The separator keeps the two parts apart: without it, "a" with "bc" and "ab" with "c" would
  // share one key.
  return project_id + '\x1f' + agent;
}

base::Result<std::vector<Project>> List(const tcf::Store* store,
                                        const project::Registry* registry) {
  if (store == nullptr) return std::unexpected(base::NewError("pending: store is required"));
  RegisteredMatcher matcher(registry);
  // One map serves every kind, so a memory and a conversation of the same project add up in one
  // row.
  std::map<std::string, Project> rows;
  for (std::string_view kind : tcf::kAllKinds) {
    // Where each artifact belongs is all a row needs: the records' files tell it, and a log (be it
    // a long conversation's state still being written) is never read for it.
    auto artifacts = store->ListPlacements(kind);
    if (!artifacts) {
      // A kind that cannot be listed fails the whole call, so a caller does not take a partial
      // list for a full one.
      return std::unexpected(
          base::Errorf("pending: list {}: {}", kind, base::W(artifacts.error())));
    }
    for (const tcf::Placement& a : *artifacts) {
      if (a.Scope != tcf::kScopeProject || !a.Project || a.Project->ID.empty()) continue;
      if (matcher.MatchesArtifact(a)) continue;
      Project& row = rows[a.Project->ID];
      row.ID = a.Project->ID;
      row.Source = kSourceArtifact;
      row.ArtifactCount++;
      // The first artifact that yields a folder sets the sample; those without one leave it open
      // for a later artifact.
      if (row.SamplePath.empty()) row.SamplePath = internal::ArtifactFolderPath(a);
    }
  }
  std::vector<Project> out;
  for (auto& [id, row] : rows) out.push_back(std::move(row));  // map order: by ID
  return out;
}

base::Result<std::vector<Project>> ListWithDiscovered(
    const tcf::Store* store, const project::Registry* registry,
    const std::vector<projectdiscovery::DiscoveredFolder>& discovered) {
  TV_ASSIGN_OR_RETURN(std::vector<Project> rows, List(store, registry));
  // Holds positions and not pointers, because push_back below may move the rows.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < rows.size(); ++i) index[rows[i].ID] = i;
  std::set<std::string> ids, folders;
  if (registry != nullptr) {
    for (const project::Entry& e : registry->List()) {
      ids.insert(e.ID);
      if (auto abs = fp::Abs(e.Path)) folders.insert(*abs);
    }
  }
  for (const projectdiscovery::DiscoveredFolder& f : discovered) {
    std::string abs = AbsOrSelf(f.Path);
    auto info = project::Detect(abs);
    // When detection fails, the absolute path stands in for the ID as the key.
    std::string key = info ? info->ID : abs;
    if (ids.count(key) || folders.count(abs)) continue;
    auto it = index.find(key);
    if (it == index.end()) {
      index[key] = rows.size();
      rows.push_back(Project{.ID = key, .Source = kSourceDiscovered});
      it = index.find(key);
    }
    Project& row = rows[it->second];
    // A row that List made keeps its ArtifactCount, while its sample folder and source are
    // replaced by those of the folder found on disk.
    row.SamplePath = abs;
    row.Source = kSourceDiscovered;
    row.Agents = f.Agents;
    row.LastActive = f.LastActive;
    row.IsGitRepo = f.IsGitRepo;
  }
  return rows;
}

std::vector<Project> AgentSuggestions(
    const project::Registry* registry,
    const std::vector<projectdiscovery::DiscoveredFolder>& discovered,
    const DeniedStore* dismissed) {
  std::vector<Project> out;
  if (registry == nullptr) return out;
  std::map<std::string, project::Entry> by_id, by_path;
  for (const project::Entry& e : registry->List()) {
    by_id[e.ID] = e;
    if (auto abs = fp::Abs(e.Path)) by_path[*abs] = e;
  }
  for (const projectdiscovery::DiscoveredFolder& f : discovered) {
    std::string abs = AbsOrSelf(f.Path);
    auto info = project::Detect(abs);
    const project::Entry* entry = nullptr;
    if (info) {
      // The pointer stays valid because neither map changes after the loop that fills them.
      if (auto it = by_id.find(info->ID); it != by_id.end()) entry = &it->second;
    } else if (auto it = by_path.find(abs); it != by_path.end()) {
      entry = &it->second;
    }
    if (entry == nullptr) {
      // A detected ID that is not registered still falls back to the path, which covers a folder
      // registered under another ID.
      if (auto it = by_path.find(abs); it != by_path.end()) entry = &it->second;
    }
    // An entry without an agent list gets no proposals, since there is nothing to extend.
    if (entry == nullptr || entry->Agents.empty()) continue;
    std::vector<std::string> propose;
    for (const std::string& agent : f.Agents) {
      if (std::find(entry->Agents.begin(), entry->Agents.end(), agent) != entry->Agents.end()) {
        continue;
      }
      // The key uses the registered ID, not the detected one, so a dismissal must be stored under
      // the ID that the row shows.
      if (dismissed != nullptr && dismissed->Has(DismissedSuggestionKey(entry->ID, agent)))
        continue;
      if (std::find(propose.begin(), propose.end(), agent) == propose.end())
        propose.push_back(agent);
    }
    if (propose.empty()) continue;
    std::sort(propose.begin(), propose.end());
    out.push_back(Project{.ID = entry->ID,
                          .SamplePath = entry->Path,
                          .Source = kSourceAgentSuggestion,
                          .LastActive = f.LastActive,
                          .SuggestAgents = std::move(propose)});
  }
  return out;
}

std::vector<Project> ApplyDenied(const std::vector<Project>& projects,
                                 const std::vector<DeniedEntry>& denied) {
  std::vector<Project> out = projects;
  std::set<std::string> denied_ids, row_ids;
  for (const DeniedEntry& d : denied) denied_ids.insert(d.ID);
  for (Project& p : out) {
    // IDs are collected for every row, denied or not, so that the second loop appends only entries
    // without a row.
    row_ids.insert(p.ID);
    if (denied_ids.count(p.ID)) p.Denied = true;
  }
  for (const DeniedEntry& d : denied) {
    if (row_ids.count(d.ID)) continue;
    out.push_back(
        Project{.ID = d.ID, .SamplePath = d.Path, .Source = kSourceDiscovered, .Denied = true});
    // Recording the appended ID keeps a repeated entry in denied from adding a second row.
    row_ids.insert(d.ID);
  }
  return out;
}

}  // namespace torvelin::pending
