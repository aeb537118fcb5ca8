#pragma once
// The remote stack: everything through which the daemon reaches the relay (the runner that
// verifies, launches and supervises the remote plug-in, the publisher and its outbox, the inbound
// inbox, cursor and gap stores, the device key provider, the trust drivers, the roster provider,
// the recipient resolver, the device-transition service and the role service). The daemon builds
// it only when config.json's remote section names an executable and is not switched off, in two
// phases around the engine's construction, and then gives the control server the three hooks that
// only the stack can serve.
//
// The parts themselves come from a RemoteParts factory (the relay link, outbound publication,
// trust coordination, account identity and plug-in host packages). This file owns what the daemon
// decides: the order, the fatal and the survived failures with their texts, the device-identifier
// seeding, the wiring into the engine and the control server, and the callbacks of the runner.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/daemon/adapter_set.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/daemon/project_controller.h"
#include "internal/keyrotation/key_store.h"
#include "internal/platform/process.h"
#include "internal/remote/outbound/outbox_entry.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncrules/syncrules.h"

namespace torvelin::secrets {
class Store;
}
namespace torvelin::project {
class Registry;
}

namespace torvelin::daemon {

class CloudRuleStore;

// Folders of the stack, relative to the state directory.
inline constexpr std::string_view kIdentityDirName = "identity";
inline constexpr std::string_view kRemoteTrustDirName = "remote-plugin-trust";
inline constexpr std::string_view kOutboxDirName = "outbox";
// The runner's transfer root is the outbox's staged payload folder: one folder, named once.
inline constexpr std::string_view kTransferDirName = remote::outbound::kOutboxStagedDirName;
inline constexpr std::string_view kInboxDirName = "inbox-v2";
inline constexpr std::string_view kCursorDirName = "durable-cursors";
inline constexpr std::string_view kGapDirName = "durable-gaps";

// Logged once at start-up by a daemon whose device holds no account trust chain yet.
inline constexpr std::string_view kOutboundHeldWithoutAccount =
    "remote: this device is not in an account yet; its changes stay on this device until it "
    "joins one (torvelin remote join) and the daemon restarts";

// Timing of the stack's parts.
inline constexpr base::Duration kRetainedInboundInterval = std::chrono::milliseconds(200);
inline constexpr base::Duration kActivationDriverInterval = std::chrono::seconds(5);
inline constexpr base::Duration kTransitionServiceInterval = std::chrono::seconds(5);
inline constexpr base::Duration kRosterRenewalInterval = std::chrono::seconds(60);
inline constexpr base::Duration kRecipientResolverTTL = std::chrono::seconds(30);
inline constexpr base::Duration kRoleServiceTTL = std::chrono::seconds(30);
// The pause before the local heads are republished after a membership change.
inline constexpr base::Duration kMembershipRepublishDelay = std::chrono::milliseconds(500);

// Whether the stack is built: an executable is named and enabled is absent or true.
bool RemoteStackConfigured(const RemoteConfig& remote);

// The device's sync-observation sample key: 32 random bytes, not all zero, kept in the secret
// store under _device / durable-sync-observation-hmac-v1 as padded standard base64 and made once
// (GetOrCreate). Errors: "daemon: sync observation secret store unavailable", "daemon: load or
// create sync observation sample key: <cause>" (a stored value that is not the base64 of 32 bytes:
// "invalid sync observation sample key"; of 32 zero bytes: "invalid zero sync observation sample
// key").
inline constexpr std::string_view kSyncObservationSampleKeyArtifact = "_device";
inline constexpr std::string_view kSyncObservationSampleKeyName =
    "durable-sync-observation-hmac-v1";
base::Result<std::array<uint8_t, 32>> LoadOrCreateRemoteSyncObservationSampleKey(
    const secrets::Store* secrets);

// ---- the parts, as the daemon sees them ----

// Handles the daemon only passes from one part to another.
class SecurityEpochCoordinator {
 public:
  virtual ~SecurityEpochCoordinator() = default;
};
class GenerationActivationGate {
 public:
  virtual ~GenerationActivationGate() = default;
};
class InboundInbox {
 public:
  virtual ~InboundInbox() = default;
};
class DurableCursorStore {
 public:
  virtual ~DurableCursorStore() = default;
};
class DurableGapStore {
 public:
  virtual ~DurableGapStore() = default;
};
// The standard streams (-1: /dev/null) and exactly the environment of one run of a launch.
struct PluginStdio {
  std::vector<std::string> Env;
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
};

// A verified, prepared launch of the remote plug-in.
class PreparedCommand {
 public:
  virtual ~PreparedCommand() = default;
  // Starts the prepared file in a session and process group of its own, for a short run; a
  // launch that cannot be started so refuses.
  virtual base::Result<platform::ChildProcess> StartWith(const PluginStdio&) {
    return std::unexpected(base::NewError("daemon: prepared remote plugin launch cannot be run"));
  }
};

// The plug-in host's whole record of a verification (the manifest body included), which the
// pinned-trust check and the launch read; the daemon only passes it on.
class RemotePluginVerification {
 public:
  virtual ~RemotePluginVerification() = default;
};

// The plug-in's signed manifest digests (lower-case hex), as verification accepted them.
struct VerifiedRemotePlugin {
  std::string BinarySHA256;
  std::string PublisherKeySHA256;
  std::string ManifestSHA256;
  std::string InventorySHA256;
  std::vector<std::string> Capabilities;  // the manifest's
  std::shared_ptr<const RemotePluginVerification> Verification;
};

// The plug-in's status answer; a failed query gives empty values.
struct PluginStatus {
  bool Paired = false;
  std::string DeviceID;
  std::string AccountID;
};

// The relay's request for a checkpoint, passed through to the publisher.
struct CheckpointNeededNotification {
  std::string RequestID;
  base::RawJSON Body;  // the whole notification
};

// Prepares a verified launch of the plug-in at executable with args.
using CommandPreparer = std::function<base::Result<std::shared_ptr<PreparedCommand>>(
    const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args)>;

// The account's trust anchor as the relay holds it, for the control command that a device runs
// before it makes a trust root of its own.
struct RelayTrustAnchor {
  bool Found = false;
  std::string AccountID;      // the object's scope
  std::vector<uint8_t> Blob;  // the anchor's canonical CBOR, as the relay keeps it

  static constexpr auto Fields() {
    using base::Field;
    using R = RelayTrustAnchor;
    return std::tuple{Field("found", &R::Found), Field("account_id", &R::AccountID),
                      Field("blob", &R::Blob)};
  }
};

class RemoteRunner {
 public:
  virtual ~RemoteRunner() = default;
  // Starts the runner's own tasks under a context derived from ctx; returns at once.
  virtual void Start(const base::Context& ctx) = 0;
  // Ends the runner's tasks and waits for them (at most until ctx ends: then ctx's error). The
  // daemon calls it after the serve loop, before the engine closes.
  [[nodiscard]] virtual base::Error Stop(const base::Context& ctx) {
    (void)ctx;
    return {};
  }
  virtual std::string ConnState() = 0;  // "connected" while the plug-in is connected
  virtual std::string CurrentDeviceID() = 0;
  virtual void SetDeviceID(const std::string& id) = 0;
  // The relay status record (its JSON), or the failure to get it.
  virtual base::Result<base::RawJSON> Status(const base::Context& ctx) = 0;
  // The fields the assembly fills after construction.
  virtual void SetDurableStores(DurableCursorStore* cursors, InboundInbox* inbox) = 0;
  virtual void SetOnCheckpointNeededV1(
      std::function<void(const CheckpointNeededNotification&)> fn) = 0;
  // Started as a task each time the plug-in becomes ready.
  virtual void SetRefreshIdentity(std::function<void(const base::Context&)> fn) = 0;
  virtual void SetOnRulesUpdate(
      std::function<void(const std::string& change_id, const std::vector<syncrules::Rule>&)>
          fn) = 0;
  virtual std::function<void(const std::string& hint)> OnEnumerateHint() = 0;
  virtual void SetOnEnumerateHint(std::function<void(const std::string& hint)> fn) = 0;
  // The relay's trust anchor of the account, or the failure to get it.
  virtual base::Result<RelayTrustAnchor> TrustAnchor(const base::Context& ctx) {
    (void)ctx;
    return std::unexpected(base::NewError("daemon: relay trust anchor unavailable"));
  }
};

struct RemoteRunnerOptions {
  std::string Executable;
  std::string DeviceID;  // learnt in phase one, else empty
  std::string Version;
  std::string TrustRoot;                           // the pinned trust state of the plug-in
  std::string TransferRoot;                        // staged in the outbox
  std::array<uint8_t, 32> ObservationSampleKey{};  // all zero: no client observations
  base::Logger* Logger = nullptr;
  base::Duration RetainedInboundInterval{};
};

class RemotePublisher : public syncd::RemoteEventPublisher {
 public:
  [[nodiscard]] virtual base::Error HandleCheckpointNeededV1(
      const CheckpointNeededNotification& n) = 0;
  virtual OutboxEvidenceStatus OutboxEvidence(base::Time now) = 0;
  // The durable outbox; null when the publisher has none.
  virtual ProjectOutbox* Outbox() = 0;
  virtual void SetSecurityEpochCoordinator(SecurityEpochCoordinator* c) = 0;
  virtual void SetGenerationActivationGate(GenerationActivationGate* g) = 0;
  virtual void SetProjectAuthorizer(
      std::function<bool(const std::string& project_id, uint64_t generation)> fn) = 0;
  virtual void SetEventNotifier(
      std::function<void(const std::string& kind, const base::JsonValue& body)> fn) = 0;
  virtual void SetRecoverySource(syncd::Orchestrator* engine) = 0;
  // Ends the publisher's tasks and waits for them; the daemon calls it at shutdown before the
  // runner stops and the engine closes. Events handed over afterwards stay in the outbox.
  virtual void Close() {}
};

// A driver the serve loop runs on a task of its own until ctx ends (the trust drivers: a pass at
// once, then one every interval).
class RemoteLoop {
 public:
  virtual ~RemoteLoop() = default;
  virtual void Run(const base::Context& ctx) = 0;
};

// Where the account's sync-generation activation stands, as the activation driver last found it
// (its own state name, and why it waits); both empty before its first pass.
struct RemoteActivation {
  std::string State;
  std::string Reason;
};

// The activation driver's loop as status reads it (from any task).
class ActivationStateSource {
 public:
  virtual ~ActivationStateSource() = default;
  virtual RemoteActivation AccountActivation() = 0;
};

class DeviceTransitionService : public RemoteLoop {
 public:
  [[nodiscard]] virtual base::Error SubmitPlan(const base::Context& ctx,
                                               std::vector<uint8_t> plan) = 0;
};

// The join road as the remote join commands reach it: the relay's join requests of the account,
// and the approval of one by this device (an authority), written into this device's chain and
// security epoch and handed to the relay for the candidate. As a loop it keeps this device's
// account chain on the roster its authorities published last (a join, a renewal).
struct JoinCandidate {
  std::string AccountID;
  std::string UserID;
  std::string DeviceID;
};

struct JoinDraft {
  std::vector<uint8_t> Request;
  std::string Code;
};

class JoinService : public RemoteLoop {
 public:
  // Sends a join request (its canonical CBOR) to the relay: the relay's request ID.
  virtual base::Result<std::string> Submit(const base::Context& ctx,
                                           std::vector<uint8_t> request) = 0;
  // The relay's join requests of the account: {"requests":[{"request_id","device_id","request",
  // "approval"?}]} with the blobs as the relay holds them.
  virtual base::Result<base::RawJSON> List(const base::Context& ctx) = 0;
  // Approves the request: {"request_id","device_id"}.
  virtual base::Result<base::RawJSON> Approve(const base::Context& ctx,
                                              const std::string& request_id) = 0;
  // This device's join request from its own keys, for the identifiers its verified plug-in
  // reports: the request (canonical CBOR) and the comparison code both devices show.
  virtual base::Result<JoinDraft> Draft(const JoinCandidate& who) = 0;
  // The comparison code of a request as the relay holds it; "(unreadable)" when it does not
  // decode.
  virtual std::string ComparisonCode(const std::vector<uint8_t>& request) = 0;
  // Whether this device holds an account trust chain.
  virtual bool HoldsAccountChain() = 0;
  // The account's trust chain as the relay publishes it: the trust anchor and the roster line
  // (identity::RelayAccountChain as JSON), for a device that recovers with the phrase.
  virtual base::Result<base::RawJSON> AccountChain(const base::Context& ctx) = 0;
  // Hands a recovery step's objects (identity::RecoveryPublication) to the relay in order:
  // {"published": count}.
  virtual base::Result<base::RawJSON> PublishRecovery(const base::Context& ctx,
                                                      std::vector<uint8_t> publication) = 0;
};

class RemoteRecipientResolver : public syncd::RecipientResolver {};

class RoleService : public syncd::WriteAuthorizer {
 public:
  virtual void InvalidateAll() = 0;
};

// Who this device is to the role service.
struct RoleIdentity {
  std::string DeviceID;
  std::string UserID;
};

struct RemoteDurableStores {
  std::shared_ptr<InboundInbox> Inbox;
  std::shared_ptr<DurableCursorStore> Cursors;
  std::shared_ptr<DurableGapStore> Gaps;
};

// What the trust drivers and the transition service are built with.
struct RemoteDriverOptions {
  std::string IdentityRoot;
  RemoteRunner* Runner = nullptr;
  secrets::Store* Secrets = nullptr;  // each gets a device identity store of its own over it
  SecurityEpochCoordinator* Security = nullptr;
  base::Logger* Logger = nullptr;
  base::Duration Interval{};
  base::Chan<bool>* Trigger = nullptr;  // the generation-activation driver's wake-ups
};

// What the inbound handlers are built over; the factory sets them on the runner.
struct RemoteInboundDeps {
  base::Context Ctx;  // the command's
  GenerationActivationGate* PendingGate = nullptr;
  base::Logger* Logger = nullptr;
  syncd::Orchestrator* Engine = nullptr;
  SecurityEpochCoordinator* Security = nullptr;
  RemoteRunner* Runner = nullptr;
  RemoteDurableStores Stores;
  std::mutex* DurableMu = nullptr;  // shared by the second and third handler
};

// What the pull driver and the two connected-only sweeps run over.
struct RemoteSyncLoopDeps {
  RemoteRunner* Runner = nullptr;                  // the relay client and its connection state
  syncd::DeviceKeyProvider* DeviceKeys = nullptr;  // Public: the wrap key registered
  syncd::Orchestrator* Engine = nullptr;           // the import and the two sweeps
  base::Logger* Logger = nullptr;
  syncd::EventPublisher* Events = nullptr;  // the event bus; may be null
};

// The factory of the remote parts.
class RemoteParts {
 public:
  virtual ~RemoteParts() = default;
  // The identity state under the identity root.
  virtual std::shared_ptr<SecurityEpochCoordinator> NewSecurityEpochCoordinator(
      const std::string& identity_root) = 0;
  // Finishes or checks an interrupted existing-account installation; whether one was applied.
  virtual base::Result<bool> RecoverExistingAccountGenesis(const base::Context& ctx,
                                                           const std::string& identity_root,
                                                           SecurityEpochCoordinator& c) = 0;
  [[nodiscard]] virtual base::Error ValidatePendingDeviceTransition(
      const std::string& identity_root) = 0;
  virtual std::shared_ptr<GenerationActivationGate> NewPendingGate(
      const std::string& identity_root) = 0;
  // Verification against the compiled trust, then against the pinned state at trust_root.
  virtual base::Result<VerifiedRemotePlugin> VerifyWithCompiledTrust(
      const std::string& executable) = 0;
  [[nodiscard]] virtual base::Error VerifyPinned(const std::string& trust_root,
                                                 const std::string& executable,
                                                 const VerifiedRemotePlugin& plugin) = 0;
  virtual base::Result<std::shared_ptr<PreparedCommand>> Prepare(
      const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
      const std::string& binary_sha256) = 0;
  virtual PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable,
                                         const CommandPreparer& preparer) = 0;
  virtual std::shared_ptr<RemoteRunner> NewRunner(const RemoteRunnerOptions& o) = 0;
  // Opens the outbox and starts the publisher's tasks under ctx.
  virtual std::shared_ptr<RemotePublisher> NewPublisher(const base::Context& ctx,
                                                        RemoteRunner& runner,
                                                        const std::string& outbox_dir,
                                                        base::Logger& log) = 0;
  virtual RemoteDurableStores NewDurableStores(const std::string& inbox_dir,
                                               const std::string& cursors_dir,
                                               const std::string& gaps_dir) = 0;
  virtual std::shared_ptr<syncd::DeviceKeyProvider> NewDeviceKeyProvider(
      secrets::Store& secrets) = 0;
  virtual std::shared_ptr<RemoteLoop> NewGenerationActivationDriver(
      const RemoteDriverOptions& o) = 0;
  virtual std::shared_ptr<RemoteLoop> NewRosterRenewalDriver(const RemoteDriverOptions& o) = 0;
  virtual std::shared_ptr<syncd::VerifiedRosterProvider> NewVerifiedRosterProvider(
      const std::string& identity_root) = 0;
  // True when a verified roster exists, the account folder is not empty or the identity root
  // cannot be examined.
  virtual bool EnvelopeV2CutoverRequired(const base::Context& ctx, const std::string& identity_root,
                                         syncd::VerifiedRosterProvider& rosters) = 0;
  virtual std::shared_ptr<RemoteRecipientResolver> NewRecipientResolver(
      const base::Context& ctx, RemoteRunner& lister, std::function<std::string()> device_id,
      std::function<base::Result<std::vector<uint8_t>>()> self_public, base::Logger& log,
      base::Duration ttl) = 0;
  virtual std::shared_ptr<DeviceTransitionService> NewDeviceTransitionService(
      const RemoteDriverOptions& o, RemotePublisher& publisher,
      RemoteRecipientResolver& recipients) = 0;
  // The join road over o's identity root, runner, secret store, coordinator and trigger (an
  // approval wakes the activation driver); null where the parts build none.
  virtual std::shared_ptr<JoinService> NewJoinService(const RemoteDriverOptions& o) {
    (void)o;
    return nullptr;
  }
  // Builds the three inbound handlers (over a new admission gate and restart repair) and sets
  // them on the runner.
  virtual void InstallInboundHandlers(const RemoteInboundDeps& deps) = 0;
  // The pull driver, the changed-head republisher and the retained backfill ticker.
  virtual std::vector<std::shared_ptr<RemoteLoop>> NewRemoteSyncLoops(
      const RemoteSyncLoopDeps& deps) = 0;
  // A role service whose transport calls through the runner.
  virtual std::shared_ptr<RoleService> NewRoleService(RemoteRunner& transport,
                                                      std::function<RoleIdentity()> identity,
                                                      base::Logger& log, base::Duration ttl) = 0;
  // Re-sends the engine's local heads whose content or recipients changed since they were last
  // published; the count.
  virtual base::Result<int64_t> RepublishLocalRemoteHeads(const base::Context& ctx,
                                                          syncd::Orchestrator& engine) = 0;
};

// ---- the assembly ----

// The stack as phase one leaves it and phase two completes it.
struct RemoteStack {
  std::string Executable;
  std::string SyncMode;
  std::string IdentityRoot;
  std::string TrustRoot;
  // The device identifier learnt from the plug-in (empty: unpaired or not authorised) and the
  // envelope cutover decision, both for the engine and the status record.
  std::string DeviceID;
  bool RequireEnvelopeV2 = false;
  // Why the configured plug-in may not run (its signature or pinned-release check), and whether
  // it was missing altogether; empty when it passed.
  std::string PluginRefusal;
  bool PluginMissing = false;

  std::shared_ptr<SecurityEpochCoordinator> Security;
  std::shared_ptr<GenerationActivationGate> PendingGate;
  base::Chan<bool> ActivationTrigger{1};
  CommandPreparer Preparer;
  std::shared_ptr<RemoteRunner> Runner;
  std::shared_ptr<RemotePublisher> Publisher;
  RemoteDurableStores Stores;
  std::shared_ptr<syncd::DeviceKeyProvider> DeviceKeys;
  std::shared_ptr<RemoteLoop> ActivationDriver;
  std::shared_ptr<RemoteLoop> RosterRenewalDriver;
  std::shared_ptr<syncd::VerifiedRosterProvider> Rosters;
  // The namespace keys this device installed (namespace-keys in the identity root).
  std::shared_ptr<keyrotation::NamespaceKeyStore> NamespaceKeys;
  std::shared_ptr<RemoteRecipientResolver> Recipients;
  std::shared_ptr<DeviceTransitionService> Transitions;
  std::shared_ptr<JoinService> Joins;
  std::shared_ptr<RoleService> Roles;  // phase two
  std::mutex InboundMu;                // the second and third inbound handler's lock
  // The republish after a membership change runs here; joined when the stack goes.
  base::TaskGroup Tasks;
  // The event bus of phase one (may be null), and the pull driver and the two sweeps of phase
  // two, which the serve loop starts after the runner.
  syncd::EventPublisher* Events = nullptr;
  std::vector<std::shared_ptr<RemoteLoop>> SyncLoops;
};

struct RemotePhaseOneInputs {
  base::Context Ctx;  // the command's, never cancelled
  RemoteConfig Remote;
  std::string StateDir;
  std::string Version;
  secrets::Store* Secrets = nullptr;
  project::Registry* Registry = nullptr;
  syncd::EventPublisher* Events = nullptr;  // the event bus; may be null
  // The built-in adapters, those disabled in adapters.json included.
  std::vector<AdapterPtr> Builtins;
  base::Logger* Logger = nullptr;
  RemoteParts* Parts = nullptr;
};

// The identity state's recovery before the plug-in starts: the coordinator and whether an
// interrupted existing-account transition was completed. Errors: "recover existing-account
// identity transition: <cause>", "validate pending namespace device transition: <cause>".
struct RecoveredIdentity {
  std::shared_ptr<SecurityEpochCoordinator> Security;
  bool Completed = false;
};
base::Result<RecoveredIdentity> RecoverRemoteIdentityStartup(const base::Context& ctx,
                                                             const std::string& identity_root,
                                                             RemoteParts& parts);

// The launch preparer of the remote plug-in: refuses any other executable than the configured
// one ("configured remote plugin path changed before launch"), verifies it against the compiled
// and the pinned trust, and prepares the launch of exactly the verified binary.
CommandPreparer NewRemoteCommandPreparer(std::string configured_executable, std::string trust_root,
                                         RemoteParts& parts);

// Phase one (before the engine exists). Fatal: "daemon: secure identity state: <cause>" and
// "daemon: remote identity startup: <cause>"; the sample key and the plug-in's verification are
// survived and logged.
base::Result<std::unique_ptr<RemoteStack>> BuildRemoteStackPhaseOne(const RemotePhaseOneInputs& in);

struct RemotePhaseTwoInputs {
  base::Context Ctx;  // the command's
  syncd::Orchestrator* Engine = nullptr;
  std::vector<AdapterPtr> Adapters;  // the adapter set
  DeviceIdentity* Identity = nullptr;
  // The control server once started (the holder); may give null before.
  std::function<ControlServer*()> Control;
  CloudRuleStore* CloudRules = nullptr;
  std::string UserRulesPath;
  base::Logger* Logger = nullptr;
  base::Clock* Clock = &base::RealClock();
  RemoteParts* Parts = nullptr;
};

// Phase two (after the engine exists): the engine's remote paths, the runner's callbacks and the
// role service as the engine's write authoriser.
void AssembleRemoteStackPhaseTwo(RemoteStack& stack, const RemotePhaseTwoInputs& in);

// The control server's hooks that only the stack serves: sync evidence, the remote link, the
// relay's trust anchor, the activation request and the device-transition submitter.
void InstallRemoteControlHooks(RemoteStack& stack, ControlServer& control, base::Clock& clock);

// The sync evidence: the outbox's state (zero without a publisher) and the relay status when the
// runner answers.
SyncEvidenceStatus RemoteSyncEvidence(RemotePublisher* publisher, RemoteRunner* runner,
                                      const base::Context& ctx, base::Time now);

// The link as status shows it: the plug-in's checks, the runner's connection and this device's
// authorisation, the account's activation, the outbox's pending and dead-letter counts (zero
// without a publisher).
RemoteLinkStatus RemoteLink(const RemoteStack& stack, base::Time now);
// The link of a daemon that runs no remote stack.
RemoteLinkStatus RemoteLinkWithoutStack(const RemoteConfig& remote);

// The join commands ("remote-join-request", "remote-join-list", "remote-join-approve") over the
// join road, and the relay's trust anchor as a JSON object (found, account_id, blob); the control
// server and the dashboard serve them alike.
AccountJoiner AccountJoinerOf(std::shared_ptr<JoinService> joins);
RelayTrustAnchorReader TrustAnchorReaderOf(std::shared_ptr<RemoteRunner> runner);

// The refusals of a join request a user can act on, the same from the command line and the
// dashboard.
std::string JoinRefusalAlreadyMember(std::string_view account_id);
std::string JoinRefusalNoTrustRoot(std::string_view account_id);

// One wake-up for the activation driver; dropped when one is already queued.
void RequestGenerationActivation(base::Chan<bool>& trigger);

}  // namespace torvelin::daemon
