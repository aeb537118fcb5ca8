#pragma once
// The one concrete set of the remote stack's parts: the relay link (the runner, its relay and
// trust calls, the recipient resolver), the account identity and plug-in host parts, the trust
// drivers, the roster provider, the device keys, the role service and the inbound durable stores.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/remote_stack.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/trust_parts.h"

namespace torvelin::remote::assembly {

class RelayRemoteParts : public TrustRemoteParts {
 public:
  // environment: the daemon's own, which the plug-in inherits.
  RelayRemoteParts(const plugin::compiledtrust::CompiledTrust& trust,
                   std::vector<std::string> environment)
      : TrustRemoteParts(trust), environment_(std::move(environment)) {}

  daemon::PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable,
                                         const daemon::CommandPreparer& preparer) override;
  std::shared_ptr<daemon::RemoteRunner> NewRunner(const daemon::RemoteRunnerOptions& o) override;
  std::shared_ptr<daemon::RemotePublisher> NewPublisher(const base::Context& ctx,
                                                        daemon::RemoteRunner& runner,
                                                        const std::string& outbox_dir,
                                                        base::Logger& log) override;
  daemon::RemoteDurableStores NewDurableStores(const std::string& inbox_dir,
                                               const std::string& cursors_dir,
                                               const std::string& gaps_dir) override;
  std::shared_ptr<syncd::DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store& secrets) override;
  std::shared_ptr<syncd::VerifiedRosterProvider> NewVerifiedRosterProvider(
      const std::string& identity_root) override;
  // The inbound pipeline's cutover decision; also tells the runner, whose negotiation accepts a
  // durable mode only with signed envelopes.
  bool EnvelopeV2CutoverRequired(const base::Context& ctx, const std::string& identity_root,
                                 syncd::VerifiedRosterProvider& rosters) override;
  std::shared_ptr<daemon::RemoteRecipientResolver> NewRecipientResolver(
      const base::Context& ctx, daemon::RemoteRunner& lister,
      std::function<std::string()> device_id,
      std::function<base::Result<std::vector<uint8_t>>()> self_public, base::Logger& log,
      base::Duration ttl) override;
  void InstallInboundHandlers(const daemon::RemoteInboundDeps& deps) override;
  std::vector<std::shared_ptr<daemon::RemoteLoop>> NewRemoteSyncLoops(
      const daemon::RemoteSyncLoopDeps& deps) override;
  std::shared_ptr<daemon::RoleService> NewRoleService(
      daemon::RemoteRunner& transport, std::function<daemon::RoleIdentity()> identity,
      base::Logger& log, base::Duration ttl) override;

 private:
  std::vector<std::string> environment_;
  // The state directory, learnt from the runner's options (its trust root lies in it); the
  // recipient pins are kept there.
  std::string state_dir_;
  std::weak_ptr<RemoteRunner> runner_;
};

}  // namespace torvelin::remote::assembly
