/*
 * Builds the trust-side loops the daemon runs: generation activation, roster renewal and device
 * transition. Each factory casts the abstract handles in the options to the concrete interfaces
 * its driver needs and returns null when one is absent or of another kind, so a caller must test
 * the result before using it. Otherwise it creates one shared object that owns the driver together
 * with the identity source it reads, and then fills in the driver's remaining fields. That wiring
 * has to be finished before Run is called. The runner, security handle, publisher and recipient
 * resolver are only borrowed and must outlive the loop.
 */
#include "internal/remote/assembly/trust_parts.h"

#include "internal/keys/device_identity.h"
#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/trust/devicetransition/service.h"
#include "internal/remote/trust/drivers/drivers.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/secrets/store.h"

namespace torvelin::remote::assembly {

namespace {

// A driver and the device identity source it reads, kept together for as long as the loop lives.
template <class DriverType>
class DriverLoop : public daemon::RemoteLoop {
 public:
  // The driver keeps a raw pointer to the sibling member, so the object must stay where it was
  // built; a copy's driver would still point into the original. The factories construct it in
  // place with make_shared.
  explicit DriverLoop(secrets::Store& secrets)
      : identity_(keys::DeviceIdentityStore{keys::NewAtomicSecretsStore(secrets)}) {
    driver_.Identity = &identity_;
  }
  DriverType& Driver() { return driver_; }
  void Run(const base::Context& ctx) override { driver_.Run(ctx); }

 private:
  // Declared before the driver so that it is destroyed after it; swapping the two would leave the
  // driver with a dangling pointer during destruction.
  remote::trust::generationactivation::DeviceIdentityStoreSource identity_;
  DriverType driver_;
};

// The activation driver's loop also tells status where the account's activation stands.
class ActivationLoop final : public DriverLoop<remote::trust::drivers::GenerationActivationDriver>,
                             public daemon::ActivationStateSource {
 public:
  using DriverLoop::DriverLoop;
  // Takes the driver's state into a local first, so the moves empty only that local and a later
  // call still finds the driver's own strings.
  daemon::RemoteActivation AccountActivation() override {
    remote::trust::drivers::ActivationState s = Driver().AccountState();
    return {std::move(s.State), std::move(s.Reason)};
  }
};

// Null for an empty identity root, no secrets store, or a runner that is null or does not
// implement TrustRunner, as dynamic_cast of a null pointer yields null. A non-null result
// therefore also proves that o.Secrets can be dereferenced, which both callers rely on.
remote::trust::drivers::TrustRunner* TrustRunnerOf(const daemon::RemoteDriverOptions& o) {
  if (o.IdentityRoot.empty() || o.Secrets == nullptr) return nullptr;
  return dynamic_cast<remote::trust::drivers::TrustRunner*>(o.Runner);
}

}  // namespace

std::shared_ptr<daemon::RemoteLoop> NewGenerationActivationDriverLoop(
    const daemon::RemoteDriverOptions& o) {
  remote::trust::drivers::TrustRunner* runner = TrustRunnerOf(o);
  if (runner == nullptr) return nullptr;
  auto loop = std::make_shared<ActivationLoop>(*o.Secrets);
  remote::trust::drivers::GenerationActivationDriver& d = loop->Driver();
  d.IdentityRoot = o.IdentityRoot;
  d.Runner = runner;
  d.Logger = o.Logger;
  d.Interval = o.Interval;
  d.Trigger = o.Trigger;
  return loop;
}

// Needs a SecurityEpochHandle besides what activation needs, since the driver works on the
// coordinator inside it. The options' Trigger is not passed on here; only the interval is.
std::shared_ptr<daemon::RemoteLoop> NewRosterRenewalDriverLoop(
    const daemon::RemoteDriverOptions& o) {
  remote::trust::drivers::TrustRunner* runner = TrustRunnerOf(o);
  auto* security = dynamic_cast<SecurityEpochHandle*>(o.Security);
  if (runner == nullptr || security == nullptr) return nullptr;
  auto loop = std::make_shared<DriverLoop<remote::trust::drivers::RosterRenewalDriver>>(*o.Secrets);
  remote::trust::drivers::RosterRenewalDriver& d = loop->Driver();
  d.IdentityRoot = o.IdentityRoot;
  d.Runner = runner;
  d.Security = &security->Coordinator();
  d.Logger = o.Logger;
  d.Interval = o.Interval;
  return loop;
}

namespace {

// The cutover of a publisher without a durable outbox: refused with the publisher's own texts.
class NoOutboxCutover final : public remote::trust::devicetransition::SecurityCutoverPublisher {
 public:
  base::Error RequireSecurityCutover(std::string_view,
                                     const securityepoch::SecurityEpoch&) override {
    return base::NewError("remote publisher: rescan coordinator unavailable");
  }
  // Fails rather than returning a count of 0, which would read as a purge that ran and found
  // nothing.
  base::Result<int64_t> PurgeSecurityScope(std::string_view,
                                           const securityepoch::SecurityEpoch&) override {
    return std::unexpected(base::NewError("remote publisher: durable outbox unavailable"));
  }
};

class RecipientsCache final : public remote::trust::devicetransition::RecipientCache {
 public:
  explicit RecipientsCache(daemon::RemoteRecipientResolver& r) : r_(r) {}
  void InvalidateAll() override { r_.InvalidateAll(); }

 private:
  daemon::RemoteRecipientResolver& r_;
};

// The service with the identity source and adapters it points to, kept together.
class TransitionLoop final : public daemon::DeviceTransitionService {
 public:
  TransitionLoop(secrets::Store& secrets, daemon::RemoteRecipientResolver& recipients)
      : identity_(keys::DeviceIdentityStore{keys::NewAtomicSecretsStore(secrets)}),
        recipients_(recipients) {
    // All three pointers lead to members of this object. The refusing publisher is the default, so
    // the service has a non-null Publisher even if the factory finds no better one.
    service_.Identity = &identity_;
    service_.Recipients = &recipients_;
    service_.Publisher = &no_outbox_;
  }
  remote::trust::devicetransition::DeviceTransitionService& Service() { return service_; }
  void Run(const base::Context& ctx) override { service_.Run(ctx); }
  base::Error SubmitPlan(const base::Context& ctx, std::vector<uint8_t> plan) override {
    return service_.SubmitPlan(ctx, plan);
  }

 private:
  remote::trust::generationactivation::DeviceIdentityStoreSource identity_;
  RecipientsCache recipients_;
  NoOutboxCutover no_outbox_;
  // Last, so it is destroyed before the identity source and adapters it points to.
  remote::trust::devicetransition::DeviceTransitionService service_;
};

}  // namespace

// The runner must implement TransitionRemote here, not TrustRunner, so this loop can exist for a
// runner that the other two factories turn down, and the reverse.
std::shared_ptr<daemon::DeviceTransitionService> NewDeviceTransitionServiceLoop(
    const daemon::RemoteDriverOptions& o, daemon::RemotePublisher& publisher,
    daemon::RemoteRecipientResolver& recipients) {
  auto* runner = dynamic_cast<remote::trust::devicetransition::TransitionRemote*>(o.Runner);
  auto* security = dynamic_cast<SecurityEpochHandle*>(o.Security);
  if (o.IdentityRoot.empty() || o.Secrets == nullptr || runner == nullptr || security == nullptr) {
    return nullptr;
  }
  auto loop = std::make_shared<TransitionLoop>(*o.Secrets, recipients);
  remote::trust::devicetransition::DeviceTransitionService& s = loop->Service();
  s.IdentityRoot = o.IdentityRoot;
  s.Runner = runner;
  s.Security = &security->Coordinator();
  // Optional, unlike the casts above: a publisher without the cutover interface still gets a loop,
  // but its cutover and purge calls return the fixed errors of NoOutboxCutover.
  if (auto* cutover =
          dynamic_cast<remote::trust::devicetransition::SecurityCutoverPublisher*>(&publisher)) {
    s.Publisher = cutover;
  }
  s.Logger = o.Logger;
  s.Interval = o.Interval;
  return loop;
}

}  // namespace torvelin::remote::assembly
