/*
 * Implements the `sync` command group: it switches cross-agent fan-out per agent, pauses and
 * resumes sync, shows both states, and exports once from one adapter to another. AddSyncCommands
 * builds the commands and binds their options to one shared SyncFlags, which the handlers read
 * when they run. The switch and pause commands do their work through files in the daemon's state:
 * switches need a daemon reload, pauses do not. The one-shot export reads the same files itself
 * and runs its own engine, so that it decides much as the daemon would.
 */
#include "cmd/torvelin/sync_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/progress.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/adapter/errors.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/pausestate/pause_store.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;
using base::Errorf;

// enable / disable: one routine for both switch values.
Error SetSyncEnabled(Invocation& inv, bool all, bool value) {
  TV_ASSIGN_OR_RETURN_ERR(std::string path, DaemonConfigPath());
  const std::vector<std::string>& names = inv.Args;
  // Checked before anything is created on disk. With --all, any names given as well are ignored.
  if (!all && names.empty()) return base::NewError("specify one or more agent names, or --all");
  // A first switch on a fresh machine comes before any daemon made the state directory.
  TV_TRY_ERR(base::MkdirAll(base::filepath::Dir(path), 0700));
  // One locked read-change-write: the daemon's dashboard changes the same file.
  TV_TRY_ERR(daemon::UpdateConfig(path, [&](daemon::Config& cfg) {
    // --all sets the general switch and leaves the agents' own entries alone. If codex has an
    // entry of false, `enable --all` sets All to true but codex stays withheld, because its own
    // entry wins.
    if (all) {
      cfg.Sync.All = value;
    } else {
      for (const std::string& name : names) {
        // An unknown name earns a note, not an error, so that agents which are not built in can be
        // switched too. A misspelled name is therefore stored like any other.
        if (!IsKnownAgent(name)) {
          inv.Out << "note: " << base::Quote(name)
                  << " is not a built-in agent name; setting it anyway\n";
        }
        cfg.Sync.Agents[name] = value;
      }
    }
    return Error();
  }));
  // Reached only when the locked update has succeeded, so the confirmation is not printed for a
  // change that was not saved.
  const char* word = value ? "enabled" : "disabled";
  if (all) {
    inv.Out << "Cross-agent fan-out " << word << " for all installed agents.\n";
  } else {
    inv.Out << "Cross-agent fan-out " << word << " for: " << base::FormatV(names) << "\n";
  }
  inv.Out << "Reload the daemon to apply:\n  torvelin daemon reload\n";
  return {};
}

// Shows what the settings file says, without asking a daemon. After a switch and before a reload,
// a running daemon may still work with the earlier values.
Error RunAgents(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string path, DaemonConfigPath());
  TV_ASSIGN_OR_RETURN_ERR(daemon::Config cfg, daemon::LoadConfig(path));
  inv.Out << "Fan-out (await-config gate):\n";
  inv.Out << "  all agents: " << (cfg.Sync.All ? "true" : "false") << "\n";
  if (!cfg.Sync.Agents.empty()) {
    inv.Out << "  per-agent overrides:\n";
    for (const auto& [name, on] : cfg.Sync.Agents) {  // std::map: ascending names
      inv.Out << "    " << base::PadRight(name, 12) << " " << (on ? "enabled" : "disabled") << "\n";
    }
  } else {
    inv.Out << "  per-agent overrides: (none)\n";
  }
  // The hint is for settings with no switch at all: the general one is off and no agent has an
  // entry of its own.
  if (!cfg.Sync.All && cfg.Sync.Agents.empty()) {
    inv.Out << "\nNo agents enabled \u2014 discovered agents import to the store but\n"
            << "fan-out is withheld. Enable with: torvelin sync enable <agent> | --all\n";
  }
  return {};
}

// An empty agent name stands for the global pause. RunPause and RunResume share this so that their
// messages name a scope the same way the pause table does.
std::string Scope(const std::string& agent) {
  return agent.empty() ? std::string("global") : "adapter:" + agent;
}

// Writes either the global pause or one agent's pause; the two are separate entries, and setting
// one does not go through the other.
Error RunPause(Invocation& inv, const SyncFlags& flags, base::Clock& clock) {
  pausestate::Store store(pausestate::DefaultPath(flags.StateDir), clock);
  const base::Time now = clock.Now();
  if (flags.Agent.empty()) {
    TV_TRY_ERR(store.PauseGlobal(flags.PauseFor));
  } else {
    TV_TRY_ERR(store.PauseAdapter(flags.Agent, flags.PauseFor));
  }
  std::string until = "until explicit resume";
  // A duration of zero, the case when --for is not given, means a pause without end. The end shown
  // is worked out here from the clock and put in local time; it is not read back from the store.
  if (flags.PauseFor > base::Duration::zero()) {
    until = "until " + base::FormatRFC3339(now.Add(flags.PauseFor).Local());
  }
  inv.Out << "paused " << Scope(flags.Agent) << " (" << until << ")\n";
  return {};
}

Error RunResume(Invocation& inv, const SyncFlags& flags, base::Clock& clock) {
  pausestate::Store store(pausestate::DefaultPath(flags.StateDir), clock);
  // Ends exactly one pause. Resuming globally leaves an agent's own pause in force, and resuming
  // an agent does not lift the global one.
  TV_TRY_ERR(flags.Agent.empty() ? store.ResumeGlobal() : store.ResumeAdapter(flags.Agent));
  inv.Out << "resumed " << Scope(flags.Agent) << "\n";
  return {};
}

// A pause can be past its end while its entry still says paused, so both must be looked at. A zero
// end means no expiry. The end itself is already outside the pause: one that runs until 12:00:00
// is active at 11:59:59 and no longer at 12:00:00.
bool Active(const pausestate::AdapterState& s, base::Time now) {
  return s.Paused && (s.Until.IsZero() || s.Until.After(now));
}

// Prints the stored time as it is, without the change to local time that RunPause makes.
std::string Expiry(const pausestate::AdapterState& s) {
  return s.Until.IsZero() ? std::string("(no expiry)") : base::FormatRFC3339(s.Until);
}

// Reports only pauses in force now, so an expired entry in the file reads as not paused. The file
// is not changed.
Error RunPauseStatus(Invocation& inv, const SyncFlags& flags, base::Clock& clock) {
  pausestate::Store store(pausestate::DefaultPath(flags.StateDir), clock);
  TV_ASSIGN_OR_RETURN_ERR(pausestate::State state, store.Load());
  // One reading of the clock serves all entries, so they are judged at the same moment.
  const base::Time now = clock.Now();
  const bool global = Active(state.Global, now);
  // The pointers lead into state.Adapters, so state must stay alive and unmodified until the table
  // has been written.
  std::vector<std::pair<std::string, const pausestate::AdapterState*>> agents;
  if (state.Adapters) {
    for (const auto& [name, s] : *state.Adapters) {
      if (Active(s, now)) agents.emplace_back(name, &s);
    }
  }
  // Without an active pause a plain sentence is printed instead of a table with only its header.
  if (!global && agents.empty()) {
    inv.Out << "sync: not paused\n";
    return {};
  }
  std::string table;
  // Columns are at least two spaces apart. Their widths depend on the longest cell, so the text is
  // complete only after Flush, and table must not be used before it.
  base::TabWriter tw(&table, 0, 0, 2, ' ');
  tw.Write("SCOPE\tSTATE\tEXPIRES\n");
  if (global) tw.Write("global\tpaused\t" + Expiry(state.Global) + "\n");
  for (const auto& [name, s] : agents) tw.Write("adapter:" + name + "\tpaused\t" + Expiry(*s) + "\n");
  tw.Flush();
  inv.Out << table;
  return {};
}

// Unlike RunPauseStatus this does not filter by time: a pause that ended an hour ago is still
// written as paused with its old end. The reader has to compare "until" with its own clock.
Error RunPauseStatusJSON(Invocation& inv, const SyncFlags& flags, base::Clock& clock) {
  pausestate::Store store(pausestate::DefaultPath(flags.StateDir), clock);
  TV_ASSIGN_OR_RETURN_ERR(pausestate::State state, store.Load());
  // The record's own encoding: "adapters" only when an agent entry exists, every "until"
  // written (the zero time when unset), entries as stored.
  if (state.Adapters && state.Adapters->empty()) state.Adapters.reset();
  base::JsonWriteOptions opts;
  opts.Indent = true;
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(state, opts));
  inv.Out << text << "\n";
  return {};
}

// The policy inputs the daemon's engine has that a one-shot command can read: the fan-out
// switches of the settings file, the pause file and the user's rules file. The quarantine and
// the safety blocks live only in a running daemon.
struct RunOnceInputs {
  std::shared_ptr<const syncgate::Gate> Gate;
  // The engine receives plain pointers to the pause store and the rules, so this struct must
  // outlive it. Holding both on the heap keeps those addresses valid when the struct is moved out
  // of its loader.
  std::unique_ptr<pausestate::Store> Pauses;
  std::unique_ptr<syncd::SyncRulesEngine> Rules;
};

// An unreadable settings file or an unknown home directory stops the command, while a bad rules
// file does not. Stopping matters for the settings, since going on without them would mean
// guessing which agents may be written to.
base::Result<RunOnceInputs> LoadRunOnceInputs(const SyncFlags& flags, base::Clock& clock) {
  RunOnceInputs in;
  TV_ASSIGN_OR_RETURN(std::string config_path, DaemonConfigPath());
  TV_ASSIGN_OR_RETURN(daemon::Config cfg, daemon::LoadConfig(config_path));
  syncgate::Config gate;
  gate.All = cfg.Sync.All;
  // Entries that are off are copied as well as those that are on, because an off entry must still
  // hold back its agent when the general switch is on.
  for (const auto& [agent, on] : cfg.Sync.Agents) gate.Agents[agent] = on;
  in.Gate = syncgate::New(gate);
  std::string state_dir = flags.StateDir;
  // run-once offers no --state-dir option of its own, so an empty value falls back to the default
  // directory, where the daemon's pause file is looked for.
  if (state_dir.empty()) {
    TV_ASSIGN_OR_RETURN(state_dir, DefaultStateDir());
  }
  in.Pauses = std::make_unique<pausestate::Store>(pausestate::DefaultPath(state_dir), clock);
  TV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  // A rules file that cannot be read routes nothing, as in the daemon.
  auto [rules, rules_err] = daemon::BuildRulesEngineFromPath(
      base::filepath::Join({home, ".torvelin", "rules.toml"}));
  (void)rules_err;
  in.Rules = std::make_unique<syncd::SyncRulesEngine>(rules);
  return in;
}

// Checks the options and builds the target adapter first, so that a wrong command line fails
// before the store is initialised. Then it gathers the policy inputs, runs one export and prints
// the report.
Error RunOnce(Invocation& inv, const SyncFlags& flags, const AdapterBuilders& builders,
              base::Clock& clock) {
  if (flags.From.empty() || flags.To.empty()) {
    return base::NewError("--from and --to are required");
  }
  if (flags.From == flags.To) return base::NewError("--from and --to must be different adapters");
  // The target is indispensable, so a failure to build it ends the command. The source adapter
  // further down is treated more leniently.
  auto target = BuildAdapter(builders, flags.To, flags.SecretsRoot);
  if (!target) {
    return Errorf("build --to adapter {}: {}", base::Quote(flags.To), base::W(target.error()));
  }
  tcf::Store store(flags.Store);
  if (Error err = store.Init()) return Errorf("init store: {}", base::W(err));
  // The context directory is where project-scope artifacts belong. Empty means the current
  // directory; a relative path from the option is made absolute below, so the engine receives an
  // absolute path either way.
  std::string context_dir = flags.ContextDir;
  if (context_dir.empty()) {
    auto cwd = base::filepath::Abs(".");
    if (!cwd) return Errorf("resolve cwd: {}", base::W(cwd.error()));
    context_dir = *cwd;
  }
  TV_ASSIGN_OR_RETURN_ERR(context_dir, base::filepath::Abs(context_dir));
  TV_ASSIGN_OR_RETURN_ERR(RunOnceInputs inputs, LoadRunOnceInputs(flags, clock));

  // The engine decides and writes into the --to adapter. The --from agent's adapter, when this
  // program has one, stands beside it so that the rules see the same candidates as the daemon's.
  syncd::Config cfg;
  cfg.Dir = context_dir;
  // This moves the adapter out of target, which must not be used after this line.
  cfg.Adapters = {std::shared_ptr<adapter::Adapter>(std::move(*target))};
  // The artifacts come from the store, not from the source adapter, so a --from name without a
  // builder, or one whose adapter cannot be built, does not stop the export.
  if (builders.contains(flags.From)) {
    auto source = BuildAdapter(builders, flags.From, flags.SecretsRoot);
    if (source) cfg.Adapters.push_back(std::shared_ptr<adapter::Adapter>(std::move(*source)));
  }
  // The engine gets the address of a local variable. The store and inputs are declared before the
  // engine and so are destroyed after it; keep that order.
  cfg.Store = &store;
  cfg.SyncGate = inputs.Gate;
  cfg.Pauses = inputs.Pauses.get();
  cfg.Rules = inputs.Rules.get();
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<syncd::Orchestrator> engine,
                          syncd::Orchestrator::NewOrchestrator(std::move(cfg)));
  // Progress goes to the error stream, which keeps the report on standard output clean for a pipe.
  Progress progress(inv.Err);
  syncd::ExportOnceOptions opts;
  opts.Verbose = flags.Verbose;
  // Called with a kind and two counts, giving for instance "sync run-once: skill 3/12". The second
  // argument becomes true at 12/12, which marks the last update for that kind.
  opts.Progress = [&progress](std::string_view kind, size_t done, size_t total) {
    progress.Update(fmt::format("sync run-once: {} {}/{}", kind, done, total), done == total);
  };
  // Two levels of failure come back from here: a failed artifact is counted inside the report,
  // while an error in place of the report means the run as a whole failed.
  auto report = engine->ExportOnce(base::Background(), flags.From, flags.To, context_dir, opts);
  // The progress display is ended and the engine closed before the result is examined, so both
  // happen on the error path too.
  progress.Done();
  (void)engine->Close();
  if (!report) return report.error();

  inv.Out << "sync run-once: " << flags.From << " \u2192 " << flags.To << "\n"
          << "  exported:   " << report->Exported << "\n"
          << "  skipped:    " << report->Skipped << "\n"
          << "  tombstoned: " << report->Tombstoned << "\n"
          << "  errors:     " << report->Errors << "\n";
  for (const syncd::ExportOnceNote& n : report->Notes) {
    inv.Out << "  - " << n.Art.Kind << " " << n.Art.ArtifactID << ": " << n.Detail << "\n";
  }
  // Comes after the report has been printed, so the user sees the counts and notes even when the
  // exit code is non-zero.
  if (report->Errors > 0) {
    return Errorf("sync run-once: {} error(s) (see report above)", report->Errors);
  }
  return {};
}

}  // namespace

// The handlers keep references to flags, builders and clock, which must therefore outlive the
// command tree. The context is copied into the handler of `sync <dir>`, the only one that uses it.
void AddSyncCommands(Command& root, SyncFlags& flags, const AdapterBuilders& builders,
                     base::Clock& clock, base::Context parent) {
  // The group is itself a command: with a directory it watches in the foreground, and the commands
  // added to it below do their work once and return.
  Command& group = root.Add(
      "sync <dir>", "Watch a directory and keep all installed agents in sync (foreground)",
      ArgRule::Exactly(1), [&flags, &builders, parent](Invocation& inv) {
        return RunSyncDir(inv, flags, builders, parent);
      });
  group.Long =
      "Watch a directory and keep all installed agents in sync (foreground).\n\n"
      "Each settled change is imported through the first adapter, in name order, whose import\n"
      "accepts the file, and is then fanned out to the other installed agents. Conversations\n"
      "are transcoded into each target's own session form; only the most recent ones are\n"
      "back-filled. Fan-out is off for every agent until `torvelin sync enable`. A recursion\n"
      "guard suppresses the events caused by the engine's own writes within --guard-window.\n"
      "This command is not a daemon and does not start at log-on; Ctrl-C stops it.";
  // The options of the watching form. --store and --secrets-root write to the same variables as
  // those of run-once at the end, so the two commands share any default held there.
  FlagSet& sf = group.Flags();
  sf.String("store", &flags.Store, "Canonical store root directory");
  sf.String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
  sf.Duration("quiet", &flags.Quiet, "Debouncer quiet period before reading a settled file");
  sf.Duration("guard-window", &flags.GuardWindow,
              "Recursion-guard suppression window for the orchestrator's own writes");
  sf.Bool("recursive", &flags.Recursive,
          "Watch the directory tree recursively (new subdirectories are auto-registered as they "
          "appear)")
      .Short("r");

  // enable and disable differ only in the value passed to SetSyncEnabled, and both bind --all to
  // the same variable.
  Command& enable = group.Add(
      "enable [agent...]", "Allow cross-agent fan-out to the named agent(s) (or --all)",
      ArgRule::Any(), [&flags](Invocation& inv) { return SetSyncEnabled(inv, flags.All, true); });
  enable.Long =
      "Allow cross-agent fan-out to the named agent(s), or to every agent with --all.\n\n"
      "  torvelin sync enable codex\n"
      "  torvelin sync enable claude-code kilo\n"
      "  torvelin sync enable --all\n\n"
      "An agent's own entry wins over --all. The switch lives in the daemon's config.json;\n"
      "run `torvelin daemon reload` afterwards so that a running daemon applies it.";
  enable.Flags().Bool("all", &flags.All, "apply to every installed agent");

  Command& disable = group.Add(
      "disable [agent...]", "Withhold cross-agent fan-out from the named agent(s) (or --all)",
      ArgRule::Any(), [&flags](Invocation& inv) { return SetSyncEnabled(inv, flags.All, false); });
  disable.Long =
      "Withhold cross-agent fan-out from the named agent(s), or from every agent with --all.\n\n"
      "  torvelin sync disable codex\n"
      "  torvelin sync disable --all\n\n"
      "Run `torvelin daemon reload` afterwards so that a running daemon applies it.";
  disable.Flags().Bool("all", &flags.All, "apply to every installed agent");

  // Captures nothing, since RunAgents needs only the settings file, whose place does not depend on
  // an option.
  group.Add("agents", "Show which agents are enabled for cross-agent fan-out", ArgRule::Any(),
            [](Invocation& inv) { return RunAgents(inv); });

  // One help text for the four pause commands, which must all be given the same directory to see
  // the same pause file.
  const char* state_help = "daemon state directory (holds sync-pause.json)";
  Command& pause = group.Add("pause", "Pause sync globally or for a single agent", ArgRule::None(),
                             [&flags, &clock](Invocation& inv) {
                               return RunPause(inv, flags, clock);
                             });
  pause.Long =
      "Pause sync globally or for a single agent. The daemon reads the pause at every check.\n\n"
      "  torvelin sync pause                       # everything, until resumed\n"
      "  torvelin sync pause --for 30m             # everything, for half an hour\n"
      "  torvelin sync pause --agent codex --for 1h";
  pause.Flags().String("state-dir", &flags.StateDir, state_help);
  // Left empty, this selects the global pause; the name is passed to the pause store without a
  // check against the known agents.
  pause.Flags().String("agent", &flags.Agent,
                       "pause only the named adapter (default: pause globally)");
  pause.Flags().Duration("for", &flags.PauseFor,
                         "auto-resume after this duration (default: pause until explicit resume)");

  Command& resume = group.Add("resume", "Resume paused sync", ArgRule::None(),
                              [&flags, &clock](Invocation& inv) {
                                return RunResume(inv, flags, clock);
                              });
  resume.Long =
      "Resume paused sync. Without --agent the global pause ends and agent pauses stay.\n\n"
      "  torvelin sync resume\n"
      "  torvelin sync resume --agent codex";
  // Must name the directory used for pausing; with another one the pause would stay in force.
  resume.Flags().String("state-dir", &flags.StateDir, state_help);
  resume.Flags().String("agent", &flags.Agent,
                        "resume only the named adapter (default: resume global pause)");

  Command& status = group.Add("pause-status", "Show current pause state (read-only)",
                              ArgRule::None(), [&flags, &clock](Invocation& inv) {
                                return RunPauseStatus(inv, flags, clock);
                              });
  status.Flags().String("state-dir", &flags.StateDir, state_help);

  Command& status_json = group.Add("pause-status-json",
                                   "Internal: emit pause state as JSON (used by the tray)",
                                   ArgRule::None(), [&flags, &clock](Invocation& inv) {
                                     return RunPauseStatusJSON(inv, flags, clock);
                                   });
  // Kept out of the help because its output is meant for the tray program; it can still be run by
  // name.
  status_json.Hidden = true;
  status_json.Flags().String("state-dir", &flags.StateDir, state_help);

  // Takes no positional arguments. --from and --to are options that RunOnce itself insists on, so
  // leaving one out gives its own message.
  Command& once = group.Add("run-once", "One-shot reconciliation between two adapters",
                            ArgRule::None(), [&flags, &builders, &clock](Invocation& inv) {
                              return RunOnce(inv, flags, builders, clock);
                            });
  once.Long =
      "One-shot reconciliation between two adapters: every artifact whose first event came\n"
      "from --from is exported through the --to adapter to its native place, where the daemon's\n"
      "fan-out would write it now: the fan-out switches, pauses and rules apply. Each artifact is\n"
      "counted as exported, skipped (withheld, or the target has no native place for it),\n"
      "tombstoned (redacted, nothing written) or an error. No event is appended; an exported\n"
      "artifact records --to among its synced agents. The exit code is non-zero when any\n"
      "export failed.";
  FlagSet& f = once.Flags();
  f.String("from", &flags.From,
           "source adapter name (artifacts whose first event came from this adapter)");
  f.String("to", &flags.To,
           "destination adapter name (Export every matching artifact through this adapter)");
  f.String("context-dir", &flags.ContextDir,
           "context directory for project-scope artifacts (default: cwd)");
  f.String("store", &flags.Store, "canonical store root");
  f.String("secrets-root", &flags.SecretsRoot, "secrets store root");
  // Passed on to the engine, which then adds notes for exported artifacts; RunOnce prints whatever
  // notes the report holds.
  f.Bool("verbose", &flags.Verbose, "list every exported artifact with its destination path");
}

}  // namespace torvelin::cli
