#pragma once
// The tray's icon, tooltip and menu: the `tray` record, which turns each status snapshot into
// what the user sees, the menu loop that applies every snapshot from the feed and re-applies the
// last one on a timer, and the click dispatcher.
//
// The menu is built once, with 16 hidden slots for conflicts and 16 for pending projects that
// later snapshots only relabel, show or hide, so applying a snapshot never adds or removes items.

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "cmd/torvelintray/facility.h"
#include "cmd/torvelintray/shutdown.h"
#include "cmd/torvelintray/snapshot.h"
#include "cmd/torvelintray/status_feed.h"
#include "cmd/torvelintray/tray_state.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace torvelin::tray {

inline constexpr size_t kSlotCount = 16;

class Tray {
 public:
  struct Options {
    // A feed that has delivered nothing for this long shows the daemon as stopped, whatever the
    // last snapshot said: three feed intervals plus the active window.
    base::Duration StaleAfter{};
    // Whether sync is paused now (the pause file's global pause).
    std::function<bool()> sync_paused;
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

 private:
  struct Items {
    ItemId OpenWeb = 0, Status = 0, Conflicts = 0, ConflictMore = 0, PendingProjects = 0,
           PendingMore = 0, OpenDir = 0, PauseResume = 0, DaemonControl = 0, PauseFor = 0,
           PauseFor1H = 0, PauseFor4H = 0, PauseForRestart = 0, PauseForCustom = 0, OpenLogs = 0,
           OpenStatusReport = 0, OpenConfig = 0, About = 0, quit = 0;
    std::array<ItemId, kSlotCount> ConflictKids{};
    std::array<ItemId, kSlotCount> PendingKids{};
  };

  void UpdateOpenWebStateLocked();
  void ClickLoop(const base::Context& ctx);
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
