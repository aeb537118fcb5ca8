#pragma once
// The account-identity parts of the daemon's remote stack: the security-epoch coordinator that
// the daemon shares among the remote publisher, the inbound admission and the trust coordinators,
// and the start-up step that finishes an interrupted existing-account genesis before the remote
// plug-in starts. The factory of the whole remote stack derives from IdentityRemoteParts and
// adds the parts of the other packages.

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/remote_stack.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remoteparts {

// The daemon's handle on the one security-epoch coordinator of its identity root.
class SecurityEpochHandle final : public daemon::SecurityEpochCoordinator {
 public:
  explicit SecurityEpochHandle(std::string identity_root)
      : coordinator_(std::move(identity_root)) {}
  securityepoch::Coordinator& Coordinator() { return coordinator_; }

 private:
  securityepoch::Coordinator coordinator_;
};

// Finishes or checks an interrupted existing-account genesis under identity_root with the
// daemon's coordinator (which must be a SecurityEpochHandle, else "daemon: security epoch
// coordinator of another kind"); whether one was finished. The installer's errors unchanged.
base::Result<bool> RecoverExistingAccountGenesis(const base::Context& ctx,
                                                 const std::string& identity_root,
                                                 daemon::SecurityEpochCoordinator& coordinator);

class IdentityRemoteParts : public daemon::RemoteParts {
 public:
  std::shared_ptr<daemon::SecurityEpochCoordinator> NewSecurityEpochCoordinator(
      const std::string& identity_root) override {
    return std::make_shared<SecurityEpochHandle>(identity_root);
  }
  base::Result<bool> RecoverExistingAccountGenesis(
      const base::Context& ctx, const std::string& identity_root,
      daemon::SecurityEpochCoordinator& coordinator) override {
    return remoteparts::RecoverExistingAccountGenesis(ctx, identity_root, coordinator);
  }
};

}  // namespace torvelin::remoteparts
