// The inbound pipeline's checks of what the relay sends (the first byte picks one): an envelope
// through the terminal preflight; a pushed delivery through the cursor binding; a recovery record
// through the ancestor check, the checkpoint check and its coverage point. No crash, and what
// passes keeps the promises the pipeline relies on: a bound delivery moves its stream by exactly
// its events between digests of its cursors, an accepted ancestor is the event asked for with
// the body it names, an accepted checkpoint covers a place before its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/inbound_recovery_seeds.h"
#include "internal/base/json.h"
#include "internal/remote/inbound/admission.h"
#include "internal/remote/inbound/checkpoint_recovery.h"
#include "internal/remote/inbound/cursor_binding.h"
#include "internal/remote/inbound/reasons.h"
#include "internal/remote/inboundstore/canonical_record.h"

using namespace torvelin;
using namespace torvelin::remote::inbound;
using torvelin::fuzz::RecoveryInput;

namespace {

// The negotiation of the seeds' stream, with the capabilities of every kind of delivery.
proto::RemoteNegotiateSyncV1Result Negotiation() {
  proto::RemoteNegotiateSyncV1Result n;
  n.SelectedProtocol = 1;
  n.Mode = std::string(proto::kSyncModeDurableRead);
  n.FeatureGateEnabled = true;
  n.StreamID = "stream-1";
  n.StreamEpoch = "epoch-1";
  n.ServerCapabilities = {std::string(proto::kCapabilityDurableDeltaSyncV1),
                          std::string(proto::kCapabilityInboundAckV2),
                          std::string(proto::kCapabilityInboundFinalizeV1),
                          std::string(proto::kCapabilityRedactionSafeReplayBatchV1)};
  return n;
}

void Envelope(std::string_view in) {
  const auto [reason, terminal] = TerminalEnvelopeReason(in);
  FUZZ_CHECK(terminal == !reason.empty(), "a terminal envelope without a reason");
  FUZZ_CHECK(!terminal || reason == kReasonMalformedEnvelope ||
                 reason == kReasonEnvelopeVersionBelowMinimum,
             "an unknown reason");
  proto::RemoteInboundDeliveryV2 d;
  d.DeliveryID = "delivery";
  d.Cursor = "cursor";
  d.Events.resize(2);
  d.Events[0].Bytes.Bytes = std::string(in);
  d.Events[1].Bytes.Bytes = R"({"v":0})";
  const auto [ack, all] = TerminalPreAdmissionAck(d);
  FUZZ_CHECK(all == terminal, "the preflight disagrees with the envelope's reason");
  FUZZ_CHECK(!all || (ack.Outcomes.size() == 2 && ack.Outcomes[0].ReasonCode == reason &&
                      ack.NextCursor == "cursor"),
             "a quarantine acknowledgement of another shape");
}

void Binding(std::string_view in) {
  proto::RemoteInboundDeliveryV2 d;
  if (base::DecodeJson(in, &d)) return;
  auto bound = BindDurableInboundCursor("device-a", Negotiation(), d);
  if (!bound) {
    FUZZ_CHECK(base::Is(bound.error(), ErrInvalidDurableInboundMetadata), "another refusal");
    return;
  }
  if (!bound->has_value()) {
    FUZZ_CHECK(d.ProtocolVersion == 0 && d.Position == 0 && d.StreamID.empty(),
               "a durable delivery left unbound");
    return;
  }
  const DurableInboundCursorBinding& b = **bound;
  FUZZ_CHECK(b.Span >= 1 && b.Span <= 16 && b.Span == d.Events.size(), "a span out of range");
  FUZZ_CHECK(b.Predecessor.Position + b.Span == b.Next.Position, "a binding that skips");
  FUZZ_CHECK(
      b.Next.CursorDigest == remote::inboundstore::HexSha256(b.Next.Cursor) &&
          b.Predecessor.CursorDigest == remote::inboundstore::HexSha256(b.Predecessor.Cursor),
      "a cursor digest that is not the cursor's");
  FUZZ_CHECK(b.Next.Cursor != b.Predecessor.Cursor, "a binding that does not move");
}

void Recovery(std::string_view in) {
  RecoveryInput r;
  if (base::DecodeJson(in, &r)) return;
  const proto::RemoteEvent base_event =
      r.Delivery.Events.empty() ? proto::RemoteEvent{} : r.Delivery.Events.front();
  if (RecoveryEventValid(&r.Record, r.Hash, r.Bound, false, base_event)) {
    FUZZ_CHECK(r.Record.Event.EventHash == r.Hash, "an ancestor of another hash");
    FUZZ_CHECK(
        r.Record.Event.BodyDigest == remote::inboundstore::HexSha256(r.Record.Event.Bytes.Bytes),
        "an ancestor whose body is not its digest's");
    FUZZ_CHECK(r.Bound == 0 || r.Record.Position < r.Bound, "an ancestor at or past its bound");
    FUZZ_CHECK(ValidRecoveryBody(r.Record), "an ancestor without a valid body");
  }
  if (CheckpointRecordValid(&r.Record, r.Index, r.MissingHash, r.Delivery)) {
    auto point = DurableCheckpointCoverage(r.Record);
    FUZZ_CHECK(point.has_value() && point->Position < r.Record.Position,
               "a checkpoint covering no place before its own");
    FUZZ_CHECK(RecoveryEventValid(&r.Record, r.Record.Event.EventHash, 0, true,
                                  r.Delivery.Events[r.Index]),
               "a checkpoint that fails the ancestor check");
    FUZZ_CHECK(r.Record.Event.Lane == proto::kLaneRetained, "a checkpoint off the retained lane");
  }
  (void)DurableCheckpointParams({"device-a", "stream-1", "epoch-1", r.Bound}, r.Index, r.Delivery,
                                r.MissingHash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Envelope(in);
      break;
    case 1:
      Binding(in);
      break;
    default:
      Recovery(in);
      break;
  }
  return 0;
}
