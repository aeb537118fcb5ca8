/*
 * Builds the menu once and then keeps icon, tooltip and items in step with the latest status
 * snapshot. OnReady must come first, since it creates the items whose ids Apply uses. Run waits
 * for snapshots with a deadline: one that arrives is applied as fresh, and a passed deadline
 * re-applies the stored one so that activity and freshness can age. Apply stores the snapshot,
 * derives the state and redraws under mu_, and the getters copy the stored values out under the
 * same lock. When ctx ends or the feed closes, EndLoop logs the reason and quits the facility.
 */
#include "cmd/torvelintray/tray.h"

#include <utility>

#include "cmd/torvelintray/icons.h"
#include "internal/i18n/catalog.h"

namespace torvelin::tray {

using i18n::T;
using i18n::Tf;

Tray::Tray(TrayFacility& facility, base::Clock& clock, base::Logger& log,
           ShutdownRecorder& recorder, Options options)
    : facility_(facility),
      clock_(clock),
      log_(log),
      recorder_(recorder),
      options_(std::move(options)) {}

void Tray::OnReady(const base::Context& ctx, base::TaskGroup& tasks) {
  TrayFacility& f = facility_;
  // Matches the initial value of cur_. Apply sets an icon only when the state differs from cur_,
  // so another icon here could stay on show.
  f.SetIcon(StateIcon(TrayState::kError));
  f.SetTooltip(T("tray_tooltip_starting"));

  Items& it = items_;
  it.OpenWeb = f.AddItem(T("tray_menu_open_web"), T("tray_tooltip_open_web"));
  f.AddSeparator();
  it.Status = f.AddItem(T("tray_menu_status_starting"), "");
  f.AddSeparator();
  it.Conflicts = f.AddItem(Tf("tray_menu_conflicts_count", 0), T("tray_tooltip_conflicts"));
  for (ItemId& kid : it.ConflictKids) {
    kid = f.AddSubItem(it.Conflicts, "", T("tray_tooltip_conflict_slot"));
  }
  it.ConflictMore = f.AddSubItem(it.Conflicts, "", T("tray_tooltip_conflicts_more"));
  it.PendingProjects =
      f.AddItem(Tf("tray_menu_pending_projects_count", 0), T("tray_tooltip_pending_projects"));
  for (ItemId& kid : it.PendingKids) {
    kid = f.AddSubItem(it.PendingProjects, "", T("tray_tooltip_pending_project_slot"));
  }
  it.PendingMore = f.AddSubItem(it.PendingProjects, "", T("tray_tooltip_pending_more"));
  it.OpenDir = f.AddItem(T("tray_menu_open_watched_dir"), T("tray_tooltip_open_watched"));
  it.PauseResume = f.AddItem(T("tray_menu_pause"), T("tray_tooltip_pause"));
  it.DaemonControl = f.AddItem(T("tray_menu_daemon_stop"), T("tray_tooltip_daemon_control"));
  it.PauseFor = f.AddItem(T("tray_menu_pause_for"), T("tray_tooltip_pause_for"));
  it.PauseFor1H = f.AddSubItem(it.PauseFor, T("tray_menu_pause_for_1h"), "");
  it.PauseFor4H = f.AddSubItem(it.PauseFor, T("tray_menu_pause_for_4h"), "");
  it.PauseForRestart = f.AddSubItem(it.PauseFor, T("tray_menu_pause_for_restart"), "");
  it.PauseForCustom = f.AddSubItem(it.PauseFor, T("tray_menu_pause_for_custom"), "");
  it.OpenLogs = f.AddItem(T("tray_menu_open_logs"), T("tray_tooltip_open_logs"));
  it.OpenStatusReport =
      f.AddItem(T("tray_menu_open_status_report"), T("tray_tooltip_open_status_report"));
  it.OpenConfig = f.AddItem(T("tray_menu_open_config"), T("tray_tooltip_open_config"));
  f.AddSeparator();
  it.About = f.AddItem(T("tray_menu_about"), "");
  it.QuitProgram = f.AddItem(T("tray_menu_quit"), T("tray_tooltip_quit"));

  // Apply enables the two counters when there is something to list; Status it only relabels.
  for (ItemId id : {it.Status, it.Conflicts, it.PendingProjects}) f.SetEnabled(id, false);
  for (ItemId id : it.ConflictKids) f.SetVisible(id, false);
  for (ItemId id : it.PendingKids) f.SetVisible(id, false);
  f.SetVisible(it.ConflictMore, false);
  f.SetVisible(it.PendingMore, false);

  // Starts last, because the dispatcher's tasks use the ids in items_ and no lock guards those.
  StartClickLoop(ctx, tasks);
}

// An ended ctx wins over the given reason, so a feed that closes during shutdown is logged with
// the recorder's cause.
void Tray::EndLoop(const base::Context& ctx, std::string_view reason_when_live) {
  LogShutdown(
      log_, ctx.Done() ? "context cancelled: " + recorder_.Cause() : std::string(reason_when_live));
  facility_.Quit();
}

void Tray::Run(const base::Context& ctx, SnapshotChan ch, base::Duration active_window) {
  // The timer is the deadline of each wait for a snapshot; its schedule keeps its phase and drops
  // ticks that fell due while a snapshot was being applied.
  base::Time next_tick = clock_.Now().Add(active_window);
  for (;;) {
    // wait_ctx ends with ctx or at next_tick, whichever comes first. A snapshot leaves next_tick
    // alone, so a busy feed does not put off the re-apply.
    auto [wait_ctx, cancel] = base::WithDeadline(ctx, clock_, next_tick);
    base::Result<StatusSnapshot> snap = ch.Recv(wait_ctx);
    cancel();
    if (snap) {
      Apply(clock_.Now(), active_window, std::move(*snap), /*from_feed=*/true);
      continue;
    }
    if (base::Is(snap.error(), base::ErrChanClosed)) {
      EndLoop(ctx, "status feed closed (the supervised `torvelin status --watch` feed ended)");
      return;
    }
    // Asks ctx and not wait_ctx, which has also ended when only the tick fell due.
    if (ctx.Done()) {
      EndLoop(ctx, "");
      return;
    }
    // With a 5 s window, a tick due at 10 and now at 21, next_tick moves to 15, 20 and 25: one
    // re-apply stands for the missed ones and the phase holds. The window must be positive, or the
    // loop below would not end.
    const base::Time now = clock_.Now();
    while (!next_tick.After(now)) next_tick = next_tick.Add(active_window);
    Apply(now, active_window, LastSnapshot(), /*from_feed=*/false);
  }
}

// mu_ stays held across the facility calls, so nothing they run on this thread may call
// LastSnapshot or WatchedDir: a std::mutex cannot be locked twice by one thread.
void Tray::Apply(base::Time now, base::Duration active_window, StatusSnapshot snap,
                 bool from_feed) {
  std::lock_guard lock(mu_);
  if (from_feed) {
    // Activity needs two available snapshots in a row, so this must run before last_snap_ is
    // replaced. For unavailable, available, available at 0, 5 and 10 s, only the last one sets
    // last_active_.
    if (snap.DaemonAvailable && last_snap_.DaemonAvailable) last_active_ = now;
    last_feed_ = now;
  }
  last_snap_ = std::move(snap);
  StatusSnapshot& s = last_snap_;
  if (s.Info && !s.Info->WatchedDir.empty()) watched_dir_ = s.Info->WatchedDir;
  // The callback's answer replaces the pause flag in the snapshot before DeriveState sees it;
  // without a callback sync counts as not paused.
  const bool paused = options_.IsSyncPaused ? options_.IsSyncPaused() : false;
  if (s.Info) s.Info->Paused = paused;

  // A feed that has gone quiet (the child cannot start, say) must not leave the last answer of a
  // daemon nobody has heard from on show.
  const bool stale = !last_feed_.IsZero() && now.Sub(last_feed_) >= options_.StaleAfter;
  const TrayState state =
      stale ? TrayState::kError : DeriveState(s, last_active_, now, active_window);
  TrayFacility& f = facility_;
  if (state != cur_) {
    f.SetIcon(StateIcon(state));
    cur_ = state;
  }

  const DaemonInfo* info = s.Info ? &*s.Info : nullptr;
  std::string label = info && !info->WatchedDir.empty()
                          ? Tf("tray_menu_status_with_dir", StateText(state), info->WatchedDir)
                          : Tf("tray_menu_status_simple", StateText(state));
  if (info && info->PendingImports > 0)
    label += Tf("tray_menu_status_pending", info->PendingImports);
  f.SetLabel(items_.Status, label);
  f.SetTooltip(s.ConflictCount > 0 ? Tf("tray_tooltip_with_conflicts", label, s.ConflictCount)
                                   : label);

  f.SetLabel(items_.Conflicts, Tf("tray_menu_conflicts_count", s.ConflictCount));
  f.SetEnabled(items_.Conflicts, s.ConflictCount > 0);
  // Goes through all 16 slots, so those left over from a longer list are hidden again.
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (i < s.Conflicts.size())
      f.SetLabel(items_.ConflictKids[i], ConflictSlotLabel(s.Conflicts[i]));
    f.SetVisible(items_.ConflictKids[i], i < s.Conflicts.size());
  }
  // The casts keep comparison and subtraction signed; 20 conflicts give an overflow of 4.
  if (s.ConflictCount > static_cast<int64_t>(kSlotCount)) {
    f.SetLabel(items_.ConflictMore,
               Tf("tray_conflict_more_format", s.ConflictCount - static_cast<int64_t>(kSlotCount)));
  }
  f.SetVisible(items_.ConflictMore, s.ConflictCount > static_cast<int64_t>(kSlotCount));

  f.SetLabel(items_.PauseResume, paused ? T("tray_menu_resume") : T("tray_menu_pause"));
  f.SetLabel(items_.DaemonControl,
             s.DaemonAvailable ? T("tray_menu_daemon_stop") : T("tray_menu_daemon_start"));
  UpdateOpenWebStateLocked();

  const size_t n = info ? info->PendingProjects.size() : 0;
  f.SetLabel(items_.PendingProjects, Tf("tray_menu_pending_projects_count", n));
  f.SetEnabled(items_.PendingProjects, n > 0);
  for (size_t i = 0; i < kSlotCount; ++i) {
    // n is 0 when info is null, so info is only followed when it points to something.
    if (i < n) f.SetLabel(items_.PendingKids[i], PendingSlotLabel(info->PendingProjects[i]));
    f.SetVisible(items_.PendingKids[i], i < n);
  }
  if (n > kSlotCount)
    f.SetLabel(items_.PendingMore, Tf("tray_pending_more_format", n - kSlotCount));
  f.SetVisible(items_.PendingMore, n > kSlotCount);
}

// The caller must hold mu_, since last_snap_ is read here without locking.
void Tray::UpdateOpenWebStateLocked() {
  facility_.SetLabel(items_.OpenWeb, T("tray_menu_open_web"));
  facility_.SetEnabled(items_.OpenWeb, last_snap_.DaemonAvailable);
}

StatusSnapshot Tray::LastSnapshot() const {
  // The returned copy is made before the lock is released, so the caller can use it without mu_.
  std::lock_guard lock(mu_);
  return last_snap_;
}

std::string Tray::WatchedDir() const {
  std::lock_guard lock(mu_);
  return watched_dir_;
}

}  // namespace torvelin::tray
