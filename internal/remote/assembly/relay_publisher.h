#pragma once
// The remote publisher as the daemon holds it: remote::outbound::RemotePublishAdapter over the
// remote runner, with the daemon's handles (the security-epoch coordinator, the pending gate, the
// engine) turned into the publisher's own seams. It is also the project controller's outbox and
// the device-transition service's security cutover.

#include <memory>
#include <optional>
#include <string>

#include "internal/daemon/remote_stack.h"
#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/assembly/relay_recovery.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/outbound/publisher.h"
#include "internal/remote/trust/devicetransition/service.h"

namespace torvelin::remote::assembly {

// The runner as the publisher's client, with every optional group of operations.
class RunnerPublishClient final : public remote::outbound::RemotePublishClient,
                                  public remote::outbound::RemotePublishConnState,
                                  public remote::outbound::RemoteOutboundRecoveryPolicy,
                                  public remote::outbound::RemotePublishStagedCheckpointPolicy,
                                  public remote::outbound::RemoteSyncObservationClient {
 public:
  explicit RunnerPublishClient(RemoteRunner& r) : r_(r) {}
  base::Result<proto::RemotePublishResult> Publish(
      const base::Context& ctx, const std::vector<proto::RemoteEvent>& events) override;
  std::string ConnState() override { return r_.ConnState(); }
  bool DurableReceiptRequired() override { return r_.DurableReceiptRequired(); }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override { return r_.SyncNegotiation(); }
  base::Result<proto::RemoteEvent> PrepareLargeRetainedCheckpoint(
      const base::Context& ctx, const proto::RemoteEvent& event) override {
    return r_.PrepareLargeRetainedCheckpoint(ctx, event);
  }
  bool SupportsLargeRetainedCheckpoint(const proto::RemoteEvent& event) override {
    return r_.SupportsLargeRetainedCheckpoint(event);
  }
  bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                          std::string_view sample) override {
    return r_.ObserveSyncV1Async(metric, value, unit, sample);
  }

 private:
  RemoteRunner& r_;
};

class RelayPublisher final : public daemon::RemotePublisher,
                             public remote::bridge::LargeRetainedCheckpointPublisher,
                             public daemon::ProjectOutbox,
                             public remote::trust::devicetransition::SecurityCutoverPublisher {
 public:
  // Opens the outbox at outbox_dir and starts the publisher's tasks under ctx. A client that is
  // not the relay runner (tests) may be given instead.
  RelayPublisher(const base::Context& ctx, remote::outbound::RemotePublishClient& client,
                 const std::string& outbox_dir, base::Logger& log, base::Clock* clock = nullptr);
  // The same over the relay runner, whose client the publisher then owns.
  static std::shared_ptr<RelayPublisher> OverRunner(const base::Context& ctx, RemoteRunner& runner,
                                                    const std::string& outbox_dir,
                                                    base::Logger& log);
  ~RelayPublisher() override;

  // The publisher itself, for the checkpoint machinery's drain.
  remote::outbound::RemotePublishAdapter& Adapter() { return *pub_; }

  void PublishOutbound(syncd::OutboundEvent event) override { pub_->PublishOutbound(event); }
  bool SupportsLargeRetainedCheckpoint(const remote::bridge::OutboundEvent& event) override {
    return pub_->SupportsLargeRetainedCheckpoint(event);
  }
  [[nodiscard]] base::Error HandleCheckpointNeededV1(
      const daemon::CheckpointNeededNotification& n) override;
  daemon::OutboxEvidenceStatus OutboxEvidence(base::Time now) override;
  daemon::ProjectOutbox* Outbox() override;
  void SetSecurityEpochCoordinator(daemon::SecurityEpochCoordinator* c) override;
  void SetGenerationActivationGate(daemon::GenerationActivationGate* g) override;
  void SetProjectAuthorizer(
      std::function<bool(const std::string& project_id, uint64_t generation)> fn) override {
    pub_->SetProjectAuthorizer(std::move(fn));
  }
  void SetEventNotifier(
      std::function<void(const std::string& kind, const base::JsonValue& body)> fn) override {
    pub_->SetEventNotifier(std::move(fn));
  }
  void SetRecoverySource(syncd::Orchestrator* engine) override;
  // The checkpoint drain is detached and closed first, then the publisher's tasks end.
  void Close() override;

  // ProjectOutbox: "outbox: ..." failures of the purge.
  [[nodiscard]] base::Error PurgeProject(const std::string& project_id) override;
  // SecurityCutoverPublisher.
  [[nodiscard]] base::Error RequireSecurityCutover(
      std::string_view scope_id, const securityepoch::SecurityEpoch& target) override {
    return pub_->RequireSecurityCutover(scope_id, target);
  }
  base::Result<int64_t> PurgeSecurityScope(std::string_view scope_id,
                                           const securityepoch::SecurityEpoch& target) override;

 private:
  class Gate;
  class Engine;

  std::unique_ptr<remote::outbound::RemotePublishClient> owned_client_;  // outlives pub_
  std::optional<remote::outbound::SecurityEpochPublishCoordinator> security_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<RelayRecoveryDrain> drain_;  // outlives pub_, never called after Close
  std::unique_ptr<remote::outbound::RemotePublishAdapter> pub_;
};

}  // namespace torvelin::remote::assembly
