/*
 * Adapts the daemon's remote-publisher interface to a RemotePublishAdapter, which holds the outbox
 * and does the sending. What is added here is mainly wiring: the constructor joins the adapter to
 * its recovery drain, and the setters wrap the daemon's handles in the seams the adapter takes.
 * The wrappers sit in members declared ahead of the adapter, so they are destroyed after it.
 */
#include "internal/remote/assembly/relay_publisher.h"

#include <utility>

#include "internal/base/json_record.h"

namespace torvelin::remote::assembly {

base::Result<proto::RemotePublishResult> RunnerPublishClient::Publish(
    const base::Context& ctx, const std::vector<proto::RemoteEvent>& events) {
  auto outcomes = r_.Publish(ctx, events);
  if (!outcomes) return std::unexpected(outcomes.error());
  proto::RemotePublishResult out;
  out.Outcomes = std::move(*outcomes);
  return out;
}

// The pending gate of the identity root.
class RelayPublisher::Gate final : public remote::outbound::RemoteGenerationActivationGate {
 public:
  explicit Gate(PendingGateHandle& g) : g_(g) {}
  base::Error Check(std::string_view scope) override { return g_.Check(scope); }

 private:
  PendingGateHandle& g_;
};

// The engine as the source of rebuilt events and checkpoints.
class RelayPublisher::Engine final : public remote::outbound::RemoteOutboundRecoverySource {
 public:
  explicit Engine(syncd::Orchestrator& e) : e_(e) {}
  remote::bridge::RemoteRecoveryRun RebuildRemoteOutbound(
      const base::Context& ctx, const remote::bridge::RemoteRecoveryRequest& req,
      const remote::bridge::RemoteRecoveryEmit& emit) override {
    return e_.RebuildRemoteOutbound(ctx, req, emit);
  }
  base::Result<remote::bridge::RemoteCheckpointMaterialization> MaterializeRemoteCheckpoint(
      const base::Context& ctx,
      const remote::bridge::RemoteCheckpointMaterializeRequest& req) override {
    return e_.MaterializeRemoteCheckpoint(ctx, req);
  }

 private:
  syncd::Orchestrator& e_;
};

RelayPublisher::RelayPublisher(const base::Context& ctx,
                               remote::outbound::RemotePublishClient& client,
                               const std::string& outbox_dir, base::Logger& log,
                               base::Clock* clock) {
  // The options carry the addresses of client and log, so both objects have to outlive the
  // publisher.
  remote::outbound::RemotePublishAdapterOptions o;
  o.Client = &client;
  o.OutboxRoot = outbox_dir;
  o.Logger = &log;
  o.Clock = clock;
  pub_ = std::make_unique<remote::outbound::RemotePublishAdapter>(ctx, o);
  // The drain's hooks refer to the adapter, so the adapter is built first and learns of the drain
  // in a second step.
  drain_ = std::make_unique<RelayRecoveryDrain>(*pub_);
  pub_->SetDrain(drain_.get());
}

std::shared_ptr<RelayPublisher> RelayPublisher::OverRunner(const base::Context& ctx,
                                                           RemoteRunner& runner,
                                                           const std::string& outbox_dir,
                                                           base::Logger& log) {
  auto client = std::make_unique<RunnerPublishClient>(runner);
  auto p = std::make_shared<RelayPublisher>(ctx, *client, outbox_dir, log);
  // The adapter already holds the client's address. Moving the unique_ptr changes the owner and
  // not the address, so that pointer stays good.
  p->owned_client_ = std::move(client);
  return p;
}

// The tasks end before the seams they use.
RelayPublisher::~RelayPublisher() { Close(); }

// Runs again from the destructor after an explicit Close, so each step here has to bear being
// repeated.
void RelayPublisher::Close() {
  pub_->SetDrain(nullptr);
  drain_->Close();
  pub_->Close();
}

base::Error RelayPublisher::HandleCheckpointNeededV1(
    const daemon::CheckpointNeededNotification& n) {
  proto::RemoteCheckpointNeededV1Notification decoded;
  // A body that does not decode is reported to the caller and never reaches the adapter.
  if (base::Error err = base::DecodeJson(n.Body.Bytes, &decoded)) {
    return base::Errorf("remote checkpoint request: decode notification: {}", base::W(err));
  }
  return pub_->HandleCheckpointNeededV1(decoded);
}

daemon::OutboxEvidenceStatus RelayPublisher::OutboxEvidence(base::Time now) {
  const remote::outbound::OutboxEvidence e = pub_->OutboxEvidenceStatus(now);
  // The values are matched by position, so their order must follow the fields of
  // daemon::OutboxEvidenceStatus.
  return {e.Available, e.Pending, e.OldestPendingPresent, e.OldestPendingAgeSeconds, e.DeadLetters};
}

daemon::ProjectOutbox* RelayPublisher::Outbox() {
  // The publisher is itself the ProjectOutbox; null tells the caller that the adapter has no
  // store.
  return pub_->OutboxStore() != nullptr ? this : nullptr;
}

void RelayPublisher::SetSecurityEpochCoordinator(daemon::SecurityEpochCoordinator* c) {
  auto* handle = dynamic_cast<SecurityEpochHandle*>(c);
  // A null c and a coordinator of another type both end as a null cast, and either one clears the
  // seam.
  if (handle == nullptr) {
    pub_->SetSecurityEpochCoordinator(nullptr);
    return;
  }
  // Set once by the daemon before any batch; the previous seam stays valid until replaced.
  if (!security_) security_.emplace(handle->Coordinator());
  pub_->SetSecurityEpochCoordinator(&*security_);
}

void RelayPublisher::SetGenerationActivationGate(daemon::GenerationActivationGate* g) {
  auto* handle = dynamic_cast<PendingGateHandle*>(g);
  if (handle == nullptr) {
    pub_->SetGenerationActivationGate(nullptr);
    return;
  }
  // Gate keeps a reference, so the handle must outlive it. A clearing call leaves the object in
  // place, so a pointer handed out earlier stays valid.
  if (!gate_) gate_ = std::make_unique<Gate>(*handle);
  pub_->SetGenerationActivationGate(gate_.get());
}

void RelayPublisher::SetRecoverySource(syncd::Orchestrator* engine) {
  if (engine == nullptr) {
    pub_->SetRecoverySource(nullptr);
    return;
  }
  // Kept across a clearing call for the same reason as the gate; the orchestrator must outlive it.
  if (!engine_) engine_ = std::make_unique<Engine>(*engine);
  pub_->SetRecoverySource(engine_.get());
}

base::Error RelayPublisher::PurgeProject(const std::string& project_id) {
  auto n = pub_->PurgeProject(project_id);
  // The value of a successful purge is dropped, as this interface reports success or failure
  // alone.
  return n ? base::Error() : n.error();
}

base::Result<int64_t> RelayPublisher::PurgeSecurityScope(
    std::string_view scope_id, const securityepoch::SecurityEpoch& target) {
  auto n = pub_->PurgeSecurityScope(scope_id, target);
  if (!n) return std::unexpected(n.error());
  return static_cast<int64_t>(*n);
}

}  // namespace torvelin::remote::assembly
