// Worktree mirrors of project files: the desktop app runs sessions in linked git worktrees below
// <project>/.claude/worktrees, and project-scoped memories and skills are written into each of
// them as well.

#include <algorithm>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/native_mirror.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// Returns a reference into rec, so the result must not outlive the record.
const std::string& RecordWorktree(const DesktopSessionRecord& rec) {
  return rec.WorktreePath.empty() ? rec.Cwd : rec.WorktreePath;
}

}  // namespace

// Unsuitable input gives an empty list rather than an error, so callers see "nothing to mirror" in
// both cases.
base::Result<std::vector<std::string>> Adapter::NativeMirrorPaths(const tcf::Artifact& artifact,
                                                                  const std::string& project_dir,
                                                                  const std::string& native_path) {
  std::vector<std::string> out;
  const bool kind_ok = artifact.Kind == tcf::kKindSkill || artifact.Kind == tcf::kKindMemory;
  if (artifact.Scope != tcf::kScopeProject || !kind_ok || project_dir.empty() ||
      native_path.empty()) {
    return out;
  }
  auto abs_project = fp::Abs(project_dir);
  auto abs_native = fp::Abs(native_path);
  // The file must lie below the project folder and not be the folder itself, so the relative path
  // taken next cannot climb out with "..".
  if (!abs_project || !abs_native || !ClaudeStrictlyInside(*abs_project, *abs_native)) return out;
  auto rel = fp::Rel(*abs_project, *abs_native);
  if (!rel) return out;
  for (const auto& rec : DesktopSessions()) {
    if (rec.IsArchived || !SameClaudePath(rec.OriginCwd, *abs_project)) continue;
    const std::string& worktree = RecordWorktree(rec);
    if (!ValidClaudeDesktopWorktree(*abs_project, worktree) ||
        !SafeClaudeMirrorRelativePath(worktree, *rel)) {
      continue;
    }
    // For project /p, /p/.claude/skills/x/SKILL.md and worktree /p/.claude/worktrees/w give
    // /p/.claude/worktrees/w/.claude/skills/x/SKILL.md.
    std::string mirror = fp::Join({fp::Clean(worktree), *rel});
    // Several sessions can share a worktree, and the native file may itself lie in one. Neither
    // may put a path in the list twice or name the source as its own mirror.
    if (mirror == *abs_native || std::find(out.begin(), out.end(), mirror) != out.end()) continue;
    out.push_back(std::move(mirror));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each kind is checked with its own decoder. Kinds that NativeMirrorPaths does not mirror get
// false.
base::Result<bool> Adapter::NativeMirrorFirstContactSafe(tcf::Store& store,
                                                         const tcf::Artifact& artifact,
                                                         const std::string& mirror_path) {
  if (artifact.Kind == tcf::kKindSkill) {
    return SafeNativeMirrorFirstContact(store, artifact, mirror_path, SkillDecode, true);
  }
  if (artifact.Kind == tcf::kKindMemory) {
    return SafeNativeMirrorFirstContact(store, artifact, mirror_path, MemoryDecode, false);
  }
  return false;
}

std::string Adapter::NativeMirrorTopologyToken() {
  // The set sorts the pairs and drops duplicates, so the token depends on which worktrees exist
  // and not on record order or number.
  std::set<std::string> entries;
  for (const auto& rec : DesktopSessions()) {
    if (rec.IsArchived || rec.OriginCwd.empty()) continue;
    const std::string& worktree = RecordWorktree(rec);
    if (!ValidClaudeDesktopWorktree(rec.OriginCwd, worktree)) continue;
    // A NUL cannot occur in a path, so it marks clearly where the project ends and the worktree
    // begins.
    entries.insert(
        base::ToLower(fp::Clean(rec.OriginCwd) + std::string(1, '\0') + fp::Clean(worktree)));
  }
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += '\n';
    joined += e;
  }
  return base::Sha256Hex(joined);
}

}  // namespace torvelin::adapter::claudecode
