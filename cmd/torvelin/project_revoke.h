#pragma once
// The revocation of a project: the project leaves the registry with a revocation tombstone, under
// an audited "project.revoked" transaction, and what watched or published it is cleaned up. The
// daemon's project-removal hook and the `project remove` command (when no daemon answers) share
// it.

#include <functional>
#include <string>

#include "internal/audit/recorder.h"
#include "internal/base/error.h"
#include "internal/project/registry.h"

namespace torvelin::cli {

// The cleanup after the registry change (the daemon stops the project's folder watcher and
// quarantines its pending outbound events); safe to repeat. Empty: nothing to clean up, as in a
// command process without a sync engine or publisher.
using RevocationCleanup = std::function<base::Error(const project::Entry& removed)>;

// An ID that is not an active registered entry is only removed from the file (no audit record).
// Otherwise recorder is required ("project revocation: audit recorder unavailable"); the
// transaction is begun before the removal and completed with "success" after the cleanup.
[[nodiscard]] base::Error revokeProject(project::Registry& registry, audit::Recorder* recorder,
                                        const std::string& id,
                                        const RevocationCleanup& cleanup = {});

}  // namespace torvelin::cli
