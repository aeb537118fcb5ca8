#pragma once
// The commands that curate the canonical store: conflicts and resolve, tag, pin and unpin,
// delete, gc, retention and snapshot, backfill and rules. Each runs in its own short-lived
// process on the files its flags name; only backfill talks to a running daemon.

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/torvelin/command.h"
#include "cmd/torvelin/config_cmd.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/conflicts/conflicts.h"

namespace torvelin::cli {

// The flag variables of these commands; one process runs one command, so commands share them.
struct CurationFlags {
  std::string Store;          // <home>/.torvelin/store
  std::string ConflictsRoot;  // <home>/.torvelin/state/conflicts
  std::string SecretsRoot;    // <home>/.torvelin/secrets
  std::string StateDir;       // <home>/.torvelin/state (backfill)
  std::string RulesFile;      // <home>/.torvelin/rules.toml
  bool Json = false;
  int64_t Pick = 0;                                // conflicts resolve, resolve
  bool Yes = false;                                // delete
  std::string PinTag;                              // pin, unpin
  std::string Description, Color, Scope;           // tag describe
  bool DryRun = false;                             // gc, rules apply
  bool ForceLocalOnly = false;                     // gc
  base::Duration Grace = std::chrono::hours(168);  // retention prune
  std::string Artifact;                            // retention restore
  std::string Out;                                 // retention restore
  ConfigFlags Config;                              // retention's layer paths
  std::vector<std::string> Agents;                 // backfill
  int64_t Depth = -1;                              // backfill
  std::string BackfillScope = "local";             // backfill
  bool Apply = false;                              // backfill
  bool Retroactive = false;                        // rules apply
  std::string Rule;                                // rules apply
};

void AddConflictCommands(Command& root, CurationFlags& flags);   // conflicts, resolve
void AddTagCommands(Command& root, CurationFlags& flags);        // tag
void AddPinCommands(Command& root, CurationFlags& flags);        // pin, unpin
void AddDeleteCommand(Command& root, CurationFlags& flags);      // delete
void AddGCCommand(Command& root, CurationFlags& flags);          // gc
void AddRetentionCommands(Command& root, CurationFlags& flags);  // retention
void AddSnapshotCommands(Command& root, CurationFlags& flags);   // snapshot
void AddBackfillCommand(Command& root, CurationFlags& flags);    // backfill
void AddRulesCommands(Command& root, CurationFlags& flags);      // rules

// conflicts resolve on the given records (kept in conflicts_root, whose resolve lock it takes):
// appends the picked head's payload as a "resolution" event on main of the artifact in the store
// at store_root, then removes the record only while it still holds the heads that were read.
[[nodiscard]] base::Error ResolveConflict(Invocation& inv, conflicts::Records& records,
                                          const std::string& conflicts_root,
                                          const std::string& store_root, const std::string& id,
                                          int64_t pick);

// The gc pass on the store at store_root with the retention settings of the default layer files,
// its report printed as JSON or Markdown (gc, retention preview).
[[nodiscard]] base::Error RunGCPass(Invocation& inv, const std::string& store_root, bool dry_run,
                                    bool force_local_only, bool json);

// Every command above.
void AddCurationCommands(Command& root, CurationFlags& flags);

}  // namespace torvelin::cli
