#pragma once
// Keeping the sync engine in line with the project registry: the watched directory as an
// implicit local project, the revocation of a project (audited; its folder watcher stopped and
// its pending outbound events quarantined), the controller that notices projects leaving the
// registry by any other road, and the scan that links pending projects to repositories on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/project/registry.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::daemon {

// What the controller needs of the sync engine.
class ProjectEngine {
 public:
  virtual ~ProjectEngine() = default;
  // Starts watching a project folder (and its agent folders) and imports what it holds; a
  // folder already watched is no failure.
  [[nodiscard]] virtual base::Error WatchFolder(const base::Context& ctx,
                                                const std::string& folder) = 0;
  // Stops the watcher of folder; a folder without one is no failure.
  [[nodiscard]] virtual base::Error UnwatchFolder(const std::string& folder) = 0;
  // Fans the project's artifacts out again; gives how many were written.
  virtual base::Result<int64_t> RefanOutByProject(const std::string& project_id) = 0;
};

// The outbox of the remote publisher: a project's pending outbound events move to its
// dead-letter area. Absent until a remote stack runs.
class ProjectOutbox {
 public:
  virtual ~ProjectOutbox() = default;
  [[nodiscard]] virtual base::Error PurgeProject(const std::string& project_id) = 0;
};

// Registers dir (made absolute) as a local project; failures are logged, never returned: the
// engine watches the directory in any case.
void RegisterImplicitDirProject(project::Registry& registry, base::Logger& log,
                                const std::string& dir);

// Quarantines the project's outbound events (when outbox is given), then stops its folder
// watcher (when engine is given). Safe to repeat.
[[nodiscard]] base::Error CleanupRevokedProject(ProjectEngine* engine, ProjectOutbox* outbox,
                                                const project::Entry& entry);

// An ID that is not an active entry is only removed from the file (no audit record, no cleanup).
// Otherwise recorder is required ("project revocation: audit recorder unavailable"); the
// "project.revoked" transaction is begun before the removal and completed with "success" after
// the cleanup.
[[nodiscard]] base::Error RevokeProject(project::Registry& registry, ProjectEngine* engine,
                                        ProjectOutbox* outbox, audit::Recorder* recorder,
                                        const std::string& id);

// Re-reads the registry every second until ctx ends and cleans up every project that left it or
// changed its authorization generation. A re-read that fails changes nothing: the projects are
// unknown, not revoked, and the next successful read decides. A local project that joins the
// registry meanwhile (project add, link, the project scan) is watched from then on and its
// artifacts are fanned out, as they would have been had it been registered at start.
void RunProjectRegistryController(const base::Context& ctx, project::Registry& registry,
                                  ProjectEngine* engine, ProjectOutbox* outbox, base::Logger& log,
                                  base::Clock& clock = base::RealClock());

// One pass of the project scan: links pending projects to repositories found below roots (down
// to max_depth folders) and fans their artifacts out. Reads no folder when nothing is pending.
void RunProjectScanTick(const base::Context& ctx, base::Logger& log, const tcf::Store* store,
                        project::Registry& registry, ProjectEngine* engine, int max_depth,
                        const std::vector<std::string>& roots);

}  // namespace torvelin::daemon
