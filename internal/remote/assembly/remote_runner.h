#pragma once
// The daemon's one link to the remote plug-in. Before every launch the runner verifies the
// executable against the compiled trust and the pinned trust state, twice, and requires the two
// verifications to agree; it then starts exactly the verified file (execveat on the held
// descriptor) in a session of its own, with pipes for its standard streams, opens the JSON-RPC
// proxy over them, registers the daemon's handlers, negotiates the sync mode and publishes the
// proxy to the relay calls. When a run ends for any reason but the end of the runner's context it
// waits and launches again, the wait doubling from 2 s up to 60 s after every failed run and never
// shrinking again.
//
// Tasks: the supervisor (Start to Stop; every plug-in is started from it, so a plug-in dies with
// it when the daemon is killed outright), per run the exit waiter and the identity refresh, the
// proxy's own reader and workers, and the standard-error copier. Locks, each held only to copy or
// replace what it guards and never two at once: device_mu_ (the device identifier), proxy_mu_
// (the live proxy and the count of calls using it), sync_mu_ (the negotiation), cmd_mu_ (the
// current process), callback_mu_ (the handlers set after construction), state_mu_ (connection
// state), caps_mu_ (the envelope capability cache), done_mu_ (the supervisor's end).
//
// Every relay call copies the live proxy under proxy_mu_ and calls it without a lock; with no
// live proxy it fails at once with ErrRemotePluginReconnecting. A run ends only after every call
// that took its proxy has returned, so the proxy is always destroyed on the supervisor's thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/daemon/remote_stack.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/plugin/proxy/stream.h"
#include "internal/plugin/remotemanifest/records.h"
#include "internal/remote/assembly/process_streams.h"
#include "internal/remote/assembly/remote_transfer.h"
#include "internal/remote/assembly/sync_negotiation.h"
#include "internal/remote/assembly/sync_observation.h"
#include "internal/remote/trust/devicetransition/service.h"
#include "internal/remote/trust/drivers/relay.h"
#include "internal/remote/trust/services/role_service.h"

namespace torvelin::remote::assembly {

namespace proto = plugin::proto;

// No live plug-in connection.
inline const base::Error ErrRemotePluginReconnecting =
    base::NewError("daemon: remote plugin reconnecting");
// The negotiated state does not allow the call.
inline const base::Error ErrRemotePluginNotConfigured =
    base::NewError("daemon: remote plugin not configured");

inline constexpr base::Duration kFirstRestartDelay = std::chrono::seconds(2);
inline constexpr base::Duration kLongestRestartDelay = std::chrono::seconds(60);
inline constexpr base::Duration kOpenRemoteTimeout = std::chrono::seconds(10);
// How long the answer to "shutdown" is waited for before the plug-in is killed.
inline constexpr base::Duration kShutdownAnswerTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kEnvelopeCapsTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kEnvelopeCapsTTL = std::chrono::seconds(300);
inline constexpr base::Duration kEnvelopeCapsFailureTTL = std::chrono::seconds(30);
inline constexpr std::string_view kTransferRootEnv = "TORVELIN_REMOTE_TRANSFER_ROOT";
inline constexpr std::string_view kCapabilityDurableSyncObservationV1 =
    "durable_sync_observation_v1";

// How long one subscription of a run's streams may take.
inline constexpr base::Duration kSubscribeStreamTimeout = std::chrono::seconds(10);

// The namespaces whose streams a device follows, as the relay pushes them: the account's own
// (the empty namespace, the default stream) first, then each other namespace the negotiation
// lists a stream for, once each in the order listed.
std::vector<std::string> FollowedNamespaces(const proto::RemoteNegotiateSyncV1Result& result);

// The relay's list of the account's devices (the recipient resolver's source).
class AccountDeviceLister {
 public:
  virtual ~AccountDeviceLister() = default;
  virtual base::Result<std::vector<proto::RemoteAccountDevice>> ListAccountDevices(
      const base::Context& ctx) = 0;
};

// The manifest a verification accepted; null for a verification not made by this host.
const plugin::remotemanifest::RemotePluginManifestUnsignedV1* ManifestOf(
    const daemon::VerifiedRemotePlugin& plugin);

// The negotiation of one run over its proxy, with the verified manifest.
using SyncNegotiator = std::function<base::Result<proto::RemoteNegotiateSyncV1Result>(
    const base::Context& ctx, plugin::proxy::RemoteProxy& proxy,
    const plugin::remotemanifest::RemotePluginManifestUnsignedV1& manifest)>;

// The plug-in's environment: env without any TORVELIN_REMOTE_TRANSFER_ROOT entry (name compared
// without regard to case), then that variable set to transfer_root when it is not empty.
std::vector<std::string> RemoteTransferEnvironment(const std::vector<std::string>& env,
                                                   const std::string& transfer_root);

struct RemoteRunnerSettings {
  std::string Executable;  // absolute
  std::string DeviceID;    // empty until paired
  std::string Version;     // sent in initialize
  std::function<base::Result<daemon::VerifiedRemotePlugin>(const std::string& executable)>
      PluginVerifier;
  // The pinned trust state's check of a verified plug-in.
  std::function<base::Error(const std::string& executable, const daemon::VerifiedRemotePlugin&)>
      VerifyPinned;
  // The authenticated launch of executable pinned to its SHA-256 (lower-case hex).
  std::function<base::Result<std::shared_ptr<daemon::PreparedCommand>>(
      const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
      const std::string& binary_sha256)>
      Prepare;
  std::string TransferRoot;                        // absolute; staged files shared with the plug-in
  std::array<uint8_t, 32> ObservationSampleKey{};  // all zero: no client observations
  base::Logger* Logger = nullptr;                  // null: nothing is logged
  base::Duration RetainedInboundInterval{};        // not positive: no pacing
  std::vector<std::string> Environment;            // the daemon's own ("NAME=value")
  // Unset: the daemon's own negotiation, with its cursor handoff, at every launch and every
  // 180 s (plug-ins declaring "durable_delta_sync_v1"). Set (tests): this call instead, a failure
  // stored as "legacy".
  SyncNegotiator Negotiate;
  // Whether the engine seals and opens signed envelopes; no durable mode is accepted without.
  bool SignedEnvelopes = false;
  base::Clock* Clock = &base::RealClock();
};

// A relay status answer: without a live proxy, only ConnState is set (the last stored state) and
// Err is ErrRemotePluginReconnecting.
struct RelayStatusAnswer {
  proto::RemoteStatusResult Record;
  base::Error Err;
};

class RemoteRunner final : public daemon::RemoteRunner,
                           public remote::trust::drivers::TrustRunner,
                           public remote::trust::devicetransition::TransitionRemote,
                           public remote::trust::services::RoleCaller,
                           public AccountDeviceLister {
 public:
  explicit RemoteRunner(RemoteRunnerSettings settings);
  // Stops the supervisor and waits for it.
  ~RemoteRunner() override;
  RemoteRunner(const RemoteRunner&) = delete;
  RemoteRunner& operator=(const RemoteRunner&) = delete;

  // Handlers, set before Start. Unset: the proxy's default treatment.
  plugin::proxy::InboundHandler OnInbound;
  plugin::proxy::InboundV2Handler OnInboundV2;
  plugin::proxy::InboundFinalizeHandler OnInboundFinalizeV1;
  plugin::proxy::ConnStateHandler OnConnState;
  plugin::proxy::NamespaceKeyRotatedHandler OnNamespaceKeyRotated;
  plugin::proxy::NamespaceKeyBroadcastHandler OnNamespaceKeyBroadcast;

  // ---- lifecycle ----
  void Start(const base::Context& ctx) override;
  // Once: ends the supervisor's context; then, when Start ran, waits until the supervisor has
  // ended (nil) or ctx ends (ctx's error).
  [[nodiscard]] base::Error Stop(const base::Context& ctx) override;
  // Kills the current plug-in process (the supervisor launches again after its delay); nothing
  // before the first launch or after Stop. Always nil.
  [[nodiscard]] base::Error Restart(const base::Context& ctx);

  // ---- read-outs ----
  std::string ConnState() override;  // "unknown" before the first state
  uint64_t RestartCount() const { return restart_count_.load(); }
  std::string CurrentDeviceID() override;
  void SetDeviceID(const std::string& id) override;
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override;
  // The readiness tests, each on one copy of the stored negotiation.
  bool DurableReceiptRequired();
  bool SignedInboundFinalizeReady();
  bool SignedRedactionSafeBatchReady();
  void SetSignedEnvelopes(bool on) { signed_envelopes_.store(on); }
  // The pid of the most recently started plug-in (0 before the first).
  pid_t PluginPID();

  // ---- the daemon's settings after construction ----
  void SetDurableStores(daemon::DurableCursorStore* cursors, daemon::InboundInbox* inbox) override;
  void SetOnCheckpointNeededV1(
      std::function<void(const daemon::CheckpointNeededNotification&)> fn) override;
  void SetRefreshIdentity(std::function<void(const base::Context&)> fn) override;
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> fn) override;
  std::function<void(const std::string& hint)> OnEnumerateHint() override;
  void SetOnEnumerateHint(std::function<void(const std::string& hint)> fn) override;

  // ---- relay calls ----
  base::Result<base::RawJSON> Status(const base::Context& ctx) override;
  base::Result<daemon::RelayTrustAnchor> TrustAnchor(const base::Context& ctx) override;
  RelayStatusAnswer RelayStatus(const base::Context& ctx);
  // The signed roster the relay published for a scope at epoch (0: its latest).
  base::Result<proto::RemoteGetSignedRosterResult> GetSignedRoster(const base::Context& ctx,
                                                                   const std::string& scope_type,
                                                                   const std::string& scope_id,
                                                                   uint64_t epoch);
  // The account's join requests at the relay.
  base::Result<proto::RemoteSubmitJoinRequestV1Result> SubmitJoinRequest(
      const base::Context& ctx, const proto::RemoteSubmitJoinRequestV1Params& q);
  base::Result<proto::RemoteListJoinRequestsV1Result> ListJoinRequests(const base::Context& ctx);
  [[nodiscard]] base::Error SubmitJoinApproval(const base::Context& ctx,
                                               const proto::RemoteSubmitJoinApprovalV1Params& q);
  // "remote.publish", or for one staged-checkpoint candidate that the session and the negotiated
  // state can carry, "remote.publish_staged_v1" over its staged file.
  base::Result<std::vector<proto::RemotePublishOutcome>> Publish(
      const base::Context& ctx, std::vector<proto::RemoteEvent> events);

  // ---- staged checkpoint files (remote_transfer.h) ----
  // Whether the outbound authority is granted for the event.
  bool SupportsLargeRetainedCheckpoint(const proto::RemoteEvent& event);
  // Stages the event's bytes (or checks its described file) and returns it with empty bytes, the
  // staged body digest and its descriptor; the job stays for the following Publish.
  base::Result<proto::RemoteEvent> PrepareLargeRetainedCheckpoint(const base::Context& ctx,
                                                                  const proto::RemoteEvent& event);
  // Removes the file the event's descriptor names (nothing without one).
  [[nodiscard]] base::Error DiscardLargeRetainedCheckpoint(const proto::RemoteEvent& event);
  // A copy of the delivery whose single event carries the staged file's bytes.
  base::Result<proto::RemoteInboundDeliveryV2> HydrateInboundStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteInboundDeliveryV2& delivery);
  // Removes the delivery's inbound file; the delivery as it arrived (empty bytes).
  [[nodiscard]] base::Error CompleteInboundStagedCheckpoint(
      const proto::RemoteInboundDeliveryV2& delivery);
  base::Result<proto::RemoteRecoveryEventV1> HydrateRecoveryStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteRecoveryEventV1& record);
  // Accepts the record with or without its bytes.
  [[nodiscard]] base::Error CompleteRecoveryStagedCheckpoint(
      const proto::RemoteRecoveryEventV1& record);
  base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx,
                                               const proto::RemoteFetchParams& params);
  base::Result<proto::RemoteFetchV2Result> FetchV2(const base::Context& ctx,
                                                   const proto::RemoteFetchV2Params& params);
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& params);
  base::Result<proto::RemoteAckV2Result> AckV2(const base::Context& ctx,
                                               const proto::RemoteAckV2Params& params);
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& params);
  base::Result<std::vector<proto::RemoteNamespaceManifest>> Enumerate(
      const base::Context& ctx, const proto::RemoteEnumerateParams& params);
  [[nodiscard]] base::Error Subscribe(const base::Context& ctx, const std::string& namespace_id);
  [[nodiscard]] base::Error Unsubscribe(const base::Context& ctx, const std::string& namespace_id);
  base::Result<std::vector<proto::RemoteDevice>> ListNamespaceDevices(
      const base::Context& ctx, const std::string& namespace_id);
  [[nodiscard]] base::Error RegisterWrapKey(const base::Context& ctx,
                                            std::vector<uint8_t> wrap_pubkey);
  base::Result<std::vector<proto::RemoteAccountDevice>> ListAccountDevices(
      const base::Context& ctx) override;
  base::Result<bool> PutNamespaceKey(const base::Context& ctx, const std::string& namespace_id,
                                     int64_t key_version,
                                     std::vector<proto::RemoteWrappedKey> wrapped);
  base::Result<proto::RemoteGetNamespaceKeyResult> GetNamespaceKey(const base::Context& ctx,
                                                                   const std::string& namespace_id,
                                                                   int64_t key_version);
  [[nodiscard]] base::Error BroadcastNamespaceKey(const base::Context& ctx,
                                                  const std::string& namespace_id,
                                                  int64_t key_version,
                                                  std::vector<proto::RemoteWrappedKey> wrapped);
  base::Result<proto::RemoteGetNamespaceRoleResult> GetNamespaceRole(
      const base::Context& ctx, const proto::RemoteGetNamespaceRoleParams& params) override;
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochPrepare(
      const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& params) override;
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochCommit(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) override;
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochActivate(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) override;
  base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochStatus(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) override;
  [[nodiscard]] base::Error SubmitDeviceTransitionPlan(
      const base::Context& ctx,
      const proto::RemoteSubmitDeviceTransitionPlanParams& params) override;
  base::Result<proto::RemoteGetDeviceTransitionPlansResult> GetDeviceTransitionPlans(
      const base::Context& ctx, const proto::RemoteGetDeviceTransitionPlansParams& params) override;

  // ---- trust calls ----
  base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) override;
  [[nodiscard]] base::Error SubmitAuthorityTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) override;
  [[nodiscard]] base::Error SubmitRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) override;
  [[nodiscard]] base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) override;
  [[nodiscard]] base::Error RegisterDeviceCredential(
      const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& params) override;
  base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob) override;
  base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob) override;
  base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result> ExchangeAuthorityEndorsementsV1(
      const base::Context& ctx,
      const proto::RemoteExchangeAuthorityEndorsementsV1Params& params) override;

  // ---- sync observations (sync_observation.h) ----
  // Queues one observation for the relay; false when it cannot be taken (no connected plug-in
  // that signs "durable_sync_observation_v1", no valid sample key, an invalid observation, a full
  // queue). Never blocks, never fails its caller.
  bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                          std::string_view subject);
  // One "remote.observe_sync_v1" call: reconnecting without a proxy, not configured when the
  // plug-in does not sign observations.
  base::Result<bool> SendSyncObservationV1(const base::Context& ctx,
                                           const proto::RemoteSyncObservationV1Params& params);

  // ---- envelope capabilities ----
  base::Result<proto::RemoteEnvelopeCapsResult> EnvelopeCaps(const base::Context& ctx);
  // Through the cache: a good answer holds 300 s, a failure (remembered as false) 30 s.
  bool EnvelopeV3Enabled(const base::Context& ctx);

 private:
  // The live proxy of a call, held until the call returns.
  class Lease {
   public:
    Lease() = default;
    Lease(RemoteRunner* runner, plugin::proxy::RemoteProxy* proxy)
        : runner_(runner), proxy_(proxy) {}
    Lease(Lease&& o) noexcept
        : runner_(std::exchange(o.runner_, nullptr)), proxy_(std::exchange(o.proxy_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    plugin::proxy::RemoteProxy* operator->() const { return proxy_; }
    explicit operator bool() const { return proxy_ != nullptr; }

   private:
    RemoteRunner* runner_ = nullptr;
    plugin::proxy::RemoteProxy* proxy_ = nullptr;
  };
  struct SyncState {
    proto::RemoteNegotiateSyncV1Result Mode;
    bool FinalizeSigned = false;
    bool StagedCheckpointSigned = false;
    bool RedactionBatchSigned = false;
  };

  Lease TakeProxy();
  // The current transfer session, acquired; empty without one or while it closes.
  TransferHold AcquireTransfer();
  TransferNegotiation StagedNegotiation();
  std::shared_ptr<SyncObservationQueue> CurrentSyncObservationQueue();
  void BeginSyncObservationInboundBarrier();
  void EndSyncObservationInboundBarrier();
  void ResetSyncObservationInboundBarrier();
  bool SignedSyncObservationReady();
  // Runs call on the live proxy, or fails with the reconnecting error.
  template <class R, class Fn>
  R WithProxy(Fn&& call);
  // The durable-call gate: a durable mode (or, with any_mode, any but "legacy") and a known
  // stream (of namespace, when given).
  base::Error DurableGate(bool any_mode, const std::string& stream_id,
                          const std::string& stream_epoch, const std::string* namespace_id);

  void Supervise(base::Context ctx);
  base::Error RunOnce(const base::Context& ctx);
  // negotiated is done once the run's first negotiation is stored (or the run ends): pushed
  // deliveries, finalize requests and checkpoint requests wait for it, so that none is judged by
  // the mode of no negotiation.
  void RegisterHandlers(plugin::proxy::RemoteProxy& proxy, const base::Context& ctx,
                        const base::Context& negotiated);
  proto::RemoteInboundAckV2 PaceRetained(const base::Context& ctx, base::Mutex& mu,
                                         base::Time& next_free,
                                         const proto::RemoteInboundDeliveryV2& delivery);
  base::Result<daemon::VerifiedRemotePlugin> VerifyPlugin();
  // One negotiation of the run (the first or a refresh) over its proxy.
  Negotiated NegotiateRun(const base::Context& ctx, plugin::proxy::RemoteProxy& proxy,
                          const plugin::remotemanifest::RemotePluginManifestUnsignedV1& manifest);
  // Stores the result with the manifest's signed flags.
  void StoreNegotiation(NegotiationResult result, const ManifestFlags& flags);
  // Every 180 s until ctx ends: negotiate again and store the result, whatever it is, and
  // subscribe the streams it lists that the run does not follow yet.
  void RefreshNegotiation(const base::Context& ctx, plugin::proxy::RemoteProxy& proxy,
                          const plugin::remotemanifest::RemotePluginManifestUnsignedV1& manifest,
                          std::set<std::string>& followed);
  // Subscribes, over the run's proxy, every namespace FollowedNamespaces names for the stored
  // negotiation that is not in followed yet; a success joins followed. A failure is logged at
  // warn and tried again by the next run.
  void SubscribeStreams(const base::Context& ctx, plugin::proxy::RemoteProxy& proxy,
                        std::set<std::string>& followed);
  void SetSync(SyncState s);
  void SwapProxy(plugin::proxy::RemoteProxy* proxy,
                 std::shared_ptr<RemoteTransferSession> transfer = nullptr,
                 bool observations_signed = false);
  void TearDownProxy();
  // Waits until no call holds the proxy.
  void DrainLeases();
  void SetState(std::string state);
  void LogInfo(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {});
  void LogWarn(std::string_view msg, std::initializer_list<base::LogAttr> attrs = {});

  RemoteRunnerSettings s_;
  StderrLogWriter stderr_writer_;

  base::Mutex device_mu_;
  std::string device_id_ TV_GUARDED_BY(device_mu_);

  base::Mutex proxy_mu_;
  base::CondVar leases_cv_;
  plugin::proxy::RemoteProxy* proxy_ TV_GUARDED_BY(proxy_mu_) = nullptr;
  int leases_ TV_GUARDED_BY(proxy_mu_) = 0;
  std::shared_ptr<RemoteTransferSession> transfer_ TV_GUARDED_BY(proxy_mu_);
  bool sync_observation_signed_ TV_GUARDED_BY(proxy_mu_) = false;

  base::Mutex observation_mu_;
  std::shared_ptr<SyncObservationQueue> observations_ TV_GUARDED_BY(observation_mu_);

  base::Mutex sync_mu_;
  SyncState sync_ TV_GUARDED_BY(sync_mu_);

  base::Mutex cmd_mu_;
  std::shared_ptr<plugin::proxy::ChildStream> cmd_ TV_GUARDED_BY(cmd_mu_);

  base::Mutex callback_mu_;
  std::function<void(const daemon::CheckpointNeededNotification&)> on_checkpoint_needed_
      TV_GUARDED_BY(callback_mu_);
  std::function<void(const base::Context&)> refresh_identity_ TV_GUARDED_BY(callback_mu_);
  std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> on_rules_update_
      TV_GUARDED_BY(callback_mu_);
  std::function<void(const std::string&)> on_enumerate_hint_ TV_GUARDED_BY(callback_mu_);
  daemon::DurableCursorStore* cursors_ TV_GUARDED_BY(callback_mu_) = nullptr;
  daemon::InboundInbox* inbox_ TV_GUARDED_BY(callback_mu_) = nullptr;

  base::Mutex state_mu_;
  std::optional<std::string> conn_state_ TV_GUARDED_BY(state_mu_);

  base::Mutex caps_mu_;
  base::Time caps_at_ TV_GUARDED_BY(caps_mu_);
  bool caps_set_ TV_GUARDED_BY(caps_mu_) = false;
  base::Duration caps_ttl_ TV_GUARDED_BY(caps_mu_){};
  bool caps_enabled_ TV_GUARDED_BY(caps_mu_) = false;

  std::atomic<uint64_t> restart_count_{0};
  std::atomic<bool> signed_envelopes_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  base::Once stop_once_;
  std::function<void()> cancel_;  // set by Start, before the supervisor runs
  base::Mutex done_mu_;
  base::CondVar done_cv_;
  bool done_ TV_GUARDED_BY(done_mu_) = false;
  base::TaskGroup tasks_;  // identity refreshes
  std::thread supervisor_;
};

}  // namespace torvelin::remote::assembly
