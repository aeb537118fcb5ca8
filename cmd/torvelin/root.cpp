/*
 * Builds the full command tree and the variables its flags fill. The default paths are computed
 * once, then copied into the flag struct of each command group that needs them, before that struct
 * is passed to the function that attaches the group. Two state directories are in play: most
 * groups use the one that follows the daemon's rule, while the artifact, curation and transfer
 * groups use the state folder next to the store.
 */
#include "cmd/torvelin/root.h"

#include <algorithm>

#include "cmd/torvelin/doctor_services.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/remote_cmd.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/web_cmd.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/version/version.h"

namespace torvelin::cli {

// If DefaultStateDir() yields /srv/s and the home directory is /home/u, State is /srv/s and
// Conflicts is /srv/s/conflicts, while Store, Secrets and Logs stay under /home/u/.torvelin.
// Failed lookups are not reported from here; a usable string is filled in instead.
PathDefaults DefaultPaths() {
  auto home = UserHomeDir();
  std::string base = base::filepath::Join({home ? *home : "", ".torvelin"});
  PathDefaults d;
  // The state directory follows the daemon's own rule (TORVELIN_STATE_DIR first), so that no
  // command writes state where the daemon never looks.
  auto state = DefaultStateDir();
  d.State = state ? *state : base::filepath::Join({base, "state"});
  d.Store = base::filepath::Join({base, "store"});
  d.Secrets = base::filepath::Join({base, "secrets"});
  d.Logs = base::filepath::Join({base, "logs"});
  // Built from d.State and not from base, so State must be settled first and the conflicts move
  // along with it.
  d.Conflicts = base::filepath::Join({d.State, "conflicts"});
  return d;
}

const std::vector<std::string>& KnownAgentNames() {
  // Filled on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<std::string> kNames = agents::ListedIDs();
  return kNames;
}

// Asks the registry directly, so Find decides what is accepted, not the list returned by
// KnownAgentNames().
bool IsKnownAgent(std::string_view name) { return agents::Find(name) != nullptr; }

void AddVersionCommand(Command& root) {
  // Copied now and captured by value, so root.Version must be set before this call; a later change
  // would not reach the command.
  std::string text = root.Version;
  root.Add("version", "Print the exact torvelin version", ArgRule::None(), [text](Invocation& inv) {
    inv.Out << text << "\n";
    return base::Error();
  });
}

// The Program lives on the heap because flags and command handlers keep the addresses of its
// members. Moving the returned pointer leaves those members in place; moving or copying the struct
// itself would not.
std::unique_ptr<Program> NewProgram(const AdapterBuilders& builders) {
  auto p = std::make_unique<Program>();
  p->Defaults = DefaultPaths();
  p->Root =
      std::make_unique<Command>("torvelin", "Cross-agent state portability for AI coding agents");
  Command& root = *p->Root;
  root.Long = "torvelin imports and exports agent state via the Torvelin Canonical Format (TCF).";
  root.Version = "torvelin " + std::string(version::kVersion);
  root.PersistentPreRun = EnsurePrivateTorvelinBase;
  root.PersistentFlags()
      .Bool("wait-before-exit", &p->WaitBeforeExit, "wait for Enter before closing")
      .Hidden();
  p->Adapters.SecretsRoot = p->Defaults.Secrets;
  p->Adapters.StateDir = p->Defaults.State;
  AddAdapterCommands(root, p->Adapters, builders);
  AddConfigCommands(root, p->Config);
  AddUpdateCommand(root, p->Update);
  p->Doctor.Services = ProgramDoctorServices();
  AddDoctorCommand(root, p->Doctor, p->Defaults.Store, p->Defaults.Secrets, p->Defaults.State,
                   p->Defaults.Logs);
  p->Status.ConflictsRoot = p->Defaults.Conflicts;
  p->Status.StateDir = p->Defaults.State;
  p->Status.Store = p->Defaults.Store;
  // Only the address is stored, which is one reason the builders must outlive the program.
  p->StatusServices.Builders = &builders;
  p->StatusServices.ListConflicts = ListConflictRecords;
  AddStatusCommand(root, p->Status, p->StatusServices);
  p->Sync.StateDir = p->Defaults.State;
  p->Sync.Store = p->Defaults.Store;
  p->Sync.SecretsRoot = p->Defaults.Secrets;
  AddSyncCommands(root, p->Sync, builders);
  AddProjectCommands(root, p->Project);
  p->Watch.Store = p->Defaults.Store;
  p->Watch.SecretsRoot = p->Defaults.Secrets;
  AddWatchCommand(root, p->Watch, builders);
  p->Hermes.Store = p->Defaults.Store;
  p->Hermes.SecretsRoot = p->Defaults.Secrets;
  // Without a home directory Db keeps the value it was constructed with, and no relative path is
  // made up for it.
  if (auto home = UserHomeDir()) {
    p->Hermes.Db = base::filepath::Join({*home, ".hermes", "state.db"});
  }
  AddHermesCommands(root, p->Hermes, builders);
  p->NativeBackups.StateDir = p->Defaults.State;
  p->NativeBackups.SecretsRoot = p->Defaults.Secrets;
  AddNativeBackupCommands(root, p->NativeBackups, builders);
  p->Daemon.Serve.StateDir = p->Defaults.State;
  p->Daemon.Serve.LogDir = p->Defaults.Logs;
  p->Daemon.Serve.Store = p->Defaults.Store;
  p->Daemon.Serve.SecretsRoot = p->Defaults.Secrets;
  if (auto home = UserHomeDir()) {
    p->Daemon.Serve.HermesDB = base::filepath::Join({*home, ".hermes", "state.db"});
  }
  AddDaemonCommands(root, p->Daemon);
  // The artifact commands take their paths from the home directory alone.
  p->Artifacts.Store = p->Defaults.Store;
  // The parent of <home>/.torvelin/store is <home>/.torvelin, so this gives <home>/.torvelin/state
  // whatever Defaults.State holds.
  p->Artifacts.StateDir = base::filepath::Join({base::filepath::Dir(p->Defaults.Store), "state"});
  AddArtifactCommands(root, p->Artifacts);
  {
    const std::string data_dir = base::filepath::Dir(p->Defaults.Store);
    CurationFlags& c = p->Curation;
    c.Store = p->Defaults.Store;
    c.StateDir = base::filepath::Join({data_dir, "state"});
    c.ConflictsRoot = base::filepath::Join({c.StateDir, "conflicts"});
    c.SecretsRoot = p->Defaults.Secrets;
    c.RulesFile = base::filepath::Join({data_dir, "rules.toml"});
    AddCurationCommands(root, c);
    TransferFlags& t = p->Transfer;
    t.Store = p->Defaults.Store;
    t.SecretsRoot = p->Defaults.Secrets;
    // Reuses the curation value, so this assignment has to stay after c.StateDir is set. The
    // backup, keygen, convert, secret and tool commands below all share this one struct.
    t.StateDir = c.StateDir;
    t.KeysDir = base::filepath::Join({data_dir, "keys"});
    if (auto home = UserHomeDir()) t.HomeDir = *home;
    AddBackupCommand(root, t);
    // Restore and verify share one struct, so a default changed here changes for both.
    p->BundleRead.Store = p->Defaults.Store;
    p->BundleRead.SecretsRoot = p->Defaults.Secrets;
    AddRestoreCommand(root, p->BundleRead);
    AddVerifyCommand(root, p->BundleRead);
    AddKeygenCommands(root, t);
    AddConvertCommands(root, t, builders);
    AddSecretCommands(root, t);
    AddToolCommands(root, t);
  }
  // The repairs exclude the daemon through its lock, so they find its state directory as it does.
  p->Repair.Store = p->Defaults.Store;
  p->Repair.StateDir = p->Defaults.State;
  AddRepairCommands(root, p->Repair);
  AddTrayCommands(root, p->Tray);
  AddWebCommands(root);
  AddSetupCommand(root, p->Setup);
  AddRemoteCommands(root);
  AddVersionCommand(root);
  AddHelpCommand(root);
  AddCompletionCommand(root);
  return p;
}

}  // namespace torvelin::cli
