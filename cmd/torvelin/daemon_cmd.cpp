/*
 * Builds the `daemon` command group and runs the daemon in the foreground for `serve`.
 * AddDaemonCommands binds the flags to one shared DaemonFlags and hands AddServeOptions to the
 * lifecycle commands in a callback, so that they take the same options as serve. When serve is
 * invoked, RunServe checks and copies those flags, gathers the adapters, environment, signals and
 * remote parts into a StartupEnv and passes it to RunDaemonServe, whose result becomes the
 * command's result. The StartupEnv points at locals of RunServe, so these have to live until that
 * call returns.
 */
#include "cmd/torvelin/daemon_cmd.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/signal_context.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/numbers.h"
#include "internal/remote/outbound/crash_points.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/remote/assembly/relay_parts.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer.
extern char** environ;

namespace torvelin::cli {
namespace {

// Resolves the path of the running program through /proc, or gives an empty string when the link
// cannot be read. readlink writes no terminating zero, so the string is built from the length it
// returns.
std::string SelfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

base::Error RunServe(Invocation& inv, DaemonFlags& flags) {
  // Works on a copy, so that the parsed watermark set below does not alter the shared flags.
  daemon::ServeFlags f = flags.Serve;
  // This flag is kept as text and parsed here, so a malformed number stops the command before a
  // directory is made or a thread started. The message has the form of an ordinary flag error.
  auto gb = config::ParseFloat(flags.StoreHighWatermarkGb);
  if (!gb) {
    return base::Errorf("invalid argument {} for \"--store-high-watermark-gb\" flag: {}",
                        base::Quote(flags.StoreHighWatermarkGb), base::W(gb.error()));
  }
  f.StoreHighWatermarkGB = *gb;
  // Set by crash tests only: the daemon SIGKILLs itself at one durable outbound step.
  if (const char* at = std::getenv(remote::outbound::testing::kCrashAtEnvironment); at != nullptr) {
    // A set variable that names no known step is an error: ignoring it would let a crash test run
    // on without its crash.
    if (!remote::outbound::testing::ArmCrashPoint(at)) {
      return base::Errorf("invalid {}: {}", remote::outbound::testing::kCrashAtEnvironment,
                          base::Quote(at));
    }
  }
  Command& cmd = inv.Cmd;
  // A directory named on the command line that is not there yet is made, so that the first
  // `daemon serve --dir ~/work` of a fresh home runs.
  if (cmd.FlagChanged("dir")) TV_TRY_ERR(EnsureWatchedDir(f.Dir, inv.Out));
  // Lets the daemon tell a flag that was given from one left at its default, which the value alone
  // cannot show. It refers to the invocation's command, which outlives the call below.
  daemon::FlagGiven given = [&cmd](std::string_view name) { return cmd.FlagChanged(name); };
  // The daemon runs for days: a buffer of 4 MiB or more (a large row, request or conversation
  // list) is mapped on its own and given back to the system when freed, instead of staying in
  // the heap at its peak. A fixed threshold also stops glibc from raising it after such a free.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // A first import frees most of what it parsed, in small pieces spread over the heap: every
  // 30 s the free pages go back to the system, so an idle daemon holds what it keeps, not its
  // peak.
  std::jthread trimmer([](std::stop_token stop) {
    // The mutex guards no data; it is here because waiting on a condition variable needs a lock.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so wait_for returns false both after 30 seconds and on a
    // stop request, and the loop body has to tell the two apart. A stop request wakes the wait at
    // once. The jthread's destructor makes that request and joins, so leaving RunServe does not
    // wait out the interval.
    while (!cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; })) {
      if (stop.stop_requested()) return;
      ::malloc_trim(0);
    }
  });
  SignalContext signals(base::Background());
  daemon::StartupEnv env;
  env.Adapters = DaemonBuiltinAdapters();
  env.Err = &inv.Err;
  // Copies the environment as it is now; the copy also goes to the remote parts below.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.Env.emplace_back(*e);
  env.Signals = signals.Ctx();
  // Null unless a service manager such as systemd set the variable for this process.
  env.NotifySocket = std::getenv("NOTIFY_SOCKET");
  env.GetenvFn = [](const char* name) -> const char* { return std::getenv(name); };
  env.Executable = SelfExecutable();
  auto home = UserHomeDir();
  env.RulesPath = base::filepath::Join({home ? *home : "", ".torvelin", "rules.toml"});
  // The remote stack's parts under the trust this program was built with; the plug-in inherits
  // the daemon's environment.
  remote::assembly::RelayRemoteParts remote_parts(plugin::compiledtrust::ProgramTrust(), env.Env);
  // The StartupEnv keeps a plain pointer, so remote_parts has to stay in this scope until
  // RunDaemonServe returns.
  env.Remote = &remote_parts;
  return daemon::RunDaemonServe(std::move(f), given, env);
}

}  // namespace

// Gives the daemon two functions over the agent registry: one builds the adapters, the other hands
// a project registry to an adapter that was built. Neither captures anything, so the factory can
// outlive this call.
daemon::BuiltinAdapterFactory DaemonBuiltinAdapters() {
  daemon::BuiltinAdapterFactory f;
  // The secrets root and the repair switch arrive as arguments, so the adapters are built when the
  // daemon calls this and not when the factory is made.
  f.Build = [](const std::string& secrets_root, bool repair) {
    std::vector<daemon::AdapterPtr> out;
    agents::BuildOptions o;
    o.SecretsRoot = secrets_root;
    o.Daemon = true;
    o.RepairForkedMirrors = repair;
    for (const agents::Agent& a : agents::All()) {
      // Agents that are not part of this build are skipped, so the list can be shorter than the
      // registry.
      if (a.InBuild()) out.push_back(a.Build(o));
    }
    return out;
  };
  // The adapter is matched to its agent by name. One with an unknown name, or whose agent has no
  // such hook, is left as it is.
  f.SetRegistry = [](adapter::Adapter& a, const project::Registry* reg) {
    const agents::Agent* agent = agents::Find(a.Name());
    if (agent != nullptr && agent->SetRegistry != nullptr) agent->SetRegistry(a, reg);
  };
  return f;
}

// The callbacks and flag bindings below keep references to flags, so it must live as long as the
// command tree.
void AddDaemonCommands(Command& root, DaemonFlags& flags) {
  Command& group = root.Add("daemon", "Manage the torvelin background sync daemon");
  group.Long =
      "Manage the torvelin background sync daemon.\n\n"
      "The daemon runs the sync engine in the background: it watches the agents' native files,\n"
      "imports every change into the canonical store and writes it into the agents your fan-out\n"
      "switches and rules allow. The watched directory is fixed when the daemon starts; restart\n"
      "it to change it. Of config.json, logLevel, quiet, guardWindow and hermesWatchInterval\n"
      "reload live; the other fields need a restart.";
  daemon::ServeFlags& s = flags.Serve;
  // Persistent flags belong to the group and apply to its subcommands too, which lets the commands
  // agree on one state and log directory.
  group.PersistentFlags().String("state-dir", &s.StateDir,
                                 "Daemon state directory (lock file + control socket live here)");
  group.PersistentFlags().String("log-dir", &s.LogDir, "Daemon log directory");

  // The first callback adds the serve options to a command it is given; the second adds serve
  // itself to the group. AddDaemonLifecycleCommands receives both and decides when they run.
  AddDaemonLifecycleCommands(group, flags, [&flags](Command& cmd) {
    AddServeOptions(cmd.Flags(), flags);
  }, [&flags](Command& group) {
    Command& serve = group.Add(
        "serve", "Run the daemon in the foreground (used internally by `daemon start`)",
        ArgRule::Any(), [&flags](Invocation& inv) { return RunServe(inv, flags); });
    // Binds the same variables as the lifecycle commands do, which works because one process runs
    // one command.
    AddServeOptions(serve.Flags(), flags);
    serve.Flags()
        .Bool("windows-detach-console", &flags.Serve.WindowsDetachConsole,
              "Windows-only: FreeConsole on startup to hide the console window (used by the "
              "keep-alive task).")
        .Hidden();
  });
}

// Binds the options that serve shares with the lifecycle commands. No default is passed with a
// registration, so the defaults are what the fields hold beforehand.
void AddServeOptions(FlagSet& f, DaemonFlags& flags) {
  daemon::ServeFlags& s = flags.Serve;
  f.String("dir", &s.Dir,
           "Directory to watch (defaults to your home for start/install; required for serve)");
  f.String("store", &s.Store, "Canonical store root directory");
  f.String("secrets-root", &s.SecretsRoot, "Secrets store root directory");
  f.Duration("quiet", &s.Quiet, "Debouncer quiet period");
  f.Duration("guard-window", &s.GuardWindow, "Recursion guard window");
  f.Bool("recursive", &s.Recursive, "Watch the directory tree recursively").Short("r");
  f.String("plugins-dir", &s.PluginsDir,
           "Directory to scan for external adapter plugins (default: <state-dir>/plugins)");
  f.Bool("hermes-watch", &s.HermesWatch,
         "Auto-export Hermes sessions when ~/.hermes/state.db exists (set false to disable)");
  f.Duration("hermes-watch-interval", &s.HermesWatchInterval, "Hermes watch poll interval");
  f.String("hermes-db", &s.HermesDB, "Hermes state.db path (used when --hermes-watch is true)");
  // The snapshot flags come in two sets of four, one flag per artifact kind. The first set counts
  // events, the second goes by the age of the latest event, and 0 turns off the one flag it is
  // given to.
  f.Int("snapshot-cadence-conv", &s.SnapshotCadenceConv,
        "Conversation auto-snapshot every N events per artifact after each primary import (0 "
        "disables).");
  f.Int("snapshot-cadence-mem", &s.SnapshotCadenceMem,
        "Memory auto-snapshot every N events per artifact after each primary import (0 "
        "disables).");
  f.Int("snapshot-cadence-skill", &s.SnapshotCadenceSkill,
        "Skill auto-snapshot every N events per artifact after each primary import (0 "
        "disables).");
  f.Int("snapshot-cadence-tool", &s.SnapshotCadenceTool,
        "Tool auto-snapshot every N events per artifact after each primary import (0 disables).");
  f.Duration("snapshot-max-age-conv", &s.SnapshotMaxAgeConv,
             "Conversation: take a snapshot when the latest event is older than D and is not "
             "itself a snapshot (0 disables).");
  f.Duration("snapshot-max-age-mem", &s.SnapshotMaxAgeMem,
             "Memory: take a snapshot when the latest event is older than D and is not itself a "
             "snapshot (0 disables).");
  f.Duration("snapshot-max-age-skill", &s.SnapshotMaxAgeSkill,
             "Skill: take a snapshot when the latest event is older than D and is not itself a "
             "snapshot (0 disables).");
  f.Duration("snapshot-max-age-tool", &s.SnapshotMaxAgeTool,
             "Tool: take a snapshot when the latest event is older than D and is not itself a "
             "snapshot (0 disables).");
  // Bound to a string outside ServeFlags; RunServe turns it into the number that the daemon reads.
  f.String("store-high-watermark-gb", &flags.StoreHighWatermarkGb,
           "When the canonical store exceeds this size in GB, run an ordered retention sweep: "
           "evict old attachment bytes plus GC, then snapshot, then compact history only if "
           "still over. 0 disables. Checked every 5 minutes.");
  // Takes one key=value per use of the flag, unlike project-scan-roots below, which takes several
  // entries separated by commas.
  f.StringArray("config-set", &s.ConfigSet, "Override config key=value, repeatable").Short("c");
  f.Duration("project-scan-interval", &s.ProjectScanInterval,
             "How often the daemon walks --project-scan-roots looking for VCS repos that match "
             "pending projects and auto-links them. 0 disables.");
  f.StringList("project-scan-roots", &s.ProjectScanRoots,
               "Comma-separated filesystem roots to walk for VCS-repo detection. Defaults to $HOME "
               "when empty.");
  // Here 0 does not switch the scan off, as it does for the interval; it limits the walk to the
  // roots themselves.
  f.Int("project-scan-max-depth", &s.ProjectScanMaxDepth,
        "Max depth below each scan root the daemon walks looking for VCS repos. 0 = root only.");
  f.Int("branch-auto-archive-after-days", &s.BranchAutoArchiveAfterDays,
        "Auto-archive branches with no events newer than this. 0 disables.");
  f.Duration("branch-auto-archive-interval", &s.BranchAutoArchiveInterval,
             "How often the daemon runs the branch auto-archive lifecycle pass.");
  f.Bool("no-initial-backup", &s.NoInitialBackup,
         "Skip the one-time first-run native safety snapshot of each discovered agent's global "
         "roots.");
}

}  // namespace torvelin::cli
