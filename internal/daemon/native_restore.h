#pragma once
// The daemon's side of native restores: the lease over the sync engine's native-restore gate, and
// the control command "native-restore" over the native backup manager.

#include <string>

#include "internal/daemon/control.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativemanager/manager.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {

// The restore lease inside the daemon: the lock file that restores outside the daemon take
// (waited for up to its time-out), then the engine's native-restore gate, which waits for running
// imports and holds new ones back. The lease is current while both are held and no newer engine
// lease was handed out.
class OrchestratorNativeRestoreCoordinator final : public nativebackup::NativeRestoreCoordinator {
 public:
  OrchestratorNativeRestoreCoordinator(syncd::Orchestrator& orch, std::string lock_path)
      : orch_(orch), lock_(std::move(lock_path)) {}
  base::Result<std::unique_ptr<nativebackup::NativeRestoreLease>> AcquireRestoreLease(
      const base::Context& ctx, const std::vector<nativebackup::NativeTarget>& targets) override;

 private:
  syncd::Orchestrator& orch_;
  nativebackup::LocalRestoreCoordinator lock_;
};

// The control hook: the backup identifier resolved under the manager's backups root, then the
// manager's restore; the result as the response's data.
NativeRestorer NativeRestoreControlHook(nativemanager::Manager& manager);

}  // namespace torvelin::daemon
