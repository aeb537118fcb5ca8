// The inbound stores' readers and checks (the first byte picks one): an inbox record, a cursor
// record and a gap record as read from their files; a pushed delivery through the durable
// admission (into a scratch inbox); a finalize evidence through the shape rules and its digest;
// and an admission, delivery and acknowledgement through the evidence binding. No crash; every
// record a reader accepts encodes again (to the very bytes read, for the canonical cursor and
// gap records) and reads back; an admitted delivery is answered from its record when it comes
// again; an evidence that binds also passes the shape rules.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"

using namespace torvelin;
using namespace torvelin::remote::inboundstore;

namespace {

// The stream every cursor seed is keyed by.
const DurableCursorKey kCursorKey{"device-a", "stream-1", "epoch-1"};

struct BindingInput {
  InboundAdmissionV2 Admission;
  proto::RemoteInboundDeliveryV2 Delivery;
  proto::RemoteInboundAckV2 Ack;

  static constexpr auto Fields() {
    using base::Field;
    using R = BindingInput;
    return std::tuple{Field("admission", &R::Admission), Field("delivery", &R::Delivery),
                      Field("ack", &R::Ack)};
  }
};

void InboxRecordReader(std::string_view in) {
  auto rec = DecodeInboxRecord(in);
  if (!rec) return;
  auto bytes = EncodeInboxRecord(*rec);
  FUZZ_CHECK(bytes.has_value(), "an accepted inbox record does not encode");
  auto back = DecodeInboxRecord(*bytes);
  FUZZ_CHECK(back.has_value(), "a re-encoded inbox record is refused: " + back.error().Message());
  FUZZ_CHECK(*EncodeInboxRecord(*back) == *bytes, "the inbox encoding is not stable");
  (void)DurableCompletionFromInboxRecord(*back);
}

void CursorRecordReader(std::string_view in) {
  auto rec = DecodeDurableCursorRecord(in, *DurableCursorKeyDigest(kCursorKey));
  if (!rec) {
    FUZZ_CHECK(base::Is(rec.error(), ErrDurableCursorCorrupt),
               "a refusal is not the corrupt error");
    return;
  }
  auto bytes = EncodeDurableCursorRecord(*rec);
  FUZZ_CHECK(bytes.has_value() && *bytes == in, "an accepted cursor record is not canonical");
}

void GapRecordReader(std::string_view in) {
  DurableGapRecord probe;
  if (!DecodeCanonical(in, &probe, true)) return;
  auto digest = DurableGapKeyDigest(
      {probe.RemoteIdentity, probe.StreamID, probe.StreamEpoch, probe.Position});
  if (!digest) return;
  auto rec = DecodeDurableGapRecord(in, *digest);
  if (!rec) {
    FUZZ_CHECK(base::Is(rec.error(), ErrCorruptDurableGap), "a refusal is not the corrupt error");
    return;
  }
  auto bytes = EncodeDurableGapRecord(*rec);
  FUZZ_CHECK(bytes.has_value() && *bytes == in, "an accepted gap record is not canonical");
}

void DurableAdmission(std::string_view in) {
  proto::RemoteInboundDeliveryV2 d;
  if (base::DecodeJson(in, &d)) return;
  (void)ValidInboxStagedCheckpoint(d);
  if (ValidateDurableDelivery("device-a", d)) return;
  static const std::string dir = fuzz::Scratch::Get().Path("inbox-v2");
  InboundInbox inbox(dir);
  securityepoch::SecurityEpoch epoch;
  auto first = inbox.AdmitDurable("device-a", d, epoch);
  if (!first) return;  // a delivery too large for a record
  FUZZ_CHECK(!first->Ack, "a new delivery came with an acknowledgement");
  auto again = inbox.AdmitDurable("device-a", d, epoch);
  FUZZ_CHECK(again.has_value() && again->Admission == first->Admission,
             "a redelivery is not answered from its record");
  FUZZ_CHECK(::unlink((dir + "/" + InboxName(d.DeliveryID)).c_str()) == 0, "no record written");
}

void EvidenceShape(std::string_view in) {
  proto::RemoteInboundFinalizeEvidenceV1 e;
  if (base::DecodeJson(in, &e)) return;
  const bool shape = ValidInboxFinalizeEvidenceShape(e);
  if (e.BatchEventCount != 0) {
    FUZZ_CHECK(!shape || ValidInboxBatchFinalizeEvidenceShape(e), "the batch shape disagrees");
  }
  (void)ValidInboxAuthenticatedSigner(e.AuthenticatedSignerIdentity);
  auto digest = InboundFinalizeEvidenceDigest(e);
  FUZZ_CHECK(digest.has_value(), "an evidence has no digest");
  FUZZ_CHECK(SameFinalizeEvidence(e, e), "an evidence differs from itself");
}

void EvidenceBinding(std::string_view in) {
  BindingInput b;
  if (base::DecodeJson(in, &b)) return;
  base::Error err = ValidateInboundFinalizeEvidence(b.Admission, b.Delivery, b.Ack);
  if (err) {
    FUZZ_CHECK(base::Is(err, err_metadata_mismatch), "a binding refusal is not a mismatch");
    return;
  }
  if (b.Delivery.Events.size() == 1) {
    FUZZ_CHECK(ValidInboxFinalizeEvidenceShape(*b.Ack.FinalizeEvidence),
               "a bound single evidence fails the shape rules");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      InboxRecordReader(in);
      break;
    case 1:
      CursorRecordReader(in);
      break;
    case 2:
      GapRecordReader(in);
      break;
    case 3:
      DurableAdmission(in);
      break;
    case 4:
      EvidenceShape(in);
      break;
    default:
      EvidenceBinding(in);
      break;
  }
  return 0;
}
