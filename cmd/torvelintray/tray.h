#pragma once
// The tray's icon, tooltip and menu: the `tray` record, which turns each status snapshot into
// what the user sees, the menu loop that applies every snapshot from the feed and re-applies the
// last one on a timer, the click dispatcher and the actions of the menu's items (tray_actions.cpp).
//
// The actions never talk to the daemon: they run the main program's commands (waited for, with a
// deadline), change the pause file through its store (which holds the file's lock across every
// read and write, so the tray, the command line and the daemon never undo each other's change),
// and start xdg-open and terminal windows (not waited for). Dialogs are the facility's.
//
// The menu is built once, with 16 hidden slots for conflicts and 16 for pending projects that
// later snapshots only relabel, show or hide, so applying a snapshot never adds or removes items.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/torvelintray/facility.h"
#include "cmd/torvelintray/settings.h"
#include "cmd/torvelintray/shutdown.h"
#include "cmd/torvelintray/snapshot.h"
#include "cmd/torvelintray/status_feed.h"
#include "cmd/torvelintray/tray_state.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/pausestate/pause_store.h"

namespace torvelin::tray {

inline constexpr size_t kSlotCount = 16;
// How long a waited command (daemon start and stop, web open) may run before its process group is
// killed.
inline constexpr base::Duration kCommandDeadline = std::chrono::seconds(60);

// Runs program with args (platform::CommandOutput, standard error joined) and waits for it, at
// most deadline (then SIGKILL to its process group), or until ctx ends (the same). Gives what it
// wrote to standard output and error together, and an error when it could not start, was killed,
// wrote more than 1 MiB or exited with a failure status ("exit status 1").
struct CommandResult {
  std::string Output;
  base::Error Err;
};
CommandResult RunTorvelin(const base::Context& ctx, base::Clock& clock, const std::string& program,
                          const std::vector<std::string>& args,
                          base::Duration deadline = kCommandDeadline);
// Starts xdg-open with path and does not wait; only a failure to start is an error.
base::Error OpenPath(const std::string& path);
// "tray: launch executable is empty", "tray: launch argument is not valid UTF-8", "tray: launch
// argument contains a control character" (below 32, or 127-159).
base::Error ValidateLaunchArgv(const std::vector<std::string>& argv);
// The program, "--wait-before-exit", then the other arguments (so the window waits for Enter).
base::Result<std::vector<std::string>> TerminalArgv(const std::vector<std::string>& argv);
// Starts TerminalArgv(argv) in a new terminal window (x-terminal-emulator -e ...), not waited.
base::Error OpenTerminalRun(const std::vector<std::string>& argv);

class Tray {
 public:
  struct Options {
    // A feed that has delivered nothing for this long shows the daemon as stopped, whatever the
    // last snapshot said: three feed intervals plus the active window.
    base::Duration StaleAfter{};
    // Whether sync is paused now (the pause file's global pause).
    std::function<bool()> IsSyncPaused;
    // The program's settings, for the actions; must outlive the tray. Without them the menu's
    // items other than Quit do nothing.
    const Settings* Program = nullptr;
  };

  // Everything must outlive the tray.
  Tray(TrayFacility& facility, base::Clock& clock, base::Logger& log, ShutdownRecorder& recorder,
       Options options);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the icon (error, "starting up") and the menu, then starts the click dispatcher on
  // tasks; it runs until ctx ends or the Quit item is clicked. Called once, from the facility's
  // ready callback.
  void OnReady(const base::Context& ctx, base::TaskGroup& tasks);

  // The menu loop: applies each snapshot from ch and, every active_window, the last one again,
  // until ctx ends or ch is closed; then logs the shutdown and ends the facility's event loop.
  void Run(const base::Context& ctx, SnapshotChan ch, base::Duration active_window);

  // Shows one snapshot at now. from_feed marks a snapshot that came from the status feed: only
  // those renew the tray's activity mark and the feed's freshness, so re-applying the last one on
  // the timer lets both lapse.
  void Apply(base::Time now, base::Duration active_window, StatusSnapshot snap, bool from_feed);

  // Copies for the menu's actions.
  StatusSnapshot LastSnapshot() const;
  std::string WatchedDir() const;  // the last non-empty watched directory reported

  // The actions. Each failure is logged and leaves the tray running.
  void TogglePauseResume();
  void DoSyncPause(base::Duration d);  // d <= 0: until resumed
  void DoSyncResume();
  void ToggleDaemonControl(const base::Context& ctx);
  bool DoDaemonStart(const base::Context& ctx);
  bool DoDaemonStop(const base::Context& ctx);
  std::string DaemonStartDir() const;
  void OpenWebUI(const base::Context& ctx);
  void OpenStatusReport();
  void OpenConflictsList();
  void OpenConflictAt(size_t slot);
  void OpenPendingList();
  void OpenPendingProjectAt(size_t slot);
  void OpenConfig();
  void ShowAbout();
  // The custom pause: asks with prompt (the field filled with def) and parses the answer.
  // ErrPromptCancelled for a cancelled or empty answer.
  base::Result<base::Duration> AskDuration(const std::string& prompt, const std::string& def);

 private:
  struct Items {
    ItemId OpenWeb = 0, Status = 0, Conflicts = 0, ConflictMore = 0, PendingProjects = 0,
           PendingMore = 0, OpenDir = 0, PauseResume = 0, DaemonControl = 0, PauseFor = 0,
           PauseFor1H = 0, PauseFor4H = 0, PauseForRestart = 0, PauseForCustom = 0, OpenLogs = 0,
           OpenStatusReport = 0, OpenConfig = 0, About = 0, QuitProgram = 0;
    std::array<ItemId, kSlotCount> ConflictKids{};
    std::array<ItemId, kSlotCount> PendingKids{};
  };

  void UpdateOpenWebStateLocked();
  // Starts the dispatcher's tasks: Quit, the slots and overflows, and the main items.
  void StartClickLoop(const base::Context& ctx, base::TaskGroup& tasks);
  void MainItemsLoop(const base::Context& ctx);
  void RunMainItem(const base::Context& ctx, ItemId item);
  std::unique_ptr<pausestate::Store> PauseStore();
  bool RunInTerminal(std::vector<std::string> args, const std::string& what);
  void EndLoop(const base::Context& ctx, std::string_view reason_when_live);

  TrayFacility& facility_;
  base::Clock& clock_;
  base::Logger& log_;
  ShutdownRecorder& recorder_;
  const Options options_;
  Items items_;  // written once by OnReady, before the loops start

  mutable std::mutex mu_;  // guards the fields below
  TrayState cur_ = TrayState::kError;
  StatusSnapshot last_snap_;
  base::Time last_active_;
  base::Time last_feed_;  // when the last snapshot from the feed was applied
  std::string watched_dir_;
};

}  // namespace torvelin::tray
