#pragma once
// The `update` command: which installer owns this build and how to upgrade it.

#include <functional>
#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"
#include "internal/update/engine.h"

namespace torvelin::cli {

struct UpdateFlags {
  bool Check = false;
  bool Yes = false;
  bool Json = false;
  bool AllowDowngrade = false;

  // What the command works with: the build's own identity, an engine of defaults, the running
  // program, standard input's console test. Tests replace them.
  update::BuildInfo Build;
  update::Engine Engine;
  std::string Executable;  // empty: the running program
  std::function<bool()> StdinIsConsole;
};

// The build's identity as stamped into this program.
update::BuildInfo CurrentBuild();

// An update failure as the entry expects it: same text, carrying the failure's exit code and,
// when quiet, marked silent. Other errors pass unchanged.
base::Error UpdateExitError(base::Error err);

void AddUpdateCommand(Command& root, UpdateFlags& flags);

}  // namespace torvelin::cli
