/*
 * Works out the folder an agent's file is resolved from and the folders its links may lead into.
 * Global files are placed by comparing cleaned paths, after which real paths decide whether the
 * agent folder lies outside home. Project files go through a chain of ever weaker evidence, and
 * the first that answers wins.
 */
#include "internal/adapter/file_place.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "internal/base/paths.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

namespace {

// rel of path below dir, or nullopt when it is not strictly below it (both cleaned).
std::optional<std::string> Below(const std::string& dir, const std::string& path) {
  if (dir.empty()) return std::nullopt;
  auto rel = fp::Rel(dir, path);
  // The slash in the last test matters: a file named ..x in dir is below it, while ../x is not.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// realpath allocates its result with malloc, hence the free deleter. A path that cannot be
// resolved, such as one not yet created, stands for itself.
std::string RealOrSelf(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : path;
}

}  // namespace

agentfile::Place GlobalFilePlace(const std::string& home_in, const std::string& abs_path,
                                 const std::string& agent_folder) {
  const std::string home = home_in.empty() ? std::string() : fp::Clean(home_in);
  const std::string path = fp::Clean(abs_path);
  std::string folder;
  if (!agent_folder.empty() && Below(fp::Clean(agent_folder), path)) {
    folder = fp::Clean(agent_folder);
  } else if (auto rel = Below(home, path)) {
    // With home /home/u, /home/u/.claude/skills/x/SKILL.md leaves .claude/skills/x/SKILL.md, and
    // the part before the first slash gives /home/u/.claude. For /home/u/.claude.json there is no
    // slash, so the folder is home.
    const size_t slash = rel->find('/');
    folder = slash == std::string::npos ? home : fp::Join({home, rel->substr(0, slash)});
  } else {
    return agentfile::Strict(fp::Dir(path));
  }
  agentfile::Place place{folder, {}};
  if (!home.empty()) place.LinksWithin.push_back(home);
  // An agent folder kept elsewhere (a link out of home, or an agent home set elsewhere) is the
  // user's setup: links inside it may lead into it too.
  const std::string real_folder = RealOrSelf(folder);
  const std::string real_home = home.empty() ? std::string() : RealOrSelf(home);
  // If /home/u/.claude links to /data/claude, then /data/claude is added. Equality has its own
  // test because Below refuses a folder as being below itself.
  if (real_folder != real_home && !Below(real_home, real_folder)) {
    place.LinksWithin.push_back(real_folder);
  }
  return place;
}

agentfile::Place ProjectFilePlace(const std::string& home, const std::string& abs_path,
                                  const project::Registry* registry) {
  const std::string path = fp::Clean(abs_path);
  std::string best;
  if (registry != nullptr) {
    for (const auto& entry : registry->List()) {
      const std::string root = fp::Clean(entry.Path);
      // Each matching root is an ancestor of the same path, so the longest is the innermost:
      // /w/app/lib wins over /w/app.
      if (Below(root, path) && root.size() > best.size()) best = root;
    }
  }
  if (!best.empty()) return agentfile::Confined(best);
  if (auto tree = project::EnclosingWorkingTree(fp::Dir(path), home)) {
    return agentfile::Confined(tree->Root);
  }
  std::string folder = fp::Dir(path);
  // Climbs from the file's folder and stops at the innermost agent folder, so
  // /w/p/.claude/skills/y/SKILL.md gives /w/p. The root is its own parent, which ends the loop.
  for (std::string cur = folder; cur != fp::Dir(cur); cur = fp::Dir(cur)) {
    const std::string name = fp::Base(cur);
    if (name == ".claude" || name == ".codex" || name == ".agents") {
      folder = fp::Dir(cur);
      break;
    }
  }
  return agentfile::Confined(folder);
}

bool PathHoldsFolder(const std::string& path, std::string_view fragment) {
  // Only path is converted, so fragment must be written with forward slashes. Its own slashes keep
  // it to whole names: /.codex/sessions/ does not match /.codex/sessions-old/.
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.find(fragment) != std::string::npos;
}

}  // namespace torvelin::adapter
