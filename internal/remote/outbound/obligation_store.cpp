/*
 * Stores checkpoint obligations as sealed JSON files, one per scope, artifact and branch, and
 * decides what a new obligation may change in a stored one. A write normalises, validates, seals
 * and decodes the record again before it replaces the file; a read is bounded, then decoded,
 * validated and checked against its checksum. A record may be plain, carry a relay request, or
 * carry checkpoint progress that is prepared, committed or verified, and validation ties the
 * fields of each stage together. Put, Update, the removals and List hold the store's mutex from
 * their read to their write, which orders the threads sharing one store object.
 */
#include "internal/remote/outbound/obligation_store.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"

namespace torvelin::remote::outbound {

namespace {
base::Error ObligationError(std::string_view what) {
  return base::NewError("remote checkpoint obligation: " + std::string(what));
}
}  // namespace

const base::Error ErrObligationInvalidRoot = ObligationError("invalid root");
const base::Error ErrObligationUnavailable = ObligationError("store unavailable");
const base::Error ErrObligationInvalidRecord = ObligationError("invalid record");
const base::Error ErrObligationInvalidGeneration = ObligationError("invalid generation");
const base::Error ErrObligationInvalidRequest = ObligationError("invalid request authority");
const base::Error ErrObligationInvalidPrepared = ObligationError("invalid prepared checkpoint");
const base::Error ErrObligationPreparedReceipt = ObligationError("prepared checkpoint has receipt");
const base::Error ErrObligationInvalidCommitted = ObligationError("invalid committed checkpoint");
const base::Error ErrObligationTooLarge = ObligationError("record too large");
const base::Error ErrObligationChecksumMismatch = ObligationError("checksum mismatch");
const base::Error ErrObligationInvalidRemoval = ObligationError("invalid removal");
const base::Error ErrObligationUnsafeEntry = ObligationError("unsafe entry");
const base::Error ErrObligationBindingMismatch = ObligationError("filename binding mismatch");
const base::Error ErrObligationRequestConflict = ObligationError("request authority conflict");

namespace {

using O = RemoteCheckpointObligationV1;

bool Text(std::string_view s, size_t max) { return SingleLineText(s, max); }
bool Digest(std::string_view s) { return ValidateWatermarkDigest(s); }

// One set value out of the six is enough, so a half-filled generation reaches the validator and is
// refused rather than passing as absent. An AccessGeneration of 7 with the other five empty counts
// as present and ends in ErrObligationInvalidGeneration.
bool HasGeneration(const O& o) {
  return o.AccessGeneration != 0 || !o.AccessSetHash.empty() || o.SecurityGeneration != 0 ||
         !o.SecurityBarrier.empty() || !o.KeyMode.empty() || o.KeyVersion != 0;
}
bool HasRequest(const O& o) {
  return !o.RequestID.empty() || !o.RequestingDeviceID.empty() || !o.RequestStreamID.empty() ||
         !o.RequestStreamEpoch.empty() || o.RequestCoverage != 0 ||
         !o.RequestAlignmentHash.empty() || !o.RequestCheckpointGeneration.empty() ||
         !o.MissingParentHash.empty();
}
// The fields known once a checkpoint is made, before the relay has answered. As with the
// generation, a single one counts, so leftovers of a half-cleared record are noticed.
bool HasPrepared(const O& o) {
  return o.MarkerGeneration != 0 || !o.CheckpointState.empty() || !o.CheckpointEventID.empty() ||
         !o.CheckpointHeadEventID.empty() || !o.CheckpointHeadHash.empty() ||
         !o.CheckpointBodyDigest.empty() || o.CheckpointCoverage != 0 ||
         o.CheckpointSourceSequence != 0 || !o.CheckpointGeneration.empty() ||
         !o.CheckpointPreparedAt.IsZero();
}
// The fields that only a committed or verified checkpoint may carry; in the prepared state one of
// them is enough for refusal.
bool HasReceipt(const O& o) {
  return !o.CheckpointCommitCursor.empty() || o.CheckpointPosition != 0 ||
         !o.CheckpointStreamID.empty() || !o.CheckpointStreamEpoch.empty() ||
         !o.CheckpointIdentityHash.empty() || !o.CheckpointMetadataHash.empty() ||
         !o.CheckpointCommittedAt.IsZero();
}

base::Clock& ClockOf(base::Clock* c) { return c != nullptr ? *c : base::RealClock(); }

// The record found under name in Root: absent (ErrNotExist), refused, or decoded.
base::Result<O> ReadStored(const std::string& root, const std::string& name) {
  RecordFile f = ReadRecordIn(root, name, kMaxObligationBytes);
  // Passed on unwrapped, because the callers tell a missing record from a failed read by
  // ErrNotExist.
  if (f.Err) return std::unexpected(f.Err);
  // An error of its own, so that a link or an oversized file is not taken for an absent record,
  // which Put would answer by writing a new one.
  if (f.Unsafe) return std::unexpected(ErrObligationUnsafeEntry);
  return DecodeObligation(f.Data);
}

// Encoding also changes *o: it leaves the caller's record normalised and with its checksum set.
// When it fails, the stored file has not been touched.
base::Error WriteRecord(const std::string& root, O* o) {
  TV_ASSIGN_OR_RETURN_ERR(std::string bytes, EncodeObligation(o));
  const std::string name = ObligationFileName(o->ScopeID, o->ArtifactID, o->BranchID);
  return atomicfile::WriteFile(base::filepath::Join({root, name}), bytes, 0600);
}

// Deletes the record file name in root; one already gone counts as deleted.
base::Result<bool> UnlinkRecord(const std::string& root, const std::string& name) {
  auto dir = platform::OpenDirPath(root);
  if (!dir) return std::unexpected(dir.error());
  if (base::Error err = platform::UnlinkBeneath(dir->get(), name, false);
      err && !base::Is(err, base::ErrNotExist)) {
    return std::unexpected(err);
  }
  return true;
}

}  // namespace

// Comparisons, file contents and checksums rest on this one form. Only the hash fields and the
// barrier are folded to lower case; IDs, Kind, Reason and KeyMode keep their case and differ by
// it.
O NormalizeObligation(O o) {
  // Zero is an unset field and becomes 1. Another version, such as 2, is kept so that validation
  // refuses it.
  if (o.SchemaVersion == 0) o.SchemaVersion = 1;
  // A record without an artifact keeps its branch as given. ObligationFileName applies the same
  // default, and the two must agree or a record would be looked up under another name than it
  // states.
  if (!o.ArtifactID.empty() && o.BranchID.empty()) o.BranchID = "main";
  for (std::string* s :
       {&o.HeadEventHash, &o.AccessSetHash, &o.SecurityBarrier, &o.RequestAlignmentHash,
        &o.RequestCheckpointGeneration, &o.MissingParentHash, &o.CheckpointHeadHash,
        &o.CheckpointBodyDigest, &o.CheckpointGeneration, &o.CheckpointIdentityHash,
        &o.CheckpointMetadataHash}) {
    *s = LowerASCII(*s);
  }
  // Converted so that the zone of a caller's time does not reach the sealed bytes.
  o.UpdatedAt = o.UpdatedAt.UTC();
  o.CheckpointPreparedAt = o.CheckpointPreparedAt.UTC();
  o.CheckpointCommittedAt = o.CheckpointCommittedAt.UTC();
  return o;
}

// Expects a normalised record, since the digest checks refuse upper case. The groups are checked
// in order: basic fields, generation, request, progress; the first that fails decides the error.
base::Error ValidateObligation(const O& o) {
  if (o.SchemaVersion != 1 || !Text(o.ScopeID, 256) || !Text(o.Reason, 128) ||
      o.UpdatedAt.IsZero() ||
      (!o.ArtifactID.empty() && (!Text(o.ArtifactID, 256) || !Text(o.BranchID, 128))) ||
      (!o.Kind.empty() && !Text(o.Kind, 64)) ||
      (!o.HeadEventID.empty() && !Text(o.HeadEventID, 512)) ||
      (!o.HeadEventHash.empty() && !Digest(o.HeadEventHash))) {
    return ErrObligationInvalidRecord;
  }
  // All of the generation or none of it. KeyVersion is not tested for zero on its own, because
  // "recipient-wrap-v2" requires version 0 while "namespace-key-v1" requires one above it.
  if (HasGeneration(o) &&
      !(o.AccessGeneration != 0 && Digest(o.AccessSetHash) && o.SecurityGeneration != 0 &&
        Digest(o.SecurityBarrier) && Text(o.KeyMode, 64) &&
        ValidRecoveryKeyModeVersion(o.KeyMode, o.KeyVersion))) {
    return ErrObligationInvalidGeneration;
  }
  // The request's checkpoint generation is computed again from the record's own six values, so a
  // request cannot name a different generation than its obligation. With no generation the
  // computed digest is empty and cannot equal the valid one required just before. The head hash
  // must equal the alignment hash, and a missing parent hash is present exactly when the reason is
  // a missing parent.
  if (HasRequest(o)) {
    const bool missing_parent = o.Reason == kReasonMissingParent;
    const bool ok = Text(o.RequestID, 512) && Text(o.RequestStreamID, 512) &&
                    Text(o.RequestStreamEpoch, 512) && o.RequestCoverage != 0 &&
                    Digest(o.RequestAlignmentHash) && Digest(o.RequestCheckpointGeneration) &&
                    o.RequestCheckpointGeneration ==
                        CheckpointGenerationForObligation(o.AccessGeneration, o.AccessSetHash,
                                                          o.SecurityGeneration, o.SecurityBarrier,
                                                          o.KeyMode, o.KeyVersion) &&
                    Text(o.RequestingDeviceID, 512) && !o.Kind.empty() &&
                    o.HeadEventHash == o.RequestAlignmentHash &&
                    (missing_parent ? Digest(o.MissingParentHash) : o.MissingParentHash.empty());
    if (!ok) return ErrObligationInvalidRequest;
  }
  // An obligation nobody has started on is complete at this point.
  if (!HasObligationCheckpointProgress(o)) return {};
  const std::string& st = o.CheckpointState;
  // A receipt field without a state also lands here, because progress of either sort demands one
  // of the three states and the full prepared set. The generation is required as well, although a
  // plain obligation may lack it.
  if (!(st == kCheckpointPrepared || st == kCheckpointCommitted || st == kCheckpointVerified) ||
      o.MarkerGeneration == 0 || !Text(o.CheckpointEventID, 512) ||
      !Text(o.CheckpointHeadEventID, 512) || !Digest(o.CheckpointHeadHash) ||
      !Digest(o.CheckpointBodyDigest) || o.CheckpointCoverage == 0 ||
      o.CheckpointSourceSequence == 0 || !Digest(o.CheckpointGeneration) ||
      o.CheckpointPreparedAt.IsZero() || !HasGeneration(o)) {
    return ErrObligationInvalidPrepared;
  }
  if (st == kCheckpointPrepared) {
    return HasReceipt(o) ? ErrObligationPreparedReceipt : base::Error();
  }
  // Committed and verified need the same receipt. The checkpoint's position must lie beyond what
  // it covers: with coverage 40, position 40 is refused and 41 passes.
  if (!Text(o.CheckpointCommitCursor, 4096) || o.CheckpointPosition <= o.CheckpointCoverage ||
      !Text(o.CheckpointStreamID, 512) || !Text(o.CheckpointStreamEpoch, 512) ||
      !Digest(o.CheckpointIdentityHash) || !Digest(o.CheckpointMetadataHash) ||
      o.CheckpointCommittedAt.IsZero()) {
    return ErrObligationInvalidCommitted;
  }
  return {};
}

// The hashed text is "v1", then a zero byte before each part, so scope "s" without an artifact
// gives "v1", zero, "s", zero, zero. Valid records hold no zero byte in these texts, so two
// different keys never give the same input. Changing this form would orphan the files already
// stored, and List would refuse them.
std::string ObligationFileName(std::string_view scope, std::string_view artifact,
                               std::string_view branch) {
  std::string b(branch);
  if (!artifact.empty() && b.empty()) b = "main";
  std::string input = "v1";
  for (std::string_view part : {scope, artifact, std::string_view(b)}) {
    input.push_back('\0');
    input.append(part);
  }
  return base::Sha256Hex(input) + ".json";
}

base::Result<std::string> EncodeObligation(O* o) {
  *o = NormalizeObligation(std::move(*o));
  // Checked before sealing so that the caller learns the precise reason; SealRecord reports its
  // failures as ErrObligationTooLarge.
  TV_TRY(ValidateObligation(*o));
  TV_ASSIGN_OR_RETURN(std::string bytes,
                      SealRecord(kObligationTag, *o, kMaxObligationBytes, ErrObligationTooLarge));
  // A text with bytes that are not UTF-8 is stored as U+FFFD and would never verify again: such
  // a record would block its key for good, so it is refused here instead of written.
  if (auto back = DecodeObligation(bytes); !back)
    return std::unexpected(ErrObligationInvalidRecord);
  return bytes;
}

base::Result<O> DecodeObligation(std::string_view data) {
  if (data.empty() || data.size() > kMaxObligationBytes) {
    return std::unexpected(ErrObligationInvalidRecord);
  }
  O o;
  if (!DecodeRecordJson(data, &o)) return std::unexpected(ErrObligationInvalidRecord);
  // The checksum is taken over the normalised record, not over the stored bytes, so a hash field
  // stored in upper case still verifies. Checksum itself is not normalised and must already be
  // lower case.
  o = NormalizeObligation(std::move(o));
  // The validator's specific error is dropped here: a stored record that breaks a rule is reported
  // as an invalid record.
  if (ValidateObligation(o) || !Digest(o.Checksum)) {
    return std::unexpected(ErrObligationInvalidRecord);
  }
  auto sum = RecordChecksum(kObligationTag, o);
  if (!sum || *sum != o.Checksum) return std::unexpected(ErrObligationChecksumMismatch);
  return o;
}

bool HasObligationCheckpointProgress(const O& o) { return HasPrepared(o) || HasReceipt(o); }

// Both sides are normalised first, so an empty branch matches "main" when there is an artifact,
// and hashes match in either case.
bool SameObligationGenerationKey(const O& a_in, const O& b_in) {
  O a = NormalizeObligation(a_in), b = NormalizeObligation(b_in);
  return std::tie(a.ScopeID, a.ArtifactID, a.BranchID, a.AccessGeneration, a.AccessSetHash,
                  a.SecurityGeneration, a.SecurityBarrier, a.KeyMode, a.KeyVersion) ==
         std::tie(b.ScopeID, b.ArtifactID, b.BranchID, b.AccessGeneration, b.AccessSetHash,
                  b.SecurityGeneration, b.SecurityBarrier, b.KeyMode, b.KeyVersion);
}

// Reason is not compared, so the same head reported again for another reason is still the same
// obligation.
bool SameObligationAuthority(const O& a_in, const O& b_in) {
  O a = NormalizeObligation(a_in), b = NormalizeObligation(b_in);
  return SameObligationGenerationKey(a, b) && std::tie(a.Kind, a.HeadEventID, a.HeadEventHash) ==
                                                  std::tie(b.Kind, b.HeadEventID, b.HeadEventHash);
}

// HeadEventID is left out because the relay's request names its head by hash only: a repeat still
// matches a stored record that has gained the ID since. Reason does count here, unlike in
// SameObligationAuthority.
bool SameObligationRequestAuthority(const O& a_in, const O& b_in) {
  O a = NormalizeObligation(a_in), b = NormalizeObligation(b_in);
  return SameObligationGenerationKey(a, b) &&
         std::tie(a.Kind, a.RequestID, a.RequestingDeviceID, a.RequestStreamID,
                  a.RequestStreamEpoch, a.RequestCoverage, a.RequestAlignmentHash,
                  a.RequestCheckpointGeneration, a.MissingParentHash, a.Reason) ==
             std::tie(b.Kind, b.RequestID, b.RequestingDeviceID, b.RequestStreamID,
                      b.RequestStreamEpoch, b.RequestCoverage, b.RequestAlignmentHash,
                      b.RequestCheckpointGeneration, b.MissingParentHash, b.Reason);
}

// Only a request that reaches further on the same stream and epoch may replace another, and only
// before checkpoint work has begun. A stored coverage of 10 gives way to 12, but not to 10 or 9.
// The request IDs may differ.
bool CanSupersedeObligationRequest(const O& stored_in, const O& incoming_in) {
  O s = NormalizeObligation(stored_in), n = NormalizeObligation(incoming_in);
  return !s.RequestID.empty() && !n.RequestID.empty() && !HasObligationCheckpointProgress(s) &&
         SameObligationGenerationKey(s, n) && s.Kind == n.Kind &&
         s.RequestStreamID == n.RequestStreamID && s.RequestStreamEpoch == n.RequestStreamEpoch &&
         s.RequestCoverage < n.RequestCoverage;
}

// Covers the same fields that HasPrepared and HasReceipt test. A new progress field belongs in all
// of these places, or Put would drop it when it merges. The obligation's own head is not part of
// it.
void CopyObligationCheckpointProgress(O& into, const O& from) {
  into.MarkerGeneration = from.MarkerGeneration;
  into.CheckpointState = from.CheckpointState;
  into.CheckpointEventID = from.CheckpointEventID;
  into.CheckpointHeadEventID = from.CheckpointHeadEventID;
  into.CheckpointHeadHash = from.CheckpointHeadHash;
  into.CheckpointBodyDigest = from.CheckpointBodyDigest;
  into.CheckpointCoverage = from.CheckpointCoverage;
  into.CheckpointSourceSequence = from.CheckpointSourceSequence;
  into.CheckpointGeneration = from.CheckpointGeneration;
  into.CheckpointPreparedAt = from.CheckpointPreparedAt;
  into.CheckpointCommitCursor = from.CheckpointCommitCursor;
  into.CheckpointPosition = from.CheckpointPosition;
  into.CheckpointStreamID = from.CheckpointStreamID;
  into.CheckpointStreamEpoch = from.CheckpointStreamEpoch;
  into.CheckpointIdentityHash = from.CheckpointIdentityHash;
  into.CheckpointMetadataHash = from.CheckpointMetadataHash;
  into.CheckpointCommittedAt = from.CheckpointCommittedAt;
}

base::Time RemoteCheckpointObligationStore::Clock() const { return ClockOf(Now).Now().UTC(); }

base::Error RemoteCheckpointObligationStore::Init() {
  // A relative root would change meaning with the working directory, and "/" must not be given
  // mode 0700 below.
  if (!base::filepath::IsAbs(Root) || Root == "/") return ErrObligationInvalidRoot;
  if (base::Error err = base::MkdirAll(Root, 0700)) {
    return base::Errorf("remote checkpoint obligation: create root: {}", base::W(err));
  }
  // Set explicitly, because mkdir applies the umask and leaves the mode of an existing folder as
  // it was.
  if (::chmod(Root.c_str(), 0700) != 0) return base::PathError("chmod", Root, errno);
  return {};
}

// Merges the incoming obligation with the one stored under its key. Progress survives when both
// mean the same work; otherwise the incoming record replaces the stored one whole, or is refused
// if a request is involved. For plain obligations, moving from security generation 5 to 6 thus
// drops a checkpoint prepared for 5.
base::Error RemoteCheckpointObligationStore::Put(O o) {
  o = NormalizeObligation(std::move(o));
  // Filled before validation, which refuses a zero time.
  if (o.UpdatedAt.IsZero()) o.UpdatedAt = Clock();
  TV_TRY_ERR(ValidateObligation(o));

  std::lock_guard lock(mu_);
  const std::string name = ObligationFileName(o.ScopeID, o.ArtifactID, o.BranchID);
  auto stored = ReadStored(Root, name);
  if (!stored) {
    // A damaged or unreadable record stops the call and stays on disk; it is not overwritten.
    if (!base::Is(stored.error(), base::ErrNotExist)) return stored.error();
    return WriteRecord(Root, &o);
  }
  const O& s = *stored;
  // A request on either side selects the stricter rules, so a plain obligation cannot replace a
  // requested one under the same key.
  if (!s.RequestID.empty() || !o.RequestID.empty()) {
    if (SameObligationRequestAuthority(s, o)) {
      o.Kind = s.Kind;
      // A repeated request arrives without this ID. Taking the stored one keeps a head that was
      // resolved in the meantime.
      o.HeadEventID = s.HeadEventID;
      o.HeadEventHash = s.HeadEventHash;
      CopyObligationCheckpointProgress(o, s);
    } else if (!CanSupersedeObligationRequest(s, o)) {
      // A superseding request skips this and is written as it came, since the stored one had no
      // progress to carry over.
      return ErrObligationRequestConflict;
    }
  } else if (SameObligationAuthority(s, o)) {
    CopyObligationCheckpointProgress(o, s);
  } else if (!s.CheckpointState.empty() && SameObligationGenerationKey(s, o)) {
    // A checkpoint in progress keeps its head.
    o.Kind = s.Kind;
    // Without this the record would name a new head while its progress belongs to the old one.
    // Reason and UpdatedAt still come from the incoming obligation.
    o.HeadEventID = s.HeadEventID;
    o.HeadEventHash = s.HeadEventHash;
    CopyObligationCheckpointProgress(o, s);
  }
  return WriteRecord(Root, &o);
}

// Reads, changes and writes one record as a single step under the lock. change runs while the lock
// is held and should keep clear of this store's other methods. If it returns an error nothing is
// written, and a missing record is ErrNotExist, not a new one.
base::Result<O> RemoteCheckpointObligationStore::Update(
    std::string_view scope, std::string_view artifact, std::string_view branch,
    const std::function<base::Error(O&)>& change) {
  if (!change) return std::unexpected(ErrObligationUnavailable);
  const std::string name = ObligationFileName(scope, artifact, branch);
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(O o, ReadStored(Root, name));
  TV_TRY(change(o));
  // Set after the change, so a time written by the callback does not last.
  o.UpdatedAt = Clock();
  // Written back under the same name, whatever the change did to the key fields (List then
  // refuses a record that no longer matches its name).
  TV_ASSIGN_OR_RETURN(std::string bytes, EncodeObligation(&o));
  TV_TRY(atomicfile::WriteFile(base::filepath::Join({Root, name}), bytes, 0600));
  return o;
}

// True means the record is gone, also when it was not there to begin with. False means a record
// remains that is not this verified checkpoint.
base::Result<bool> RemoteCheckpointObligationStore::RemoveCommitted(
    std::string_view scope, std::string_view artifact, std::string_view branch,
    std::string_view checkpoint_event_id, uint64_t marker_generation) {
  if (checkpoint_event_id.empty() || marker_generation == 0) {
    return std::unexpected(ErrObligationInvalidRemoval);
  }
  const std::string name = ObligationFileName(scope, artifact, branch);
  std::lock_guard lock(mu_);
  auto stored = ReadStored(Root, name);
  if (!stored) {
    if (base::Is(stored.error(), base::ErrNotExist)) return true;
    return std::unexpected(stored.error());
  }
  // Committed is not enough; the state must be verified. The marker generation guards against late
  // callers: a removal for generation 7 leaves a record made for 8 in place.
  if (stored->CheckpointState != kCheckpointVerified ||
      stored->CheckpointEventID != checkpoint_event_id ||
      stored->MarkerGeneration != marker_generation) {
    return false;
  }
  return UnlinkRecord(Root, name);
}

// Withdraws a plain obligation that no request and no checkpoint depends on. A missing record
// gives false here, where RemoveCommitted gives true.
base::Result<bool> RemoteCheckpointObligationStore::RemoveUnstarted(
    std::string_view scope, std::string_view artifact, std::string_view branch,
    std::string_view head_event_id) {
  const std::string name = ObligationFileName(scope, artifact, branch);
  std::lock_guard lock(mu_);
  auto stored = ReadStored(Root, name);
  if (!stored) {
    if (base::Is(stored.error(), base::ErrNotExist)) return false;
    return std::unexpected(stored.error());
  }
  // The head is compared under the lock, so an obligation that has moved on to another head since
  // the caller looked is kept.
  if (!stored->RequestID.empty() || !stored->CheckpointState.empty() ||
      HasObligationCheckpointProgress(*stored) || stored->HeadEventID != head_event_id) {
    return false;
  }
  return UnlinkRecord(Root, name);
}

// One record that cannot be read, decoded or matched to its name fails the whole listing, so a
// caller never takes a partial list for the full set.
base::Result<std::vector<O>> RemoteCheckpointObligationStore::List() {
  std::lock_guard lock(mu_);
  std::vector<O> out;
  TV_TRY(ForEachRecordIn(Root, kMaxObligationBytes, ErrObligationUnsafeEntry,
                         [&](std::string_view name, const std::string& data) -> base::Error {
                           auto o = DecodeObligation(data);
                           if (!o) return o.error();
                           // The checksum does not cover the file name. This catches an intact
                           // record copied or renamed to the place of another key.
                           if (ObligationFileName(o->ScopeID, o->ArtifactID, o->BranchID) != name) {
                             return ErrObligationBindingMismatch;
                           }
                           out.push_back(std::move(*o));
                           return {};
                         }));
  // Directory order is arbitrary. No two entries tie, since each key has just one accepted file
  // name, so the result is fully determined.
  std::sort(out.begin(), out.end(), [](const O& a, const O& b) {
    return std::tie(a.ScopeID, a.ArtifactID, a.BranchID) <
           std::tie(b.ScopeID, b.ArtifactID, b.BranchID);
  });
  return out;
}

}  // namespace torvelin::remote::outbound
