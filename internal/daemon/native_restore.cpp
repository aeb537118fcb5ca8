/*
 * Joins two holds into one restore lease: the lock file is taken first, the sync engine's gate
 * second, and the lease checks and releases both. Apart from that, a hook turns a backup
 * identifier into a directory, runs the manager's restore on it and encodes the result as JSON. On
 * either path the first step that fails ends the work with its error.
 */
#include "internal/daemon/native_restore.h"

#include "internal/base/json_record.h"

namespace torvelin::daemon {

namespace {

class DaemonRestoreLease final : public nativebackup::NativeRestoreLease {
 public:
  DaemonRestoreLease(std::unique_ptr<nativebackup::NativeRestoreLease> lock,
                     std::unique_ptr<syncd::NativeRestoreGateLease> gate)
      : lock_(std::move(lock)), gate_(std::move(gate)) {}
  // Runs after an explicit Close too, so both held leases must bear a second Close.
  ~DaemonRestoreLease() override { (void)Close(); }

  base::Error CheckCurrent() override {
    TV_TRY_ERR(lock_->CheckCurrent());
    return gate_->CheckCurrent();
  }
  // The gate first: imports may go on while the lock file is let go.
  base::Error Close() override {
    gate_->Close();
    return lock_->Close();
  }

 private:
  std::unique_ptr<nativebackup::NativeRestoreLease> lock_;
  std::unique_ptr<syncd::NativeRestoreGateLease> gate_;
};

}  // namespace

base::Result<std::unique_ptr<nativebackup::NativeRestoreLease>>
OrchestratorNativeRestoreCoordinator::AcquireRestoreLease(
    const base::Context& ctx, const std::vector<nativebackup::NativeTarget>& targets) {
  TV_ASSIGN_OR_RETURN(auto lock, lock_.AcquireRestoreLease(ctx, targets));
  auto gate = orch_.AcquireNativeRestore(ctx);
  // The lock file is already held here; it is let go at once, and the caller gets the gate's
  // error, not one from closing.
  if (!gate) {
    (void)lock->Close();
    return std::unexpected(gate.error());
  }
  return std::make_unique<DaemonRestoreLease>(std::move(lock), std::move(*gate));
}

NativeRestorer NativeRestoreControlHook(nativemanager::Manager& manager) {
  // Captures the manager by reference, so it must outlive the returned hook.
  return [&manager](const base::Context& ctx, const std::string& backup_id,
                    const std::string& agent) -> base::Result<base::RawJSON> {
    TV_ASSIGN_OR_RETURN(std::string dir,
                        nativemanager::ResolveBackupDir(manager.BackupsRoot(), backup_id));
    TV_ASSIGN_OR_RETURN(nativebackup::RestoreResult result, manager.Restore(ctx, dir, agent));
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(result));
    return base::RawJSON{json};
  };
}

}  // namespace torvelin::daemon
