#pragma once
// `watch <adapter> <dir>`: a foreground importer for one agent and one directory. Each changed
// file that has settled (quiet for --quiet, and its content digest changed) is imported into the
// canonical store through the named adapter, as `import` does. No fan-out, not a daemon; it runs
// until Ctrl-C or SIGTERM.

#include <string>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/context.h"
#include "internal/base/time.h"

namespace torvelin::cli {

struct WatchFlags {
  std::string Store;
  std::string SecretsRoot;
  base::Duration Quiet = std::chrono::milliseconds(500);
  bool Recursive = false;
};

// parent: the context the run derives its signal context from (tests cancel it to stop a run).
// builders must outlive the program.
void AddWatchCommand(Command& root, WatchFlags& flags, const AdapterBuilders& builders,
                     base::Context parent = base::Background());

}  // namespace torvelin::cli
