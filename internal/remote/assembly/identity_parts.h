#pragma once
// The account-identity parts of the daemon's remote stack: the security-epoch coordinator that
// the daemon shares among the remote publisher, the inbound admission and the trust coordinators,
// the generation-activation pending gate that the publisher and the inbound admission ask for
// every scope they touch, and the start-up step that finishes an interrupted existing-account
// genesis and checks every pending device transition
// before the remote plug-in starts. The factory of the whole remote stack derives from
// IdentityRemoteParts and adds the parts of the other packages.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/remote_stack.h"
#include "internal/remote/trust/devicetransition/installer.h"
#include "internal/remote/trust/generationactivation/gate.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remote::assembly {

// The daemon's handle on the one security-epoch coordinator of its identity root.
class SecurityEpochHandle final : public daemon::SecurityEpochCoordinator {
 public:
  explicit SecurityEpochHandle(std::string identity_root)
      : coordinator_(std::move(identity_root)) {}
  securityepoch::Coordinator& Coordinator() { return coordinator_; }

 private:
  securityepoch::Coordinator coordinator_;
};

// The daemon's handle on the pending gate of its identity root. Check is safe from any task.
class PendingGateHandle final : public daemon::GenerationActivationGate {
 public:
  explicit PendingGateHandle(std::string identity_root) : gate_{std::move(identity_root)} {}
  // Success when scope ("account" or a namespace ID) may publish and admit.
  [[nodiscard]] base::Error Check(std::string_view scope) const { return gate_.Check(scope); }

 private:
  remote::trust::generationactivation::PendingGate gate_;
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
    return remote::assembly::RecoverExistingAccountGenesis(ctx, identity_root, coordinator);
  }
  // Checks every pending device transition journal under identity_root before the plug-in starts
  // (the checker's errors unchanged); a journal of the roster renewal coordinator is its own.
  base::Error ValidatePendingDeviceTransition(const std::string& identity_root) override {
    const auto pending = remote::trust::devicetransition::ValidatePending(identity_root);
    return pending ? base::Error() : pending.error();
  }
  std::shared_ptr<daemon::GenerationActivationGate> NewPendingGate(
      const std::string& identity_root) override {
    return std::make_shared<PendingGateHandle>(identity_root);
  }
};

}  // namespace torvelin::remote::assembly
