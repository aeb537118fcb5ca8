/*
 * Reads the shared pause state through a Store built afresh for each call, passing the clock's
 * current time to judge whether a pause holds.
 */
#include "cmd/torvelintray/pause.h"

#include "internal/pausestate/pause_store.h"

namespace torvelin::tray {

bool SyncPaused(const std::optional<std::string>& state_dir, base::Clock& clock,
                base::Logger& log) {
  if (!state_dir) {
    log.Info("sync pause: cannot resolve state dir");
    return false;
  }
  pausestate::Store store(pausestate::DefaultPath(*state_dir), clock);
  return store.IsPaused("", clock.Now()).Paused;
}

}  // namespace torvelin::tray
