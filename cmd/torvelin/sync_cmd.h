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
  bool all = false;            // enable, disable
  std::string state_dir;       // the pause commands; defaultStateDir()
  std::string agent;           // pause, resume
  base::Duration pause_for{0};  // pause
  std::string from, to, context_dir;  // run-once
  std::string store;                   // run-once
  std::string secrets_root;            // run-once
  bool verbose = false;                // run-once
  // sync <dir>: store and secrets_root above, and
  base::Duration quiet = std::chrono::milliseconds(500);
  base::Duration guard_window = std::chrono::seconds(5);
  bool recursive = false;
};

// builders and clock must outlive the program. parent: the context `sync <dir>` derives its
// signal context from (tests cancel it to stop a run).
void AddSyncCommands(Command& root, SyncFlags& flags, const AdapterBuilders& builders,
                     base::Clock& clock = base::RealClock(),
                     base::Context parent = base::Background());

// `sync <dir>`: the sync engine in the foreground on one directory until interrupted.
[[nodiscard]] base::Error runSyncDir(Invocation& inv, const SyncFlags& flags,
                                     const AdapterBuilders& builders, const base::Context& parent);

}  // namespace torvelin::cli
