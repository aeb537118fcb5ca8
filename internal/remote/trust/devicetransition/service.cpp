/*
 * Carries signed device transition plans, from a local submission or from the relay, to an
 * installed state on this device. SubmitPlan handles one blob and RunPass sweeps the scopes under
 * IdentityRoot; both hold mu_ throughout and get a fresh installer from BuildInstaller, so a
 * changed identity is seen the next time. A pass relays journalled plans first, then takes scope
 * after scope through recovery and polling. Its outcomes go to Record, which logs only changes.
 */
#include "internal/remote/trust/devicetransition/service.h"

#include <limits>
#include <thread>

#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/node.h"
#include "internal/remote/trust/devicetransition/plan_object.h"

namespace torvelin::remote::trust::devicetransition {

namespace {

base::Clock& ClockOf(base::Clock* clock) { return clock != nullptr ? *clock : base::RealClock(); }

// A call under its own deadline within ctx.
template <class Call>
auto Bounded(const base::Context& ctx, Call&& call) {
  // The deadline runs on the real clock, not on the service's Clock, so a fake clock does not
  // stretch a relay call. With ctx as parent, the caller's own end still reaches it.
  auto [bounded, cancel] = base::WithTimeout(ctx, base::RealClock(), kRelayCallTimeout);
  auto out = call(bounded);
  cancel();
  return out;
}

bool RegularFile(const std::string& path) {
  auto info = platform::Lstat(path);
  return info && info->Kind() == platform::NodeKind::kRegular;
}

}  // namespace

base::Error PublisherCutover::RescanCanonical(const base::Context&, const PlanV1& plan) {
  if (publisher_ == nullptr) return ErrRemotePublisherUnavailable;
  return publisher_->RequireSecurityCutover(plan.NamespaceID, CoordinatorEpoch(plan.SecurityEpoch));
}

// Cached recipients are dropped only once the purge has succeeded; a failed purge returns its
// error with the cache untouched. The count of removed entries is not passed on.
base::Error PublisherCutover::PurgeOldSealingMaterial(const base::Context&, const PlanV1& plan) {
  if (publisher_ == nullptr) return ErrRemotePublisherUnavailable;
  auto removed =
      publisher_->PurgeSecurityScope(plan.NamespaceID, CoordinatorEpoch(plan.SecurityEpoch));
  if (!removed) return removed.error();
  // The next sealing asks for the new roster's devices.
  if (recipients_ != nullptr) recipients_->InvalidateAll();
  return {};
}

// An installer of this pass with the stores it points to.
struct DeviceTransitionService::Built {
  explicit Built(const std::string& root, SecurityCutoverPublisher* publisher,
                 RecipientCache* recipients)
      : Keys(root + "/" + std::string(keyrotation::kNamespaceKeysDir)),
        Publishing(publisher, recipients) {}
  // DeviceInstaller holds raw pointers to Keys and Publishing. Declared before it, they are
  // destroyed after it, and since Built lives on the heap, handing on the unique_ptr leaves their
  // addresses unchanged.
  keyrotation::NamespaceKeyStore Keys;
  PublisherCutover Publishing;
  Installer DeviceInstaller;
};

base::Result<std::unique_ptr<DeviceTransitionService::Built>>
DeviceTransitionService::BuildInstaller() {
  if (Runner == nullptr || Identity == nullptr || Security == nullptr || Publisher == nullptr ||
      !base::filepath::IsAbs(IdentityRoot)) {
    return std::unexpected(ErrServiceUnavailable);
  }
  // Asked for anew on every build, so a device that pairs while the service runs is picked up by
  // the next pass.
  const std::string device = Runner->CurrentDeviceID();
  if (device.empty()) return std::unexpected(ErrPairedIdentityUnavailable);
  TV_ASSIGN_OR_RETURN(const keys::DeviceIdentity identity, Identity->LoadExisting());
  auto b = std::make_unique<Built>(IdentityRoot, Publisher, Recipients);
  Installer& in = b->DeviceInstaller;
  in.IdentityRoot = IdentityRoot;
  in.Keys = &b->Keys;
  in.Coordinator = Security;
  in.RecipientPrivate = identity.WrapPrivate;
  in.RecipientType = std::string(keyrotation::kRecipientDevice);
  in.RecipientID = device;
  in.Barrier = Runner;
  in.Cutover = &b->Publishing;
  in.Clock = Clock;
  return b;
}

base::Error DeviceTransitionService::RelayPlan(const base::Context& ctx,
                                               std::span<const uint8_t> blob, const PlanV1& plan) {
  const proto::RemoteSubmitDeviceTransitionPlanParams params{.Object =
                                                                 TransitionPlanObject(blob, plan)};
  return Bounded(
      ctx, [&](const base::Context& c) { return Runner->SubmitDeviceTransitionPlan(c, params); });
}

// Tries the lock before looking at ctx, so a free mutex is taken even when ctx has already ended.
// On false the mutex is not held and must not be unlocked.
bool DeviceTransitionService::LockWithin(const base::Context& ctx) {
  while (!mu_.TryLock()) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

base::Error DeviceTransitionService::SubmitPlan(const base::Context& ctx,
                                                std::span<const uint8_t> blob) {
  // A pass holding the mutex past the caller's deadline makes the submission fail with the
  // context's error rather than answer late.
  if (!LockWithin(ctx)) return ctx.Err();
  // The lambda gives the early returns one exit, so the Unlock below runs whichever step fails.
  // MarkDistributed comes after RelayPlan because a plan marked before a failed relay call would
  // no longer count as awaiting distribution, and no pass would relay it again.
  base::Error err = [&]() -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(const PlanV1 plan, DecodePlan(blob));
    TV_ASSIGN_OR_RETURN_ERR(const std::unique_ptr<Built> b, BuildInstaller());
    TV_TRY_ERR(b->DeviceInstaller.StageForDistribution(ctx, plan));
    TV_TRY_ERR(RelayPlan(ctx, blob, plan));
    TV_TRY_ERR(b->DeviceInstaller.MarkDistributed(plan));
    return b->DeviceInstaller.Install(ctx, plan);
  }();
  mu_.Unlock();
  return err;
}

base::Error DeviceTransitionService::PollScope(const base::Context& ctx, const Installer& installer,
                                               const std::string& ns) {
  const std::string dir =
      IdentityRoot + "/" + std::string(securityepoch::kNamespacesDir) + "/" + ns;
  identity::ChainStore chain(dir + "/chain.cbor", &ClockOf(Clock));
  // The head is read from the chain again on each turn, so the next request follows what was
  // really installed. An empty page is the one successful end. A scope at epoch 1 with 40 plans
  // waiting stops at 33 with ErrCatchUpBoundReached, and the next pass goes on from there.
  for (int installed = 0; installed < kCatchUpBound; ++installed) {
    TV_ASSIGN_OR_RETURN_ERR(const identity::VerifiedRoster head, chain.Head());
    const uint64_t from = head.Manifest.Manifest.Epoch;
    if (from == std::numeric_limits<uint64_t>::max()) return ErrInvalidRemotePlanPage;
    const proto::RemoteGetDeviceTransitionPlansParams params{.ScopeID = ns, .FromExclusive = from};
    TV_ASSIGN_OR_RETURN_ERR(const proto::RemoteGetDeviceTransitionPlansResult page,
                            Bounded(ctx, [&](const base::Context& c) {
                              return Runner->GetDeviceTransitionPlans(c, params);
                            }));
    if (page.Objects.empty()) return {};
    // A plan is validated against from, the head before this turn's install, so a page may hold
    // one at most.
    if (page.Objects.size() > 1) return ErrInvalidRemotePlanPage;
    TV_ASSIGN_OR_RETURN_ERR(const PlanV1 plan,
                            ValidateTransitionPlanObject(ns, from, page.Objects[0]));
    TV_TRY_ERR(installer.Install(ctx, plan));
  }
  return ErrCatchUpBoundReached;
}

void DeviceTransitionService::RunPass(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  auto built = BuildInstaller();
  if (!built) {
    Record("", built.error());
    return;
  }
  const Installer& in = (*built)->DeviceInstaller;
  auto pending = in.PendingDistribution();
  auto scopes = ListNamespaceScopes(IdentityRoot);
  if (!pending || !scopes) {
    Record("", !pending ? pending.error() : scopes.error());
    return;
  }
  Record("", {});
  std::map<std::string, base::Error> failed = std::move(pending->Failed);
  // Distribute first: Recover refuses a journal that still awaits distribution.
  for (const PlanV1& plan : pending->Plans) {
    base::Error err = [&]() -> base::Error {
      TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> blob, EncodePlan(plan));
      TV_TRY_ERR(RelayPlan(ctx, blob, plan));
      return in.MarkDistributed(plan);
    }();
    // Kept by namespace: the scope loop below finds it, skips recovery and polling for that scope
    // and records it.
    if (err) failed[plan.NamespaceID] = err;
  }
  for (const std::string& ns : *scopes) {
    base::Error err = failed.contains(ns) ? failed[ns] : base::Error();
    if (!err) {
      if (auto recovered = in.RecoverScope(ctx, ns); !recovered) err = recovered.error();
    }
    const std::string chain =
        IdentityRoot + "/" + std::string(securityepoch::kNamespacesDir) + "/" + ns + "/chain.cbor";
    // Polling starts from the chain's head, so a scope without a chain file ends with the result
    // of its recovery.
    if (!err && RegularFile(chain)) err = PollScope(ctx, in, ns);
    Record(ns, err);
  }
}

void DeviceTransitionService::Run(const base::Context& ctx) {
  const base::Duration interval = Interval > base::Duration::zero() ? Interval : kServiceInterval;
  RunPass(ctx);
  base::Ticker ticker(ClockOf(Clock), interval);
  while (ticker.Wait(ctx)) RunPass(ctx);
  ticker.Stop();
}

// Compares message texts, so a retry that fails the same way stays silent while a different error
// is logged again. An empty text removes the entry and logs the recovery once. The state is
// updated even without a Logger.
void DeviceTransitionService::Record(const std::string& scope, const base::Error& err) {
  const std::string text = err ? err.Message() : std::string();
  auto it = last_.find(scope);
  const std::string before = it == last_.end() ? std::string() : it->second;
  if (text == before) return;
  if (text.empty()) {
    last_.erase(scope);
  } else {
    last_[scope] = text;
  }
  if (Logger == nullptr) return;
  const std::string label = scope.empty() ? "service" : scope;
  if (!text.empty()) {
    Logger->Info("remote: device transition pending",
                 {{"status", "retrying-fail-closed"}, {"scope", label}, {"err", text}});
  } else {
    Logger->Info("remote: device transition recovery restored", {{"scope", label}});
  }
}

}  // namespace torvelin::remote::trust::devicetransition
