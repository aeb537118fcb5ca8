/*
 * Keeps one checksummed ".json" file per delivery in a private directory, so that a repeated
 * delivery can be answered from its stored outcome. A record starts out holding the delivery,
 * completion swaps that for the acknowledgement, and a durable record can then be marked as
 * finalized; a quarantined delivery is stored with its acknowledgement straight away. Durable
 * records also carry their stream, cursor and position in the admission, from which later lookups
 * and pruning rebuild the completion. Work on the directory runs under mu_ with a root opened for
 * that call and closed on return. Records pass through the same encode and decode checks on each
 * write and read, so a rule changed on one side must be changed on the other.
 */
#include "internal/remote/inboundstore/inbox.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "internal/base/paths.h"
#include "internal/platform/file.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/store_frame.h"

namespace torvelin::remote::inboundstore {
namespace {

using proto::RemoteInboundAckV2;
using proto::RemoteInboundDeliveryV2;
using proto::RemoteInboundFinalizeEvidenceV1;

// Goes into RecordChecksum for both writing and reading, so stored records verify only while both
// sides use the same value.
constexpr std::string_view kInboxTag = "torvelin/inbound-inbox/v1";
constexpr std::string_view kRecordExt = ".json";

// Lets DecodeInboxRecord refuse an admission whose input digest was never filled in.
bool AllZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The directory scans read or count whatever passes here, without comparing the name to InboxName.
// One accepted file that does not decode ends a scan with an error.
bool IsRecordFile(const platform::DirEntry& e) {
  return e.Kind == platform::NodeKind::kRegular && base::filepath::Ext(e.Name) == kRecordExt;
}

// The record files of the directory (regular, ".json"), in directory order.
base::Result<std::vector<std::string>> RecordFiles(const privatefs::Root& root) {
  platform::DirListing list = root.ReadDir(".");
  if (list.Err) return std::unexpected(list.Err);
  std::vector<std::string> out;
  for (const auto& e : list.Entries) {
    if (IsRecordFile(e)) out.push_back(e.Name);
  }
  return out;
}

// An open error is passed on unchanged because the admitting methods must tell ErrNotExist,
// meaning a new delivery, from other failures. A read error is reported as an exceeded limit.
base::Result<InboxRecord> ReadRecord(const privatefs::Root& root, std::string_view name) {
  BoundedRead r = ReadBoundedRecord(root, name, kMaxInboxRecordBytes);
  if (r.OpenErr) return std::unexpected(r.OpenErr);
  if (r.ReadErr) return std::unexpected(err_resource_limit_exceeded);
  return DecodeInboxRecord(r.Data);
}

// Takes the record by value because encoding sets its checksum; callers move in a record they no
// longer need.
base::Error WriteRecord(const privatefs::Root& root, std::string_view name, InboxRecord rec) {
  TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeInboxRecord(std::move(rec)));
  return root.WriteFile(name, data, privatefs::FilePolicy{});
}

// Refuses a new record when the directory is full (count or bytes).
base::Error CheckCapacity(const privatefs::Root& root, uint64_t new_bytes) {
  platform::DirListing list = root.ReadDir(".");
  if (list.Err) return list.Err;
  size_t files = 0;
  // The total begins with the new bytes, while files counts only what is already there. That is
  // why the test below uses >= for the count and > for the bytes: a directory already at the file
  // limit refuses one more, but a total exactly at the byte limit still passes.
  uint64_t total = new_bytes;
  for (const auto& e : list.Entries) {
    if (!IsRecordFile(e)) continue;
    ++files;
    // One fstatat of a name just listed: its size is all that is wanted, nothing is opened.
    if (auto info = root.IdentityAt(e.Name); info && info->Size > 0) {
      total += static_cast<uint64_t>(info->Size);
    }
  }
  if (files >= kMaxInboxRecordFiles || total > kMaxInboxTotalBytes) {
    return err_resource_limit_exceeded;
  }
  return {};
}

// Puts side by side what the delivery claims, taken from its first event, and what the given epoch
// says is current. One admission can stand for the whole delivery only because the loop first
// makes sure that the events agree on these fields.
base::Result<InboundAdmissionV2> ClaimedAdmission(const RemoteInboundDeliveryV2& d,
                                                  const Bytes32& input,
                                                  const securityepoch::SecurityEpoch& epoch) {
  if (d.Events.empty() || d.Events.size() > kMaxDeliveryEvents ||
      !ValidPrintable(d.Cursor, 1, kMaxCursorBytes)) {
    return std::unexpected(err_metadata_mismatch);
  }
  // An empty namespace counts as "account", so a delivery mixing "" and "account" is accepted,
  // while "account" next to another name is refused.
  auto ns = [](const std::string& n) -> std::string_view {
    return n.empty() ? std::string_view("account") : std::string_view(n);
  };
  const auto& first = d.Events.front();
  for (const auto& ev : d.Events) {
    if (ns(ev.NamespaceID) != ns(first.NamespaceID) ||
        ev.AccessGeneration != first.AccessGeneration || ev.AccessSetHash != first.AccessSetHash ||
        ev.SecurityBarrierID != first.SecurityBarrierID ||
        ev.SecurityGeneration != first.SecurityGeneration || ev.KeyMode != first.KeyMode ||
        ev.KeyVersion != first.KeyVersion) {
      return std::unexpected(err_metadata_mismatch);
    }
  }
  // Namespace, security generation, key mode and key version are only compared above and are not
  // copied into the admission. The claimed and current values are not compared with each other
  // here.
  InboundAdmissionV2 a;
  a.DeliveryID = d.DeliveryID;
  a.InputSHA256 = input;
  a.ClaimedAccessGeneration = first.AccessGeneration;
  a.ClaimedAccessSetHash = first.AccessSetHash;
  a.ClaimedSecurityBarrierID = first.SecurityBarrierID;
  a.AdmittedCurrentAccessGeneration = epoch.AccessGeneration;
  a.AdmittedCurrentAccessSetHash = epoch.AccessSetHash;
  a.AdmittedCurrentBarrierID = epoch.BarrierID;
  return a;
}

// Copies the stream fields into the admission because completion drops the delivery; afterwards
// DurableCompletionFromInboxRecord has only these copies to work from. A non-empty
// DurableRemoteIdentity is also what marks a record as durable.
void FillDurable(InboundAdmissionV2& a, const std::string& identity,
                 const RemoteInboundDeliveryV2& d) {
  a.DurableRemoteIdentity = identity;
  a.DurableProtocolVersion = d.ProtocolVersion;
  a.DurableStreamID = d.StreamID;
  a.DurableStreamEpoch = d.StreamEpoch;
  a.DurablePredecessorCursor = d.PredecessorCursor;
  a.DurablePredecessorPosition = d.PredecessorPosition;
  a.DurableCursor = d.Cursor;
  a.DurableCursorDigest = d.CursorDigest;
  a.DurablePosition = d.Position;
  // A staged checkpoint supplies its own digest and a lone event is hashed here. A batch without a
  // checkpoint leaves the field empty, as the reader demands for batches, and is covered by its
  // batch digest instead.
  if (d.StagedCheckpoint) {
    a.DurableBodyDigest = d.StagedCheckpoint->BodyDigest;
  } else if (d.Events.size() == 1) {
    a.DurableBodyDigest = HexSha256(d.Events.front().Bytes.Bytes);
  }
  a.DurableBatchEventCount = d.BatchEventCount;
  a.DurableBatchDigest = d.BatchDigest;
}

// The outcome rule shared by both completions: at least one, numbered in order, none retryable.
bool ValidCompletionOutcomes(const RemoteInboundAckV2& ack) {
  if (ack.Outcomes.empty()) return false;
  for (size_t i = 0; i < ack.Outcomes.size(); ++i) {
    if (ack.Outcomes[i].Index != i || ack.Outcomes[i].Disposition == proto::kDispositionRetryable) {
      return false;
    }
  }
  return true;
}

// Position is left out on purpose of the match, so callers compare it themselves.
bool SameStream(const InboundDurableCompletion& c, const DurableCursorKey& k) {
  return c.RemoteIdentity == k.RemoteIdentity && c.StreamID == k.StreamID &&
         c.StreamEpoch == k.StreamEpoch;
}

// Accepts only a completed durable record whose stored evidence equals the given evidence.
// Rebuilding the completion as well ties that evidence to the admission's stream, cursor and
// position.
base::Error ValidateExactFinalizeRecord(const InboxRecord& rec,
                                        const RemoteInboundFinalizeEvidenceV1& e) {
  if (rec.Delivery || !rec.Ack || !rec.Ack->FinalizeEvidence ||
      !SameFinalizeEvidence(*rec.Ack->FinalizeEvidence, e)) {
    return err_metadata_mismatch;
  }
  auto c = DurableCompletionFromInboxRecord(rec);
  // The first test catches a record that breaks the durable rules, the second one that is plain
  // and so yields no completion.
  if (!c || !*c) return err_metadata_mismatch;
  if ((*c)->RemoteIdentity != e.RemoteIdentity || (*c)->StreamID != e.StreamID ||
      (*c)->StreamEpoch != e.StreamEpoch || (*c)->Cursor != e.Cursor ||
      (*c)->CursorDigest != e.CursorDigest || (*c)->Position != e.Position ||
      rec.Ack->DeliveryID != e.DeliveryID) {
    return err_metadata_mismatch;
  }
  return {};
}

}  // namespace

// An empty result means the ID is unusable, and callers must check for it before touching the
// directory. Hashing gives each valid ID a name of fixed length, 64 hex digits plus ".json", with
// no characters from the ID itself, so an ID containing slashes cannot form a path.
std::string InboxName(std::string_view delivery_id) {
  if (!ValidPrintable(delivery_id, 1, kMaxDeliveryIDBytes)) return "";
  return HexSha256(delivery_id) + std::string(kRecordExt);
}

// The result must not depend on the Checksum already in the record: encoding calls this before the
// field is set, decoding after it, and the two have to agree.
base::Result<Bytes32> InboxChecksum(const InboxRecord& rec) {
  return RecordChecksum(kInboxTag, rec, &InboxRecord::Checksum, Bytes32{});
}

// Identifies the content of a delivery, as opposed to its ID. Admission stores it, and a later
// call with the same ID must produce the same digest to be matched with the stored record.
base::Result<Bytes32> DeliveryDigest(const RemoteInboundDeliveryV2& delivery) {
  auto data = EncodeCanonical(delivery);
  if (!data || data->size() > kMaxInboxRecordBytes) {
    return std::unexpected(err_resource_limit_exceeded);
  }
  return base::Sha256Sum(*data);
}

// The checksum is computed first and then stored, so the size is tested on the final text. The
// limit is the one ReadRecord reads with, which keeps oversized records from being written.
base::Result<std::string> EncodeInboxRecord(InboxRecord rec) {
  auto sum = InboxChecksum(rec);
  if (!sum) return std::unexpected(err_resource_limit_exceeded);
  rec.Checksum = *sum;
  auto data = EncodeCanonical(rec);
  if (!data || data->size() > kMaxInboxRecordBytes) {
    return std::unexpected(err_resource_limit_exceeded);
  }
  return data;
}

// A decode fault returns its own cause; other faults and broken record rules all become a metadata
// mismatch. Callers therefore never see a record that failed one of the checks below.
base::Result<InboxRecord> DecodeInboxRecord(std::string_view data) {
  InboxRecord rec;
  DecodeOutcome out = DecodeCanonical(data, &rec, /*exact=*/false);
  if (out.Fault == DecodeFault::kDecode) return std::unexpected(out.Cause);
  if (!out) return std::unexpected(err_metadata_mismatch);
  auto sum = InboxChecksum(rec);
  // The null test on sum has to come before the comparison that dereferences it.
  if ((rec.Version != 1 && rec.Version != 2) || !sum || *sum != rec.Checksum) {
    return std::unexpected(err_metadata_mismatch);
  }
  if (rec.Admission.DeliveryID.empty() || AllZero(rec.Admission.InputSHA256)) {
    return std::unexpected(err_metadata_mismatch);
  }
  // Exactly one of the two must be present: a delivery while pending, an acknowledgement once
  // completed. Equal flags mean both or neither, and either case is refused.
  if (rec.Delivery.has_value() == rec.Ack.has_value())
    return std::unexpected(err_metadata_mismatch);
  // Version 2 and the finalize mark go together: a mark needs version 2, and version 2 without a
  // mark is refused below. The mark also holds a digest of the evidence, so evidence altered after
  // finalizing no longer decodes.
  if (rec.NativeFinalize) {
    if (rec.Version != 2 || !rec.Ack || !rec.Ack->FinalizeEvidence ||
        rec.NativeFinalize->CompletedAt.IsZero()) {
      return std::unexpected(err_metadata_mismatch);
    }
    auto digest = InboundFinalizeEvidenceDigest(*rec.Ack->FinalizeEvidence);
    if (!digest || *digest != rec.NativeFinalize->EvidenceSHA256) {
      return std::unexpected(err_metadata_mismatch);
    }
  } else if (rec.Version != 1) {
    return std::unexpected(err_metadata_mismatch);
  }
  return rec;
}

// Runs before a durable delivery is stored, so a refused one leaves no record. Its rules match
// those DurableCompletionFromInboxRecord applies later, when the delivery itself is gone.
base::Error ValidateDurableDelivery(const std::string& identity, const RemoteInboundDeliveryV2& d) {
  const size_t n = d.Events.size();
  if (!ValidPrintable(identity, 1, kMaxIdentityBytes) || d.ProtocolVersion != 1 || n == 0 ||
      n > kMaxDurableEvents) {
    return err_metadata_mismatch;
  }
  if (!ValidPrintable(d.StreamID, 1, kMaxIdentityBytes) ||
      !ValidPrintable(d.StreamEpoch, 1, kMaxIdentityBytes) ||
      !ValidPrintable(d.PredecessorCursor, 1, kMaxCursorBytes) ||
      !ValidPrintable(d.Cursor, 1, kMaxCursorBytes)) {
    return err_metadata_mismatch;
  }
  // Each event advances the position by one: with a predecessor position of 7 and three events,
  // Position must be 10. The limit is tested by subtraction before the sum is formed, since an
  // unsigned sum would wrap around and could match a small position.
  if (d.Position == 0 || d.PredecessorPosition > std::numeric_limits<uint64_t>::max() - n ||
      d.Position != d.PredecessorPosition + n) {
    return err_metadata_mismatch;
  }
  if (d.PredecessorCursor == d.Cursor || !base::IsLowerHexDigest(d.CursorDigest)) {
    return err_metadata_mismatch;
  }
  if (!ValidInboxStagedCheckpoint(d)) return err_metadata_mismatch;
  // Only deliveries of two or more events carry batch fields. A single event must leave the count
  // at 0 and the digest empty, because readers take a count of 0 to mean one event.
  if (n > 1) {
    auto digest = proto::RemoteReplayBatchDigest(d);
    if (!digest || d.BatchEventCount != n || d.BatchDigest != *digest) return err_metadata_mismatch;
    // The batch binding checks each body digest against the bytes the record holds, which are
    // the compact form: bytes in another form could never be completed, so they are refused
    // before anything is applied.
    for (const auto& ev : d.Events) {
      auto held = EncodeCanonical(ev.Bytes);
      if (!held || *held != ev.Bytes.Bytes) return err_metadata_mismatch;
    }
  } else if (d.BatchEventCount != 0 || !d.BatchDigest.empty()) {
    return err_metadata_mismatch;
  }
  if (d.CursorDigest != HexSha256(d.Cursor)) return err_metadata_mismatch;
  return {};
}

// Has three outcomes: an error for a durable record that breaks its rules, no value for a plain or
// still pending record, and a completion otherwise. The admission is checked before the
// acknowledgement is looked for, so a pending durable record with bad stream fields gives an error
// and not an empty result.
base::Result<std::optional<InboundDurableCompletion>> DurableCompletionFromInboxRecord(
    const InboxRecord& rec) {
  const InboundAdmissionV2& a = rec.Admission;
  if (a.DurableRemoteIdentity.empty()) return std::nullopt;
  const auto mismatch = std::unexpected(err_metadata_mismatch);
  if (a.DurableProtocolVersion != 1 || !ValidPrintable(a.DurableRemoteIdentity, 1, 512) ||
      !ValidPrintable(a.DurableStreamID, 1, 512) || !ValidPrintable(a.DurableStreamEpoch, 1, 512) ||
      !ValidPrintable(a.DurablePredecessorCursor, 1, kMaxCursorBytes) ||
      !ValidPrintable(a.DurableCursor, 1, kMaxCursorBytes)) {
    return mismatch;
  }
  if (a.DurablePosition == 0 || a.DurablePredecessorCursor == a.DurableCursor ||
      !base::IsLowerHexDigest(a.DurableCursorDigest)) {
    return mismatch;
  }
  // A count of 0 stands for a single event and spans one position. From predecessor position 4, a
  // count of 0 must lead to 5 and a count of 3 to 7.
  const uint64_t b = a.DurableBatchEventCount;
  const uint64_t span = b == 0 ? 1 : b;
  if (a.DurablePredecessorPosition > std::numeric_limits<uint64_t>::max() - span ||
      a.DurablePredecessorPosition + span != a.DurablePosition) {
    return mismatch;
  }
  if (b != 0) {
    // A count of 1 is refused, since a lone event is stored with 0. A batch has a batch digest and
    // no body digest; a single event has the reverse.
    if (b < 2 || b > kMaxDurableEvents || !base::IsLowerHexDigest(a.DurableBatchDigest) ||
        !a.DurableBodyDigest.empty()) {
      return mismatch;
    }
  } else if (!a.DurableBatchDigest.empty() || !base::IsLowerHexDigest(a.DurableBodyDigest)) {
    return mismatch;
  }
  if (a.DurableCursorDigest != HexSha256(a.DurableCursor)) return mismatch;
  if (!rec.Ack) return std::nullopt;
  const RemoteInboundAckV2& ack = *rec.Ack;
  // The acknowledgement must move the stream to exactly the cursor and position that were
  // admitted.
  if (ack.DeliveryID != a.DeliveryID || ack.NextCursor != a.DurableCursor ||
      ack.NextCursorDigest != a.DurableCursorDigest || ack.NextPosition != a.DurablePosition) {
    return mismatch;
  }
  if (ack.FinalizeEvidence) {
    const auto& e = *ack.FinalizeEvidence;
    if (e.ProtocolVersion != a.DurableProtocolVersion ||
        e.RemoteIdentity != a.DurableRemoteIdentity || e.DeliveryID != a.DeliveryID ||
        e.StreamID != a.DurableStreamID || e.StreamEpoch != a.DurableStreamEpoch ||
        e.Cursor != a.DurableCursor || e.CursorDigest != a.DurableCursorDigest ||
        e.Position != a.DurablePosition || !ValidInboxFinalizeEvidenceShape(e)) {
      return mismatch;
    }
    // The evidence follows the same split as the admission: for a batch its count and batch digest
    // must match with no body digest, for a single event only the body digest may be set.
    if (b != 0 ? (!e.BodyDigest.empty() || e.BatchEventCount != b ||
                  e.BatchDigest != a.DurableBatchDigest)
               : (e.BodyDigest != a.DurableBodyDigest || e.BatchEventCount != 0 ||
                  !e.BatchDigest.empty())) {
      return mismatch;
    }
  }
  InboundDurableCompletion c;
  c.RemoteIdentity = a.DurableRemoteIdentity;
  c.ProtocolVersion = a.DurableProtocolVersion;
  c.StreamID = a.DurableStreamID;
  c.StreamEpoch = a.DurableStreamEpoch;
  c.PredecessorCursor = a.DurablePredecessorCursor;
  c.PredecessorPos = a.DurablePredecessorPosition;
  c.Cursor = a.DurableCursor;
  c.CursorDigest = a.DurableCursorDigest;
  c.Position = a.DurablePosition;
  c.BatchEventCount = a.DurableBatchEventCount;
  c.BatchDigest = a.DurableBatchDigest;
  c.Ack = ack;
  c.NativeFinalized = rec.NativeFinalize.has_value();
  return c;
}

// ---- InboundInbox ----

base::Result<privatefs::Root> InboundInbox::OpenDir() const {
  // A relative path would name a different directory whenever the working directory changed.
  if (!base::filepath::IsAbs(root_)) return std::unexpected(ErrInboxRootRequired);
  // The directory is ensured first, with repair and an existing directory allowed, and only then
  // opened under a policy without those two options.
  privatefs::DirPolicy ensure{privatefs::kDirPrivate, /*RepairOwned=*/true,
                              /*AllowExisting=*/true};
  TV_TRY(privatefs::EnsureDir(root_, ensure));
  return privatefs::OpenRoot(root_, privatefs::DirPolicy{privatefs::kDirPrivate});
}

namespace {
// Closes the root on every way out.
struct RootCloser {
  // Holds a reference, so the closer must be declared after the root it closes: locals are
  // destroyed in reverse order, and the close then runs while the root still exists. A close error
  // is dropped because a destructor has no way to return it.
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};
}  // namespace

// The empty identity is what makes the record plain.
base::Result<InboundInbox::Admitted> InboundInbox::Admit(const RemoteInboundDeliveryV2& delivery,
                                                         const securityepoch::SecurityEpoch& cur) {
  return AdmitImpl("", delivery, cur);
}

// Validation demands an identity of at least one character, so a durable delivery cannot slip into
// the plain path through an empty one.
base::Result<InboundInbox::Admitted> InboundInbox::AdmitDurable(
    const std::string& identity, const RemoteInboundDeliveryV2& delivery,
    const securityepoch::SecurityEpoch& cur) {
  TV_TRY(ValidateDurableDelivery(identity, delivery));
  return AdmitImpl(identity, delivery, cur);
}

// Can be repeated for the same delivery. The first call writes a pending record and returns no
// acknowledgement; later calls write nothing and return the stored admission, with the
// acknowledgement once there is one. The stored admission keeps the epoch values of the first
// call, even if cur has changed since.
base::Result<InboundInbox::Admitted> InboundInbox::AdmitImpl(
    const std::string& identity, const RemoteInboundDeliveryV2& delivery,
    const securityepoch::SecurityEpoch& cur) {
  std::lock_guard guard(mu_);
  const std::string name = InboxName(delivery.DeliveryID);
  if (name.empty()) return std::unexpected(err_unsafe_identifier);
  TV_ASSIGN_OR_RETURN(Bytes32 input, DeliveryDigest(delivery));
  TV_ASSIGN_OR_RETURN(InboundAdmissionV2 admission, ClaimedAdmission(delivery, input, cur));
  if (!identity.empty()) FillDurable(admission, identity, delivery);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  auto stored = ReadRecord(root, name);
  if (!stored) {
    // Only a missing file means a new delivery. Going on after another error would overwrite a
    // record that exists but cannot be read, and with it a possible acknowledgement.
    if (!base::Is(stored.error(), base::ErrNotExist)) return std::unexpected(stored.error());
    auto encoded = EncodeCanonical(delivery);
    TV_TRY(CheckCapacity(root, encoded ? encoded->size() : 0));
    InboxRecord rec;
    rec.Version = 1;
    rec.Admission = admission;
    rec.Delivery = delivery;
    rec.CreatedAt = clock_->Now().UTC();
    TV_TRY(WriteRecord(root, name, std::move(rec)));
    return Admitted{std::nullopt, std::move(admission)};
  }
  // Refuses an ID reused with different content. Because plain records hold an empty identity, it
  // also refuses a delivery first admitted as plain and now sent as durable, or the other way
  // round.
  if (stored->Admission.InputSHA256 != input ||
      stored->Admission.DeliveryID != delivery.DeliveryID ||
      stored->Admission.DurableRemoteIdentity != identity) {
    return std::unexpected(err_metadata_mismatch);
  }
  return Admitted{stored->Ack, stored->Admission};
}

base::Error InboundInbox::Complete(const std::string& id, const Bytes32& input,
                                   const RemoteInboundAckV2& ack) {
  return CompleteImpl(id, false, input, ack);
}

base::Error InboundInbox::CompleteDurable(const std::string& id, const Bytes32& input,
                                          const RemoteInboundAckV2& ack) {
  return CompleteImpl(id, true, input, ack);
}

// Moves a record from pending to completed by rewriting the same file. The caller passes the
// digest from admission to show that it is completing the content that was stored, and not merely
// the same ID.
base::Error InboundInbox::CompleteImpl(const std::string& id, bool durable, const Bytes32& input,
                                       const RemoteInboundAckV2& ack) {
  std::lock_guard guard(mu_);
  const std::string name = InboxName(id);
  if (name.empty()) return err_unsafe_identifier;
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN_ERR(InboxRecord rec, ReadRecord(root, name));
  if (rec.Admission.InputSHA256 != input || ack.DeliveryID != id) return err_metadata_mismatch;
  if (!ValidCompletionOutcomes(ack)) return err_metadata_mismatch;
  if (durable) {
    // The evidence is checked against the delivery, which is only there until the first
    // completion. A second durable completion of the same record is therefore refused.
    if (!rec.Delivery || ValidateInboundFinalizeEvidence(rec.Admission, *rec.Delivery, ack)) {
      return err_metadata_mismatch;
    }
  } else if (ack.FinalizeEvidence || !rec.Admission.DurableRemoteIdentity.empty() ||
             rec.NativeFinalize) {
    // A durable record completed plainly would lose its finalize evidence (and a finalized one
    // would no longer read), so only plain records take a plain completion.
    return err_metadata_mismatch;
  }
  // The delivery must go when the acknowledgement is set, because a record holding both would be
  // written but then rejected on the next read.
  rec.Delivery.reset();
  rec.Ack = ack;
  return WriteRecord(root, name, std::move(rec));
}

// Stores a delivery directly as completed, with no pending stage. It needs one outcome per event,
// in order, each quarantined with a printable reason of 1 to 96 characters. The admission gets no
// durable fields, so the record counts as plain and is later removed by PruneCompletedPlain.
base::Result<RemoteInboundAckV2> InboundInbox::QuarantineTerminal(
    const RemoteInboundDeliveryV2& delivery, const RemoteInboundAckV2& ack) {
  std::lock_guard guard(mu_);
  if (ack.DeliveryID != delivery.DeliveryID || ack.Outcomes.empty() ||
      ack.Outcomes.size() != delivery.Events.size()) {
    return std::unexpected(err_metadata_mismatch);
  }
  for (size_t i = 0; i < ack.Outcomes.size(); ++i) {
    const auto& o = ack.Outcomes[i];
    if (o.Index != i || o.Disposition != proto::kDispositionQuarantined ||
        !ValidPrintable(o.ReasonCode, 1, 96)) {
      return std::unexpected(err_metadata_mismatch);
    }
  }
  const std::string name = InboxName(delivery.DeliveryID);
  if (name.empty()) return std::unexpected(err_unsafe_identifier);
  TV_ASSIGN_OR_RETURN(Bytes32 input, DeliveryDigest(delivery));
  // No current epoch is passed in, so the admitted current values keep the defaults of an empty
  // SecurityEpoch.
  TV_ASSIGN_OR_RETURN(InboundAdmissionV2 admission,
                      ClaimedAdmission(delivery, input, securityepoch::SecurityEpoch{}));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  auto stored = ReadRecord(root, name);
  if (!stored) {
    if (!base::Is(stored.error(), base::ErrNotExist)) return std::unexpected(stored.error());
    auto encoded = EncodeCanonical(delivery);
    TV_TRY(CheckCapacity(root, encoded ? encoded->size() : 0));
    InboxRecord rec;
    rec.Version = 1;
    rec.Admission = std::move(admission);
    rec.Ack = ack;
    rec.CreatedAt = clock_->Now().UTC();
    TV_TRY(WriteRecord(root, name, std::move(rec)));
    return ack;
  }
  // A record that is still pending is refused and left as it is. If the same delivery was
  // completed before, the stored acknowledgement is returned, which may differ from the one passed
  // in.
  if (stored->Admission.InputSHA256 != input ||
      stored->Admission.DeliveryID != delivery.DeliveryID || !stored->Ack) {
    return std::unexpected(err_metadata_mismatch);
  }
  return *stored->Ack;
}

// Lists the deliveries that were admitted but not completed. Stale temporaries are cleared from
// the same listing first, and one unreadable record fails the whole call instead of being skipped.
base::Result<std::vector<std::string>> InboundInbox::PendingIDs() {
  std::lock_guard guard(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  platform::DirListing list = root.ReadDir(".");
  if (list.Err) return std::unexpected(list.Err);
  RemoveStaleTemporaries(root, list);
  std::vector<std::string> ids;
  for (const auto& e : list.Entries) {
    if (!IsRecordFile(e)) continue;
    TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, e.Name));
    if (rec.Delivery) ids.push_back(rec.Admission.DeliveryID);
  }
  // File names are hashes, so directory order says nothing about the IDs; sorting makes the result
  // the same on each call.
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<std::vector<InboundDurableCompletion>> InboundInbox::CompletedDurable() {
  std::lock_guard guard(mu_);
  return CompletedDurableLocked();
}

// Expects mu_ to be held by the caller. Plain and pending records yield no completion and are left
// out, while a durable record that breaks its rules fails the whole list.
base::Result<std::vector<InboundDurableCompletion>> InboundInbox::CompletedDurableLocked() {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(std::vector<std::string> names, RecordFiles(root));
  std::vector<InboundDurableCompletion> out;
  for (const auto& name : names) {
    TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, name));
    TV_ASSIGN_OR_RETURN(auto c, DurableCompletionFromInboxRecord(rec));
    if (c) out.push_back(std::move(*c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.RemoteIdentity, a.StreamID, a.StreamEpoch, a.Position) <
           std::tie(b.RemoteIdentity, b.StreamID, b.StreamEpoch, b.Position);
  });
  return out;
}

// Finds the completion at exactly the given cursor. It does not take mu_ itself, because
// CompletedDurable does, and the search then runs on the returned copy after the lock is released.
base::Result<InboundInbox::EvidenceAtCursor> InboundInbox::LookupAtCursor(
    const DurableCursorKey& key, const DurableCursorState& state, bool need_evidence) {
  if (ValidateDurableCursorKey(key) || ValidateDurableCursorValue(state, true) ||
      state.Position == 0) {
    return std::unexpected(err_metadata_mismatch);
  }
  TV_ASSIGN_OR_RETURN(auto all, CompletedDurable());
  const InboundDurableCompletion* found = nullptr;
  for (const auto& c : all) {
    if (!SameStream(c, key) || c.Position != state.Position) continue;
    // Two completions at one position, or one whose cursor differs from the given state, count as
    // a contradiction and are reported differently from finding nothing.
    if (found || c.Cursor != state.Cursor || c.CursorDigest != state.CursorDigest) {
      return std::unexpected(err_metadata_mismatch);
    }
    found = &c;
  }
  if (!found) return std::unexpected(ErrFinalizeEvidenceNotFound);
  EvidenceAtCursor out;
  out.NativeFinalized = found->NativeFinalized;
  if (found->Ack.FinalizeEvidence) {
    out.Evidence = *found->Ack.FinalizeEvidence;
  } else if (need_evidence) {
    return std::unexpected(err_metadata_mismatch);
  }
  return out;
}

base::Result<bool> InboundInbox::DurableCompletionFinalized(const DurableCursorKey& key,
                                                            const DurableCursorState& state) {
  TV_ASSIGN_OR_RETURN(EvidenceAtCursor at, LookupAtCursor(key, state, false));
  return at.NativeFinalized;
}

base::Result<InboundInbox::EvidenceAtCursor> InboundInbox::RetainedFinalizeEvidenceAtCursor(
    const DurableCursorKey& key, const DurableCursorState& state) {
  return LookupAtCursor(key, state, true);
}

base::Result<std::optional<RemoteInboundFinalizeEvidenceV1>> InboundInbox::PendingFinalizeEvidence(
    const DurableCursorKey& key, const DurableCursorState& state) {
  TV_ASSIGN_OR_RETURN(EvidenceAtCursor at, RetainedFinalizeEvidenceAtCursor(key, state));
  // Having no value means the work is already finalized, whereas a missing completion or missing
  // evidence has returned an error by now.
  if (at.NativeFinalized) return std::nullopt;
  return std::move(at.Evidence);
}

// Deletes the finalized completions of one stream that lie before its cursor. The record at the
// cursor stays, since LookupAtCursor has to find it, and so do earlier ones not yet finalized.
// With the cursor at 10 and records at 7 (finalized), 8 (not finalized), 10 and 12, only 7 is
// removed.
base::Result<size_t> InboundInbox::PruneCompletedDurable(DurableCursorStore* store,
                                                         const DurableCursorKey& key) {
  if (store == nullptr || ValidateDurableCursorKey(key)) {
    return std::unexpected(err_metadata_mismatch);
  }
  // The cursor is loaded before the mutex: the inbox never holds it across the store's locks.
  TV_ASSIGN_OR_RETURN(DurableCursorState cursor, store->Load(key));
  if (ValidateDurableCursorValue(cursor, true) || cursor.Position == 0) {
    return std::unexpected(err_metadata_mismatch);
  }
  const uint64_t p = cursor.Position;
  std::lock_guard guard(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(std::vector<std::string> names, RecordFiles(root));
  // Files are only collected during the scan and removed after it, so an unreadable record, a
  // duplicate position or a cursor mismatch ends the call before anything is deleted.
  std::map<uint64_t, std::string> candidates;  // position -> file, ascending
  std::map<uint64_t, bool> seen;
  bool at_cursor = false;
  for (const auto& name : names) {
    TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, name));
    TV_ASSIGN_OR_RETURN(auto c, DurableCompletionFromInboxRecord(rec));
    if (!c || !SameStream(*c, key) || c->Position > p) continue;
    // Looking up an absent position inserts false, so the first record at a position passes and a
    // second one is refused.
    if (seen[c->Position]) return std::unexpected(err_metadata_mismatch);
    seen[c->Position] = true;
    if (c->Position == p) {
      if (c->Cursor != cursor.Cursor || c->CursorDigest != cursor.CursorDigest) {
        return std::unexpected(err_metadata_mismatch);
      }
      at_cursor = true;
    } else if (c->NativeFinalized) {
      candidates[c->Position] = name;
    }
  }
  // Without a completed record at the cursor, the store and the inbox do not agree, and nothing is
  // removed.
  if (!at_cursor) return std::unexpected(err_metadata_mismatch);
  size_t removed = 0;
  // The map runs in ascending order, so if a removal fails, what remains is the newer end of the
  // stream. The files already removed stay removed, but their count is not returned.
  for (const auto& [pos, name] : candidates) {
    if (base::Error err = root.RemoveRegular(name)) return std::unexpected(err);
    ++removed;
  }
  return removed;
}

// Removes old completed plain records; pending and durable ones are kept whatever their age. Once
// a record is gone, the same delivery is admitted as new. Age runs from CreatedAt, which is set
// when the record is first written and not changed by completion, so one completed just now can
// already be past the limit.
base::Result<size_t> InboundInbox::PruneCompletedPlain(base::Duration retention) {
  std::lock_guard guard(mu_);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(std::vector<std::string> names, RecordFiles(root));
  // With a retention of 24 hours at noon, the cutoff is noon the day before. A record created
  // exactly at the cutoff is kept, because the comparison is strict.
  const base::Time cutoff = clock_->Now().Add(-retention);
  std::vector<std::pair<base::Time, std::string>> old;
  for (const auto& name : names) {
    TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, name));
    if (!rec.Ack || !rec.Admission.DurableRemoteIdentity.empty()) continue;
    if (rec.CreatedAt.Before(cutoff)) old.emplace_back(rec.CreatedAt, name);
  }
  // Oldest go first, and equal times are ordered by name, so the order of removal does not depend
  // on the directory listing.
  std::sort(old.begin(), old.end(), [](const auto& a, const auto& b) {
    return a.first.Before(b.first) || (a.first.Equal(b.first) && a.second < b.second);
  });
  size_t removed = 0;
  for (const auto& [when, name] : old) {
    if (base::Error err = root.RemoveRegular(name)) return std::unexpected(err);
    ++removed;
  }
  return removed;
}

// Checks that the record is ready to be finalized with this evidence and says whether it already
// is, without changing the record. MarkInboundFinalized repeats the checks, since the lock is
// released in between.
base::Result<bool> InboundInbox::PrepareInboundFinalize(const RemoteInboundFinalizeEvidenceV1& e) {
  std::lock_guard guard(mu_);
  const std::string name = InboxName(e.DeliveryID);
  if (name.empty()) return std::unexpected(err_unsafe_identifier);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, name));
  TV_TRY(ValidateExactFinalizeRecord(rec, e));
  return rec.NativeFinalize.has_value();
}

// Returns true if the record was already marked and false if this call marked it, so a repeat
// after success is harmless to the record.
base::Result<bool> InboundInbox::MarkInboundFinalized(const RemoteInboundFinalizeEvidenceV1& e) {
  std::lock_guard guard(mu_);
  const std::string name = InboxName(e.DeliveryID);
  if (name.empty()) return std::unexpected(err_unsafe_identifier);
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenDir());
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(InboxRecord rec, ReadRecord(root, name));
  TV_TRY(ValidateExactFinalizeRecord(rec, e));
  // Returning before the write keeps the first completion time.
  if (rec.NativeFinalize) return true;
  TV_ASSIGN_OR_RETURN(Bytes32 digest, InboundFinalizeEvidenceDigest(e));
  // The version and the mark must change together, since DecodeInboxRecord refuses either one
  // without the other. It also recomputes the digest from the stored evidence, which the check
  // above has matched to e.
  rec.Version = 2;
  rec.NativeFinalize = InboundNativeFinalizeRecord{digest, clock_->Now().UTC()};
  TV_TRY(WriteRecord(root, name, std::move(rec)));
  return false;
}

}  // namespace torvelin::remote::inboundstore
