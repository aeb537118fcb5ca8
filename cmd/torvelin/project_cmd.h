#pragma once
// The `project` command group: registers folders in the per-user project registry
// (<state-dir>/projects.json), renames, lists and removes entries. init, add, link, rename and
// list open the registry file themselves (its lock file orders them against the daemon); remove
// asks a running daemon first and removes the project itself, under the daemon's single-instance
// lock, only when no daemon answers.

#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"

namespace torvelin::cli {

struct ProjectFlags {
  std::string state_dir;  // empty: defaultStateDir()
  bool ephemeral = false;
  bool json = false;
  std::string scope = "local";
  std::string agents;
};

void AddProjectCommands(Command& root, ProjectFlags& flags);

}  // namespace torvelin::cli
