#pragma once
// The `project` command group: registers folders in the per-user project registry
// (<state-dir>/projects.json), renames, lists and removes entries. init, add, link, rename and
// list open the registry file themselves (its lock file orders them against the daemon); remove
// asks a running daemon first and removes the project itself, under the daemon's single-instance
// lock, only when no daemon answers. migrate-v3 plan and apply move a version 2 registry file to
// Registry v3 while the daemon's lock is held.

#include <string>
#include <vector>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"

namespace torvelin::cli {

struct ProjectFlags {
  std::string StateDir;  // empty: DefaultStateDir()
  bool Ephemeral = false;
  bool Json = false;
  std::string Scope = "local";
  std::string Agents;
  std::string ExpectedInputSha256;      // migrate-v3 plan
  std::vector<std::string> RetainIds;    // migrate-v3 plan
  std::vector<std::string> RemoveIds;    // migrate-v3 plan
  std::string ApprovePlanSha256;        // migrate-v3 apply
};

void AddProjectCommands(Command& root, ProjectFlags& flags);

}  // namespace torvelin::cli
