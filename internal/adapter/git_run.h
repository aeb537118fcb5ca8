#pragma once
// Running git in a working tree whose path comes from outside (an agent's catalogue, a project
// folder): the program from fixed system folders, never the caller's PATH; no shell; a fixed
// environment without the user's or the system's git configuration; repository settings that
// could run a command switched off (fsmonitor, hooks); standard streams discarded; the whole
// process group killed at the deadline. Commands that compare content add "--no-ext-diff" and
// "--no-textconv" themselves.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::adapter {

// No git program in the fixed folders.
inline const base::Error ErrGitNotFound = base::NewError("adapter: git not found");

// Runs "git -C worktree ARGS..." with the safe options in front and gives its exit code.
// ErrGitNotFound; the platform's errors for a child that was killed or ran past timeout.
base::Result<int> RunGitQuiet(const std::string& worktree, const std::vector<std::string>& args,
                              base::Duration timeout);

}  // namespace torvelin::adapter
