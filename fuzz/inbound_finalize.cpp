// The finalize evidence checks (the first byte picks one): a finalize evidence through the
// evidence rules and its binding to a negotiation of its own stream; a coverage entry through the
// entry rule and the coverage plan codec; a signer text; and a batch delivery with import outcomes
// through the batch evidence builder. No crash; a valid evidence binds to the negotiation that
// names its stream and capabilities, and a bound one is valid; a valid coverage entry travels in a
// plan and comes back equal; a valid signer ends in a colon and a digest; the builder's evidence
// of a delivery that binds is valid, binds, and is the same bytes when built again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/inbound_finalize_seeds.h"
#include "internal/base/json.h"
#include "internal/remote/inbound/batch_evidence.h"
#include "internal/remote/inbound/finalize.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/inbox.h"

using namespace torvelin;
using namespace torvelin::remote::inbound;

namespace {

void EvidenceRules(std::string_view in) {
  Evidence e;
  if (base::DecodeJson(in, &e)) return;
  const bool valid = ValidDurableInboundFinalizeEvidence(e);
  if (valid && e.BatchEventCount != 0) {
    FUZZ_CHECK(ValidDurableInboundBatchFinalizeEvidence(e), "the batch rules disagree");
  }
  const auto n = fuzz::Negotiation(e.StreamID, e.StreamEpoch);
  auto bound = ValidateDurableInboundFinalizeBinding(e.RemoteIdentity, n, e);
  if (bound) {
    FUZZ_CHECK(valid, "an invalid evidence binds");
    FUZZ_CHECK(bound->Expected.Cursor == e.Cursor && bound->Expected.Position == e.Position,
               "the binding names another cursor");
  } else {
    FUZZ_CHECK(base::Is(bound.error(), ErrInvalidDurableInboundFinalizeMetadata),
               "a binding refusal is not the metadata error");
    FUZZ_CHECK(!valid, "a valid evidence does not bind to its own stream");
  }
  FUZZ_CHECK(!ValidateDurableInboundFinalizeBinding(e.RemoteIdentity + "x", n, e),
             "an evidence of another device binds");
}

void CoverageEntry(std::string_view in) {
  proto::RemoteCheckpointCoverageEntryV1 c;
  if (base::DecodeJson(in, &c)) return;
  if (!ValidDurableCheckpointCoverageEntry(c) || c.Index > 15) return;
  auto plan = proto::EncodeRemoteCheckpointCoveragePlan({c});
  FUZZ_CHECK(plan.has_value(), "a valid entry does not travel in a plan");
  auto back = proto::DecodeRemoteCheckpointCoveragePlan(plan->Plan, plan->Digest);
  FUZZ_CHECK(back.has_value() && back->size() == 1 && back->front() == c,
             "a coverage plan does not come back equal");
}

void Signer(std::string_view in) {
  if (!ValidAuthenticatedSignerIdentity(in)) return;
  const size_t colon = in.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos && colon > 0 && in.size() - colon - 1 == 64 &&
                 base::IsLowerHexDigest(in.substr(colon + 1)),
             "a valid signer does not end in a colon and a digest");
}

void BatchBuilder(std::string_view in) {
  fuzz::BatchInput b;
  if (base::DecodeJson(in, &b)) return;
  std::vector<ImportOutcome> outcomes;
  for (uint8_t o : b.Outcomes) outcomes.push_back(static_cast<ImportOutcome>(o % 6));
  auto e = DurableInboundBatchFinalizeEvidence(fuzz::kFinalizeDevice, b.Delivery, outcomes,
                                               fuzz::SeedEvidence, nullptr);
  if (!e) return;
  auto again = DurableInboundBatchFinalizeEvidence(fuzz::kFinalizeDevice, b.Delivery, outcomes,
                                                   fuzz::SeedEvidence, nullptr);
  FUZZ_CHECK(again.has_value() && remote::inboundstore::SameFinalizeEvidence(*e, *again),
             "the same batch gives another evidence");
  const auto n = fuzz::Negotiation(b.Delivery.StreamID, b.Delivery.StreamEpoch);
  // Only what the pipeline would admit: a delivery that binds, passes the inbox's checks and names
  // a scope the security admission can look up.
  auto delivery = BindDurableInboundCursor(fuzz::kFinalizeDevice, n, b.Delivery);
  if (!delivery || !*delivery || remote::inboundstore::InboxName(b.Delivery.DeliveryID).empty() ||
      remote::inboundstore::ValidateDurableDelivery(fuzz::kFinalizeDevice, b.Delivery)) {
    return;
  }
  const std::string& ns = b.Delivery.Events.front().NamespaceID;
  if (!ns.empty() && !remote::inboundstore::ValidPrintable(ns, 1, 512)) return;
  FUZZ_CHECK(ValidDurableInboundFinalizeEvidence(*e), "the built evidence is invalid");
  FUZZ_CHECK(ValidateDurableInboundFinalizeBinding(fuzz::kFinalizeDevice, n, *e).has_value(),
             "the built evidence of a bound delivery does not bind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      EvidenceRules(in);
      break;
    case 1:
      CoverageEntry(in);
      break;
    case 2:
      Signer(in);
      break;
    default:
      BatchBuilder(in);
      break;
  }
  return 0;
}
