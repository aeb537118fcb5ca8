/*
 * Builds the background loops that run two trust drivers from the daemon's options. Both factories
 * check the options first and return null when a needed part is absent, then create one DriverLoop
 * and fill in the driver's fields before handing it out. The loop owns its driver and identity
 * source, while the runner and the security coordinator are borrowed as raw pointers and must
 * outlive it.
 */
#include "internal/remoteparts/trust_parts.h"

#include "internal/generationactivation/coordinator.h"
#include "internal/keys/device_identity.h"
#include "internal/remoteparts/identity_parts.h"
#include "internal/secrets/store.h"
#include "internal/trustdrivers/drivers.h"

namespace torvelin::remoteparts {

namespace {

// A driver and the device identity source it reads, kept together for as long as the loop lives.
template <class DriverType>
class DriverLoop final : public daemon::RemoteLoop {
 public:
  explicit DriverLoop(secrets::Store& secrets)
      : identity_(keys::DeviceIdentityStore{keys::NewAtomicSecretsStore(secrets)}) {
    // The driver keeps a raw pointer into this object, so a loop must stay where it was built.
    driver_.Identity = &identity_;
  }
  DriverType& Driver() { return driver_; }
  void Run(const base::Context& ctx) override { driver_.Run(ctx); }

 private:
  // Declared before driver_, so it is destroyed after the driver that points to it.
  generationactivation::DeviceIdentityStoreSource identity_;
  DriverType driver_;
};

// Also null when Runner is of another type. A non-null result lets the factories dereference
// o.Secrets.
trustdrivers::TrustRunner* TrustRunnerOf(const daemon::RemoteDriverOptions& o) {
  if (o.IdentityRoot.empty() || o.Secrets == nullptr) return nullptr;
  return dynamic_cast<trustdrivers::TrustRunner*>(o.Runner);
}

}  // namespace

std::shared_ptr<daemon::RemoteLoop> NewGenerationActivationDriverLoop(
    const daemon::RemoteDriverOptions& o) {
  trustdrivers::TrustRunner* runner = TrustRunnerOf(o);
  if (runner == nullptr) return nullptr;
  auto loop = std::make_shared<DriverLoop<trustdrivers::GenerationActivationDriver>>(*o.Secrets);
  trustdrivers::GenerationActivationDriver& d = loop->Driver();
  d.IdentityRoot = o.IdentityRoot;
  d.Runner = runner;
  d.Logger = o.Logger;
  d.Interval = o.Interval;
  d.Trigger = o.Trigger;
  return loop;
}

std::shared_ptr<daemon::RemoteLoop> NewRosterRenewalDriverLoop(
    const daemon::RemoteDriverOptions& o) {
  trustdrivers::TrustRunner* runner = TrustRunnerOf(o);
  auto* security = dynamic_cast<SecurityEpochHandle*>(o.Security);
  if (runner == nullptr || security == nullptr) return nullptr;
  auto loop = std::make_shared<DriverLoop<trustdrivers::RosterRenewalDriver>>(*o.Secrets);
  trustdrivers::RosterRenewalDriver& d = loop->Driver();
  d.IdentityRoot = o.IdentityRoot;
  d.Runner = runner;
  d.Security = &security->Coordinator();
  d.Logger = o.Logger;
  d.Interval = o.Interval;
  return loop;
}

}  // namespace torvelin::remoteparts
