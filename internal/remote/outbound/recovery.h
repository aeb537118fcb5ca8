#pragma once
// The publisher's recovery work: canonical recovery of dirty scopes (recovery.cpp), the relay's
// checkpoint requests (checkpoint_request.cpp), checkpoint fulfilment (checkpoint_fulfil.cpp) and
// the verified finalisation of a scope's checkpoints (checkpoint_final.cpp).
//
// A scope whose rescan marker is dirty may have live events the relay never committed. Recovery
// asks the sync engine to re-seal them after the last events the relay committed (the anchors,
// from the publish watermarks); where that cannot be exact, the scope owes a checkpoint: an
// obligation is stored (obligation_store.h), the marker gets its checkpoint bit, and fulfilment
// seals the branch head as one retained checkpoint, puts it in the outbox and, once the relay's
// receipt is recorded and the checkpoint is still the head, finalisation turns it into publish
// watermarks, drops the outbox entries it covers and clears the bit.
//
// Everything the publisher and the engine own reaches this code through CheckpointRecoveryDeps:
// the stores by pointer, the publisher's, the runner's and the engine's operations as hooks. The
// class holds no lock of its own: the stores serialise their records, every change of an
// obligation is one read-modify-write of the store, and every step is safe to repeat after a
// crash. DrainOnce runs on the publisher's drain task only; the other entry points may run at the
// same time on the pump task or on the plug-in host's reading task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/rescan_marker.h"
#include "internal/remote/outbound/watermark_store.h"
#include "internal/securityepoch/coordinator.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::outbound {

inline constexpr int64_t kRecoveryTransportCeiling = 4194304;  // 4 MiB per event
inline constexpr std::string_view kCheckpointRequiredKind = "remote.checkpoint_required";
inline constexpr std::string_view kNegotiationDeltaPreferred = "delta_preferred";
inline constexpr std::string_view kNegotiationDeltaRequired = "delta_required";
inline constexpr std::string_view kNegotiationLegacy = "legacy";

// Why this device owes a checkpoint (the relay's reasons are the request's own).
inline constexpr std::string_view kReasonLiveExceedsCeiling =
    "live-event-exceeds-transport-ceiling";
inline constexpr std::string_view kReasonPendingAuthorityConflict =
    "pending-recovery-authority-conflict";
inline constexpr std::string_view kReasonExactSealUnavailable = "exact-seal-authority-unavailable";
inline constexpr std::string_view kReasonTerminalOutboxState = "terminal-outbox-state";

// "remote outbound recovery: " and then:
extern const base::Error ErrRecoveryOutboxUnavailable;       // "durable outbox unavailable"
extern const base::Error ErrRecoveryObligationsUnavailable;  // "checkpoint obligation store ..."
extern const base::Error ErrRecoveryInvalidGeneration;       // "invalid checkpoint generation"
extern const base::Error ErrRecoveryProjectAuthorization;    // "project authorization changed"

// "remote checkpoint request: " and then:
extern const base::Error ErrRequestInvalid;                 // "invalid notification"
extern const base::Error ErrRequestNegotiationUnavailable;  // "negotiation unavailable"
extern const base::Error ErrRequestInactive;                // "inactive negotiation"
extern const base::Error ErrRequestStreamMismatch;          // "stream generation mismatch"
extern const base::Error ErrRequestSecurityUnavailable;     // "security generation unavailable"
extern const base::Error ErrRequestStale;                   // "stale security generation"
extern const base::Error ErrRequestRelease;                 // "security generation release failed"

// "remote checkpoint obligation: " and then:
extern const base::Error ErrCheckpointPendingConflict;      // "pending outbox authority conflict"
extern const base::Error ErrCheckpointRequestMismatch;      // "request materialization mismatch"
extern const base::Error ErrCheckpointInvalidMaterial;      // "invalid materialization"
extern const base::Error ErrCheckpointRequestSuperseded;    // "request authority superseded"
extern const base::Error ErrCheckpointPublisherGone;        // "durable publisher unavailable"
extern const base::Error ErrCheckpointProjectChanged;       // "project authorization changed"
extern const base::Error ErrCheckpointStagedUnavailable;    // "staged transfer unavailable"
extern const base::Error ErrCheckpointExceedsCeiling;       // "checkpoint exceeds active ..."
extern const base::Error ErrCheckpointCommittedSuperseded;  // "committed checkpoint superseded"
extern const base::Error ErrCheckpointPreparedSuperseded;   // "prepared checkpoint superseded"
extern const base::Error ErrCheckpointReceiptConflict;      // "committed receipt conflict"
extern const base::Error ErrCheckpointInvalidState;         // "invalid checkpoint state"
extern const base::Error ErrCheckpointRetainedPark;         // "retained park unavailable"

// ---- pure rules ----

// The text as hex of either case; none unless it decodes to exactly 32 bytes.
std::optional<Bytes32> DecodeRecoveryDigest(std::string_view s);
// The complete generation a watermark was sealed under; none without one.
std::optional<remote::bridge::RemoteRecoveryGeneration> WatermarkRecoveryGeneration(
    const DurablePublishWatermark& w);
// Some watermark, of any stream and generation, names the artifact's branch (an empty branch is
// "main"): the relay durably committed an event of it from this device. A branch without one has
// nothing at the relay that a fresh seal of its events could contradict.
bool BranchEverCommitted(const std::vector<DurablePublishWatermark>& watermarks,
                         std::string_view artifact_id, std::string_view branch_id);
// The obligation's six values; a hash that does not decode becomes 32 zero bytes.
remote::bridge::RemoteRecoveryGeneration ObligationGeneration(
    const RemoteCheckpointObligationV1& o);
// Writes the six values into o, the hashes as lower-case hex.
void SetObligationGeneration(RemoteCheckpointObligationV1& o,
                             const remote::bridge::RemoteRecoveryGeneration& g);
// Drops every request field: o becomes a local obligation of the same branch.
void ClearObligationRequest(RemoteCheckpointObligationV1& o);
// The event is sealed under the obligation's generation (stored hashes are lower case).
bool SameCheckpointGeneration(const plugin::proto::RemoteEvent& event,
                              const RemoteCheckpointObligationV1& o);
// Every field rule of a relay's checkpoint request holds.
bool ValidCheckpointNeededNotification(
    const plugin::proto::RemoteCheckpointNeededV1Notification& n);
// The stream of a scope ("account" or a namespace) in the negotiation: the first listed
// descriptor of its namespace with a stream ID and epoch; without a list, the negotiation's own
// stream, for the account scope only.
std::optional<plugin::proto::RemoteStreamDescriptorV1> ScopeStream(
    const plugin::proto::RemoteNegotiateSyncV1Result& negotiation, std::string_view scope);
// The event's six security values.
remote::bridge::RemoteRecoveryGeneration RemoteEventGeneration(const plugin::proto::RemoteEvent& e);
// The relay's receipt durably commits the well-formed retained checkpoint event.
bool ValidDurableCheckpointReceipt(const plugin::proto::RemoteEvent& event,
                                   const plugin::proto::RemotePublishOutcome& receipt);

// ---- what the publisher and the engine provide ----

// The sync engine as the recovery source; an empty Rebuild means there is none, an empty
// Materialize that it seals no checkpoints.
struct RecoverySourceOps {
  std::function<remote::bridge::RemoteRecoveryRun(const base::Context&,
                                                  const remote::bridge::RemoteRecoveryRequest&,
                                                  const remote::bridge::RemoteRecoveryEmit&)>
      Rebuild;
  std::function<base::Result<remote::bridge::RemoteCheckpointMaterialization>(
      const base::Context&, const remote::bridge::RemoteCheckpointMaterializeRequest&)>
      Materialize;
};

struct CheckpointRecoveryDeps {
  Outbox* Box = nullptr;                                   // the durable outbox
  RemoteMutationCoordinator* Rescan = nullptr;             // on the outbox's "rescan-markers"
  DurablePublishWatermarkStore* Watermarks = nullptr;      // the publisher's watermarks
  RemoteCheckpointObligationStore* Obligations = nullptr;  // the outbox's obligations
  base::Logger* Logger = nullptr;                          // null: nothing is logged
  // The engine's event as the plug-in carries it, body digest set (the publisher's conversion).
  std::function<plugin::proto::RemoteEvent(const remote::bridge::OutboundEvent&)> ToRemoteEvent;
  // The event's project is still authorised; null: every event passes.
  std::function<bool(const plugin::proto::RemoteEvent&)> IsProjectAuthorized;
  // The publisher's transport size of an event; null: the outbox's approximate size.
  std::function<int64_t(const plugin::proto::RemoteEvent&)> TransportSize;
  int64_t TransportCeiling = kRecoveryTransportCeiling;
  // The publisher publishes in durable delta mode; null: it does not.
  std::function<bool()> DurableDeltaMode;
  // Wakes the periodic drain; null: nothing.
  std::function<void()> WakeRecovery;
  // Offers an event to the publish queue without waiting; false when the queue is full.
  std::function<bool(const plugin::proto::RemoteEvent&)> OfferQueue;
  // The publish queue or the live queue holds an event; null: both are empty.
  std::function<bool()> QueuesBusy;
  // The runner's DurableReceiptRequired and SyncNegotiation; null: the client lacks the policy.
  std::function<bool()> DurableReceiptRequired;
  std::function<plugin::proto::RemoteNegotiateSyncV1Result()> SyncNegotiation;
  // The runner's staged-candidate rule (a retained checkpoint that must travel as a staged
  // file); null: no event is one.
  std::function<bool(const plugin::proto::RemoteEvent&)> StagedCandidate;
  // The runner's staged-checkpoint operations; null: not offered.
  std::function<bool(const plugin::proto::RemoteEvent&)> SupportsLargeRetainedCheckpoint;
  std::function<base::Result<plugin::proto::RemoteEvent>(const base::Context&,
                                                         const plugin::proto::RemoteEvent&)>
      PrepareLargeRetainedCheckpoint;
  // The current recovery source, read under the publisher's recovery lock; null: none.
  std::function<RecoverySourceOps()> RecoverySource;
  // A publish lease of the security-epoch coordinator (read under the publisher's authoriser
  // lock); null: no coordinator is set.
  std::function<base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>>(
      const base::Context&, std::string_view scope, const securityepoch::SecurityEpoch& want)>
      AcquirePublish;
  // The publisher's event notifier (read under its notifier lock); null: nothing is announced.
  std::function<void(const std::string& kind, const base::JsonValue& fields)> Notify;
};

// The recovery passes over one publisher's stores. The first three entry points are what the
// publisher's drain interface calls; the checkpoint receipt operations are called while the
// publisher settles an outcome.
class OutboundRecovery {
 public:
  explicit OutboundRecovery(CheckpointRecoveryDeps deps) : d_(std::move(deps)) {}

  // Checkpoint fulfilment and finalisation, then canonical recovery.
  void DrainOnce(const base::Context& ctx);
  [[nodiscard]] base::Error HandleCheckpointNeededV1(
      const plugin::proto::RemoteCheckpointNeededV1Notification& n);
  // Keeps a live event that cannot go out for a checkpoint of its branch.
  [[nodiscard]] base::Error ParkLiveForCheckpoint(std::string_view reason,
                                                  const plugin::proto::RemoteEvent& event);
  // The same for a terminally rejected retained event.
  [[nodiscard]] base::Error ParkRetainedForCheckpoint(std::string_view reason,
                                                      const plugin::proto::RemoteEvent& event);

  // The obligation whose checkpoint the event is; none when it is no checkpoint of one.
  base::Result<std::optional<RemoteCheckpointObligationV1>> CheckpointObligationForEvent(
      const plugin::proto::RemoteEvent& event);
  // Records a checkpoint's durable receipt; false when the event fulfils no obligation (the
  // publisher settles the event only on true without error).
  base::Result<bool> PersistCheckpointReceipt(const plugin::proto::RemoteEvent& event,
                                              const plugin::proto::RemotePublishOutcome& receipt);

  // ---- the passes and their steps ----
  void RecoverDirtyOnce(const base::Context& ctx);
  void FulfillCheckpointObligationsOnce(const base::Context& ctx);
  void FinalizeVerifiedCheckpointScopes(const std::map<std::string, RemoteRescanMarkerV1>& markers);
  bool VerifiedCheckpointWatermarkInstalled(const RemoteCheckpointObligationV1& o);
  [[nodiscard]] base::Error RemoveCheckpointCoveredOutbox(const RemoteCheckpointObligationV1& o);
  [[nodiscard]] base::Error PersistCheckpointObligation(
      const remote::bridge::RemoteCheckpointObligation& o);
  void NotifyCheckpointObligation(const remote::bridge::RemoteCheckpointObligation& o);

 private:
  struct Coverage {
    uint64_t Value = 0;
    bool Found = false;
  };
  struct PendingCheckpoint {
    plugin::proto::RemoteEvent Event;
    bool Found = false;
  };

  plugin::proto::RemoteEvent Convert(const remote::bridge::OutboundEvent& e) const;
  bool Authorized(const plugin::proto::RemoteEvent& e) const;
  bool Oversize(const plugin::proto::RemoteEvent& e) const;
  bool DurableDelta() const;
  void Wake() const;
  RecoverySourceOps Source() const;

  // Fulfilment steps (checkpoint_fulfil.cpp).
  void FulfilOne(const base::Context& ctx, const RecoverySourceOps& src,
                 const plugin::proto::RemoteNegotiateSyncV1Result& negotiation,
                 const std::map<std::string, RemoteRescanMarkerV1>& dirty,
                 RemoteCheckpointObligationV1 o);
  void CleanupVerified(const RemoteCheckpointObligationV1& o);
  // A local obligation of a branch the relay never committed has no coverage and can never be
  // fulfilled; canonical recovery seals such a branch's events afresh. One that recovery made of
  // a refused re-seal is dropped (logged at warning) and, when it was the scope's last, the
  // scope's checkpoint bit is cleared, so the scope goes back to recovery instead of holding its
  // publishes for ever.
  void ReturnUncoverable(const RemoteCheckpointObligationV1& o);
  Coverage CheckpointCoverage(const RemoteCheckpointObligationV1& o,
                              const plugin::proto::RemoteStreamDescriptorV1& stream);
  base::Result<PendingCheckpoint> FindPendingCheckpoint(const RemoteCheckpointObligationV1& o);
  base::Result<remote::bridge::RemoteCheckpointMaterialization> MaterializeCheckpoint(
      const base::Context& ctx, const RecoverySourceOps& src, uint64_t coverage,
      const RemoteCheckpointObligationV1& o);
  base::Result<RemoteCheckpointObligationV1> PrepareCheckpointObligation(
      const RemoteCheckpointObligationV1& o,
      const remote::bridge::RemoteCheckpointMaterialization& m, uint64_t marker_generation);
  [[nodiscard]] base::Error EnqueueCheckpointObligation(const base::Context& ctx,
                                                        const remote::bridge::OutboundEvent& event);
  // Whether a retained copy gave way.
  base::Result<bool> DropSupersededRetainedCopy(const plugin::proto::RemoteEvent& checkpoint);
  void FinishCommittedCheckpoint(const base::Context& ctx, const RecoverySourceOps& src,
                                 uint64_t coverage, const RemoteCheckpointObligationV1& o,
                                 const RemoteRescanMarkerV1& marker);
  base::Result<RemoteCheckpointObligationV1> DemoteStuckRequest(
      const RemoteCheckpointObligationV1& o);
  void AnswerRequestAtCurrentHead(const base::Context& ctx, const RecoverySourceOps& src,
                                  const plugin::proto::RemoteStreamDescriptorV1& stream,
                                  const RemoteCheckpointObligationV1& o,
                                  const RemoteRescanMarkerV1& marker);
  void PrepareAndEnqueue(const base::Context& ctx, const RemoteCheckpointObligationV1& o,
                         const remote::bridge::RemoteCheckpointMaterialization& m,
                         uint64_t marker_generation);

  CheckpointRecoveryDeps d_;
};

namespace testing {
// Called with the name of each durable step of a scope's finalisation ("finalize-bound",
// "finalize-watermarks", "finalize-outbox-clean", "finalize-satisfied", "finalize-removed");
// crash tests stop the process there. Empty: nothing is called.
void SetFinalizeStepHook(std::function<void(std::string_view step)> hook);
}  // namespace testing

}  // namespace torvelin::remote::outbound
