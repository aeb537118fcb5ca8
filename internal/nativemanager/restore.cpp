// The manager's restore entries: a restore, and the recovery of interrupted ones, each under the
// operation lock and a lease of the current restore coordinator.

#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::nativemanager {

std::string Manager::RestoreLockPath() const { return local_restore_.LockPath(); }

void Manager::SetRestoreCoordinator(nativebackup::NativeRestoreCoordinator* coordinator) {
  base::MutexLock lock(mu_);
  restore_coordinator_ = coordinator;
}

nativebackup::NativeRestoreCoordinator* Manager::RestoreCoordinator() {
  base::MutexLock lock(mu_);
  return restore_coordinator_ != nullptr ? restore_coordinator_ : &local_restore_;
}

base::Result<nativebackup::RestoreResult> Manager::Restore(const base::Context& ctx,
                                                           const std::string& backup_dir,
                                                           const std::string& agent) {
  if (!agent_roots_) return std::unexpected(base::NewError("native backup manager unavailable"));
  base::MutexLock op(op_mu_);
  nativebackup::NativeRestoreOptions opts;
  opts.Agent = agent;
  opts.CurrentAgentRoots = nativeroots::WithNativeBackupContentExclusions(agent_roots_());
  opts.Coordinator = RestoreCoordinator();
  opts.ManifestKeyPath = ManifestKeyPath();
  opts.ExcludeTarget = nativeroots::NativeBackupDynamicTargetExcluded;
  opts.Logger = logger_;
  opts.Clock = clock_;
  return nativebackup::RestoreWithOptions(ctx, backup_dir, opts);
}

base::Error Manager::RecoverInterruptedRestores(const base::Context& ctx) {
  if (!agent_roots_) return base::NewError("native backup manager unavailable");
  base::MutexLock op(op_mu_);
  return nativebackup::RecoverNativeRestoreJournals(ctx, backups_root_, agent_roots_(),
                                                    *RestoreCoordinator());
}

}  // namespace torvelin::nativemanager
