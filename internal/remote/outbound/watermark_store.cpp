/*
 * Keeps one checksummed JSON file per publish key and lets its position only grow. Incoming
 * watermarks are normalised, validated and sealed by EncodeWatermark, and whatever is read back
 * passes through DecodeWatermark, which repeats those checks and compares key and checksum. Load,
 * List and Advance share one mutex, which covers Advance's read, comparison and write as a unit
 * within one store object. Root must be set and Init called before the first write, since Advance
 * does not create the folder itself.
 */
#include "internal/remote/outbound/watermark_store.h"

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/paths.h"
#include "internal/privatefs/root.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"

namespace torvelin::remote::outbound {

const base::Error ErrWatermarkInvalid = base::NewError("durable publish watermark: invalid");
const base::Error ErrWatermarkRegression =
    base::NewError("durable publish watermark: position regression");
const base::Error ErrWatermarkConflict = base::NewError("durable publish watermark: conflict");

namespace {

// Counted in bytes, not characters: an ID of 512 bytes passes and one of 513 is refused.
constexpr size_t kMaxText = 512;
constexpr std::string_view kJsonExt = ".json";

// Expects a normalised key: an empty branch is refused here, though NormalizeWatermarkKey would
// have turned it into "main".
bool ValidKey(const DurablePublishWatermarkKey& k) {
  return PrintableText(k.StreamID, kMaxText) && PrintableText(k.StreamEpoch, kMaxText) &&
         PrintableText(k.ArtifactID, kMaxText) && PrintableText(k.BranchID, kMaxText);
}

base::Clock& ClockOf(base::Clock* c) { return c != nullptr ? *c : base::RealClock(); }

}  // namespace

DurablePublishWatermarkKey NormalizeWatermarkKey(DurablePublishWatermarkKey k) {
  if (k.BranchID.empty()) k.BranchID = "main";
  return k;
}

DurablePublishWatermark NormalizeWatermark(DurablePublishWatermark w) {
  if (w.SchemaVersion == 0) w.SchemaVersion = 1;
  w.Key = NormalizeWatermarkKey(std::move(w.Key));
  // Checksum is left out on purpose of this list: it is compared as stored, so an upper-case
  // checksum is refused while an upper-case digest field is accepted.
  for (std::string* s : {&w.CanonicalEventHash, &w.RecipientFingerprint, &w.SecurityBarrier,
                         &w.BodyDigest, &w.EventIdentityDigest, &w.MetadataDigest}) {
    *s = LowerASCII(*s);
  }
  w.CommittedAt = w.CommittedAt.UTC();
  return w;
}

// Works on the normalised form and changes nothing, so a schema of 0 or an upper-case digest must
// have been normalised by the caller beforehand.
base::Error ValidateWatermark(const DurablePublishWatermark& w) {
  const base::Error& bad = ErrWatermarkInvalid;
  if (w.SchemaVersion != 1 || w.Position == 0 || w.CommittedAt.IsZero()) return bad;
  if (!ValidKey(w.Key) || !PrintableText(w.CanonicalEventID, kMaxText)) return bad;
  for (const std::string* s : {&w.CanonicalEventHash, &w.RecipientFingerprint, &w.BodyDigest,
                               &w.EventIdentityDigest, &w.MetadataDigest}) {
    if (!ValidateWatermarkDigest(*s)) return bad;
  }
  // Access generation 0 means the record carries no security generation, and then the other four
  // fields must be empty as well. A half-filled group is refused instead of being read as absent.
  if (w.AccessGeneration == 0) {
    if (w.SecurityGeneration != 0 || !w.SecurityBarrier.empty() || !w.KeyMode.empty() ||
        w.KeyVersion != 0) {
      return bad;
    }
    return {};
  }
  // With an access generation the whole group is required. Key version 0 is not wrong in itself:
  // the mode decides, so "recipient-wrap-v2" needs 0 while "namespace-key-v1" refuses it.
  if (w.SecurityGeneration == 0 || !ValidateWatermarkDigest(w.SecurityBarrier) ||
      !PrintableText(w.KeyMode, kMaxText) ||
      !ValidRecoveryKeyModeVersion(w.KeyMode, w.KeyVersion)) {
    return bad;
  }
  return {};
}

bool DurablePublishWatermark::HasRecoveryGeneration() const {
  // Works on a normalised copy, so a watermark built by hand gives the same answer as a stored
  // one. For a valid watermark the nonzero access generation decides, since validation then
  // already demands the rest.
  DurablePublishWatermark w = NormalizeWatermark(*this);
  return !ValidateWatermark(w) && w.AccessGeneration != 0 && w.SecurityGeneration != 0 &&
         ValidateWatermarkDigest(w.SecurityBarrier) &&
         ValidRecoveryKeyModeVersion(w.KeyMode, w.KeyVersion);
}

base::Result<std::string> WatermarkFileName(const DurablePublishWatermarkKey& key) {
  // Normalising first gives an empty branch and "main" the same file, so one key cannot have two
  // records.
  DurablePublishWatermarkKey k = NormalizeWatermarkKey(key);
  if (!ValidKey(k)) return std::unexpected(ErrWatermarkInvalid);
  auto json = remote::inboundstore::EncodeCanonical(k);
  if (!json) return std::unexpected(ErrWatermarkInvalid);
  return DomainHashHex(kWatermarkKeyTag, *json) + std::string(kJsonExt);
}

// Works in place: on success *w holds exactly what the bytes say, checksum included, and on
// failure it may already be normalised.
base::Result<std::string> EncodeWatermark(DurablePublishWatermark* w) {
  *w = NormalizeWatermark(std::move(*w));
  TV_TRY(ValidateWatermark(*w));
  TV_ASSIGN_OR_RETURN(std::string bytes,
                      SealRecord(kWatermarkTag, *w, kMaxWatermarkBytes, ErrWatermarkInvalid));
  // A text with bytes that are not UTF-8 is stored as U+FFFD and would never verify again: such
  // a record would block its key for good, so it is refused here instead of written.
  if (auto back = DecodeWatermark(bytes, w->Key); !back) return std::unexpected(back.error());
  return bytes;
}

base::Result<DurablePublishWatermark> DecodeWatermark(std::string_view data,
                                                      const DurablePublishWatermarkKey& key) {
  auto bad = [] { return std::unexpected(ErrWatermarkInvalid); };
  if (data.empty() || data.size() > kMaxWatermarkBytes) return bad();
  DurablePublishWatermark w;
  if (!DecodeRecordJson(data, &w)) return bad();
  // Normalised before the checksum is computed, so the record is checked by value: spacing, member
  // case or upper-case digests in the file do not matter.
  w = NormalizeWatermark(std::move(w));
  // Ties the content to the key asked for, so a valid record copied under another key's name is
  // refused.
  if (!(w.Key == NormalizeWatermarkKey(key))) return bad();
  if (ValidateWatermark(w) || !ValidateWatermarkDigest(w.Checksum)) return bad();
  auto sum = RecordChecksum(kWatermarkTag, w);
  if (!sum || *sum != w.Checksum) return bad();
  return w;
}

base::Error DurablePublishWatermarkStore::Init() {
  // The file system root is refused as well, because the next step would change the permissions of
  // that folder.
  if (!base::filepath::IsAbs(Root) || Root == "/") return ErrWatermarkInvalid;
  privatefs::DirPolicy policy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                              /*AllowExisting=*/true};
  if (base::Error err = privatefs::EnsureDir(Root, policy)) {
    return base::Errorf("durable publish watermark: protect root: {}", base::W(err));
  }
  return {};
}

base::Result<DurablePublishWatermark> DurablePublishWatermarkStore::Load(
    const DurablePublishWatermarkKey& key) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(std::string name, WatermarkFileName(key));
  RecordFile f = ReadRecordIn(Root, name, kMaxWatermarkBytes);
  // A key without a record comes back as the not-exist error, which callers can tell apart from a
  // refused record.
  if (f.Err) return std::unexpected(f.Err);
  if (f.Unsafe) return std::unexpected(ErrWatermarkInvalid);
  return DecodeWatermark(f.Data, key);
}

base::Result<std::vector<DurablePublishWatermark>> DurablePublishWatermarkStore::List() {
  std::lock_guard lock(mu_);
  std::vector<DurablePublishWatermark> out;
  TV_TRY(ForEachRecordIn(Root, kMaxWatermarkBytes, ErrWatermarkInvalid,
                         [&](std::string_view name, const std::string& data) -> base::Error {
                           // The key is not known in advance, so it is taken from the record
                           // itself. That makes DecodeWatermark's key check pass trivially; the
                           // file name comparison below takes its place. The first bad record ends
                           // the whole listing with an error.
                           DurablePublishWatermark first;
                           if (!DecodeRecordJson(data, &first)) return ErrWatermarkInvalid;
                           auto w = DecodeWatermark(data, first.Key);
                           if (!w) return w.error();
                           auto want = WatermarkFileName(w->Key);
                           if (!want || *want != name) return ErrWatermarkInvalid;
                           out.push_back(std::move(*w));
                           return {};
                         }));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Key.StreamID, a.Key.StreamEpoch, a.Key.ArtifactID, a.Key.BranchID) <
           std::tie(b.Key.StreamID, b.Key.StreamEpoch, b.Key.ArtifactID, b.Key.BranchID);
  });
  return out;
}

// With position 7 stored, 6 is a regression, 7 is a conflict unless the content matches, and 8
// replaces the record. Gaps are allowed, so 20 would do as well.
base::Result<DurablePublishWatermark> DurablePublishWatermarkStore::Advance(
    DurablePublishWatermark w) {
  w = NormalizeWatermark(std::move(w));
  // Must come before encoding, which refuses a zero time.
  if (w.CommittedAt.IsZero()) w.CommittedAt = ClockOf(Now).Now().UTC();
  TV_ASSIGN_OR_RETURN(std::string bytes, EncodeWatermark(&w));

  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(std::string name, WatermarkFileName(w.Key));
  RecordFile f = ReadRecordIn(Root, name, kMaxWatermarkBytes);
  if (f.Err && !base::Is(f.Err, base::ErrNotExist)) return std::unexpected(f.Err);
  if (f.Unsafe) return std::unexpected(ErrWatermarkInvalid);
  if (!f.Err) {
    // A stored record that fails its checks stops the advance, even for a higher position; it is
    // not overwritten.
    TV_ASSIGN_OR_RETURN(DurablePublishWatermark stored, DecodeWatermark(f.Data, w.Key));
    if (w.Position < stored.Position) return std::unexpected(ErrWatermarkRegression);
    if (w.Position == stored.Position) {
      // Commit time and checksum are taken over from the stored record before comparing. A retry
      // may carry a new time, and the checksum covers that time, so both would differ for the same
      // event.
      DurablePublishWatermark same = w;
      same.CommittedAt = stored.CommittedAt;
      same.Checksum = stored.Checksum;
      auto a = remote::inboundstore::EncodeCanonical(same);
      auto b = remote::inboundstore::EncodeCanonical(stored);
      if (a && b && *a == *b) return stored;
      return std::unexpected(ErrWatermarkConflict);
    }
  }
  if (base::Error err = atomicfile::WriteFile(base::filepath::Join({Root, name}), bytes, 0600)) {
    return std::unexpected(base::Errorf("durable publish watermark: persist: {}", base::W(err)));
  }
  return w;
}

}  // namespace torvelin::remote::outbound
