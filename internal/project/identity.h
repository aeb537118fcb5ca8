#pragma once
// Which project a directory belongs to, and the project's stable ID.
//
// A repository with a usable remote gets an ID derived from the remote's location (the same on
// every device that clones it: "codehost/team/app"); anything else gets an ID derived from its
// absolute path ("local:2b72f9:notes-app"), meaningful only on the device that computed it.
// Everything here only reads the disk; nothing is cached.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/project/project_info.h"

namespace torvelin::project {

// The readers' answers when a repository names no remote.
extern const base::Error ErrGitOriginNotConfigured;  // "project: git remote origin not configured"
extern const base::Error ErrHgDefaultNotConfigured;  // "project: hg default path not configured"

// The project containing dir: the nearest enclosing git (tested first) or Mercurial working tree,
// looking no higher than the home directory when dir lies inside it; else dir itself with a
// path-derived ID and VCS "none". Fails only when dir cannot be made absolute
// ("project: abs path: ..."). Ephemeral is never set.
base::Result<ProjectInfo> Detect(std::string_view dir);

// The working tree that holds dir: the nearest folder at or above dir (both cleaned, taken as
// given, links not resolved) holding a ".git" folder or file (tested first) or a ".hg" folder,
// looking no higher than home when dir lies inside it (home empty: up to the root).
struct WorkingTree {
  std::string Root;
  std::string VCS;  // "git" or "hg"
};
std::optional<WorkingTree> EnclosingWorkingTree(const std::string& dir, const std::string& home);

// "local:" + the first 6 hex digits of SHA-256(path, exactly as given) + ":" + a slug of the last
// path element ("root" when the slug is empty).
std::string PathDerivedID(std::string_view path);

// The remote identity of a project (vcs "git" or "hg"; "none" is refused). A remote-derived ID
// comes back unchanged, also one whose path holds "%", "@", "?", "#", edge blanks or a ".git"/".hg"
// suffix that normalising it again as a remote would change or refuse; any other text (a
// path-derived ID) is normalised as a remote. The result is its own remote identity, so what a
// sender seals and what a receiver derives from the same remote are one text.
base::Result<std::string> NormalizeRemoteIdentity(std::string_view id, std::string_view vcs);

namespace internal {

// The remote-derived ID of a raw remote text, or "project: remote <reason>: security: unsafe
// identifier" (wrapping securewire::ErrUnsafeIdentifier).
base::Result<std::string> NormalizeRemoteURL(std::string_view raw, std::string_view vcs);
// The lower-case slug of a directory name: a-z and 0-9 kept, every run of other characters one
// "-", "-" trimmed from both ends.
std::string SanitizeDirname(std::string_view name);
// The origin URL of the git working tree at root, from its config (following a .git file's
// gitdir and a linked worktree's commondir).
base::Result<std::string> ReadGitOriginURL(const std::string& root);
// The default path of the Mercurial working tree at root.
base::Result<std::string> ReadHgDefaultURL(const std::string& root);

}  // namespace internal
}  // namespace torvelin::project
