/*
 * Runs git by joining a fixed program search, a fixed environment and fixed leading options with
 * the caller's arguments.
 */
#include "internal/adapter/git_run.h"

#include "internal/platform/process.h"

namespace torvelin::adapter {

namespace {

const std::vector<std::string> kGitDirs = {"/usr/bin", "/bin", "/usr/local/bin"};

// This is the child's entire environment; GIT_TERMINAL_PROMPT=0 makes git fail where it would
// otherwise wait for credentials.
const std::vector<std::string> kGitEnv = {"PATH=/usr/bin:/bin",    "LC_ALL=C",
                                          "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                          "GIT_ATTR_NOSYSTEM=1",   "GIT_TERMINAL_PROMPT=0",
                                          "HOME=/nonexistent"};

}  // namespace

base::Result<int> RunGitQuiet(const std::string& worktree, const std::vector<std::string>& args,
                              base::Duration timeout) {
  const std::string git = platform::FindExecutable("git", kGitDirs);
  if (git.empty()) return std::unexpected(ErrGitNotFound);
  // Git takes these options only before the subcommand, so args must begin with it, as in status
  // --porcelain. --no-optional-locks keeps such a command from rewriting the index.
  std::vector<std::string> argv = {"git", "--no-optional-locks",      "-c", "core.fsmonitor=false",
                                   "-c",  "core.hooksPath=/dev/null", "-C", worktree};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunDiscarded(git, argv, kGitEnv, timeout);
}

}  // namespace torvelin::adapter
