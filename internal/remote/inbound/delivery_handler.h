#pragma once
// Where another device's changes enter this device: the three inbound handlers the daemon sets on
// the remote runner. The v2 handler takes one pushed delivery of 1 to 16 events and always answers
// exactly one acknowledgement: it admits the delivery durably, imports its events, recovers missing
// parents, records finalize evidence, advances the stream cursor and only then acknowledges; every
// failure is a retryable acknowledgement with one fixed reason, so the relay delivers again. A
// durable delivery (one with stream metadata) is imported into the canonical store only and reaches
// the agents' files when the relay's finalize request for it comes (the finalize handler); a
// non-durable one is written into the agents at once. The legacy handler imports a legacy pushed
// batch and answers nothing.
//
// One InboundHandlers per daemon run: it holds the one admission gate and the one restart repair;
// the durable inbound lock is the daemon's, shared by the v2 handler (durable deliveries only,
// from the cursor binding to the acknowledgement) and the finalize handler. Deliveries reach the
// v2 handler one at a time; finalize requests come on another task.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/inbound/admission.h"
#include "internal/remote/inbound/batch_evidence.h"
#include "internal/remote/inbound/checkpoint_recovery.h"
#include "internal/remote/inbound/cursor_binding.h"
#include "internal/remote/inbound/finalize.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::inbound {

// How often completed plain and quarantine records past their retention are removed; without it
// the inbox fills at 10,000 records and refuses every further non-durable delivery.
inline constexpr base::Duration kPlainPruneInterval = std::chrono::hours(1);

// The remote runner as the handlers reach it (the relay calls of gap recovery included).
class InboundRunner : public DurableGapRemote {
 public:
  virtual std::string CurrentDeviceID() = 0;
  virtual bool SignedRedactionSafeBatchReady() = 0;
  virtual bool SignedInboundFinalizeReady() = 0;
  virtual proto::RemoteNegotiateSyncV1Result SyncNegotiation() = 0;
  virtual base::Result<proto::RemoteInboundDeliveryV2> HydrateInboundStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteInboundDeliveryV2& delivery) = 0;
  [[nodiscard]] virtual base::Error CompleteInboundStagedCheckpoint(
      const proto::RemoteInboundDeliveryV2& delivery) = 0;
  // Queues a sync observation for the relay without waiting; whether it was taken.
  virtual bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                                  std::string_view subject) = 0;
};

// Runs admit under the scope's security state with the scope's current epoch (the coordinator's
// WithAdmission).
using SecurityAdmission = std::function<base::Error(
    const std::string& scope,
    const std::function<base::Error(const securityepoch::SecurityEpoch&)>& admit)>;

// The sync engine's calls.
struct InboundEngineCalls {
  InboundImportFunction ImportCanonical;  // canonical store only (durable deliveries)
  InboundImportFunction ImportNative;     // canonical store and the agents
  InboundEvidenceFunction Evidence;       // canonical evidence of an imported event
  InboundFinalizeFunction Finalize;       // strict native write of canonical evidence
};

struct InboundHandlerDeps {
  base::Context Ctx;  // the daemon's serve context: bounds hydration and gap recovery
  GenerationActivationAdmissionGate* PendingGate = nullptr;
  base::Logger* Logger = nullptr;   // null: nothing is logged
  InboundRunner* Runner = nullptr;  // null: no device, no capabilities, no observations
  SecurityAdmission Admission;      // unset: nothing is admitted
  remote::inboundstore::InboundInbox* Inbox = nullptr;
  remote::inboundstore::DurableCursorStore* Cursors = nullptr;
  remote::inboundstore::DurableGapStore* Gaps = nullptr;
  InboundEngineCalls Engine;
  std::mutex* DurableMu = nullptr;  // the durable inbound lock
  base::Clock* Clock = &base::RealClock();
  // Called after the import, the inbox completion and the cursor advance of a delivery (the
  // labels "imported", "completed", "advanced"); unset in the daemon.
  std::function<void(std::string_view step)> AfterStep;
};

class InboundHandlers {
 public:
  explicit InboundHandlers(InboundHandlerDeps deps) : d_(std::move(deps)) {}
  InboundHandlers(const InboundHandlers&) = delete;
  InboundHandlers& operator=(const InboundHandlers&) = delete;

  proto::RemoteInboundAckV2 HandleV2(const proto::RemoteInboundDeliveryV2& delivery);
  void HandleLegacy(const std::vector<proto::RemoteEvent>& events);
  proto::RemoteInboundFinalizeV1Result HandleFinalize(
      const proto::RemoteInboundFinalizeV1Params& params);

 private:
  struct Delivery;
  proto::RemoteInboundAckV2 Durable(Delivery& w);
  proto::RemoteInboundAckV2 Admitted(Delivery& w);
  proto::RemoteInboundAckV2 Repeat(Delivery& w, const proto::RemoteInboundAckV2& cached);
  proto::RemoteInboundAckV2 Import(Delivery& w);
  base::Result<Evidence> BuildEvidence(Delivery& w, const std::vector<ImportOutcome>& outcomes);
  // A durable delivery past the stream's start on a stream that has no cursor here.
  bool StartsWithoutHistory(const Delivery& w);
  // Gap recovery and its checkpoint fallback, run when an outcome is missing parent; then, for a
  // stream that still has no cursor (its start's history fetched, or a first event without a
  // parent), the checkpoint that seeds the cursor. Logs and observes a recovery that stops.
  std::vector<ImportOutcome> Recover(Delivery& w, std::vector<ImportOutcome> outcomes,
                                     bool starts_without_history);
  // Removes the transfer file of a staged checkpoint; false (logged) when it cannot be removed.
  bool CleanStaged(const proto::RemoteInboundDeliveryV2& d);
  // Removes completed plain records past their retention, at most once per kPlainPruneInterval.
  void PrunePlain();
  void Log(std::string_view msg, const base::Error& err);
  void Observe(std::string_view metric, std::string_view prefix, const std::string& delivery_id);
  void Step(std::string_view label);

  InboundHandlerDeps d_;
  RemoteAdmissionGate gate_;
  DurableInboundRestartRepair repair_;
  std::mutex own_mu_;  // the durable inbound lock when the daemon gives none
  std::mutex prune_mu_;
  std::optional<base::Time> pruned_at_;  // under prune_mu_
};

// The acknowledgement of a failure: every received event "retryable" with reason.
proto::RemoteInboundAckV2 RetryableInboundAck(const proto::RemoteInboundDeliveryV2& delivery,
                                              std::string_view reason);

}  // namespace torvelin::remote::inbound
