/*
 * Turns a batch delivery and its import outcomes into one finalize evidence. The batch is first
 * checked for shape and against its own digest, then each event is run through the caller's
 * evidence function. Each answer becomes a binding for the result digest, and those that
 * materialise also go into a map that becomes the plan. The digest therefore covers the whole
 * batch, while the plan holds one entry per kind and artifact. The first failure ends the build,
 * with no partial evidence returned.
 */
#include "internal/remote/inbound/batch_evidence.h"

#include <map>

#include "internal/base/encoding.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::inbound {

base::Result<Evidence> DurableInboundBatchFinalizeEvidence(
    const std::string& device_id, const proto::RemoteInboundDeliveryV2& d,
    const std::vector<ImportOutcome>& outcomes, const InboundEvidenceFunction& evidence,
    const DurableCheckpointCoverageRecord* coverage) {
  const auto refused = [] { return std::unexpected(ErrInvalidDurableInboundBatchEvidence); };
  // 2.
  const size_t n = d.Events.size();
  // These checks come first because the loop below indexes outcomes by event and calls evidence,
  // and calling an empty std::function throws.
  if (device_id.empty() || !evidence || n < 2 || n > kMaxDeliveryEvents || outcomes.size() != n ||
      d.BatchEventCount != n) {
    return refused();
  }
  // 3.
  if (!ValidDurableInboundDigest(d.BatchDigest)) return refused();
  auto batch_digest = proto::RemoteReplayBatchDigest(d);
  if (!batch_digest || *batch_digest != d.BatchDigest) return refused();
  // 4. Entries keyed by kind, one zero byte, artifact: a map orders them byte by byte.
  std::vector<DurableInboundBatchResultBinding> results;
  std::map<std::string, proto::RemoteBatchMaterializationEntryV1> entries;
  for (size_t i = 0; i < n; ++i) {
    const ImportOutcome o = outcomes[i];
    // The import outcome is judged before coverage is looked up, so a checkpoint does not rescue
    // an event whose import was rejected or lacks its parent.
    if (o != ImportOutcome::kApplied && o != ImportOutcome::kAlreadyPresent &&
        o != ImportOutcome::kAuthenticatedNoop) {
      return refused();
    }
    const proto::RemoteEvent* event = &d.Events[i];
    ImportOutcome evaluated = o;
    if (coverage != nullptr) {
      if (auto it = coverage->Covered.find(static_cast<uint32_t>(i));
          it != coverage->Covered.end()) {
        // Points into the coverage record, so no event is copied; the record must outlive the
        // loop.
        event = &it->second.Checkpoint.Event;
        evaluated = ImportOutcome::kApplied;
      }
    }
    TV_ASSIGN_OR_RETURN(remote::bridge::InboundCanonicalEvidence c, evidence(evaluated, *event));
    DurableInboundBatchResultBinding& r = results.emplace_back();
    r.Index = static_cast<uint32_t>(i);
    // Stores the import's own outcome, not the evaluated one: a covered event that was already
    // present is evaluated as applied (0) but bound as 1.
    r.Outcome = static_cast<uint8_t>(o);
    r.FinalizeKind = c.FinalizeKind;
    r.Kind = c.Kind;
    r.ArtifactID = c.ArtifactID;
    r.CanonicalEventID = c.EventID;
    r.CanonicalHash = c.EventHash;
    r.NoopReason = c.NoopReason;
    r.AuthenticatedHeaderDigest = c.AuthenticatedHeaderDigest;
    r.AuthenticatedSigner = c.AuthenticatedSigner;
    if (c.FinalizeKind == proto::kFinalizeKindCanonicalMaterialize) {
      std::string key = c.Kind;
      // The zero byte keeps the parts of the key apart: without it, kind "a" with artifact "bc"
      // and kind "ab" with artifact "c" would share the key "abc".
      key.push_back('\0');
      key.append(c.ArtifactID);
      entries[key] = {c.Kind, c.ArtifactID, c.EventID, c.EventHash};  // a later event replaces
    } else if (c.FinalizeKind != proto::kFinalizeKindAuthenticatedNoop) {
      return refused();
    }
  }
  // 5.
  TV_ASSIGN_OR_RETURN(std::string result_json, remote::inboundstore::EncodeCanonical(results));
  const base::Sha256Digest result_digest =
      remote::inboundstore::DomainSha256(kBatchResultDigestTag, result_json);
  // 6.
  std::vector<proto::RemoteBatchMaterializationEntryV1> plan_entries;
  plan_entries.reserve(entries.size());
  for (auto& [key, entry] : entries) plan_entries.push_back(std::move(entry));
  TV_ASSIGN_OR_RETURN(proto::EncodedPlan plan,
                      proto::EncodeRemoteBatchMaterializationPlan(std::move(plan_entries)));
  // 7.
  TV_ASSIGN_OR_RETURN(DurableCheckpointCoveragePlanText covered,
                      DurableCheckpointCoveragePlan(coverage, d));
  // 8.
  Evidence e = DeliveryFinalizeEvidence(device_id, d);
  // The loop above moved the values out but left the map's nodes in place, so empty() still tells
  // whether an event had something to materialise.
  e.FinalizeKind =
      std::string(entries.empty() ? remote::inboundstore::kFinalizeKindAuthenticatedBatchNoop
                                  : remote::inboundstore::kFinalizeKindCanonicalBatchMaterialize);
  e.NamespaceID = d.Events.front().NamespaceID;
  e.BatchEventCount = d.BatchEventCount;
  e.BatchDigest = d.BatchDigest;
  e.BatchResultDigest = base::HexEncode(result_digest);
  e.BatchMaterializationPlan = std::move(plan.Plan);
  e.BatchMaterializationDigest = std::move(plan.Digest);
  e.CheckpointCoveragePlan = std::move(covered.Plan);
  e.CheckpointCoverageDigest = std::move(covered.Digest);
  return e;
}

}  // namespace torvelin::remote::inbound
