/*
 * Runs the existing-account genesis recovery on the coordinator the daemon already holds,
 * unwrapping it from its interface first, and reports whether a genesis was completed.
 */
#include "internal/remote/assembly/identity_parts.h"

#include "internal/identity/genesis_installer.h"

namespace torvelin::remote::assembly {

base::Result<bool> RecoverExistingAccountGenesis(const base::Context& ctx,
                                                 const std::string& identity_root,
                                                 daemon::SecurityEpochCoordinator& coordinator) {
  // The interface is narrowed because the installer needs the underlying coordinator, which the
  // handle exposes; another implementation yields an error before anything is recovered.
  auto* handle = dynamic_cast<SecurityEpochHandle*>(&coordinator);
  if (handle == nullptr) {
    return std::unexpected(base::NewError("daemon: security epoch coordinator of another kind"));
  }
  identity::ExistingAccountGenesisInstaller installer;
  installer.IdentityRoot = identity_root;
  installer.Coordinator = &handle->Coordinator();
  TV_ASSIGN_OR_RETURN(const identity::ExistingAccountGenesisRecovery recovered,
                      installer.Recover(ctx));
  return recovered.Completed;
}

}  // namespace torvelin::remote::assembly
