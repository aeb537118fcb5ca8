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
  f.SetIcon(StateIcon(TrayState::kError));
  f.SetTooltip(T("tray_tooltip_starting"));

  Items& it = items_;
  it.open_web = f.AddItem(T("tray_menu_open_web"), T("tray_tooltip_open_web"));
  f.AddSeparator();
  it.status = f.AddItem(T("tray_menu_status_starting"), "");
  f.AddSeparator();
  it.conflicts = f.AddItem(Tf("tray_menu_conflicts_count", 0), T("tray_tooltip_conflicts"));
  for (ItemId& kid : it.conflict_kids) {
    kid = f.AddSubItem(it.conflicts, "", T("tray_tooltip_conflict_slot"));
  }
  it.conflict_more = f.AddSubItem(it.conflicts, "", T("tray_tooltip_conflicts_more"));
  it.pending_projects =
      f.AddItem(Tf("tray_menu_pending_projects_count", 0), T("tray_tooltip_pending_projects"));
  for (ItemId& kid : it.pending_kids) {
    kid = f.AddSubItem(it.pending_projects, "", T("tray_tooltip_pending_project_slot"));
  }
  it.pending_more = f.AddSubItem(it.pending_projects, "", T("tray_tooltip_pending_more"));
  it.open_dir = f.AddItem(T("tray_menu_open_watched_dir"), T("tray_tooltip_open_watched"));
  it.pause_resume = f.AddItem(T("tray_menu_pause"), T("tray_tooltip_pause"));
  it.daemon_control = f.AddItem(T("tray_menu_daemon_stop"), T("tray_tooltip_daemon_control"));
  it.pause_for = f.AddItem(T("tray_menu_pause_for"), T("tray_tooltip_pause_for"));
  it.pause_for_1h = f.AddSubItem(it.pause_for, T("tray_menu_pause_for_1h"), "");
  it.pause_for_4h = f.AddSubItem(it.pause_for, T("tray_menu_pause_for_4h"), "");
  it.pause_for_restart = f.AddSubItem(it.pause_for, T("tray_menu_pause_for_restart"), "");
  it.pause_for_custom = f.AddSubItem(it.pause_for, T("tray_menu_pause_for_custom"), "");
  it.open_logs = f.AddItem(T("tray_menu_open_logs"), T("tray_tooltip_open_logs"));
  it.open_status_report =
      f.AddItem(T("tray_menu_open_status_report"), T("tray_tooltip_open_status_report"));
  it.open_config = f.AddItem(T("tray_menu_open_config"), T("tray_tooltip_open_config"));
  f.AddSeparator();
  it.about = f.AddItem(T("tray_menu_about"), "");
  it.quit = f.AddItem(T("tray_menu_quit"), T("tray_tooltip_quit"));

  for (ItemId id : {it.status, it.conflicts, it.pending_projects}) f.SetEnabled(id, false);
  for (ItemId id : it.conflict_kids) f.SetVisible(id, false);
  for (ItemId id : it.pending_kids) f.SetVisible(id, false);
  f.SetVisible(it.conflict_more, false);
  f.SetVisible(it.pending_more, false);

  if (base::Error err = tasks.Spawn([this, ctx] { ClickLoop(ctx); })) {
    log_.Info("tray: click dispatcher not started: " + err.Message());
  }
}

void Tray::ClickLoop(const base::Context& ctx) {
  // The quit item is the one action of the menu so far; clicks on the other items find no
  // receiver and are dropped.
  if (facility_.WaitClick(ctx, items_.quit)) return;  // the program is ending
  recorder_.Record(kCauseQuitItem);
  LogShutdown(log_, kCauseQuitItem);
  facility_.Quit();
}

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
    if (ctx.Done()) {
      EndLoop(ctx, "");
      return;
    }
    const base::Time now = clock_.Now();
    while (!next_tick.After(now)) next_tick = next_tick.Add(active_window);
    Apply(now, active_window, LastSnapshot(), /*from_feed=*/false);
  }
}

void Tray::Apply(base::Time now, base::Duration active_window, StatusSnapshot snap,
                 bool from_feed) {
  std::lock_guard lock(mu_);
  if (from_feed) {
    if (snap.DaemonAvailable && last_snap_.DaemonAvailable) last_active_ = now;
    last_feed_ = now;
  }
  last_snap_ = std::move(snap);
  StatusSnapshot& s = last_snap_;
  if (s.Info && !s.Info->WatchedDir.empty()) watched_dir_ = s.Info->WatchedDir;
  const bool paused = options_.sync_paused ? options_.sync_paused() : false;
  if (s.Info) s.Info->Paused = paused;

  // A feed that has gone quiet (the child cannot start, say) must not leave the last answer of a
  // daemon nobody has heard from on show.
  const bool stale = !last_feed_.IsZero() && now.Sub(last_feed_) >= options_.stale_after;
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
  f.SetLabel(items_.status, label);
  f.SetTooltip(s.ConflictCount > 0 ? Tf("tray_tooltip_with_conflicts", label, s.ConflictCount)
                                   : label);

  f.SetLabel(items_.conflicts, Tf("tray_menu_conflicts_count", s.ConflictCount));
  f.SetEnabled(items_.conflicts, s.ConflictCount > 0);
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (i < s.Conflicts.size())
      f.SetLabel(items_.conflict_kids[i], ConflictSlotLabel(s.Conflicts[i]));
    f.SetVisible(items_.conflict_kids[i], i < s.Conflicts.size());
  }
  if (s.ConflictCount > static_cast<int64_t>(kSlotCount)) {
    f.SetLabel(items_.conflict_more,
               Tf("tray_conflict_more_format", s.ConflictCount - static_cast<int64_t>(kSlotCount)));
  }
  f.SetVisible(items_.conflict_more, s.ConflictCount > static_cast<int64_t>(kSlotCount));

  f.SetLabel(items_.pause_resume, paused ? T("tray_menu_resume") : T("tray_menu_pause"));
  f.SetLabel(items_.daemon_control,
             s.DaemonAvailable ? T("tray_menu_daemon_stop") : T("tray_menu_daemon_start"));
  UpdateOpenWebStateLocked();

  const size_t n = info ? info->PendingProjects.size() : 0;
  f.SetLabel(items_.pending_projects, Tf("tray_menu_pending_projects_count", n));
  f.SetEnabled(items_.pending_projects, n > 0);
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (i < n) f.SetLabel(items_.pending_kids[i], PendingSlotLabel(info->PendingProjects[i]));
    f.SetVisible(items_.pending_kids[i], i < n);
  }
  if (n > kSlotCount)
    f.SetLabel(items_.pending_more, Tf("tray_pending_more_format", n - kSlotCount));
  f.SetVisible(items_.pending_more, n > kSlotCount);
}

void Tray::UpdateOpenWebStateLocked() {
  facility_.SetLabel(items_.open_web, T("tray_menu_open_web"));
  facility_.SetEnabled(items_.open_web, last_snap_.DaemonAvailable);
}

StatusSnapshot Tray::LastSnapshot() const {
  std::lock_guard lock(mu_);
  return last_snap_;
}

std::string Tray::WatchedDir() const {
  std::lock_guard lock(mu_);
  return watched_dir_;
}

}  // namespace torvelin::tray
