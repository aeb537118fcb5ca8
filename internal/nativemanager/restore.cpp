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

void Manager::SetRestoreRoots(std::function<std::vector<AgentRoots>()> roots) {
  base::MutexLock lock(mu_);
  restore_roots_ = std::move(roots);
}

std::vector<AgentRoots> Manager::RestoreRoots() {
  std::function<std::vector<AgentRoots>()> roots;
  {
    base::MutexLock lock(mu_);
    roots = restore_roots_;
  }
  return roots ? roots() : agent_roots_();
}

nativebackup::NativeRestoreCoordinator* Manager::RestoreCoordinator() {
  base::MutexLock lock(mu_);
  return restore_coordinator_ != nullptr ? restore_coordinator_ : &local_restore_;
}

namespace {

// Hands out the inner coordinator's leases, waited for under lease_ctx whatever the restore's
// own context is.
class LeaseContextCoordinator final : public nativebackup::NativeRestoreCoordinator {
 public:
  LeaseContextCoordinator(nativebackup::NativeRestoreCoordinator& inner, base::Context lease_ctx)
      : inner_(inner), lease_ctx_(std::move(lease_ctx)) {}
  base::Result<std::unique_ptr<nativebackup::NativeRestoreLease>> AcquireRestoreLease(
      const base::Context& /*ctx*/,
      const std::vector<nativebackup::NativeTarget>& targets) override {
    return inner_.AcquireRestoreLease(lease_ctx_, targets);
  }

 private:
  nativebackup::NativeRestoreCoordinator& inner_;
  const base::Context lease_ctx_;
};

}  // namespace

base::Result<nativebackup::RestoreResult> Manager::Restore(const base::Context& ctx,
                                                           const std::string& backup_dir,
                                                           const std::string& agent) {
  return Restore(ctx, ctx, backup_dir, agent);
}

base::Result<nativebackup::RestoreResult> Manager::Restore(const base::Context& ctx,
                                                           const base::Context& lease_ctx,
                                                           const std::string& backup_dir,
                                                           const std::string& agent) {
  if (!agent_roots_) return std::unexpected(base::NewError("native backup manager unavailable"));
  base::MutexLock op(op_mu_);
  LeaseContextCoordinator coordinator(*RestoreCoordinator(), lease_ctx);
  nativebackup::NativeRestoreOptions opts;
  opts.Agent = agent;
  opts.CurrentAgentRoots = nativeroots::WithNativeBackupContentExclusions(RestoreRoots());
  opts.Coordinator = &coordinator;
  opts.ManifestKeyPath = ManifestKeyPath();
  // The journal and the pre-restore snapshot live in the backups root whatever folder the
  // snapshot comes from: RecoverInterruptedRestores finds them there, and no sweep of a
  // scratch folder removes them.
  opts.StateParent = backups_root_;
  opts.ExcludeTarget = nativeroots::NativeBackupDynamicTargetExcluded;
  opts.Logger = logger_;
  opts.Clock = clock_;
  opts.AfterStep = ops_.RestoreAfterStep;
  return nativebackup::RestoreWithOptions(ctx, backup_dir, opts);
}

base::Error Manager::RecoverInterruptedRestores(const base::Context& ctx) {
  if (!agent_roots_) return base::NewError("native backup manager unavailable");
  base::MutexLock op(op_mu_);
  return nativebackup::RecoverNativeRestoreJournals(ctx, backups_root_, RestoreRoots(),
                                                    *RestoreCoordinator());
}

}  // namespace torvelin::nativemanager
