#pragma once
// The `sync` command group: `sync <dir>` runs the sync engine in the foreground; the per-agent fan-out switch in the daemon's settings file
// (enable, disable, agents), the pause file (pause, resume, pause-status, pause-status-json) and
// the one-shot re-export of one agent's artifacts through another agent's adapter (run-once).

#include <string>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/time.h"

namespace torvelin::cli {

struct SyncFlags {
  bool All = false;            // enable, disable
  std::string StateDir;       // the pause commands; DefaultStateDir()
  std::string Agent;           // pause, resume
  base::Duration PauseFor{0};  // pause
  std::string From, To, ContextDir;  // run-once
  std::string Store;                   // run-once
  std::string SecretsRoot;            // run-once
  bool Verbose = false;                // run-once
  // sync <dir>: store and secrets_root above, and
  base::Duration Quiet = std::chrono::milliseconds(500);
  base::Duration GuardWindow = std::chrono::seconds(5);
  bool Recursive = false;
};

// builders and clock must outlive the program. parent: the context `sync <dir>` derives its
// signal context from (tests cancel it to stop a run).
void AddSyncCommands(Command& root, SyncFlags& flags, const AdapterBuilders& builders,
                     base::Clock& clock = base::RealClock(),
                     base::Context parent = base::Background());

// `sync <dir>`: the sync engine in the foreground on one directory until interrupted.
[[nodiscard]] base::Error RunSyncDir(Invocation& inv, const SyncFlags& flags,
                                     const AdapterBuilders& builders, const base::Context& parent);

}  // namespace torvelin::cli
