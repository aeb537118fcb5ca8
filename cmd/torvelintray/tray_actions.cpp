// The actions of the tray's menu and the click dispatcher that runs them.

#include <fmt/format.h>

#include "cmd/torvelintray/shutdown.h"
#include "cmd/torvelintray/tray.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/daemon/config.h"
#include "internal/i18n/catalog.h"
#include "internal/platform/command_output.h"
#include "internal/platform/look_path.h"
#include "internal/platform/process.h"
#include "internal/safepath/safepath.h"

namespace torvelin::tray {
namespace {

using i18n::T;
using i18n::Tf;

base::Error NotOnPath(const std::string& name) {
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

// Success means that the program was started, not that it did its work: the process runs detached,
// its pid is dropped here, and a later failure of it does not reach the caller.
base::Error StartOnPath(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = platform::LookPath(name);
  if (path.empty()) return NotOnPath(name);
  base::Result<pid_t> pid = platform::StartDetached(path, args);
  return pid ? base::Error() : pid.error();
}

// Allows ASCII letters, digits and . _ - / : @, so git:host/r@main passes and "a b" is refused for
// its space. An empty id passes too, which is why OpenPendingProjectAt rules that out before it
// asks.
bool SafePendingID(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return true;
}

void AddFlag(std::vector<std::string>& args, const char* flag, const std::string& value) {
  if (value.empty()) return;
  args.emplace_back(flag);
  args.push_back(value);
}

}  // namespace

// Blocks the calling task until the command has ended. Stdout and stderr come back merged in
// Output, also when Err is set, so callers can log or show what a failed command said.
CommandResult RunTorvelin(const base::Context& ctx, base::Clock& clock, const std::string& program,
                          const std::vector<std::string>& args, base::Duration deadline) {
  auto [run_ctx, cancel] = base::WithTimeout(ctx, clock, deadline);
  platform::CommandOutputResult r =
      platform::CommandOutput(run_ctx, program, args, {.CombineStderr = true});
  // Read before cancel(), which would end run_ctx as well and make each run look timed out. An
  // ended ctx means that the tray is stopping, so that case keeps the command's own error.
  const bool timed_out = run_ctx.Done() && !ctx.Done();
  cancel();
  CommandResult out{std::move(r.Output), r.Err};
  // A command that succeeded just as the deadline passed stays a success; a failed one gets the
  // deadline message. With 300ms and a program named slow the text begins "slow did not finish
  // within 300ms".
  if (out.Err && timed_out) {
    out.Err = base::Errorf("{} did not finish within {}: its process group was killed",
                           base::filepath::Base(program), base::FormatDuration(deadline));
  }
  return out;
}

base::Error OpenPath(const std::string& path) { return StartOnPath("xdg-open", {path}); }

// Checks each argument, not just the program. Control characters are code points 0 to 31 and 127
// to 159: a newline (10) or U+0085 (133) is refused, while é (233) passes. Empty arguments after
// the first are accepted.
base::Error ValidateLaunchArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return base::NewError("tray: launch executable is empty");
  for (const std::string& arg : argv) {
    // The whole argument is checked first, so the loop below decodes well-formed sequences and
    // each r.Size moves rest past one complete character.
    if (!base::ValidUTF8(arg)) return base::NewError("tray: launch argument is not valid UTF-8");
    for (std::string_view rest = arg; !rest.empty();) {
      const base::DecodedRune r = base::DecodeRune(rest);
      if (r.Rune < 32 || (r.Rune >= 127 && r.Rune <= 159)) {
        return base::NewError("tray: launch argument contains a control character");
      }
      rest.remove_prefix(r.Size);
    }
  }
  return {};
}

// Puts the flag straight after the program and ahead of its subcommand: {/bin/t, conflicts, list}
// becomes {/bin/t, --wait-before-exit, conflicts, list}. The validation also guarantees a first
// element, without which argv[0] and begin() + 1 would be out of range.
base::Result<std::vector<std::string>> TerminalArgv(const std::vector<std::string>& argv) {
  if (base::Error err = ValidateLaunchArgv(argv)) return std::unexpected(err);
  std::vector<std::string> out{argv[0], "--wait-before-exit"};
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

base::Error OpenTerminalRun(const std::vector<std::string>& argv) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> run, TerminalArgv(argv));
  std::vector<std::string> args{"-e"};
  args.insert(args.end(), run.begin(), run.end());
  return StartOnPath("x-terminal-emulator", args);
}

// ---- The dispatcher ----------------------------------------------------------------------------

void Tray::StartClickLoop(const base::Context& ctx, base::TaskGroup& tasks) {
  // A failed spawn is logged and the remaining tasks are still set up, so it costs the items that
  // task would have served and not the whole menu.
  auto spawn = [&](std::function<void()> fn) {
    if (base::Error err = tasks.Spawn(std::move(fn))) {
      log_.Info("tray: click dispatcher not started: " + err.Message());
    }
  };
  // Quit waits on a task of its own, so that it is served while an action runs; it ends every
  // other wait, and the end of their context kills a command still running.
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  spawn([this, ctx, loop_ctx, stop] {
    if (facility_.WaitClick(loop_ctx, items_.QuitProgram)) {
      stop();
      return;  // the program is ending
    }
    // The cause is recorded and logged before Quit(), so it is already in place when the shutdown
    // starts. stop() then ends the waits of the other tasks.
    recorder_.Record(kCauseQuitItem);
    LogShutdown(log_, kCauseQuitItem);
    facility_.Quit();
    stop();
  });
  // Without program settings Quit is the one item served. The actions below dereference
  // options_.Program unchecked and rely on this return.
  if (options_.Program == nullptr) return;
  // Each slot gets its own task, which runs the action itself, so the task takes no second click
  // on its slot until the first action has returned.
  auto slot_loop = [this, loop_ctx](ItemId item, std::function<void()> action) {
    return [this, loop_ctx, item, action = std::move(action)] {
      while (!facility_.WaitClick(loop_ctx, item)) action();
    };
  };
  for (size_t i = 0; i < kSlotCount; ++i) {
    spawn(slot_loop(items_.ConflictKids[i], [this, i] { OpenConflictAt(i); }));
    spawn(slot_loop(items_.PendingKids[i], [this, i] { OpenPendingProjectAt(i); }));
  }
  spawn(slot_loop(items_.ConflictMore, [this] { OpenConflictsList(); }));
  spawn(slot_loop(items_.PendingMore, [this] { OpenPendingList(); }));
  spawn([this, loop_ctx] { MainItemsLoop(loop_ctx); });
}

void Tray::MainItemsLoop(const base::Context& ctx) {
  const Items& it = items_;
  const ItemId items[] = {it.About,          it.OpenConfig,      it.OpenStatusReport, it.OpenLogs,
                          it.PauseForCustom, it.PauseForRestart, it.PauseFor4H,       it.PauseFor1H,
                          it.DaemonControl,  it.PauseResume,     it.OpenDir,          it.OpenWeb,
                          it.Conflicts};
  // One action at a time: a click on one of these while an action runs finds no receiver and is
  // lost, not queued.
  for (;;) {
    base::Result<ItemId> got = facility_.WaitAnyClick(ctx, items);
    if (!got) return;
    RunMainItem(ctx, *got);
  }
}

void Tray::RunMainItem(const base::Context& ctx, ItemId item) {
  using namespace std::chrono_literals;
  const Items& it = items_;
  if (item == it.About) {
    ShowAbout();
  } else if (item == it.OpenConfig) {
    OpenConfig();
  } else if (item == it.OpenStatusReport) {
    OpenStatusReport();
  } else if (item == it.OpenLogs) {
    if (base::Error err = OpenPath(options_.Program->LogDir)) {
      log_.Info(fmt::format("open logs: {}", err));
    }
  } else if (item == it.PauseForCustom) {
    base::Result<base::Duration> d = AskDuration(T("tray_prompt_custom_pause"), "30m");
    // A cancelled or blank prompt is a choice, not a failure, and leaves no log line; other errors
    // are logged and sync is left as it was.
    if (d) {
      DoSyncPause(*d);
    } else if (d.error() != ErrPromptCancelled) {
      log_.Info(fmt::format("custom pause: {}", d.error()));
    }
  } else if (item == it.PauseForRestart) {
    DoSyncPause(base::Duration::zero());
  } else if (item == it.PauseFor4H) {
    DoSyncPause(4h);
  } else if (item == it.PauseFor1H) {
    DoSyncPause(1h);
  } else if (item == it.DaemonControl) {
    ToggleDaemonControl(ctx);
  } else if (item == it.PauseResume) {
    TogglePauseResume();
  } else if (item == it.OpenDir) {
    const std::string dir = WatchedDir();
    if (dir.empty()) {
      log_.Info("open dir: no watched dir known yet");
    } else if (base::Error err = OpenPath(dir)) {
      log_.Info(fmt::format("open dir: {}", err));
    }
  } else if (item == it.OpenWeb) {
    OpenWebUI(ctx);
  } else if (item == it.Conflicts) {
    OpenConflictsList();
  }
}

// ---- Pause and resume --------------------------------------------------------------------------

std::unique_ptr<pausestate::Store> Tray::PauseStore() {
  // Gives null after logging when the state directory is unknown, so callers just return. Each
  // call makes a new store on the same file path, and the caller owns it.
  const Settings& s = *options_.Program;
  if (!s.StateDir) {
    log_.Info("sync pause: cannot resolve state dir");
    return nullptr;
  }
  return std::make_unique<pausestate::Store>(pausestate::DefaultPath(*s.StateDir), clock_);
}

// Zero or less is logged without a resume time, while 90 minutes logs "auto-resume after 1h30m0s".
// Failures are logged and not returned, so a caller cannot tell that the pause did not take hold.
void Tray::DoSyncPause(base::Duration d) {
  std::unique_ptr<pausestate::Store> store = PauseStore();
  if (!store) return;
  if (base::Error err = store->PauseGlobal(d)) {
    log_.Info(fmt::format("sync pause failed: {}", err));
  } else if (d <= base::Duration::zero()) {
    log_.Info("sync pause ok");
  } else {
    log_.Info(fmt::format("sync pause ok: auto-resume after {}", base::FormatDuration(d)));
  }
}

void Tray::DoSyncResume() {
  std::unique_ptr<pausestate::Store> store = PauseStore();
  if (!store) return;
  if (base::Error err = store->ResumeGlobal()) {
    log_.Info(fmt::format("sync resume failed: {}", err));
  } else {
    log_.Info("sync resume ok");
  }
}

void Tray::TogglePauseResume() {
  std::unique_ptr<pausestate::Store> store = PauseStore();
  if (!store) return;
  if (store->IsPaused("", clock_.Now()).Paused) {
    DoSyncResume();
  } else {
    DoSyncPause(base::Duration::zero());
  }
}

// Input that is blank after trimming counts as a cancelled prompt. "90m" gives 1h30m, and "
// garbage " is quoted back as "garbage" with examples of the format.
base::Result<base::Duration> Tray::AskDuration(const std::string& prompt, const std::string& def) {
  TV_ASSIGN_OR_RETURN(std::string answer, facility_.PromptString("Torvelin", prompt, def));
  const std::string trimmed(base::TrimSpace(answer));
  if (trimmed.empty()) return std::unexpected(ErrPromptCancelled);
  base::Result<base::Duration> d = base::ParseDuration(trimmed);
  if (!d) {
    return std::unexpected(base::Errorf("invalid duration {}: {} (try 30m, 2h, 1h30m)",
                                        base::Quote(trimmed), base::W(d.error())));
  }
  // A typed 0s must not get through, because DoSyncPause would take zero as a pause without an
  // end.
  if (*d <= base::Duration::zero()) {
    return std::unexpected(base::Errorf("duration must be > 0, got {}", base::FormatDuration(*d)));
  }
  return *d;
}

// ---- Daemon start and stop ---------------------------------------------------------------------

void Tray::ToggleDaemonControl(const base::Context& ctx) {
  // The newest snapshot decides the direction: no available daemon means start, otherwise stop.
  // The start path applies no snapshot of its own and leaves the menu to later ones.
  if (!LastSnapshot().DaemonAvailable) {
    (void)DoDaemonStart(ctx);
    return;
  }
  if (!DoDaemonStop(ctx)) return;
  // Show the stopped daemon at once rather than at the feed's next answer.
  StatusSnapshot stopped;
  // The other fields keep their defaults, so DeriveState sees no available daemon and gives
  // kError. from_feed is false because this snapshot was made here.
  stopped.Timestamp = clock_.Now();
  Apply(stopped.Timestamp, options_.Program->ActiveWindow, stopped, /*from_feed=*/false);
}

bool Tray::DoDaemonStop(const base::Context& ctx) {
  const Settings& s = *options_.Program;
  std::vector<std::string> args{"daemon"};
  AddFlag(args, "--state-dir", s.StateDirFlag);
  args.emplace_back("stop");
  CommandResult r = RunTorvelin(ctx, clock_, s.TorvelinPath, args);
  if (r.Err) {
    log_.Info(fmt::format("daemon stop failed: {}: {}", r.Err, r.Output));
    return false;
  }
  log_.Info(fmt::format("daemon stop ok: {}", r.Output));
  return true;
}

// Tries the folder last reported, then the one in the daemon's config file, then the home folder.
// A config that cannot be loaded gives an empty result rather than home, so DoDaemonStart shows
// its dialog instead of watching a folder nobody chose.
std::string Tray::DaemonStartDir() const {
  if (std::string dir = WatchedDir(); !dir.empty()) return dir;
  const Settings& s = *options_.Program;
  if (s.StateDir) {
    base::Result<daemon::Config> cfg =
        daemon::LoadConfig(base::filepath::Join({*s.StateDir, daemon::kConfigFileName}));
    if (!cfg) return "";
    if (!cfg->Dir.empty()) return cfg->Dir;
  }
  return s.Home;
}

bool Tray::DoDaemonStart(const base::Context& ctx) {
  const Settings& s = *options_.Program;
  const std::string dir = DaemonStartDir();
  if (dir.empty()) {
    log_.Info("daemon start: no previously-watched dir known; cannot daemon start");
    (void)facility_.ShowInfoDialog(T("tray_menu_daemon_start"), T("tray_daemon_start_missing_dir"));
    return false;
  }
  std::vector<std::string> args{"daemon"};
  AddFlag(args, "--state-dir", s.StateDirFlag);
  AddFlag(args, "--log-dir", s.LogDir);
  // With no state directory flag and a log directory L this gives daemon --log-dir L start --dir
  // D. The daemon's own flags come before start, --dir after it.
  args.insert(args.end(), {"start", "--dir", dir});
  CommandResult r = RunTorvelin(ctx, clock_, s.TorvelinPath, args);
  if (r.Err) {
    log_.Info(fmt::format("daemon start failed: {}: {}", r.Err, r.Output));
    return false;
  }
  log_.Info(fmt::format("daemon start ok: {}", r.Output));
  return true;
}

// On failure the user sees the command's output in a dialog, trimmed of surrounding blanks, while
// the log keeps it whole. On success, output that is not blank is just logged.
void Tray::OpenWebUI(const base::Context& ctx) {
  CommandResult r = RunTorvelin(ctx, clock_, options_.Program->TorvelinPath, {"web", "open"});
  const std::string trimmed(base::TrimSpace(r.Output));
  if (r.Err) {
    log_.Info(fmt::format("open web ui: {}: {}", r.Err, r.Output));
    if (ctx.Done()) return;  // the tray is ending: no dialog
    (void)facility_.ShowInfoDialog(T("tray_menu_open_web"),
                                   T("tray_tooltip_open_web_unavailable") + "\n\n" + trimmed);
    return;
  }
  if (!trimmed.empty()) log_.Info(fmt::format("open web ui: {}", trimmed));
}

// ---- Terminal windows --------------------------------------------------------------------------

bool Tray::RunInTerminal(std::vector<std::string> args, const std::string& what) {
  // TerminalArgv relies on the program being the first element, so it goes in front of the
  // subcommand here. True means that the terminal was started, not that the command inside
  // succeeded.
  args.insert(args.begin(), options_.Program->TorvelinPath);
  if (base::Error err = OpenTerminalRun(args)) {
    log_.Info(fmt::format("{}: {}", what, err));
    return false;
  }
  return true;
}

void Tray::OpenStatusReport() {
  const Settings& s = *options_.Program;
  std::vector<std::string> args{"status"};
  AddFlag(args, "--state-dir", s.StateDirFlag);
  AddFlag(args, "--conflicts-root", s.ConflictsRootFlag);
  RunInTerminal(args, "open status report");
}

void Tray::OpenConflictsList() {
  RunInTerminal({"conflicts", "list"}, "open terminal for conflicts list");
}

void Tray::OpenConflictAt(size_t slot) {
  const std::vector<Conflict> conflicts = LastSnapshot().Conflicts;
  if (slot >= conflicts.size()) return;
  const std::string& id = conflicts[slot].ArtifactID;
  // An error here means that the id is not usable as a single path component of at most 255 bytes:
  // ".." and 256 letters are refused. The log line leaves the id out.
  if (safepath::ValidateComponent(id, 255)) {
    log_.Info("refusing terminal open for unsafe conflict identifier");
    return;
  }
  RunInTerminal({"conflicts", "show", id}, "open terminal for conflict " + id);
}

void Tray::OpenPendingList() {
  RunInTerminal({"pending", "list"}, "open terminal for pending list");
}

void Tray::OpenPendingProjectAt(size_t slot) {
  const StatusSnapshot snap = LastSnapshot();
  if (!snap.Info || slot >= snap.Info->PendingProjects.size()) return;
  const PendingProject& p = snap.Info->PendingProjects[slot];
  auto it = p.find("id");
  // The id must be a non-empty JSON string; a number such as 7 is dropped without a log line. The
  // end() test has to come first, before it->second is read.
  if (it == p.end() || !it->second.IsString() || it->second.AsString().empty()) return;
  const std::string id = it->second.AsString();
  if (!SafePendingID(id)) {
    log_.Info(
        fmt::format("refusing terminal open for unsafe pending-project id {}", base::Quote(id)));
    return;
  }
  RunInTerminal({"project", "link", id, "<local-path>"}, "open terminal for pending project " + id);
}

// ---- Files and dialogs -------------------------------------------------------------------------

void Tray::OpenConfig() {
  const std::string& home = options_.Program->Home;
  if (home.empty()) {
    log_.Info("open config: cannot resolve home dir: $HOME is not defined");
    return;
  }
  // The user layer of the configuration the program reads; a fresh install has none yet, so it
  // is made from the template first (an existing file is never touched).
  const std::string path = base::filepath::Join({home, ".torvelin", "config.toml"});
  // Has to succeed before the file is opened; after a failure there may be no file to show.
  if (base::Error err = config::EnsureUserFile(path)) {
    log_.Info(fmt::format("open config: {}", err));
    return;
  }
  if (base::Error err = OpenPath(path)) {
    log_.Info(fmt::format("open config: {}", err));
  }
}

void Tray::ShowAbout() {
  const StatusSnapshot snap = LastSnapshot();
  // The version comes from the daemon's report, so without one the text is built with an empty
  // version.
  const std::string version = snap.Info ? snap.Info->Version : "";
  const std::string body = Tf("tray_about_body", version);
  if (base::Error err = facility_.ShowInfoDialog(T("tray_about_title"), body)) {
    log_.Info(fmt::format("about dialog: {} — falling back to stderr", err));
    log_.Info(body);
  }
}

}  // namespace torvelin::tray
