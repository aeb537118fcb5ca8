#pragma once
// The trust-coordination parts of the daemon's remote stack: the generation activation driver, the
// roster renewal driver and the device transition service, each a loop the serve loop runs on a
// task of its own. They reach the relay through the daemon's runner, which must also serve the
// trust drivers' relay calls (remote::trust::drivers::TrustRunner), and load this device's keys
// from the secret store on every use. The factory of the whole remote stack derives from
// TrustRemoteParts.

#include <memory>

#include "internal/daemon/remote_stack.h"
#include "internal/remote/assembly/join_parts.h"
#include "internal/remote/assembly/plugin_host_parts.h"

namespace torvelin::remote::assembly {

// The activation driver over o: its identity root, runner, secret store, logger, interval (5 s
// when not positive) and trigger. Null when o lacks the identity root, the runner or the secret
// store, or its runner does not serve the trust drivers' calls.
std::shared_ptr<daemon::RemoteLoop> NewGenerationActivationDriverLoop(
    const daemon::RemoteDriverOptions& o);

// The renewal driver over o: as above, with the daemon's security-epoch coordinator (which must be
// a SecurityEpochHandle) and an interval of 60 s when not positive; o's trigger is not used.
std::shared_ptr<daemon::RemoteLoop> NewRosterRenewalDriverLoop(
    const daemon::RemoteDriverOptions& o);

// The device transition service over o (identity root, runner, secret store, security-epoch
// coordinator, logger, interval 5 s when not positive), the remote publisher and the recipient
// resolver. Null when o lacks the identity root, the runner or the secret store, its runner does
// not serve the transition calls (remote::trust::devicetransition::TransitionRemote) or its
// coordinator is not a SecurityEpochHandle. A publisher that does not serve the security cutover
// (remote::trust::devicetransition::SecurityCutoverPublisher) refuses it as a publisher without a
// durable outbox does, so a transition stops before its cutover and its journal keeps the scope
// closed.
std::shared_ptr<daemon::DeviceTransitionService> NewDeviceTransitionServiceLoop(
    const daemon::RemoteDriverOptions& o, daemon::RemotePublisher& publisher,
    daemon::RemoteRecipientResolver& recipients);

class TrustRemoteParts : public PluginHostRemoteParts {
 public:
  using PluginHostRemoteParts::PluginHostRemoteParts;

  std::shared_ptr<daemon::RemoteLoop> NewGenerationActivationDriver(
      const daemon::RemoteDriverOptions& o) override {
    return NewGenerationActivationDriverLoop(o);
  }
  std::shared_ptr<daemon::RemoteLoop> NewRosterRenewalDriver(
      const daemon::RemoteDriverOptions& o) override {
    return NewRosterRenewalDriverLoop(o);
  }
  // The engine's republish sweep (after a membership change): its count, or its first error.
  base::Result<int64_t> RepublishLocalRemoteHeads(const base::Context& ctx,
                                                  syncd::Orchestrator& engine) override {
    auto out = engine.RepublishLocalRemoteHeads(ctx);
    if (out.Err) return std::unexpected(out.Err);
    return out.Count;
  }

  std::shared_ptr<daemon::DeviceTransitionService> NewDeviceTransitionService(
      const daemon::RemoteDriverOptions& o, daemon::RemotePublisher& publisher,
      daemon::RemoteRecipientResolver& recipients) override {
    return NewDeviceTransitionServiceLoop(o, publisher, recipients);
  }
  std::shared_ptr<daemon::JoinService> NewJoinService(
      const daemon::RemoteDriverOptions& o) override {
    return NewAccountJoinService(o);
  }
};

}  // namespace torvelin::remote::assembly
