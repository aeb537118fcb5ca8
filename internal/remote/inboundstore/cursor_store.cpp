/*
 * Keeps one checksummed record file per stream and moves it by compare-and-swap. Loading, swapping
 * and seeding turn the key into a digest that names the file, then read, decide and write inside a
 * single Framed call. Repair instead combines Load and CompareAndSwapSpan, and relies on the
 * expected state to notice a change between the two. Records are validated both before writing and
 * after reading, and the checksum covers the record with its own member blanked.
 */
#include "internal/remote/inboundstore/cursor_store.h"

#include <limits>

#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/store_frame.h"

namespace torvelin::remote::inboundstore {
namespace {

// Both tags are part of the stored format. Another kKeyTag would give each stream a new file name,
// so existing cursors would no longer be found; another kRecordTag would make existing records
// fail their checksum.
constexpr std::string_view kKeyTag = "torvelin/durable-remote-cursor-key/v1";
constexpr std::string_view kRecordTag = "torvelin/durable-remote-cursor/v1";

const StoreFrameTexts& Texts() {
  static const StoreFrameTexts kT{ErrInvalidDurableCursorState,
                                  "daemon: secure durable cursor root",
                                  "daemon: lock durable cursor store",
                                  "daemon: open durable cursor root", kDurableCursorLockName};
  return kT;
}

// Wrapping keeps base::Is working against ErrDurableCursorCorrupt; the added text only tells which
// step failed.
base::Error Corrupt(std::string_view what) {
  return base::Errorf("{}: {}", base::W(ErrDurableCursorCorrupt), what);
}

std::string FileName(std::string_view digest) { return "cursor-" + std::string(digest) + ".json"; }

// Leaves Revision out, so a proposed state, whose revision is 0, can equal a stored one.
bool SameSpot(const DurableCursorState& a, const DurableCursorState& b) {
  return a.Cursor == b.Cursor && a.CursorDigest == b.CursorDigest && a.Position == b.Position;
}

// A record without a seed passes. With one, the stream may not stand before the point it was
// seeded at: for coverage 10, positions 10 and 15 pass and 9 is refused.
base::Error CheckSeedRule(const DurableCursorRecord& rec) {
  auto seed = rec.Seed();
  if (!seed) return {};
  if (ValidateDurableCheckpointSeed(*seed) || rec.Position < rec.BootstrapCheckpointCoverage) {
    return ErrInvalidDurableCursorState;
  }
  return {};
}

// Reads the stream's record: ErrDurableCursorNotFound when absent, a corrupt error otherwise.
base::Result<DurableCursorRecord> ReadRecord(const privatefs::Root& root, std::string_view digest) {
  BoundedRead r = ReadBoundedRecord(root, FileName(digest), kMaxDurableCursorRecordBytes);
  if (r.OpenErr) {
    // Only a missing file may give ErrDurableCursorNotFound. The swap and the seeding answer it by
    // creating a record, so reporting any other failure this way would let them replace a stream's
    // state.
    if (base::Is(r.OpenErr, base::ErrNotExist)) {
      return std::unexpected(ErrDurableCursorNotFound);
    }
    return std::unexpected(Corrupt("open record"));
  }
  if (r.ReadErr) return std::unexpected(Corrupt("read record"));
  return DecodeDurableCursorRecord(r.Data, digest);
}

base::Error WriteRecord(const privatefs::Root& root, const DurableCursorRecord& rec) {
  // Encoding validates the record, so an invalid one fails before the file is touched.
  TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeDurableCursorRecord(rec));
  if (base::Error err = root.WriteFile(FileName(rec.KeyDigest), data, privatefs::FilePolicy{})) {
    return base::Errorf("daemon: persist durable cursor: {}", base::W(err));
  }
  return {};
}

}  // namespace

std::optional<DurableCheckpointSeed> DurableCursorRecord::Seed() const {
  // One set member is enough to count as a seed. A half-filled group therefore reaches
  // CheckSeedRule and is refused instead of passing for an unseeded record.
  if (BootstrapCheckpointEventID.empty() && BootstrapCheckpointEventHash.empty() &&
      BootstrapCheckpointAlignmentHash.empty() && BootstrapCheckpointGeneration.empty() &&
      BootstrapCheckpointPosition == 0 && BootstrapCheckpointCoverage == 0 &&
      BootstrapCursor.empty() && BootstrapCursorDigest.empty()) {
    return std::nullopt;
  }
  // The record has no separate seed position; coverage fills both members, which a valid seed
  // requires to be equal.
  return DurableCheckpointSeed{BootstrapCursor,
                               BootstrapCursorDigest,
                               BootstrapCheckpointCoverage,
                               BootstrapCheckpointEventID,
                               BootstrapCheckpointEventHash,
                               BootstrapCheckpointAlignmentHash,
                               BootstrapCheckpointGeneration,
                               BootstrapCheckpointPosition,
                               BootstrapCheckpointCoverage};
}

base::Error ValidateDurableCursorKey(const DurableCursorKey& key) {
  // Empty parts are refused, and so are spaces, control bytes and bytes above 126.
  if (!ValidPrintable(key.RemoteIdentity, 1, kMaxIdentityBytes) ||
      !ValidPrintable(key.StreamID, 1, kMaxIdentityBytes) ||
      !ValidPrintable(key.StreamEpoch, 1, kMaxIdentityBytes)) {
    return ErrInvalidDurableCursorState;
  }
  return {};
}

base::Error ValidateDurableCursorValue(std::string_view cursor, std::string_view digest,
                                       uint64_t position, uint64_t revision,
                                       bool require_revision) {
  if (!ValidPrintable(cursor, 1, kMaxCursorBytes)) return ErrInvalidDurableCursorState;
  // At position 0 the digest is any printable token; from position 1 on it must be the SHA-256 hex
  // of the cursor.
  if (position == 0 ? !ValidPrintable(digest, 1, kMaxIdentityBytes) : digest != HexSha256(cursor)) {
    return ErrInvalidDurableCursorState;
  }
  // A stored state has a revision of at least 1, a proposed one must have 0. This keeps callers
  // from choosing a revision themselves.
  if (require_revision ? revision == 0 : revision != 0) return ErrInvalidDurableCursorState;
  return {};
}

base::Error ValidateDurableCheckpointSeed(const DurableCheckpointSeed& s) {
  // A seed has no revision, hence the 0. Position 0 needs its own test because the cursor check
  // allows it. Coverage must end before the checkpoint: 10 with a checkpoint at 11 passes, 11 with
  // 11 does not.
  if (ValidateDurableCursorValue(s.Cursor, s.CursorDigest, s.Position, 0, false) ||
      s.Position == 0 || !ValidPrintable(s.CheckpointEventID, 1, kMaxIdentityBytes) ||
      !base::IsLowerHexDigest(s.CheckpointEventHash) ||
      !base::IsLowerHexDigest(s.CheckpointAlignmentHash) ||
      !base::IsLowerHexDigest(s.CheckpointGeneration) || s.Position != s.CheckpointCoverage ||
      s.CheckpointCoverage >= s.CheckpointPosition) {
    return ErrInvalidDurableCursorState;
  }
  return {};
}

base::Result<std::string> DurableCursorKeyDigest(const DurableCursorKey& key) {
  TV_TRY(ValidateDurableCursorKey(key));
  // The order of the three parts is fixed by the existing file names; swapping two would lead to
  // other files.
  return KeyDigest(kKeyTag).Add(key.RemoteIdentity).Add(key.StreamID).Add(key.StreamEpoch).Hex();
}

std::string DurableCursorChecksum(const DurableCursorRecord& rec) {
  // The checksum member is blanked in a copy, so the result is the same before and after it is
  // filled in. That lets encoding and decoding share this function.
  auto sum = RecordChecksum(kRecordTag, rec, &DurableCursorRecord::Checksum, std::string());
  // The record holds only strings and numbers, which always encode.
  return sum ? base::HexEncode(std::span<const uint8_t>(sum->data(), sum->size())) : "";
}

base::Result<std::string> EncodeDurableCursorRecord(DurableCursorRecord rec) {
  if (rec.Version != 1 || !base::IsLowerHexDigest(rec.KeyDigest) ||
      ValidateDurableCursorValue(rec.State(), true) || CheckSeedRule(rec)) {
    return std::unexpected(ErrInvalidDurableCursorState);
  }
  // Fills in the by-value copy, so the caller's record stays as it was. The size limit is tested
  // afterwards, on the bytes with the checksum included.
  rec.Checksum = DurableCursorChecksum(rec);
  auto data = EncodeCanonical(rec);
  if (!data || data->size() > kMaxDurableCursorRecordBytes) {
    return std::unexpected(ErrInvalidDurableCursorState);
  }
  return data;
}

base::Result<DurableCursorRecord> DecodeDurableCursorRecord(std::string_view data,
                                                            std::string_view expected_digest) {
  if (data.empty() || data.size() > kMaxDurableCursorRecordBytes) {
    return std::unexpected(ErrDurableCursorCorrupt);
  }
  DurableCursorRecord rec;
  // Exact decoding means that re-encoding must give the same bytes, so extra white space, another
  // member order or a duplicate key is refused.
  DecodeOutcome out = DecodeCanonical(data, &rec, /*exact=*/true);
  switch (out.Fault) {
    case DecodeFault::kNone:
      break;
    case DecodeFault::kDecode:
      return std::unexpected(Corrupt("decode"));
    case DecodeFault::kTrailing:
      return std::unexpected(Corrupt("trailing bytes"));
    case DecodeFault::kNonCanonical:
      return std::unexpected(Corrupt("non-canonical record"));
  }
  // Comparing with the digest from the file name ties the content to its stream: a record copied
  // to another stream's file is refused although its checksum still matches.
  if (rec.Version != 1 || rec.KeyDigest != expected_digest ||
      !base::IsLowerHexDigest(rec.KeyDigest) || ValidateDurableCursorValue(rec.State(), true)) {
    return std::unexpected(Corrupt("invalid metadata"));
  }
  if (CheckSeedRule(rec)) return std::unexpected(Corrupt("invalid checkpoint seed"));
  if (!base::IsLowerHexDigest(rec.Checksum) || rec.Checksum != DurableCursorChecksum(rec)) {
    return std::unexpected(Corrupt("checksum mismatch"));
  }
  return rec;
}

base::Error DurableCursorStore::Framed(const std::function<base::Error(privatefs::Root&)>& fn) {
  // An operation must do its read and its write within one fn. Split over two calls, another
  // thread or process could write in between.
  return RunInStoreFrame(mu_, root_, Texts(), fn);
}

base::Result<DurableCursorState> DurableCursorStore::Load(const DurableCursorKey& key) {
  // The key is checked and hashed before the frame is entered, so an invalid key fails without any
  // file access.
  TV_ASSIGN_OR_RETURN(std::string digest, DurableCursorKeyDigest(key));
  DurableCursorState out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(DurableCursorRecord rec, ReadRecord(root, digest));
    out = rec.State();
    return {};
  }));
  return out;
}

base::Result<DurableCursorState> DurableCursorStore::CompareAndSwap(
    const DurableCursorKey& key, const std::optional<DurableCursorState>& expected,
    const DurableCursorState& next) {
  return CompareAndSwapSpan(key, expected, next, 1);
}

base::Result<DurableCursorState> DurableCursorStore::CompareAndSwapSpan(
    const DurableCursorKey& key, const std::optional<DurableCursorState>& expected,
    const DurableCursorState& next, uint16_t span) {
  if (span == 0 || span > kMaxDurableEvents) {
    return std::unexpected(ErrInvalidDurableCursorState);
  }
  TV_ASSIGN_OR_RETURN(std::string digest, DurableCursorKeyDigest(key));
  // The next state must come with revision 0, while the expected one needs a real revision, as in
  // a state returned by this store.
  TV_TRY(ValidateDurableCursorValue(next, false));
  if (expected) TV_TRY(ValidateDurableCursorValue(*expected, true));
  DurableCursorState out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    auto stored = ReadRecord(root, digest);
    if (!stored) {
      if (!base::Is(stored.error(), ErrDurableCursorNotFound)) return stored.error();
      if (expected) return ErrDurableCursorConflict;
      // A first record must start the stream: with span 3 only position 3 is accepted, with span 1
      // either 1 or, for a stream without positions, 0.
      if (!(next.Position == span || (span == 1 && next.Position == 0))) {
        return ErrDurableCursorConflict;
      }
      DurableCursorRecord rec;
      rec.Version = 1;
      rec.KeyDigest = digest;
      rec.Cursor = next.Cursor;
      rec.CursorDigest = next.CursorDigest;
      rec.Position = next.Position;
      rec.Revision = 1;
      TV_TRY_ERR(WriteRecord(root, rec));
      out = rec.State();
      return {};
    }
    DurableCursorRecord rec = std::move(*stored);
    const DurableCursorState current = rec.State();
    // Tested before the expected state, so repeating a swap that already reached the disk succeeds
    // with the stored revision and writes nothing, even if the caller's expected state is stale.
    if (SameSpot(current, next)) {
      out = current;
      return {};
    }
    // The same cursor with another digest or position contradicts the record and is no step
    // forward.
    if (current.Cursor == next.Cursor) return ErrDurableCursorConflict;
    if (!expected || !(*expected == current)) return ErrDurableCursorConflict;
    // One more step would wrap the revision to 0, the value that marks a proposed state.
    if (current.Revision == std::numeric_limits<uint64_t>::max()) return ErrDurableCursorConflict;
    // A stream either has positions or has none, and cannot change over. With positions, the step
    // must equal the span: from 5 with span 3 only 8 is accepted. The subtraction keeps the sum
    // from overflowing.
    if (current.Position == 0 || next.Position == 0) {
      if (current.Position != 0 || next.Position != 0) return ErrDurableCursorConflict;
    } else if (current.Position > std::numeric_limits<uint64_t>::max() - span ||
               current.Position + span != next.Position) {
      return ErrDurableCursorConflict;
    }
    // Only these four members change. The bootstrap members stay as read, so the seed outlives
    // later swaps.
    rec.Cursor = next.Cursor;
    rec.CursorDigest = next.CursorDigest;
    rec.Position = next.Position;
    rec.Revision = current.Revision + 1;
    TV_TRY_ERR(WriteRecord(root, rec));
    out = rec.State();
    return {};
  }));
  return out;
}

base::Result<DurableCursorState> DurableCursorStore::SeedFromCheckpoint(
    const DurableCursorKey& key, const DurableCheckpointSeed& seed) {
  TV_ASSIGN_OR_RETURN(std::string digest, DurableCursorKeyDigest(key));
  TV_TRY(ValidateDurableCheckpointSeed(seed));
  DurableCursorState out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    auto stored = ReadRecord(root, digest);
    if (!stored) {
      if (!base::Is(stored.error(), ErrDurableCursorNotFound)) return stored.error();
      DurableCursorRecord rec;
      rec.Version = 1;
      rec.KeyDigest = digest;
      // The seed's cursor is stored twice: here as the live cursor, which swaps move on, and below
      // in the bootstrap members, which they leave alone.
      rec.Cursor = seed.Cursor;
      rec.CursorDigest = seed.CursorDigest;
      rec.Position = seed.Position;
      rec.Revision = 1;
      rec.BootstrapCheckpointEventID = seed.CheckpointEventID;
      rec.BootstrapCheckpointEventHash = seed.CheckpointEventHash;
      rec.BootstrapCheckpointAlignmentHash = seed.CheckpointAlignmentHash;
      rec.BootstrapCheckpointGeneration = seed.CheckpointGeneration;
      rec.BootstrapCheckpointPosition = seed.CheckpointPosition;
      rec.BootstrapCheckpointCoverage = seed.CheckpointCoverage;
      rec.BootstrapCursor = seed.Cursor;
      rec.BootstrapCursorDigest = seed.CursorDigest;
      TV_TRY_ERR(WriteRecord(root, rec));
      out = rec.State();
      return {};
    }
    // Seeding again succeeds only while the stream still stands at that very seed. After a swap
    // from 10 to 11 the same seed is a conflict, and the record is left unchanged.
    auto carried = stored->Seed();
    if (stored->Cursor != seed.Cursor || stored->CursorDigest != seed.CursorDigest ||
        stored->Position != seed.Position || !carried || !(*carried == seed)) {
      return ErrDurableCursorConflict;
    }
    out = stored->State();
    return {};
  }));
  return out;
}

base::Result<bool> DurableCursorStore::IsCurrentCheckpointSeed(const DurableCursorKey& key,
                                                               const DurableCursorState& state) {
  TV_TRY(ValidateDurableCursorValue(state, true));
  TV_ASSIGN_OR_RETURN(std::string digest, DurableCursorKeyDigest(key));
  bool out = false;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(DurableCursorRecord rec, ReadRecord(root, digest));
    // A state that is not the stored one is an error, not false. False means that the state is
    // current but the stream has no seed or has left it.
    if (!(rec.State() == state)) return ErrDurableCursorConflict;
    auto seed = rec.Seed();
    out = seed && seed->Cursor == state.Cursor && seed->CursorDigest == state.CursorDigest &&
          seed->Position == state.Position;
    return {};
  }));
  return out;
}

base::Result<DurableCursorState> DurableCursorStore::RepairFromCompletedDurable(
    const InboundDurableCompletion& c) {
  // A batch count of 0 stands for a single event.
  const uint16_t span = c.BatchEventCount == 0 ? 1 : c.BatchEventCount;
  const DurableCursorKey key{c.RemoteIdentity, c.StreamID, c.StreamEpoch};
  const auto invalid = std::unexpected(ErrInvalidDurableCursorState);
  // The completion must join up with itself: predecessor 5 and a batch of 3 give position 8. The
  // bound is tested before the addition so that the sum cannot wrap.
  if (c.ProtocolVersion != 1 || c.Position == 0 || span > kMaxDurableEvents ||
      c.PredecessorPos > std::numeric_limits<uint64_t>::max() - span ||
      c.PredecessorPos + span != c.Position || c.PredecessorCursor == c.Cursor) {
    return invalid;
  }
  if (!ValidPrintable(c.PredecessorCursor, 1, kMaxCursorBytes) || ValidateDurableCursorKey(key) ||
      ValidateDurableCursorValue(c.Cursor, c.CursorDigest, c.Position, 0, false)) {
    return invalid;
  }
  const auto& ack = c.Ack;
  if (!ack.FinalizeEvidence || ack.DeliveryID.empty() ||
      ack.DeliveryID != ack.FinalizeEvidence->DeliveryID) {
    return invalid;
  }
  // The acknowledgement must name the same new cursor and hold one outcome per event, in index
  // order and all accepted; one other disposition stops the repair.
  if (ack.NextCursor != c.Cursor || ack.NextCursorDigest != c.CursorDigest ||
      ack.NextPosition != c.Position || ack.Outcomes.size() != span) {
    return invalid;
  }
  for (size_t i = 0; i < ack.Outcomes.size(); ++i) {
    if (ack.Outcomes[i].Index != i || ack.Outcomes[i].Disposition != proto::kDispositionAccepted) {
      return invalid;
    }
  }
  // The evidence must repeat the completion's values. The raw batch count is compared, not span,
  // so a 0 must be matched by a 0.
  const auto& e = *ack.FinalizeEvidence;
  if (e.ProtocolVersion != c.ProtocolVersion || e.RemoteIdentity != c.RemoteIdentity ||
      e.StreamID != c.StreamID || e.StreamEpoch != c.StreamEpoch || e.Cursor != c.Cursor ||
      e.CursorDigest != c.CursorDigest || e.Position != c.Position ||
      e.BatchEventCount != c.BatchEventCount || e.BatchDigest != c.BatchDigest ||
      !ValidInboxFinalizeEvidenceShape(e)) {
    return invalid;
  }
  const DurableCursorState next{c.Cursor, c.CursorDigest, c.Position, 0};
  // Load and the swap below are separate frames. If another process moves the stream between them,
  // the expected state no longer fits and the swap returns a conflict, unless that process took
  // this same step.
  auto stored = Load(key);
  if (!stored) {
    if (!base::Is(stored.error(), ErrDurableCursorNotFound)) return stored;
    // Without a record only a completion that starts at position 0 may create one; a later one
    // would hide the missing steps before it.
    if (c.PredecessorPos == 0) return CompareAndSwapSpan(key, std::nullopt, next, span);
    return std::unexpected(ErrDurableCursorConflict);
  }
  // A stream already at or beyond this completion is returned unchanged, so old completions can be
  // replayed. The same position with a different cursor falls through to the conflict.
  if (SameSpot(*stored, next) || stored->Position > c.Position) return stored;
  // The predecessor's digest is computed from its cursor before it is compared with the stored
  // one.
  if (stored->Cursor == c.PredecessorCursor &&
      stored->CursorDigest == HexSha256(c.PredecessorCursor) &&
      stored->Position == c.PredecessorPos) {
    return CompareAndSwapSpan(key, *stored, next, span);
  }
  return std::unexpected(ErrDurableCursorConflict);
}

}  // namespace torvelin::remote::inboundstore
