#pragma once
// Writing an agent settings file that holds expanded secrets: privately, through a root that
// refuses links, and never into a file that a repository tracks.

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentfile/agentfile.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::adapter {

inline const base::Error ErrSecretConfigNotAbsolute =
    base::NewError("adapter: secret config destination must be absolute");
inline const base::Error ErrTrackedProjectMCP = base::NewError(
    "adapter: refusing secret expansion into tracked project .mcp.json; use an untracked local "
    "config or environment indirection");
inline const base::Error ErrTrackedProjectCodexConfig = base::NewError(
    "adapter: refusing secret expansion into tracked project .codex/config.toml; use an "
    "untracked local config or environment indirection");
inline const base::Error ErrTrackedSecretConfig = base::NewError(
    "adapter: refusing secret expansion into a file git tracks; use an untracked local config or "
    "environment indirection");
inline const base::Error ErrUnsafeRepositoryLink =
    base::NewError("adapter: unsafe repository metadata link");
inline const base::Error ErrTrackingUnknown =
    base::NewError("adapter: cannot establish whether the secret config file is tracked");
inline const base::Error ErrLinkedWorktreeTracking = base::NewError(
    "adapter: linked-worktree secret config tracking requires environment indirection");

// Writes data to the absolute path dest with owner-only permissions (a missing folder is created
// with mode 0700; a file others may write is refused). A file that a repository tracks, or whose
// tracking cannot be established (a linked working tree, a ".git" link, git missing or failing),
// is refused and nothing is written: expanded secrets never go where a commit would take them.
// The refusal of a tracked ".mcp.json" is ErrTrackedProjectMCP, of a "config.toml" in a ".codex"
// folder ErrTrackedProjectCodexConfig, of any other file ErrTrackedSecretConfig. dest is first read
// through agentfile at place: a destination it refuses is left as it is (the refusal is returned),
// and a link it permits stays: the file it leads to is written. expected, when given, is the
// content the data was composed from (absent for a file that did not exist): a destination that
// holds anything else now was saved in between, is left as it is, and the write fails with
// ErrDestinationChanged.
// A destination the context says was seen otherwise (SeenDestination) is left as it is too.
[[nodiscard]] base::Error WriteSecretConfig(
    const std::string& dest, std::string_view data, const agentfile::Place& place = {},
    const std::optional<std::optional<std::string>>& expected = std::nullopt,
    const base::Context& ctx = base::Background());

// Whether the repository around path tracks it. The nearest folder above path with a ".git"
// decides: none means not tracked; a ".git" folder means git itself is asked
// ("git ls-files --error-unmatch", no shell, a fixed environment); an answer other than "tracked"
// or "not tracked" fails with ErrTrackingUnknown. A ".git" link and a linked working tree (".git"
// file) are refused.
base::Result<bool> ProjectMCPTracked(const std::string& path);

}  // namespace torvelin::adapter
