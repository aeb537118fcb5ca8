/*
 * Keeps blocked deliveries on disk as validated records, in files named by a digest of the stream
 * key. The public operations compute that digest first, except for the listing, and then work on
 * the directory inside Framed. Writing goes through BuildRecord and EncodeDurableGapRecord,
 * reading through ReadRecord and DecodeDurableGapRecord, and both directions share
 * ValidateDurableGapRecord, so a record that could not be read back is refused before it is
 * written. Repeating a put, a selector move or a resolve that already took effect succeeds without
 * another change.
 */
#include "internal/remote/inboundstore/gap_store.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "internal/base/paths.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/store_frame.h"

namespace torvelin::remote::inboundstore {
namespace {

// Part of the key digest and therefore of the file name: with another value, gaps already on disk
// would no longer be found by their key.
constexpr std::string_view kKeyTag = "torvelin/durable-gap-key/v1";
// Part of the record checksum: with another value, stored records would fail to decode.
constexpr std::string_view kRecordTag = "torvelin/durable-gap/v1";
constexpr std::string_view kFilePrefix = "gap-";
constexpr std::string_view kFileExt = ".json";

// Built on the first call; C++ makes the initialization of a local static thread-safe.
const StoreFrameTexts& Texts() {
  static const StoreFrameTexts kT{ErrInvalidDurableGap, "daemon: secure durable gap root",
                                  "daemon: lock durable gap spool", "", kDurableGapLockName};
  return kT;
}

// Wraps the shared error so that base::Is still matches it, while the text names the failed step,
// as in "daemon: corrupt durable gap: checksum".
base::Error Corrupt(std::string_view what) {
  return base::Errorf("{}: {}", base::W(ErrCorruptDurableGap), what);
}

std::string FileName(std::string_view digest) {
  return std::string(kFilePrefix) + std::string(digest) + std::string(kFileExt);
}

// The part between prefix and extension is not checked, so a file such as gap-filler-0.json counts
// toward the limits in Put. The lock file and write temporaries lack the prefix and are passed
// over.
bool IsGapFile(const platform::DirEntry& e) {
  return e.Kind == platform::NodeKind::kRegular && e.Name.starts_with(kFilePrefix) &&
         base::filepath::Ext(e.Name) == kFileExt;
}

// The security context every event of a delivery shares with the first.
bool SameContext(const proto::RemoteEvent& a, const proto::RemoteEvent& b) {
  return a.NamespaceID == b.NamespaceID && a.AccessGeneration == b.AccessGeneration &&
         a.AccessSetHash == b.AccessSetHash && a.SecurityBarrierID == b.SecurityBarrierID &&
         a.SecurityGeneration == b.SecurityGeneration && a.KeyMode == b.KeyMode &&
         a.KeyVersion == b.KeyVersion;
}

bool ValidBytes(const proto::RemoteEvent& ev) {
  return !ev.Bytes.Bytes.empty() && ev.Bytes.Bytes.size() <= kMaxGapEventBytes;
}

// Drops the version, key digest and checksum, which matter only to the file. The initializers are
// positional and must follow the member order of DurableGap and DurableGapKey.
DurableGap GapOf(const DurableGapRecord& rec) {
  return DurableGap{{rec.RemoteIdentity, rec.StreamID, rec.StreamEpoch, rec.Position},
                    rec.Delivery,
                    rec.MissingParentHash,
                    rec.MissingEventIndex,
                    rec.CreatedAt};
}

base::Result<DurableGapRecord> ReadRecord(const privatefs::Root& root, std::string_view name,
                                          std::string_view expected_digest) {
  BoundedRead r = ReadBoundedRecord(root, name, kMaxGapRecordBytes);
  if (r.OpenErr) {
    // Only a missing file becomes "not found". Put takes that answer as leave to create the file
    // and Resolve as success, so another open failure must not be reported this way.
    if (base::Is(r.OpenErr, base::ErrNotExist)) return std::unexpected(ErrDurableGapNotFound);
    return std::unexpected(Corrupt("open"));
  }
  if (r.ReadErr) return std::unexpected(Corrupt("read"));
  return DecodeDurableGapRecord(r.Data, expected_digest);
}

// The checksum is set on the copy inside the encoder, not on rec. The file name comes from
// KeyDigest, so writing a record for the same key replaces the earlier one.
base::Error WriteRecord(const privatefs::Root& root, const DurableGapRecord& rec) {
  TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeDurableGapRecord(rec));
  return root.WriteFile(FileName(rec.KeyDigest), data, privatefs::FilePolicy{});
}

}  // namespace

bool ValidDurableGapDigest(std::string_view s) { return base::IsLowerHexDigest(s); }

// Position is the end of a delivery with at least one event, so 0 cannot occur and marks an unset
// key.
base::Error ValidateDurableGapKey(const DurableGapKey& key) {
  if (!ValidPrintable(key.RemoteIdentity, 1, kMaxIdentityBytes) ||
      !ValidPrintable(key.StreamID, 1, kMaxIdentityBytes) ||
      !ValidPrintable(key.StreamEpoch, 1, kMaxIdentityBytes) || key.Position == 0) {
    return ErrInvalidDurableGap;
  }
  return {};
}

base::Result<std::string> DurableGapKeyDigest(const DurableGapKey& key) {
  TV_TRY(ValidateDurableGapKey(key));
  return KeyDigest(kKeyTag)
      .Add(key.RemoteIdentity)
      .Add(key.StreamID)
      .Add(key.StreamEpoch)
      .AddU64(key.Position)
      .Hex();
}

// expected is the digest of the requested key or the one taken from a file name, which ties a
// record to the file it lives in. Later checks rely on earlier ones: the event count is known to
// be non-zero before the first event is used, and the index is bounded before it selects an event.
base::Error ValidateDurableGapRecord(const DurableGapRecord& rec, std::string_view expected) {
  const base::Error& bad = ErrInvalidDurableGap;
  if (rec.Version != 1 || rec.KeyDigest != expected || !ValidDurableGapDigest(expected)) return bad;
  if (ValidateDurableGapKey({rec.RemoteIdentity, rec.StreamID, rec.StreamEpoch, rec.Position})) {
    return bad;
  }
  if (rec.CreatedAt.IsZero()) return bad;
  const auto& d = rec.Delivery;
  const size_t n = d.Events.size();
  if (n == 0 || n > kMaxDurableEvents || d.ProtocolVersion != 1 || d.StreamID != rec.StreamID ||
      d.StreamEpoch != rec.StreamEpoch) {
    return bad;
  }
  // The range test comes first so that the sum cannot wrap: a predecessor at the largest uint64_t
  // plus one event would give 0. Normally a predecessor at 9 and one event give position 10, and 0
  // with three events gives 3.
  if (rec.Position != d.Position ||
      d.PredecessorPosition > std::numeric_limits<uint64_t>::max() - n ||
      d.Position != d.PredecessorPosition + n || d.PredecessorCursor == d.Cursor) {
    return bad;
  }
  if (!ValidPrintable(d.DeliveryID, 1, kMaxDeliveryIDBytes) ||
      !ValidPrintable(d.Cursor, 1, kMaxCursorBytes) ||
      !ValidPrintable(d.PredecessorCursor, 1, kMaxCursorBytes)) {
    return bad;
  }
  if (!base::IsLowerHexDigest(d.CursorDigest) || !base::IsLowerHexDigest(rec.MissingParentHash)) {
    return bad;
  }
  if (rec.MissingEventIndex >= n) return bad;
  // A single event carries no batch members at all, so even a BatchEventCount of 1 is refused.
  if (n == 1) {
    // A staged checkpoint holds its body in the transfer file, not inline: it is judged by the
    // inbox's staged checkpoint rule instead of the inline byte rules below.
    if (d.BatchEventCount != 0 || !d.BatchDigest.empty() || !ValidInboxStagedCheckpoint(d)) {
      return bad;
    }
  } else {
    if (d.StagedCheckpoint || d.BatchEventCount != n || !base::IsLowerHexDigest(d.BatchDigest)) {
      return bad;
    }
    // The digest is computed again from the delivery; a failure to compute it counts as a
    // mismatch.
    auto digest = proto::RemoteReplayBatchDigest(d);
    if (!digest || *digest != d.BatchDigest) return bad;
  }
  if (d.CursorDigest != HexSha256(d.Cursor)) return bad;
  const bool staged = d.StagedCheckpoint.has_value();
  for (const auto& ev : d.Events) {
    // An empty parent hash is allowed here, because an event that is not the blocked one may have
    // no parent. Comparing with the first event is enough to prove that the whole delivery shares
    // one context.
    if (!base::IsLowerHexDigest(ev.EventHash) || ev.ParentHash == ev.EventHash ||
        !(ev.ParentHash.empty() || base::IsLowerHexDigest(ev.ParentHash)) ||
        !base::IsLowerHexDigest(ev.BodyDigest) || !SameContext(ev, d.Events.front())) {
      return bad;
    }
    if (!staged && (!ValidBytes(ev) || ev.BodyDigest != HexSha256(ev.Bytes.Bytes))) return bad;
  }
  // MissingParentHash has already passed the digest check, so this equality also means that the
  // blocked event must have a parent.
  const auto& missing = d.Events[rec.MissingEventIndex];
  if (missing.ParentHash != rec.MissingParentHash || !base::IsLowerHexDigest(missing.EventHash) ||
      missing.EventHash == missing.ParentHash || (!staged && !ValidBytes(missing)) ||
      !base::IsLowerHexDigest(missing.BodyDigest)) {
    return bad;
  }
  return {};
}

// Covers the record with its checksum member replaced by a fixed value, so the result is the same
// before and after the member is filled in. Decoding depends on that. An empty string reports
// failure.
std::string DurableGapChecksum(const DurableGapRecord& rec) {
  auto sum = RecordChecksum(kRecordTag, rec, &DurableGapRecord::Checksum, std::string());
  return sum ? base::HexEncode(std::span<const uint8_t>(sum->data(), sum->size())) : "";
}

// Takes rec by value because it fills in the checksum. That has to happen before the final
// encoding, and the size limit applies to the finished bytes.
base::Result<std::string> EncodeDurableGapRecord(DurableGapRecord rec) {
  TV_TRY(ValidateDurableGapRecord(rec, rec.KeyDigest));
  rec.Checksum = DurableGapChecksum(rec);
  auto data = EncodeCanonical(rec);
  if (rec.Checksum.empty() || !data || data->empty() || data->size() > kMaxGapRecordBytes) {
    return std::unexpected(ErrInvalidDurableGap);
  }
  return data;
}

base::Result<DurableGapRecord> DecodeDurableGapRecord(std::string_view data,
                                                      std::string_view expected) {
  if (data.empty() || data.size() > kMaxGapRecordBytes) {
    return std::unexpected(ErrCorruptDurableGap);
  }
  DurableGapRecord rec;
  // With exact set, the bytes must be the canonical encoding itself: a newline added to a good
  // file is refused although the JSON is still valid.
  DecodeOutcome out = DecodeCanonical(data, &rec, /*exact=*/true);
  switch (out.Fault) {
    case DecodeFault::kNone:
      break;
    case DecodeFault::kDecode:
      return std::unexpected(Corrupt("decode"));
    case DecodeFault::kTrailing:
      return std::unexpected(Corrupt("trailing data"));
    case DecodeFault::kNonCanonical:
      return std::unexpected(Corrupt("non-canonical record"));
  }
  // The cause is folded into "metadata". A good file copied under another key's name ends here,
  // since its key digest differs, and does not reach the checksum.
  if (ValidateDurableGapRecord(rec, expected)) return std::unexpected(Corrupt("metadata"));
  if (!ValidDurableGapDigest(rec.Checksum) || rec.Checksum != DurableGapChecksum(rec)) {
    return std::unexpected(Corrupt("checksum"));
  }
  return rec;
}

bool SameDurableGapDelivery(const proto::RemoteInboundDeliveryV2& a,
                            const proto::RemoteInboundDeliveryV2& b) {
  auto ea = EncodeCanonical(a);
  auto eb = EncodeCanonical(b);
  return ea && eb && *ea == *eb;
}

// mu_ is not recursive, so fn must work through the free helper functions and not call a public
// method that enters the frame again.
base::Error DurableGapStore::Framed(const std::function<base::Error(privatefs::Root&)>& fn) {
  return RunInStoreFrame(mu_, root_, Texts(), fn);
}

// Leaves Checksum empty for the encoder to fill in. Validating here refuses bad input before the
// store is locked or touched.
base::Result<DurableGapRecord> DurableGapStore::BuildRecord(
    const DurableGapKey& key, const std::string& digest,
    const proto::RemoteInboundDeliveryV2& delivery, const std::string& parent, uint16_t index) {
  DurableGapRecord rec;
  rec.Version = 1;
  rec.KeyDigest = digest;
  rec.RemoteIdentity = key.RemoteIdentity;
  rec.StreamID = key.StreamID;
  rec.StreamEpoch = key.StreamEpoch;
  rec.Position = key.Position;
  rec.Delivery = delivery;
  rec.MissingParentHash = parent;
  rec.MissingEventIndex = index;
  rec.CreatedAt = clock_->Now().UTC();
  TV_TRY(ValidateDurableGapRecord(rec, digest));
  return rec;
}

// Creates the gap, or returns the stored one when delivery, parent and index all match. The stored
// gap keeps its first CreatedAt, not the time of the repeated call.
base::Result<DurableGap> DurableGapStore::Put(const DurableGapKey& key,
                                              const proto::RemoteInboundDeliveryV2& delivery,
                                              const std::string& parent,
                                              std::optional<uint16_t> index) {
  TV_ASSIGN_OR_RETURN(std::string digest, DurableGapKeyDigest(key));
  TV_ASSIGN_OR_RETURN(DurableGapRecord rec,
                      BuildRecord(key, digest, delivery, parent, index.value_or(0)));
  DurableGap out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    const std::string name = FileName(digest);
    auto stored = ReadRecord(root, name, digest);
    if (stored) {
      if (stored->Delivery.DeliveryID != delivery.DeliveryID ||
          stored->MissingParentHash != parent ||
          stored->MissingEventIndex != rec.MissingEventIndex ||
          !SameDurableGapDelivery(stored->Delivery, rec.Delivery)) {
        return ErrDurableGapConflict;
      }
      out = GapOf(*stored);
      return {};
    }
    // A damaged or unreadable file ends the call here and is not overwritten.
    if (!base::Is(stored.error(), ErrDurableGapNotFound)) return stored.error();
    TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeDurableGapRecord(rec));
    platform::DirListing list = root.ReadDir(".");
    if (list.Err) return list.Err;
    size_t files = 0;
    // Starts with the new record, so the limit holds for the spool as it will be after the write.
    uint64_t total = data.size();
    for (const auto& e : list.Entries) {
      if (!IsGapFile(e)) continue;
      // Files are measured by reading them and are not decoded. One that cannot be read within the
      // record limit fails the put, because the total would be unknown.
      BoundedRead r = ReadBoundedRecord(root, e.Name, kMaxGapRecordBytes);
      if (r.OpenErr) return r.OpenErr;
      if (r.ReadErr) return ErrCorruptDurableGap;
      ++files;
      total += r.Data.size();
    }
    // files leaves out the new one: with 1,023 present one more fits, with 1,024 it does not.
    if (files >= kMaxGapFiles || total > kMaxGapSpoolBytes) return ErrDurableGapSpoolFull;
    TV_TRY_ERR(root.WriteFile(name, data, privatefs::FilePolicy{}));
    rec.Checksum = DurableGapChecksum(rec);
    out = GapOf(rec);
    return {};
  }));
  return out;
}

// Works as a compare-and-swap on the selector: the move happens only if the stored index and
// parent are the current ones given by the caller. With 0 stored, a move from 0 to 2 is written; a
// later move from 0 to 1 is a conflict.
base::Result<DurableGap> DurableGapStore::AdvanceSelector(
    const DurableGapKey& key, const proto::RemoteInboundDeliveryV2& delivery,
    const std::string& current_parent, uint16_t current_index, const std::string& next_parent,
    uint16_t next_index) {
  TV_ASSIGN_OR_RETURN(std::string digest, DurableGapKeyDigest(key));
  // The next index must be larger, so staying in place is refused too. Its upper bound and its
  // parent hash are checked by BuildRecord.
  if (current_index >= next_index || current_index >= delivery.Events.size() ||
      delivery.Events[current_index].ParentHash != current_parent) {
    return std::unexpected(ErrInvalidDurableGap);
  }
  TV_ASSIGN_OR_RETURN(DurableGapRecord rec,
                      BuildRecord(key, digest, delivery, next_parent, next_index));
  DurableGap out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(DurableGapRecord stored, ReadRecord(root, FileName(digest), digest));
    if (!SameDurableGapDelivery(stored.Delivery, delivery) ||
        stored.Delivery.DeliveryID != delivery.DeliveryID) {
      return ErrDurableGapConflict;
    }
    // Must come before the test of the current selector: after a successful move, a repeated call
    // finds the next selector stored and would otherwise be a conflict.
    if (stored.MissingEventIndex == next_index && stored.MissingParentHash == next_parent) {
      out = GapOf(stored);
      return {};
    }
    if (stored.MissingEventIndex != current_index || stored.MissingParentHash != current_parent) {
      return ErrDurableGapConflict;
    }
    // BuildRecord set the present time; the gap keeps the time at which it was first stored.
    rec.CreatedAt = stored.CreatedAt;
    TV_TRY_ERR(WriteRecord(root, rec));
    out = GapOf(rec);
    return {};
  }));
  return out;
}

base::Result<DurableGap> DurableGapStore::Load(const DurableGapKey& key) {
  TV_ASSIGN_OR_RETURN(std::string digest, DurableGapKeyDigest(key));
  DurableGap out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(DurableGapRecord rec, ReadRecord(root, FileName(digest), digest));
    out = GapOf(rec);
    return {};
  }));
  return out;
}

// Removes the gap only for the delivery that it holds. An absent gap counts as resolved, so a
// caller can repeat the call.
base::Error DurableGapStore::Resolve(const DurableGapKey& key, const std::string& delivery_id) {
  TV_ASSIGN_OR_RETURN_ERR(std::string digest, DurableGapKeyDigest(key));
  if (!ValidPrintable(delivery_id, 1, kMaxDeliveryIDBytes)) return ErrInvalidDurableGap;
  return Framed([&](privatefs::Root& root) -> base::Error {
    const std::string name = FileName(digest);
    auto stored = ReadRecord(root, name, digest);
    if (!stored) {
      if (base::Is(stored.error(), ErrDurableGapNotFound)) return {};
      return stored.error();
    }
    if (stored->Delivery.DeliveryID != delivery_id) return ErrDurableGapConflict;
    TV_TRY_ERR(root.RemoveRegular(name));
    // Syncing the directory makes the removal last through a crash; otherwise the resolved gap
    // could reappear.
    return root.SyncDir(".");
  });
}

base::Result<std::vector<DurableGap>> DurableGapStore::List() {
  std::vector<DurableGap> out;
  TV_TRY(Framed([&](privatefs::Root& root) -> base::Error {
    platform::DirListing list = root.ReadDir(".");
    if (list.Err) return list.Err;
    RemoveStaleTemporaries(root, list);
    for (const auto& e : list.Entries) {
      if (!IsGapFile(e)) continue;
      // IsGapFile has checked both ends, and they cannot overlap, so the two removals stay within
      // the name. The view points into e.Name and is valid for this pass of the loop.
      std::string_view digest(e.Name);
      digest.remove_prefix(kFilePrefix.size());
      digest.remove_suffix(kFileExt.size());
      // One bad file fails the whole listing, so a caller does not mistake a partial list for a
      // complete one.
      TV_ASSIGN_OR_RETURN_ERR(DurableGapRecord rec, ReadRecord(root, e.Name, digest));
      out.push_back(GapOf(rec));
    }
    return {};
  }));
  // File names are digests, so directory order says nothing about stream order.
  std::sort(out.begin(), out.end(), [](const DurableGap& a, const DurableGap& b) {
    return std::tie(a.Key.RemoteIdentity, a.Key.StreamID, a.Key.StreamEpoch, a.Key.Position) <
           std::tie(b.Key.RemoteIdentity, b.Key.StreamID, b.Key.StreamEpoch, b.Key.Position);
  });
  return out;
}

}  // namespace torvelin::remote::inboundstore
