#include "cmd/torvelin/root.h"

#include <algorithm>

#include "cmd/torvelin/doctor_services.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/web_cmd.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/version/version.h"

namespace torvelin::cli {

PathDefaults DefaultPaths() {
  auto home = UserHomeDir();
  std::string base = base::filepath::Join({home ? *home : "", ".torvelin"});
  PathDefaults d;
  // The state directory follows the daemon's own rule (TORVELIN_STATE_DIR first), so that no
  // command writes state where the daemon never looks.
  auto state = defaultStateDir();
  d.state = state ? *state : base::filepath::Join({base, "state"});
  d.store = base::filepath::Join({base, "store"});
  d.secrets = base::filepath::Join({base, "secrets"});
  d.logs = base::filepath::Join({base, "logs"});
  d.conflicts = base::filepath::Join({d.state, "conflicts"});
  return d;
}

const std::vector<std::string>& KnownAgentNames() {
  static const std::vector<std::string> names = agents::ListedIDs();
  return names;
}

bool IsKnownAgent(std::string_view name) { return agents::Find(name) != nullptr; }

void AddVersionCommand(Command& root) {
  std::string text = root.Version;
  root.Add("version", "Print the exact torvelin version", ArgRule::None(), [text](Invocation& inv) {
    inv.out << text << "\n";
    return base::Error();
  });
}

std::unique_ptr<Program> NewProgram(const AdapterBuilders& builders) {
  auto p = std::make_unique<Program>();
  p->defaults = DefaultPaths();
  p->root =
      std::make_unique<Command>("torvelin", "Cross-agent state portability for AI coding agents");
  Command& root = *p->root;
  root.Long = "torvelin imports and exports agent state via the Torvelin Canonical Format (TCF).";
  root.Version = "torvelin " + std::string(version::Version);
  root.PersistentPreRun = ensurePrivateTorvelinBase;
  root.PersistentFlags()
      .Bool("wait-before-exit", &p->wait_before_exit, "wait for Enter before closing")
      .Hidden();
  p->adapters.secrets_root = p->defaults.secrets;
  p->adapters.state_dir = p->defaults.state;
  AddAdapterCommands(root, p->adapters, builders);
  AddConfigCommands(root, p->config);
  AddUpdateCommand(root, p->update);
  p->doctor.services = ProgramDoctorServices();
  AddDoctorCommand(root, p->doctor, p->defaults.store, p->defaults.secrets, p->defaults.state,
                   p->defaults.logs);
  p->status.conflicts_root = p->defaults.conflicts;
  p->status.state_dir = p->defaults.state;
  p->status.store = p->defaults.store;
  p->status_deps.builders = &builders;
  p->status_deps.list_conflicts = ListConflictRecords;
  AddStatusCommand(root, p->status, p->status_deps);
  p->sync.state_dir = p->defaults.state;
  p->sync.store = p->defaults.store;
  p->sync.secrets_root = p->defaults.secrets;
  AddSyncCommands(root, p->sync, builders);
  AddProjectCommands(root, p->project);
  p->watch.store = p->defaults.store;
  p->watch.secrets_root = p->defaults.secrets;
  AddWatchCommand(root, p->watch, builders);
  p->daemon.serve.StateDir = p->defaults.state;
  p->daemon.serve.LogDir = p->defaults.logs;
  p->daemon.serve.Store = p->defaults.store;
  p->daemon.serve.SecretsRoot = p->defaults.secrets;
  if (auto home = UserHomeDir()) {
    p->daemon.serve.HermesDB = base::filepath::Join({*home, ".hermes", "state.db"});
  }
  AddDaemonCommands(root, p->daemon);
  // The artifact commands take their paths from the home directory alone.
  p->artifacts.store = p->defaults.store;
  p->artifacts.state_dir = base::filepath::Join({base::filepath::Dir(p->defaults.store), "state"});
  AddArtifactCommands(root, p->artifacts);
  {
    const std::string data_dir = base::filepath::Dir(p->defaults.store);
    CurationFlags& c = p->curation;
    c.Store = p->defaults.store;
    c.StateDir = base::filepath::Join({data_dir, "state"});
    c.ConflictsRoot = base::filepath::Join({c.StateDir, "conflicts"});
    c.SecretsRoot = p->defaults.secrets;
    c.RulesFile = base::filepath::Join({data_dir, "rules.toml"});
    AddCurationCommands(root, c);
  }
  AddTrayCommands(root, p->tray);
  AddWebCommands(root);
  AddSetupCommand(root, p->setup);
  AddVersionCommand(root);
  AddHelpCommand(root);
  AddCompletionCommand(root);
  return p;
}

}  // namespace torvelin::cli
