// The engine's live settings and the providers of its remote paths: small setters and readers
// under the engine lock.

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

// This setter and the other provider setters below pass a bare pointer to core_, so no ownership
// is handed over by the signature.
void Orchestrator::SetRemoteEventPublisher(RemoteEventPublisher* publisher) {
  core_.SetRemoteEventPublisher(publisher);
}

void Orchestrator::SetRecipientResolver(RecipientResolver* resolver) {
  core_.SetRecipientResolver(resolver);
}

void Orchestrator::SetDeviceKeyProvider(DeviceKeyProvider* provider) {
  core_.SetDeviceKeyProvider(provider);
}

void Orchestrator::SetV2IdentityProvider(DeviceKeyProvider* provider) {
  core_.SetV2IdentityProvider(provider);
}

void Orchestrator::SetVerifiedRosterProvider(VerifiedRosterProvider* provider) {
  core_.SetVerifiedRosterProvider(provider);
}

void Orchestrator::SetNamespaceKeyProvider(keyrotation::NamespaceKeyProvider* provider) {
  core_.SetNamespaceKeyProvider(provider);
}

bool Orchestrator::ForwardCommitted(const std::string& artifact_id) {
  return remote_.ForwardCommitted(artifact_id);
}

// The run's summary is the return value, while the rebuilt events go out through emit, which is
// passed on by reference and so must outlive the call.
remote::bridge::RemoteRecoveryRun Orchestrator::RebuildRemoteOutbound(
    const base::Context& ctx, const remote::bridge::RemoteRecoveryRequest& req,
    const remote::bridge::RemoteRecoveryEmit& emit) {
  return remote_.Recovery().Rebuild(ctx, req, emit);
}

base::Result<remote::bridge::RemoteCheckpointMaterialization>
Orchestrator::MaterializeRemoteCheckpoint(
    const base::Context& ctx, const remote::bridge::RemoteCheckpointMaterializeRequest& req) {
  return remote_.Recovery().MaterializeCheckpoint(ctx, req);
}

remote::bridge::SweepOutcome Orchestrator::RepublishLocalRemoteHeads(const base::Context& ctx) {
  return remote_.RepublishLocalRemoteHeads(ctx);
}

remote::bridge::SweepOutcome Orchestrator::BackfillLocalRemoteHeads(const base::Context& ctx) {
  return remote_.BackfillLocalRemoteHeads(ctx);
}

void Orchestrator::SetWriteAuthorizer(WriteAuthorizer* authorizer) {
  core_.SetWriteAuthorizer(authorizer);
}

void Orchestrator::SetLocalDeviceID(const std::string& id) { core_.SetLocalDeviceID(id); }

// Goes to policy_, the same object FanOutEnabled asks, and not to core_. The gate is const and
// shared, so a reload installs another gate instead of changing the current one.
void Orchestrator::SetSyncGate(std::shared_ptr<const syncgate::Gate> gate) {
  policy_.SetSyncGate(std::move(gate));
}

// The installed rules also decide what SyncStructurallyDisabled answers, since both go through
// policy_.
void Orchestrator::SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules) {
  policy_.SetOwnedRulesEngine(std::move(rules));
}

void Orchestrator::SetSnapshotCadence(std::map<std::string, uint64_t> cadence) {
  importer_.SetSnapshotCadence(std::move(cadence));
}

void Orchestrator::RepackSettledTables() {
  importer_.RepackSettledTables();
  fingerprints_.RepackSettled();
  // The scan cache is held by pointer and may be null, unlike the importer and the fingerprints,
  // which are plain members and need no test.
  if (scan_cache_) scan_cache_->RepackSettled();
}

base::Result<ExportOnceReport> Orchestrator::ExportOnce(const base::Context& ctx,
                                                        const std::string& from,
                                                        const std::string& to,
                                                        const std::string& context_dir,
                                                        const ExportOnceOptions& opts) {
  return writer_.ExportOnce(ctx, from, to, context_dir, opts);
}

// Turns each ledger row into a generic JSON value by encoding it to text and parsing that text
// back. A row that fails either step is left out without an error, so the result can be shorter
// than the ledger: three rows with one that cannot be encoded give two.
std::vector<base::JsonValue> Orchestrator::SyncSuppressions() {
  std::vector<base::JsonValue> rows;
  for (const auto& s : Suppressions()) {
    auto text = base::EncodeJson(s);
    if (!text) continue;
    auto v = base::ParseJson(*text);
    // The parsed value is moved out of its result, which is discarded at the end of this pass.
    if (v) rows.push_back(std::move(*v));
  }
  return rows;
}

// Looks only at whether the policy's rules engine is empty; a sync gate that turns agents off does
// not enter into this answer.
bool Orchestrator::SyncStructurallyDisabled() { return policy_.RulesEngineIsEmpty(); }

}  // namespace torvelin::syncd
