#pragma once
// The engine's remote half: the forwarding of every committed artifact to the user's other
// devices, the head marks that remember what was handed over, and the two sweeps that offer
// changed and never-sent heads again. The forwarding itself (gates, lanes, sealing) lives in
// remote/bridge; this part answers its questions from the engine: the providers of the core, the
// artifact records, the conflict store, the sync rules and the large-conversation test.
//
// Who may call: the importer and the Orchestrator (after each commit and each ingest of external
// conversations), the daemon's remote loops and the inbound road (the head marks). Every call may
// come from any task; nothing here holds a lock across a store read, a provider call or a seal.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/remote/bridge/forward.h"
#include "internal/remote/bridge/remote_heads.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/bridge/sweeps.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/target_policy.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

// The settings the forwarding and the inbound import take alike from the engine's: the store,
// the project registry, the envelope version rule, the logger and the event publisher.
template <typename RemoteConfig>
void FillRemoteSettings(const Config& cfg, RemoteConfig& out) {
  out.Store = cfg.Store;
  out.Projects = cfg.Projects;
  out.RequireEnvelopeV2 = cfg.RequireEnvelopeV2;
  out.Logger = cfg.Logger;
  if (EventPublisher* events = cfg.Events) {
    out.Publish = [events](const std::string& topic, const base::JsonValue& body) {
      events->Publish(topic, body);
    };
  }
}

class RemoteBridge final : public remote::bridge::ForwardEngine {
 public:
  // The head marks are seeded from the store: every head counts as unsent.
  RemoteBridge(EngineCore& core, TargetPolicy& policy, Writer& writer);
  RemoteBridge(const RemoteBridge&) = delete;
  RemoteBridge& operator=(const RemoteBridge&) = delete;

  // A remote publisher is set: without one nothing is forwarded.
  bool PublisherSet() { return core_.RemotePublisher() != nullptr; }
  // Forwards the artifact's newest committed event; true when something was handed over.
  bool ForwardCommitted(const std::string& artifact_id) {
    return forwarder_.ForwardCommitted(artifact_id);
  }
  remote::bridge::SweepOutcome RepublishLocalRemoteHeads(const base::Context& ctx) {
    return forwarder_.RepublishLocalRemoteHeads(ctx, core_.Clock());
  }
  remote::bridge::SweepOutcome BackfillLocalRemoteHeads(const base::Context& ctx) {
    return forwarder_.BackfillLocalRemoteHeads(ctx);
  }
  remote::bridge::RemoteHeads& Heads() { return heads_; }
  remote::bridge::Forwarder& Forwarding() { return forwarder_; }
  // Outbound recovery and checkpoints for the publisher (remote_recovery.h).
  remote::bridge::RemoteRecovery& Recovery() { return recovery_; }

  // remote::bridge::ForwardEngine.
  remote::bridge::RemoteEventPublisher* RemotePublisher() override {
    return core_.RemotePublisher();
  }
  remote::bridge::RecipientResolver* Recipients() override { return core_.Recipients(); }
  remote::bridge::VerifiedRosterProvider* VerifiedRosters() override {
    return core_.VerifiedRosters();
  }
  remote::bridge::DeviceKeyProvider* V2Identity() override { return core_.V2Identity(); }
  keyrotation::NamespaceKeyProvider* NamespaceKeys() override { return core_.NamespaceKeys(); }
  std::string LocalDeviceID() override { return core_.LocalDeviceID(); }
  std::optional<tcf::Artifact> FindArtifact(const std::string& artifact_id) override {
    return core_.FindArtifact(artifact_id);
  }
  bool InUnresolvedConflict(const std::string& artifact_id) override {
    return core_.InUnresolvedConflict(artifact_id);
  }
  bool RemoteAllowed(const tcf::Artifact& artifact, const std::string& source_agent,
                     const std::string& branch) override;
  bool ConversationExceedsLargeThreshold(const tcf::Artifact& artifact) override {
    return writer_.ConversationExceedsLargeThresholdBeforeReplay(artifact);
  }

 private:
  EngineCore& core_;
  TargetPolicy& policy_;
  Writer& writer_;
  remote::bridge::RemoteHeads heads_;
  remote::bridge::Forwarder forwarder_;
  remote::bridge::RemoteRecovery recovery_;
};

}  // namespace torvelin::syncd
