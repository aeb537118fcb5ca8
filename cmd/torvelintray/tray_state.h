#pragma once
// The tray's five states, the rule that derives one from a snapshot, and the texts of the menu's
// conflict and pending-project slots.

#include <string>

#include "cmd/torvelintray/snapshot.h"
#include "internal/base/time.h"

namespace torvelin::tray {

enum class TrayState : int {
  kIdle = 0,
  kActive = 1,
  kPaused = 2,
  kConflict = 3,
  kError = 4,
};

// The state's catalog text ("idle", "active", "paused", "attention", "stopped"; "unknown" for a
// value outside the five).
std::string StateText(TrayState state);

// The first rule that holds: the daemon is not available: error; conflicts, or the store above
// its high watermark or emergency quota: conflict; paused (as the pause file says, written into
// the snapshot): paused; the activity time (the daemon's lastActivity, else the tray's own
// last_active mark) less than active_window before now: active; otherwise idle.
TrayState DeriveState(const StatusSnapshot& snap, base::Time last_active, base::Time now,
                      base::Duration active_window);

// A conflict slot's label: the artifact ID (cut to 40 bytes, then "…"), then "  (<kind>)" when
// the kind is not empty.
std::string ConflictSlotLabel(const Conflict& conflict);

// A pending-project slot's label: the "id" when it is a text (cut to 40 bytes, then "…"), then
// "  (<n> artifacts)" when "artifactCount" is a number whose whole part n is above 0.
std::string PendingSlotLabel(const PendingProject& project);

}  // namespace torvelin::tray
