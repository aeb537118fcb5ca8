#pragma once
// The remote publisher: the daemon's only road from a sealed local event to the relay. Every
// sealed event the engine hands to PublishOutbound is kept in the durable outbox until the relay
// has durably committed it; the pump task takes events from two bounded queues (fresh events and
// events taken again from the outbox), gathers them into small batches, publishes each batch
// through the client (the remote runner), and settles every event by its own outcome: the outbox
// entry is removed, a durable receipt first becomes a publish watermark, or the event is retried,
// parked for a checkpoint or dead-lettered.
//
// Tasks, all ended by Close (or by the end of the context given at construction): the pump, one
// dead-letter sweep, one resume pass, the periodic drain (every 10 s and on every wake) and the
// outbox-age observer (every 60 s). Close cancels them and waits for every one, so nothing the
// publisher opened is used after Close returns; PublishOutbound after Close still writes the
// outbox (the next start resumes it) but nothing is sent.
//
// Locks, each held only to read or write what it guards and never two at once: authorizer_mu_
// (the project authoriser, the security coordinator, the activation gate), recovery_mu_ (the
// recovery source and the drain), notify_mu_ (the notifier and the oversize throttle), retries_mu_
// (the in-memory requeue counts), held_mu_ (the events held behind an earlier run's outbox
// entries), and the queues' own mutex. pending_retained_ and pending_retry_
// belong to the pump alone.
//
// The checkpoint machinery (canonical recovery, relay checkpoint requests and their fulfilment)
// plugs in through PublisherDrain; without one, checkpoint requests are refused and a live event
// that must be parked for a checkpoint counts as a failed park.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/watermark_store.h"
#include "internal/securityepoch/coordinator.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::outbound {

// ---- the client and its optional groups of operations (each tested with dynamic_cast) ----

class RemotePublishClient {
 public:
  virtual ~RemotePublishClient() = default;
  // One outcome per event, in the order of the events (a relay may answer fewer, or in another
  // order: settlement checks each outcome's event ID).
  virtual base::Result<plugin::proto::RemotePublishResult> Publish(
      const base::Context& ctx, const std::vector<plugin::proto::RemoteEvent>& events) = 0;
};
class RemotePublishConnState {
 public:
  virtual ~RemotePublishConnState() = default;
  virtual std::string ConnState() = 0;  // "connected" while connected
};
class RemotePublishDurableReceiptPolicy {
 public:
  virtual ~RemotePublishDurableReceiptPolicy() = default;
  virtual bool DurableReceiptRequired() = 0;
};
class RemoteOutboundRecoveryPolicy : public virtual RemotePublishDurableReceiptPolicy {
 public:
  virtual plugin::proto::RemoteNegotiateSyncV1Result SyncNegotiation() = 0;
};
class RemotePublishStagedCheckpointPolicy {
 public:
  virtual ~RemotePublishStagedCheckpointPolicy() = default;
  virtual base::Result<plugin::proto::RemoteEvent> PrepareLargeRetainedCheckpoint(
      const base::Context& ctx, const plugin::proto::RemoteEvent& event) = 0;
  virtual bool SupportsLargeRetainedCheckpoint(const plugin::proto::RemoteEvent& event) = 0;
};
class RemoteSyncObservationClient {
 public:
  virtual ~RemoteSyncObservationClient() = default;
  virtual bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                                  std::string_view sample) = 0;
};

// ---- what the daemon sets after construction ----

// The security-epoch coordinator's publish leases.
class SecurityPublishCoordinator {
 public:
  virtual ~SecurityPublishCoordinator() = default;
  virtual base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> AcquirePublish(
      const base::Context& ctx, std::string_view scope,
      const securityepoch::SecurityEpoch& want) = 0;
};
// The coordinator of the identity root as a lease source.
class SecurityEpochPublishCoordinator final : public SecurityPublishCoordinator {
 public:
  explicit SecurityEpochPublishCoordinator(securityepoch::Coordinator& c) : c_(c) {}
  base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> AcquirePublish(
      const base::Context& ctx, std::string_view scope,
      const securityepoch::SecurityEpoch& want) override {
    return c_.AcquirePublish(ctx, scope, want);
  }

 private:
  securityepoch::Coordinator& c_;
};

// The generation-activation gate: success when the scope may publish.
class RemoteGenerationActivationGate {
 public:
  virtual ~RemoteGenerationActivationGate() = default;
  [[nodiscard]] virtual base::Error Check(std::string_view scope) = 0;
};

// The sync engine, from which lost events are rebuilt and checkpoints sealed.
class RemoteOutboundRecoverySource {
 public:
  virtual ~RemoteOutboundRecoverySource() = default;
  virtual remote::bridge::RemoteRecoveryRun RebuildRemoteOutbound(
      const base::Context& ctx, const remote::bridge::RemoteRecoveryRequest& req,
      const remote::bridge::RemoteRecoveryEmit& emit) = 0;
  virtual base::Result<remote::bridge::RemoteCheckpointMaterialization> MaterializeRemoteCheckpoint(
      const base::Context& ctx, const remote::bridge::RemoteCheckpointMaterializeRequest& req) = 0;
};

// The checkpoint machinery the publisher drives: the periodic drain's work, the relay's
// checkpoint requests, and the parking of events for a checkpoint. Set after construction; may be
// null. Every method may be called from the publisher's tasks and from the caller of
// HandleCheckpointNeededV1 at once.
class PublisherDrain {
 public:
  virtual ~PublisherDrain() = default;
  // One pass of the drain's own work (checkpoint fulfilment and finalisation, then canonical
  // recovery); the publisher's drain task calls it every 10 s and on every wake, before its
  // resume of idle queues.
  virtual void DrainOnce(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Error HandleCheckpointNeededV1(
      const plugin::proto::RemoteCheckpointNeededV1Notification& n) = 0;
  // Keeps the live event's outbox entry for a checkpoint that replaces it.
  [[nodiscard]] virtual base::Error ParkLiveForCheckpoint(
      std::string_view reason, const plugin::proto::RemoteEvent& event) = 0;

  // Settlement of checkpoint events. The defaults say that no stored obligation is fulfilled by
  // the event and refuse to park a retained event.
  struct ObligationMatch {
    bool Fulfils = false;  // the event is the checkpoint a stored obligation waits for
  };
  virtual base::Result<ObligationMatch> CheckpointObligationForEvent(
      const plugin::proto::RemoteEvent& event) {
    (void)event;
    return ObligationMatch{};
  }
  virtual bool ValidDurableCheckpointReceipt(const plugin::proto::RemoteEvent& event,
                                             const plugin::proto::RemotePublishOutcome& outcome) {
    (void)event;
    (void)outcome;
    return false;
  }
  // Whether the receipt was stored.
  virtual base::Result<bool> PersistCheckpointReceipt(
      const plugin::proto::RemoteEvent& event, const plugin::proto::RemotePublishOutcome& outcome) {
    (void)event;
    (void)outcome;
    return false;
  }
  [[nodiscard]] virtual base::Error ParkRetainedForCheckpoint(
      std::string_view reason, const plugin::proto::RemoteEvent& event);
};

// ---- shared rules ----

inline constexpr int64_t kRemoteTransportCeiling = 4194304;  // 4 MiB, per event
inline constexpr int64_t kBatchSoloBytes = 16777216;         // a first event this big goes alone
inline constexpr int64_t kBatchMaxBytes = 33554432;          // a batch closes at 32 MiB
inline constexpr size_t kBatchMaxEvents = 4;
inline constexpr base::Duration kBatchWindow = std::chrono::milliseconds(100);
inline constexpr size_t kPublishQueueCapacity = 1024;
inline constexpr base::Duration kPublishRetryBackoff = std::chrono::seconds(2);
inline constexpr base::Duration kPublishRetryCap = std::chrono::seconds(30);
inline constexpr int kPublishRetryBudget = 5;
inline constexpr base::Duration kPublishTimeout = std::chrono::seconds(6);
inline constexpr base::Duration kPublishRetainedTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kStagedPrepareTimeout = std::chrono::seconds(120);
inline constexpr base::Duration kDrainInterval = std::chrono::seconds(10);
inline constexpr base::Duration kOutboxObserveInterval = std::chrono::seconds(60);
inline constexpr base::Duration kOversizeNotifyInterval = std::chrono::hours(1);
inline constexpr int64_t kRetainedResumeSmall = 262144;  // 256 KiB
inline constexpr std::string_view kOutboundOversizedKind = "remote.outbound_oversized";
inline constexpr std::string_view kPublishWatermarkDirName = "publish-watermarks";
inline constexpr std::string_view kCheckpointObligationDirName = "checkpoint-obligations";

// Transport size above the ceiling.
bool RemoteEventOversize(const plugin::proto::RemoteEvent& event);
// The event's scope: its namespace, or "account".
std::string RemoteEventScope(const plugin::proto::RemoteEvent& event);
// SHA-256 of the sealed bytes, 64 lower-case hex digits.
std::string SealedBodyDigest(std::string_view bytes);
// The engine's event as the plug-in carries it, with its body digest.
plugin::proto::RemoteEvent ToRemoteEvent(const remote::bridge::OutboundEvent& event);
// 0 up to 256 KiB of transport size, 1 up to 4 MiB, 2 above.
int RetainedResumeTier(const plugin::proto::RemoteEvent& event);
// The retained entries sorted by (tier, transport size, sequence) in the places retained entries
// held; every other entry keeps its place.
std::vector<OutboxEntry> OrderResumeEntries(const std::vector<OutboxEntry>& entries);
// A text of exactly 64 characters without upper-case letters that decodes as hex.
bool LowercaseDigest(std::string_view s);

// Where an event was taken from; a retry goes back to the same place.
enum class PublishQueueSource : int { kResume = 0, kLive = 1 };

struct OutboxEvidence {
  bool Available = false;
  uint64_t Pending = 0;
  bool OldestPendingPresent = false;
  uint64_t OldestPendingAgeSeconds = 0;
  uint64_t DeadLetters = 0;
};

struct RemotePublishAdapterOptions {
  RemotePublishClient* Client = nullptr;  // required; outlives the publisher
  std::string OutboxRoot;                 // empty: no outbox, events are not kept
  base::Logger* Logger = nullptr;         // null: nothing is logged
  base::Clock* Clock = nullptr;           // null: the real clock
  // False (tests only): no task is started; the pump's steps are called directly.
  bool StartTasks = true;
};

class RemotePublishAdapter {
 public:
  // Opens the outbox and its stores and starts the tasks under ctx.
  RemotePublishAdapter(const base::Context& ctx, RemotePublishAdapterOptions opts);
  ~RemotePublishAdapter();  // Close
  RemotePublishAdapter(const RemotePublishAdapter&) = delete;
  RemotePublishAdapter& operator=(const RemotePublishAdapter&) = delete;

  // Ends every task and waits for them; later calls do nothing.
  void Close();

  // ---- the daemon's settings ----
  void SetSecurityEpochCoordinator(SecurityPublishCoordinator* c);
  void SetGenerationActivationGate(RemoteGenerationActivationGate* g);
  void SetProjectAuthorizer(std::function<bool(const std::string&, uint64_t)> fn);
  void SetEventNotifier(std::function<void(const std::string&, const base::JsonValue&)> fn);
  // Stores the engine and wakes recovery.
  void SetRecoverySource(RemoteOutboundRecoverySource* source);
  void SetDrain(PublisherDrain* drain);

  // ---- the engine's and the daemon's calls ----
  void PublishOutbound(const remote::bridge::OutboundEvent& event);
  bool SupportsLargeRetainedCheckpoint(const remote::bridge::OutboundEvent& event);
  OutboxEvidence OutboxEvidenceStatus(base::Time now);
  base::Result<int> PurgeProject(std::string_view project_id);
  base::Result<int> PurgeSecurityScope(std::string_view scope,
                                       const securityepoch::SecurityEpoch& target);
  [[nodiscard]] base::Error RequireSecurityCutover(std::string_view scope,
                                                   const securityepoch::SecurityEpoch& target);
  // Forwards to the drain; without one "remote publisher: checkpoint requests unavailable".
  [[nodiscard]] base::Error HandleCheckpointNeededV1(
      const plugin::proto::RemoteCheckpointNeededV1Notification& n);

  // ---- what the drain uses ----
  void WakeOutboundRecovery();
  // Offers an event taken from the outbox to the resume queue without waiting; false when full.
  bool EnqueueRecovered(const plugin::proto::RemoteEvent& event);
  bool IsProjectAuthorized(const plugin::proto::RemoteEvent& event);
  bool DurableDeltaMode();
  bool RemoteConnected();
  static int64_t TransportSize(const plugin::proto::RemoteEvent& event);
  static int64_t TransportCeiling() { return kRemoteTransportCeiling; }
  RemotePublishClient* Client() const { return client_; }
  Outbox* OutboxStore() { return outbox_ ? outbox_.get() : nullptr; }
  DurablePublishWatermarkStore* Watermarks() { return watermarks_ ? watermarks_.get() : nullptr; }
  RemoteCheckpointObligationStore* Obligations() {
    return obligations_ ? obligations_.get() : nullptr;
  }
  RemoteMutationCoordinator* RescanCoordinator() {
    return outbox_ ? outbox_->RescanCoordinator() : nullptr;
  }
  RemoteOutboundRecoverySource* RecoverySource();
  // A publish lease of the security-epoch coordinator; without one
  // "remote publisher: security coordinator unavailable".
  base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> AcquirePublishLease(
      const base::Context& ctx, std::string_view scope, const securityepoch::SecurityEpoch& want);
  // Announces through the event notifier; nothing without one.
  void NotifyEvent(const std::string& kind, const base::JsonValue& fields);
  base::Logger* Logger() const { return log_; }
  base::Clock& Clock() const { return *clock_; }

  // ---- the pump's steps (the pump task's own; tests with StartTasks false call them) ----
  void Resume(const base::Context& ctx);
  bool QueuesIdle();
  void DrainPass(const base::Context& ctx);
  void ObserveOldestOutboxOnce(base::Time t);
  struct Next {
    plugin::proto::RemoteEvent Event;
    PublishQueueSource Source = PublishQueueSource::kLive;
  };
  std::optional<Next> NextEventWithSource(const base::Context& ctx);
  std::vector<plugin::proto::RemoteEvent> CoalesceFrom(const base::Context& ctx,
                                                       plugin::proto::RemoteEvent first,
                                                       PublishQueueSource source);
  void Publish(const base::Context& ctx, std::vector<plugin::proto::RemoteEvent> batch,
               PublishQueueSource source);
  void Requeue(const base::Context& ctx, std::vector<plugin::proto::RemoteEvent> events,
               PublishQueueSource source, base::Duration delay);
  // The pump's retry list, as the pump left it (read on the pump's thread only).
  const std::vector<plugin::proto::RemoteEvent>& PendingRetry() const { return pending_retry_; }
  base::Time PendingRetryNotBefore() const { return pending_retry_not_before_; }
  int RetryCount(const std::string& event_id);

  // Shared rules of settlement, public for the drain.
  bool ValidDurableReceipt(const plugin::proto::RemoteEvent& event,
                           const plugin::proto::RemotePublishOutcome& outcome);
  [[nodiscard]] base::Error CommitDurableWatermark(
      const plugin::proto::RemoteEvent& event, const plugin::proto::RemotePublishOutcome& outcome);
  void OutboxRemove(const std::string& event_id);
  void OutboxDeadletter(const std::string& event_id);
  // Leases of the batch's scopes in byte order of the scope texts.
  base::Result<std::vector<std::unique_ptr<securityepoch::SecurityPublishLease>>>
  AcquireSecurityLeases(const base::Context& ctx,
                        const std::vector<plugin::proto::RemoteEvent>& events);

 private:
  class Queues;

  void Pump(const base::Context& ctx);
  void PeriodicDrain(const base::Context& ctx);
  void ObserveOldestOutbox(const base::Context& ctx);
  bool OfferLive(const plugin::proto::RemoteEvent& event);
  std::vector<plugin::proto::RemoteEvent> FilterOversize(
      std::vector<plugin::proto::RemoteEvent> events, std::string_view label);
  std::vector<plugin::proto::RemoteEvent> FilterAuthorized(
      std::vector<plugin::proto::RemoteEvent> events);
  bool DeadletterIfOversize(std::string_view label, const plugin::proto::RemoteEvent& event);
  void NotifyOversized(const plugin::proto::RemoteEvent& event);
  base::Error ParkLive(std::string_view reason, const plugin::proto::RemoteEvent& event);
  base::Error ParkRetained(std::string_view reason, const plugin::proto::RemoteEvent& event);
  bool BlockedByPendingRetry(const plugin::proto::RemoteEvent& event) const;
  void HoldCarriedOver();
  bool HoldBehindCarriedOver(const plugin::proto::RemoteEvent& event);
  void ReleaseHeld(const std::string& event_id);
  void ForgetRetry(const std::string& event_id);
  PublisherDrain* Drain();
  void Info(std::string_view msg, std::initializer_list<base::LogAttr> attrs);
  void Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs);
  void Err(std::string_view msg, std::initializer_list<base::LogAttr> attrs);

  RemotePublishClient* client_;
  base::Logger* log_;
  base::Clock* clock_;
  std::unique_ptr<Queues> queues_;
  std::unique_ptr<Outbox> outbox_;
  bool durable_required_ = false;
  std::unique_ptr<DurablePublishWatermarkStore> watermarks_;
  std::unique_ptr<RemoteCheckpointObligationStore> obligations_;

  base::Mutex recovery_mu_;
  RemoteOutboundRecoverySource* recovery_source_ TV_GUARDED_BY(recovery_mu_) = nullptr;
  PublisherDrain* drain_ TV_GUARDED_BY(recovery_mu_) = nullptr;
  base::Chan<bool> recovery_wake_{1};

  // Fresh events of an artifact whose outbox entries were left by an earlier run are sent
  // through resume, in outbox order behind them, until the last of them is settled or has left
  // the outbox another way: a fresh event sent live would reach the relay before its parent.
  // Event ID to artifact, and the number of held events per artifact.
  base::Mutex held_mu_;
  std::map<std::string, std::string> held_events_ TV_GUARDED_BY(held_mu_);
  std::map<std::string, size_t> held_artifacts_ TV_GUARDED_BY(held_mu_);

  base::Mutex retries_mu_;
  std::map<std::string, int> retries_ TV_GUARDED_BY(retries_mu_);

  base::Mutex notify_mu_;
  std::function<void(const std::string&, const base::JsonValue&)> notify_ TV_GUARDED_BY(notify_mu_);
  std::map<std::string, base::Time> last_oversized_notify_ TV_GUARDED_BY(notify_mu_);

  // The pump's own.
  std::optional<plugin::proto::RemoteEvent> pending_retained_;
  PublishQueueSource pending_retained_source_ = PublishQueueSource::kLive;
  std::vector<plugin::proto::RemoteEvent> pending_retry_;
  PublishQueueSource pending_retry_source_ = PublishQueueSource::kLive;
  base::Time pending_retry_not_before_;

  base::Mutex authorizer_mu_;
  std::function<bool(const std::string&, uint64_t)> project_authorized_
      TV_GUARDED_BY(authorizer_mu_);
  SecurityPublishCoordinator* epoch_coordinator_ TV_GUARDED_BY(authorizer_mu_) = nullptr;
  RemoteGenerationActivationGate* activation_gate_ TV_GUARDED_BY(authorizer_mu_) = nullptr;

  base::Context ctx_;
  std::function<void()> cancel_;
  base::Once close_once_;
  base::TaskGroup tasks_;
};

namespace testing {
// Called with the name of each durable step of the publisher ("publish-appended" after the
// outbox append of PublishOutbound, "settle-watermark-advanced" between a durable receipt's
// watermark and the outbox removal) and after each settlement ("publish-settled"); crash tests
// stop the process there, the benchmark times settlements.
void SetPublisherStepHook(std::function<void(std::string_view step)> hook);
}  // namespace testing

}  // namespace torvelin::remote::outbound
