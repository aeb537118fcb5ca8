/*
 * Turns a status snapshot into what the tray shows: one state, its text, and the labels of the
 * conflict and pending slots. DeriveState picks the state and StateText translates it; the label
 * functions share CutID to keep long ids short. Nothing is stored between calls.
 */
#include "cmd/torvelintray/tray_state.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "internal/i18n/catalog.h"

namespace torvelin::tray {

namespace {

constexpr size_t kSlotIDBytes = 40;

// id cut to its first 40 bytes (never inside a UTF-8 sequence) followed by "…" when longer.
std::string CutID(std::string_view id) {
  if (id.size() <= kSlotIDBytes) return std::string(id);
  // Steps back while the first byte left out continues a character: if a two-byte character fills
  // bytes 39 and 40, the cut moves to 39.
  size_t end = kSlotIDBytes;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return std::string(id.substr(0, end)) + "…";
}

}  // namespace

std::string StateText(TrayState state) {
  switch (state) {
    case TrayState::kIdle:
      return i18n::T("tray_state_idle");
    case TrayState::kActive:
      return i18n::T("tray_state_active");
    case TrayState::kPaused:
      return i18n::T("tray_state_paused");
    case TrayState::kConflict:
      return i18n::T("tray_state_conflict");
    case TrayState::kError:
      return i18n::T("tray_state_error");
  }
  return i18n::T("tray_state_unknown");
}

TrayState DeriveState(const StatusSnapshot& snap, base::Time last_active, base::Time now,
                      base::Duration active_window) {
  if (!snap.DaemonAvailable) return TrayState::kError;
  const DaemonInfo* info = snap.Info ? &*snap.Info : nullptr;
  // The first match wins, so a paused daemon with a conflict shows kConflict.
  if (snap.ConflictCount > 0 || (info && (info->OverHighWatermark || info->OverEmergency))) {
    return TrayState::kConflict;
  }
  if (info && info->Paused) return TrayState::kPaused;
  base::Time activity = info && !info->LastActivity.IsZero() ? info->LastActivity : last_active;
  // With a window of one minute, activity 59 s ago is kActive and 60 s ago kIdle.
  if (!activity.IsZero() && now.Sub(activity) < active_window) return TrayState::kActive;
  return TrayState::kIdle;
}

std::string ConflictSlotLabel(const Conflict& conflict) {
  std::string label = CutID(conflict.ArtifactID);
  if (!conflict.Kind.empty()) label += "  (" + conflict.Kind + ")";
  return label;
}

std::string PendingSlotLabel(const PendingProject& project) {
  std::string label;
  if (auto id = project.find("id"); id != project.end() && id->second.IsString()) {
    label = CutID(id->second.AsString());
  }
  if (auto count = project.find("artifactCount");
      count != project.end() && count->second.IsNumber()) {
    base::Result<double> v = count->second.AsDouble();
    // 2.9 shows as 2 artifacts; 0.5 truncates to 0 and adds nothing.
    if (v && std::trunc(*v) >= 1) label += fmt::format("  ({:.0f} artifacts)", std::trunc(*v));
  }
  return label;
}

}  // namespace torvelin::tray
