#pragma once
// The whole command tree of the program. Each group of commands lives in its own file and
// attaches itself here; later groups (daemon, status, ...) attach the same way.

#include <memory>
#include <string>
#include <vector>

#include "cmd/torvelin/adapters_cmd.h"
#include "cmd/torvelin/artifact_cmds.h"
#include "cmd/torvelin/bundle_cmds.h"
#include "cmd/torvelin/command.h"
#include "cmd/torvelin/config_cmd.h"
#include "cmd/torvelin/curation_cmds.h"
#include "cmd/torvelin/daemon_cmd.h"
#include "cmd/torvelin/doctor_cmd.h"
#include "cmd/torvelin/hermes_cmd.h"
#include "cmd/torvelin/native_backups_cmd.h"
#include "cmd/torvelin/project_cmd.h"
#include "cmd/torvelin/repair_cmds.h"
#include "cmd/torvelin/setup_cmd.h"
#include "cmd/torvelin/status_cmd.h"
#include "cmd/torvelin/sync_cmd.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "cmd/torvelin/tray_cmd.h"
#include "cmd/torvelin/update_cmd.h"
#include "cmd/torvelin/watch_cmd.h"

namespace torvelin::cli {

// Flags whose defaults lie in the user's data folder take them from the home directory when the
// program starts; without a home directory they are the same paths relative to the working
// directory (and the pre-run hook then refuses every command).
struct PathDefaults {
  std::string State;      // DefaultStateDir(): TORVELIN_STATE_DIR, else <home>/.torvelin/state
  std::string Store;      // <home>/.torvelin/store
  std::string Secrets;    // <home>/.torvelin/secrets
  std::string Logs;       // <home>/.torvelin/logs
  std::string Conflicts;  // <state>/conflicts
};
PathDefaults DefaultPaths();

// The names of the built-in agents, in their fixed order.
const std::vector<std::string>& KnownAgentNames();
bool IsKnownAgent(std::string_view name);

// Attach the command groups to the root. Each keeps its flag variables alive in the root.
void AddVersionCommand(Command& root);
void AddHelpCommand(Command& root);
void AddCompletionCommand(Command& root);

// The program's root command with every command attached, and the variables its flags fill.
struct Program {
  std::unique_ptr<Command> Root;
  bool WaitBeforeExit = false;
  PathDefaults Defaults;
  ConfigFlags Config;
  AdapterFlags Adapters;
  UpdateFlags Update;
  DoctorFlags Doctor;
  StatusFlags Status;
  StatusDeps StatusServices;
  SyncFlags Sync;
  ProjectFlags Project;
  WatchFlags Watch;
  HermesFlags Hermes;
  NativeBackupsFlags NativeBackups;
  TrayFlags Tray;
  SetupFlags Setup;
  DaemonFlags Daemon;
  ArtifactFlags Artifacts;
  CurationFlags Curation;
  TransferFlags Transfer;
  BundleReadFlags BundleRead;
  RepairFlags Repair;
};
// builders: the adapters the `adapters` commands can build (BuiltinAdapterBuilders() in the
// program; tests give their own). They must outlive the program.
std::unique_ptr<Program> NewProgram(const AdapterBuilders& builders);

}  // namespace torvelin::cli
