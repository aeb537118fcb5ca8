#pragma once
// Codex Desktop's managed git worktrees and what the adapter derives from them (see
// worktrees.cpp). Pure file-system reads; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/error.h"

namespace torvelin::adapter::codex {

// A linked worktree below a managed root: its folder and its repository's working folder.
struct ManagedCodexWorktree {
  std::string Path;    // the worktree folder as the walk found it, cleaned
  std::string Origin;  // the parent of the repository's .git folder, cleaned, links kept
  friend bool operator==(const ManagedCodexWorktree&, const ManagedCodexWorktree&) = default;
};

// p with links resolved on its longest existing prefix, the rest appended; cleaned.
std::string ResolveCodexPath(const std::string& p);
// Both non-empty and equal once resolved.
bool SameCodexPath(const std::string& a, const std::string& b);
// The path of target relative to base when it lies in base ("." for the same path).
std::optional<std::string> CodexRelativeWithin(const std::string& base, const std::string& target);

// The resolved root when root is an absolute real folder (not a link) that resolves.
std::optional<std::string> ValidCodexWorktreeRoot(const std::string& root);
// A regular file (not a link) of at most 64 KiB, its text trimmed.
base::Result<std::string> ReadCodexGitMetadata(const std::string& path);
// The worktree at dir when its .git file, gitdir and commondir prove a linked worktree of a
// repository, with the worktree strictly inside resolved_root.
std::optional<ManagedCodexWorktree> LinkedCodexWorktree(const std::string& dir,
                                                        const std::string& resolved_root);
// The worktrees below root, walking at most entry_limit entries (the root included) and
// stopping at worktree_limit; folders holding a .git entry are never walked into.
std::vector<ManagedCodexWorktree> ScanCodexWorktreeRoot(const std::string& root, int entry_limit,
                                                        int worktree_limit);

// "AGENTS.md" for a memory; ".agents/skills/.../SKILL.md" (more than three parts) for a skill.
bool ValidCodexMirrorRelativePath(std::string_view kind, const std::string& rel);
// Every existing folder on the way from worktree to rel's parent is a real folder (missing ones
// are created later).
bool SafeCodexMirrorParent(const std::string& worktree, const std::string& rel);
// dir inside a worktree (the longest that holds it) as the same place in its repository.
std::string NormalizeManagedWorktreeCwd(const std::string& dir,
                                        const std::vector<ManagedCodexWorktree>& worktrees);
// The cwd and timestamp of the first session_meta row that names a cwd.
std::optional<adapter::ProjectPresence> FirstSessionMetaCwd(const std::string& path);
// What FirstSessionMetaCwd finds in a file that holds text, when text's first line is the row
// that names the cwd; nullopt when the answer lies further in, or there is none.
std::optional<adapter::ProjectPresence> LeadingSessionMetaCwd(std::string_view text);

}  // namespace torvelin::adapter::codex
