#pragma once
// Whether sync is paused, as the menu shows it: the pause file that every process shares.

#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace torvelin::tray {

// Whether the pause file (sync-pause.json in the state directory) holds a global pause in force
// now; per-agent pauses do not count, and a file that cannot be read counts as not paused.
// Without a state directory: logged "sync pause: cannot resolve state dir", false.
bool SyncPaused(const std::optional<std::string>& state_dir, base::Clock& clock, base::Logger& log);

}  // namespace torvelin::tray
