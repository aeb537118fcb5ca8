/*
 * Makes the objects the daemon asks for through its abstract interfaces and joins them to the one
 * concrete runner. NewRunner should come first: it records the state directory and a weak
 * reference to the runner, which NewRecipientResolver and EnvelopeV2CutoverRequired read later.
 * Methods that need the concrete runner test for it with a dynamic_cast, and each has its own
 * answer when the type does not fit, such as a publisher that sends nothing or a null role
 * service.
 */
#include "internal/remote/assembly/relay_parts.h"

#include "internal/base/paths.h"
#include "internal/daemon/remote_durable_stores.h"
#include "internal/remote/assembly/inbound_handlers.h"
#include "internal/remote/assembly/plugin_status.h"
#include "internal/remote/assembly/recipient_resolver.h"
#include "internal/remote/assembly/relay_publisher.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/sync_loops.h"
#include "internal/remote/inbound/admission.h"
#include "internal/remote/trust/services/device_keys.h"
#include "internal/remote/trust/services/role_service.h"
#include "internal/remote/trust/services/roster_provider.h"
#include "internal/secrets/store.h"

namespace torvelin::remote::assembly {
namespace {

// Logs once that a part of the stack is not built yet.
class NotBuiltNotice {
 public:
  NotBuiltNotice(base::Logger* log, std::string message)
      : log_(log), message_(std::move(message)) {}
  // exchange returns the flag's former value, so of several threads calling at once exactly one
  // sees false and logs. With a null logger the test stops early and the flag stays unset.
  void Once() {
    if (log_ != nullptr && !said_.exchange(true)) log_->Warn(message_);
  }

 private:
  base::Logger* log_;
  std::string message_;
  std::atomic<bool> said_{false};
};

// The remote publisher's place beside a runner that is not the relay runner: sealed events stay
// local (nothing leaves the device) and the relay's checkpoint requests are refused.
class LocalOnlyPublisher final : public daemon::RemotePublisher {
 public:
  explicit LocalOnlyPublisher(base::Logger& log)
      : notice_(&log,
                "remote: outbound publication is not built yet; committed events stay on this "
                "device") {}
  void PublishOutbound(syncd::OutboundEvent) override { notice_.Once(); }
  base::Error HandleCheckpointNeededV1(const daemon::CheckpointNeededNotification&) override {
    return base::NewError("remote publisher: checkpoint requests are not built yet");
  }
  daemon::OutboxEvidenceStatus OutboxEvidence(base::Time) override { return {}; }
  daemon::ProjectOutbox* Outbox() override { return nullptr; }
  void SetSecurityEpochCoordinator(daemon::SecurityEpochCoordinator*) override {}
  void SetGenerationActivationGate(daemon::GenerationActivationGate*) override {}
  void SetProjectAuthorizer(std::function<bool(const std::string&, uint64_t)>) override {}
  void SetEventNotifier(std::function<void(const std::string&, const base::JsonValue&)>) override {}
  void SetRecoverySource(syncd::Orchestrator*) override {}

 private:
  NotBuiltNotice notice_;
};

// The role service as the daemon holds it.
class DaemonRoleService final : public daemon::RoleService {
 public:
  DaemonRoleService(RemoteRunner& runner, std::function<daemon::RoleIdentity()> identity,
                    base::Logger& log, base::Duration ttl)
      : service_(
            std::make_shared<remote::trust::services::RoleTransport>(&runner),
            [identity = std::move(identity)] {
              // Identity is fetched at each call, not copied at construction, so a device or user
              // that changes later is seen the next time the service asks.
              const daemon::RoleIdentity id = identity();
              return rbac::Identity{id.DeviceID, id.UserID};
            },
            &log, ttl) {}
  base::Error Authorize(const base::Context& ctx, const std::string& namespace_id,
                        const std::string& operation) override {
    return service_.Authorize(ctx, namespace_id, operation);
  }
  void InvalidateAll() override { service_.InvalidateAll(); }

 private:
  remote::trust::services::RoleService service_;
};

}  // namespace

daemon::PluginStatus RelayRemoteParts::QueryPluginStatus(const base::Context& ctx,
                                                         const std::string& executable,
                                                         const daemon::CommandPreparer& preparer) {
  // The qualifier is needed: inside the class the plain name finds this three-argument member,
  // which hides the free function of four arguments.
  return remote::assembly::QueryPluginStatus(ctx, executable, preparer, environment_);
}

std::shared_ptr<daemon::RemoteRunner> RelayRemoteParts::NewRunner(
    const daemon::RemoteRunnerOptions& o) {
  // A trust root of /s/remote-plugin-trust gives /s, where NewRecipientResolver later places its
  // pins file. A second NewRunner call overwrites this value and runner_.
  state_dir_ = base::filepath::Dir(o.TrustRoot);
  RemoteRunnerSettings s;
  s.Executable = o.Executable;
  s.DeviceID = o.DeviceID;
  s.Version = o.Version;
  // This callback and the two below capture a bare this, so the parts object must outlive every
  // call the runner makes through them.
  s.PluginVerifier = [this](const std::string& exe) { return VerifyWithCompiledTrust(exe); };
  // The trust root is copied into the closure because o is only a reference and may be gone when
  // the runner verifies.
  s.VerifyPinned = [this, root = o.TrustRoot](const std::string& exe,
                                              const daemon::VerifiedRemotePlugin& p) {
    return VerifyPinned(root, exe, p);
  };
  s.Prepare = [this](const base::Context& ctx, const std::string& exe,
                     const std::vector<std::string>& args,
                     const std::string& sha) { return Prepare(ctx, exe, args, sha); };
  s.TransferRoot = o.TransferRoot;
  s.ObservationSampleKey = o.ObservationSampleKey;
  s.Logger = o.Logger;
  s.RetainedInboundInterval = o.RetainedInboundInterval;
  s.Environment = environment_;
  auto runner = std::make_shared<RemoteRunner>(std::move(s));
  // Weak, so the runner ends with its last outside owner; lock() then gives null.
  runner_ = runner;
  return runner;
}

bool RelayRemoteParts::EnvelopeV2CutoverRequired(const base::Context& ctx,
                                                 const std::string& identity_root,
                                                 syncd::VerifiedRosterProvider& rosters) {
  const bool required =
      remote::inbound::RemoteEnvelopeV2CutoverRequired(ctx, identity_root, &rosters);
  // The runner gets the same value as the caller, so both act on one decision. When no runner was
  // built, or it is already gone, only the caller learns it.
  if (auto runner = runner_.lock()) runner->SetSignedEnvelopes(required);
  return required;
}

std::shared_ptr<daemon::RemotePublisher> RelayRemoteParts::NewPublisher(
    const base::Context& ctx, daemon::RemoteRunner& runner, const std::string& outbox_dir,
    base::Logger& log) {
  auto* relay = dynamic_cast<RemoteRunner*>(&runner);
  if (relay == nullptr) return std::make_shared<LocalOnlyPublisher>(log);
  // The client made here refers to the runner without owning it, so the runner must outlive the
  // publisher.
  return RelayPublisher::OverRunner(ctx, *relay, outbox_dir, log);
}

daemon::RemoteDurableStores RelayRemoteParts::NewDurableStores(const std::string& inbox_dir,
                                                               const std::string& cursors_dir,
                                                               const std::string& gaps_dir) {
  return daemon::NewInboundDurableStores(inbox_dir, cursors_dir, gaps_dir);
}

std::shared_ptr<syncd::DeviceKeyProvider> RelayRemoteParts::NewDeviceKeyProvider(
    secrets::Store& secrets) {
  return remote::trust::services::NewDeviceKeyProvider(secrets);
}

std::shared_ptr<syncd::VerifiedRosterProvider> RelayRemoteParts::NewVerifiedRosterProvider(
    const std::string& identity_root) {
  return remote::trust::services::NewVerifiedRosterProvider(identity_root);
}

std::shared_ptr<daemon::RemoteRecipientResolver> RelayRemoteParts::NewRecipientResolver(
    const base::Context& ctx, daemon::RemoteRunner& lister, std::function<std::string()> device_id,
    std::function<base::Result<std::vector<uint8_t>>()> self_public, base::Logger& log,
    base::Duration ttl) {
  RecipientResolver::Options o;
  o.Ctx = ctx;
  // Any runner that is also an AccountDeviceLister will do, not just RemoteRunner; for others the
  // option is null.
  o.Lister = dynamic_cast<AccountDeviceLister*>(&lister);
  o.DeviceID = std::move(device_id);
  o.SelfPublic = std::move(self_public);
  o.Logger = &log;
  o.TTL = ttl;
  // Empty until NewRunner has run, and PinsPath then keeps its default, so a resolver made too
  // early does not get the state directory's pins file.
  if (!state_dir_.empty()) {
    o.PinsPath = base::filepath::Join({state_dir_, std::string(kRecipientPinsFileName)});
  }
  return std::make_shared<RecipientResolver>(std::move(o));
}

void RelayRemoteParts::InstallInboundHandlers(const daemon::RemoteInboundDeps& deps) {
  // Covers two cases at once: a null deps.Runner stays null through the cast, and a runner of
  // another type becomes null.
  auto* runner = dynamic_cast<RemoteRunner*>(deps.Runner);
  if (runner == nullptr) return;
  // The installing call must stay on the left of &&: it then runs even without a logger, whereas
  // the other order would skip installation whenever the logger is null.
  if (remote::assembly::InstallInboundHandlers(*runner, deps) == nullptr &&
      deps.Logger != nullptr) {
    // The proxy answers every pushed delivery "retryable" ("handler-unavailable"), so the relay
    // keeps it for a daemon that can take it.
    deps.Logger->Warn("remote: inbound handlers unavailable without the sync engine");
  }
}

std::vector<std::shared_ptr<daemon::RemoteLoop>> RelayRemoteParts::NewRemoteSyncLoops(
    const daemon::RemoteSyncLoopDeps& deps) {
  return remote::assembly::NewRemoteSyncLoops(deps);
}

std::shared_ptr<daemon::RoleService> RelayRemoteParts::NewRoleService(
    daemon::RemoteRunner& transport, std::function<daemon::RoleIdentity()> identity,
    base::Logger& log, base::Duration ttl) {
  auto* runner = dynamic_cast<RemoteRunner*>(&transport);
  if (runner == nullptr) return nullptr;
  return std::make_shared<DaemonRoleService>(*runner, std::move(identity), log, ttl);
}

}  // namespace torvelin::remote::assembly
