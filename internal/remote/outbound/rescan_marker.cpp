/*
 * Turns a marker record into a fixed-size slot and back, picks the current slot of a file, and
 * creates and updates that file on disk. Writes pass through ValidateMarker and EncodeMarkerSlot
 * and then MarkerFileOps; reads run from LoadMarker through PickMarkerSlot to DecodeMarkerSlot,
 * which ends in ValidateMarker again, so both directions hold a record to one set of rules. An
 * update takes two calls: load the marker to learn the current slot, then WriteMarkerSlot with the
 * other slot and a higher RecordSequence, both supplied by the caller. The installed MarkerFileOps
 * object is shared by the whole process and guarded by OpsMu.
 */
#include "internal/remote/outbound/rescan_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::outbound {

// Callers match these with base::Is. The reason why one slot failed to decode does not reach a
// caller of LoadMarker: PickMarkerSlot reports ErrMarkerBothSlotsInvalid when neither slot
// decodes, and uses the good slot when one does.
const base::Error ErrMarkerInvalid = base::NewError("remote rescan: invalid marker");
const base::Error ErrMarkerInvalidSlot = base::NewError("remote rescan: invalid slot");
const base::Error ErrMarkerChecksumMismatch = base::NewError("remote rescan: checksum mismatch");
const base::Error ErrMarkerInvalidScope = base::NewError("remote rescan: invalid scope");
const base::Error ErrMarkerInvalidTarget = base::NewError("remote rescan: invalid target identity");
const base::Error ErrMarkerInvalidState = base::NewError("remote rescan: invalid state");
const base::Error ErrMarkerInvalidRecoveryGen =
    base::NewError("remote rescan: invalid recovery generation");
const base::Error ErrMarkerCorrupt = base::NewError("remote rescan: corrupt marker");
const base::Error ErrMarkerBothSlotsInvalid = base::NewError("remote rescan: both slots invalid");
const base::Error ErrMarkerEquivocal = base::NewError("remote rescan: equivocal slots");
const base::Error ErrMarkerScopeMismatch = base::NewError("remote rescan: scope mismatch");

namespace {

// Eight bytes, so it ends exactly where the version field begins at offset 8.
constexpr std::string_view kMagic = "TRVRSCN1";
// The last 32 bytes of the 4,096-byte slot. The checksum covers everything before it, including
// the unused bytes after the last field.
constexpr size_t kChecksumAt = 4064;

// Offsets of the slot layout.
constexpr size_t kVersionAt = 8, kStateAt = 10, kScopeAt = 12, kReasonAt = 270, kMutationAt = 274,
                 kCompletedAt = 282, kAccessGenAt = 290, kAccessHashAt = 298, kBarrierAt = 330,
                 kKeyVersionAt = 362, kSequenceAt = 370, kSecurityGenAt = 378, kKeyModeAt = 386,
                 kArtifactAt = 452, kBranchAt = 710, kEventIDAt = 840, kEventHashAt = 1354;
// The offsets above depend on these limits, because each text takes a 2-byte length plus its
// maximum: the scope at 12 needs 2 + 256 bytes and so ends at 270, where the reason flags start.
// Raising a limit without moving the later fields would make them overlap.
constexpr size_t kMaxScope = 256, kMaxKeyMode = 64, kMaxArtifact = 256, kMaxBranch = 128,
                 kMaxEventID = 512;

// Big-endian: the lowest byte goes to the highest offset. Version 1 in two bytes at offset 8 gives
// 0 at 8 and 1 at 9.
void PutU(std::string& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + n - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t GetU(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The text must already be within its field's limit, as nothing here stops it from running into
// the next field; EncodeMarkerSlot validates first for that reason. Bytes after a shorter text
// keep the zeros of the fresh buffer.
void PutText(std::string& b, size_t at, std::string_view s) {
  PutU(b, at, s.size(), 2);
  b.replace(at + 2, s.size(), s);
}
// Trusts the stored length, so DecodeMarkerSlot compares each length with its limit before it
// calls this.
std::string GetText(std::string_view b, size_t at) {
  return std::string(b.substr(at + 2, GetU(b, at, 2)));
}
void PutBytes(std::string& b, size_t at, const Bytes32& v) {
  std::memcpy(b.data() + at, v.data(), v.size());
}
Bytes32 GetBytes(std::string_view b, size_t at) {
  Bytes32 v{};
  std::memcpy(v.data(), b.data() + at, v.size());
  return v;
}
bool Zero(const Bytes32& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t x) { return x == 0; });
}

// Reads only the bytes before the checksum field, so the result is the same before and after that
// field is filled in. The tag separates this hash from SHA-256 uses under other tags.
Bytes32 SlotChecksum(std::string_view slot) {
  return remote::inboundstore::DomainSha256(kMarkerTag, slot.substr(0, kChecksumAt));
}

// The length 3 is given explicitly because a view built from the bare literal would end at its
// leading zero byte and search for nothing. An empty text passes.
bool TargetText(std::string_view s, size_t max) {
  return s.size() <= max && s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

// The common gate of encoding and decoding. The scope is required and limited in length, but
// unlike the target texts it is not searched for zero bytes or line breaks. Every failure gives
// the same ErrMarkerInvalid.
base::Error ValidateMarker(const RemoteRescanMarkerV1& m) {
  if (m.Version != 1 || m.ScopeID.empty() || m.ScopeID.size() > kMaxScope ||
      (m.State != kMarkerClean && m.State != kMarkerDirty) || m.RecordSequence == 0 ||
      !IsRecoveryGeneration(m) || !TargetText(m.TargetKeyMode, kMaxKeyMode) ||
      !TargetText(m.TargetArtifactID, kMaxArtifact) || !TargetText(m.TargetBranchID, kMaxBranch) ||
      !TargetText(m.TargetEventID, kMaxEventID)) {
    return ErrMarkerInvalid;
  }
  return {};
}

std::mutex& OpsMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<MarkerFileOps>& OpsSlot() {
  static std::shared_ptr<MarkerFileOps> ops = std::make_shared<MarkerFileOps>();
  return ops;
}

// Reads errno, so it has to be called straight after the failed system call, before anything else
// can change it.
base::Error Errno(std::string_view op, std::string_view name) {
  return base::PathError(op, name, errno);
}

// The folder and the name of an absolute marker path.
struct PathParts {
  std::string Dir;
  std::string Name;
};
PathParts Split(const std::string& path) {
  return {base::filepath::Dir(path), base::filepath::Base(path)};
}

}  // namespace

// Artifact, branch and event fields play no part in this test. A key version of 3 with the other
// five fields empty is neither empty nor complete, so it gives false. With both generations and
// both hashes set, the namespace key mode needs a version above 0, while the recipient wrap mode
// needs exactly 0.
bool IsRecoveryGeneration(const RemoteRescanMarkerV1& m) {
  const bool empty = m.TargetAccessGeneration == 0 && Zero(m.TargetAccessSetHash) &&
                     m.TargetSecurityGeneration == 0 && Zero(m.TargetSecurityBarrierID) &&
                     m.TargetKeyMode.empty() && m.TargetKeyVersion == 0;
  if (empty) return true;
  if (m.TargetAccessGeneration == 0 || Zero(m.TargetAccessSetHash) ||
      m.TargetSecurityGeneration == 0 || Zero(m.TargetSecurityBarrierID)) {
    return false;
  }
  return (m.TargetKeyMode == securityepoch::kKeyModeNamespaceKeyV1 && m.TargetKeyVersion > 0) ||
         (m.TargetKeyMode == securityepoch::kKeyModeRecipientWrapV2 && m.TargetKeyVersion == 0);
}

// Hashing gives a name of fixed length, 64 hex digits plus the extension, whatever characters the
// scope holds; a slash in it cannot lead to another folder.
std::string MarkerFileName(std::string_view scope) {
  return base::Sha256Hex(scope) + std::string(kMarkerExt);
}

base::Result<std::string> EncodeMarkerSlot(const RemoteRescanMarkerV1& m) {
  // Must come first: the text limits checked here keep each PutText below inside its own field.
  TV_TRY(ValidateMarker(m));
  std::string b(kMarkerSlotBytes, '\0');
  b.replace(0, kMagic.size(), kMagic);
  PutU(b, kVersionAt, m.Version, 2);
  b[kStateAt] = m.State == kMarkerDirty ? 1 : 0;
  PutText(b, kScopeAt, m.ScopeID);
  PutU(b, kReasonAt, m.ReasonFlags, 4);
  PutU(b, kMutationAt, m.MutationGeneration, 8);
  PutU(b, kCompletedAt, m.CompletedGeneration, 8);
  PutU(b, kAccessGenAt, m.TargetAccessGeneration, 8);
  PutBytes(b, kAccessHashAt, m.TargetAccessSetHash);
  PutBytes(b, kBarrierAt, m.TargetSecurityBarrierID);
  PutU(b, kKeyVersionAt, m.TargetKeyVersion, 8);
  PutU(b, kSequenceAt, m.RecordSequence, 8);
  PutU(b, kSecurityGenAt, m.TargetSecurityGeneration, 8);
  PutText(b, kKeyModeAt, m.TargetKeyMode);
  PutText(b, kArtifactAt, m.TargetArtifactID);
  PutText(b, kBranchAt, m.TargetBranchID);
  PutText(b, kEventIDAt, m.TargetEventID);
  PutBytes(b, kEventHashAt, m.TargetEventHash);
  // Has to be the last write, since the checksum covers every field before it. The Checksum member
  // of m is ignored.
  PutBytes(b, kChecksumAt, SlotChecksum(b));
  return b;
}

// Checks run from the outside in: size and magic, then checksum, then lengths, and only then the
// fields themselves. The order decides which error a slot with several defects reports.
base::Result<RemoteRescanMarkerV1> DecodeMarkerSlot(std::string_view b) {
  if (b.size() != kMarkerSlotBytes || !b.starts_with(kMagic)) {
    return std::unexpected(ErrMarkerInvalidSlot);
  }
  if (SlotChecksum(b) != GetBytes(b, kChecksumAt)) {
    return std::unexpected(ErrMarkerChecksumMismatch);
  }
  // A matching checksum does not prove that the lengths are within limits, so they are checked
  // before GetText uses them. A scope length of 257 would otherwise take in the first byte of the
  // reason flags.
  const uint64_t scope_len = GetU(b, kScopeAt, 2);
  if (scope_len < 1 || scope_len > kMaxScope) return std::unexpected(ErrMarkerInvalidScope);
  if (GetU(b, kKeyModeAt, 2) > kMaxKeyMode || GetU(b, kArtifactAt, 2) > kMaxArtifact ||
      GetU(b, kBranchAt, 2) > kMaxBranch || GetU(b, kEventIDAt, 2) > kMaxEventID) {
    return std::unexpected(ErrMarkerInvalidTarget);
  }
  RemoteRescanMarkerV1 m;
  m.Version = static_cast<uint16_t>(GetU(b, kVersionAt, 2));
  const auto state = static_cast<unsigned char>(b[kStateAt]);
  if (state > 1) return std::unexpected(ErrMarkerInvalidState);
  m.State = std::string(state == 1 ? kMarkerDirty : kMarkerClean);
  m.ScopeID = GetText(b, kScopeAt);
  m.ReasonFlags = static_cast<uint32_t>(GetU(b, kReasonAt, 4));
  m.MutationGeneration = GetU(b, kMutationAt, 8);
  m.CompletedGeneration = GetU(b, kCompletedAt, 8);
  m.TargetAccessGeneration = GetU(b, kAccessGenAt, 8);
  m.TargetAccessSetHash = GetBytes(b, kAccessHashAt);
  m.TargetSecurityBarrierID = GetBytes(b, kBarrierAt);
  m.TargetKeyVersion = GetU(b, kKeyVersionAt, 8);
  m.RecordSequence = GetU(b, kSequenceAt, 8);
  m.TargetSecurityGeneration = GetU(b, kSecurityGenAt, 8);
  m.TargetKeyMode = GetText(b, kKeyModeAt);
  m.TargetArtifactID = GetText(b, kArtifactAt);
  m.TargetBranchID = GetText(b, kBranchAt);
  m.TargetEventID = GetText(b, kEventIDAt);
  m.TargetEventHash = GetBytes(b, kEventHashAt);
  m.Checksum = GetBytes(b, kChecksumAt);
  // A half-filled generation is tolerated only when the security generation, key mode, artifact
  // and event ID are all empty. Then the generation fields are cleared and the rest of the record,
  // such as the branch, is kept; otherwise the slot is refused.
  if (!IsRecoveryGeneration(m)) {
    if (m.TargetSecurityGeneration != 0 || !m.TargetKeyMode.empty() ||
        !m.TargetArtifactID.empty() || !m.TargetEventID.empty()) {
      return std::unexpected(ErrMarkerInvalidRecoveryGen);
    }
    m.TargetAccessGeneration = 0;
    m.TargetAccessSetHash = {};
    m.TargetSecurityBarrierID = {};
    m.TargetKeyMode.clear();
    m.TargetKeyVersion = 0;
  }
  // Runs after the clearing above, or a tolerated partial generation would be refused here. It
  // also catches what has no check of its own above: the version, a zero sequence and forbidden
  // characters in the target texts.
  TV_TRY(ValidateMarker(m));
  return m;
}

// One readable slot is enough. With sequences 3 and 4 slot 1 wins, but if slot 1 fails to decode,
// slot 0 with 3 is current.
base::Result<LoadedMarker> PickMarkerSlot(std::string_view file) {
  if (file.size() != kMarkerFileBytes) return std::unexpected(ErrMarkerCorrupt);
  auto s0 = DecodeMarkerSlot(file.substr(0, kMarkerSlotBytes));
  auto s1 = DecodeMarkerSlot(file.substr(kMarkerSlotBytes));
  if (!s0 && !s1) return std::unexpected(ErrMarkerBothSlotsInvalid);
  if (!s1) return LoadedMarker{std::move(*s0), 0};
  if (!s0) return LoadedMarker{std::move(*s1), 1};
  if (s0->RecordSequence > s1->RecordSequence) return LoadedMarker{std::move(*s0), 0};
  if (s1->RecordSequence > s0->RecordSequence) return LoadedMarker{std::move(*s1), 1};
  // The comparison includes Checksum, so slots that differ only in unused bytes do not count as
  // equal. Two different records with one sequence give no way to tell which is newer, so neither
  // is chosen.
  if (*s0 == *s1) return LoadedMarker{std::move(*s0), 0};
  return std::unexpected(ErrMarkerEquivocal);
}

base::Result<LoadedMarker> LoadMarker(const std::string& path) {
  // O_NOFOLLOW and O_NONBLOCK: a link is refused, a FIFO cannot block; only a regular file of
  // exactly two slots is read.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A missing file is reported as corrupt too; a caller that expects a marker to exist has to call
  // EnsureMarker first.
  if (!fd.Valid()) return std::unexpected(ErrMarkerCorrupt);
  auto info = platform::StatFd(fd.get(), path);
  if (!info || !info->IsRegular() || info->Size != static_cast<int64_t>(kMarkerFileBytes)) {
    return std::unexpected(ErrMarkerCorrupt);
  }
  platform::File file(std::move(fd), path);
  auto data = platform::ReadLimited(file, kMarkerFileBytes);
  if (!data) return std::unexpected(ErrMarkerCorrupt);
  return PickMarkerSlot(*data);
}

base::Result<LoadedMarker> LoadMarkerForScope(const std::string& path, std::string_view scope) {
  TV_ASSIGN_OR_RETURN(LoadedMarker loaded, LoadMarker(path));
  // The file name is derived from the scope, but the record names its scope as well, so a marker
  // stored under another scope's name is noticed here.
  if (loaded.Marker.ScopeID != scope) return std::unexpected(ErrMarkerScopeMismatch);
  return loaded;
}

base::Error EnsureMarker(const std::string& path, std::string_view scope) {
  // Lstat does not follow links, so even a dangling link counts as an entry. Success therefore
  // means that something is at the path, not that it is a readable marker; LoadMarker decides
  // that.
  auto info = platform::Lstat(path);
  if (info) return {};
  if (!base::Is(info.error(), base::ErrNotExist)) return info.error();

  RemoteRescanMarkerV1 first;
  first.Version = 1;
  first.ScopeID = std::string(scope);
  first.State = std::string(kMarkerClean);
  first.RecordSequence = 1;
  // Encoded before the folder is touched, so an empty or overlong scope fails without leaving a
  // file.
  TV_ASSIGN_OR_RETURN_ERR(std::string slot, EncodeMarkerSlot(first));

  const PathParts parts = Split(path);
  auto dir = platform::OpenDirPath(parts.Dir);
  if (!dir) return dir.error();
  const std::string build = parts.Name + std::string(kMarkerBuildSuffix);
  // Under the scope's lock nobody else builds this marker: a file left under the build name is
  // what a killed creation left behind.
  if (base::Error err = platform::UnlinkBeneath(dir->get(), build, false);
      err && !base::Is(err, base::ErrNotExist)) {
    return err;
  }
  std::shared_ptr<MarkerFileOps> ops = MarkerOps();
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd fd, ops->CreateExclusive(dir->get(), build));
  // From here the first error skips the remaining steps and reaches the cleanup below. Extending
  // first gives the file its full size, with slot 1 reading as zeros, which never decode as a
  // record.
  base::Error err = ops->Extend(fd.get(), kMarkerFileBytes);
  if (!err) err = ops->WriteAt(fd.get(), slot, 0);
  // The contents must be on disk before the rename, or a crash could leave the final name on a
  // file without its record.
  if (!err) err = ops->DataSync(fd.get());
  fd.Reset();
  if (!err) err = ops->RenameNoReplace(dir->get(), build, parts.Name);
  if (err) {
    (void)platform::UnlinkBeneath(dir->get(), build, false);
    // A marker that appeared meanwhile is kept: an entry at the path is never replaced.
    if (base::Is(err, base::ErrExist)) return {};
    return err;
  }
  // Flushes the folder, because the new name is an entry in it and syncing the file alone does not
  // make that entry durable.
  return ops->SyncDir(dir->get());
}

// The slot must be the one that is not current, 1 - LoadedMarker::Slot; writing over the current
// slot would give up the record a torn write falls back to. The record is encoded before the file
// is opened, so a refused one changes nothing on disk.
base::Error WriteMarkerSlot(const std::string& path, int slot, const RemoteRescanMarkerV1& m) {
  TV_ASSIGN_OR_RETURN_ERR(std::string bytes, EncodeMarkerSlot(m));
  if (slot != 0 && slot != 1) return ErrMarkerInvalid;
  const PathParts parts = Split(path);
  auto dir = platform::OpenDirPath(parts.Dir);
  if (!dir) return dir.error();
  std::shared_ptr<MarkerFileOps> ops = MarkerOps();
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd fd, ops->OpenExisting(dir->get(), parts.Name));
  TV_TRY_ERR(ops->WriteAt(fd.get(), bytes, static_cast<size_t>(slot) * kMarkerSlotBytes));
  return ops->DataSync(fd.get());
}

// ---- the real file operations ----

base::Result<platform::UniqueFd> MarkerFileOps::CreateExclusive(int dirfd, std::string_view name) {
  return platform::OpenBeneath(dirfd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
}

// Without O_CREAT, a missing marker is an error here rather than a new empty file. The type is
// checked on the open descriptor, so it describes the very file that will be written.
base::Result<platform::UniqueFd> MarkerFileOps::OpenExisting(int dirfd, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(dirfd, name, O_RDWR | O_NONBLOCK));
  auto info = platform::StatFd(fd.get(), name);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return std::unexpected(ErrMarkerCorrupt);
  return fd;
}

base::Error MarkerFileOps::Extend(int fd, size_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Errno("truncate", "marker");
  return {};
}

// pwrite may store less than asked, so the loop goes on with the rest: if 1,000 of 4,096 bytes go
// to offset 4,096, the next call writes 3,096 at 5,096. A call interrupted by a signal is simply
// repeated.
base::Error MarkerFileOps::WriteAt(int fd, std::string_view data, size_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", "marker");
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return {};
}

base::Error MarkerFileOps::DataSync(int fd) {
  if (::fdatasync(fd) != 0) return Errno("sync", "marker");
  return {};
}

base::Error MarkerFileOps::RenameNoReplace(int dirfd, std::string_view from, std::string_view to) {
  return platform::RenameNoReplaceBeneath(dirfd, from, to);
}

base::Error MarkerFileOps::SyncDir(int dirfd) { return platform::SyncFd(dirfd); }

// Returns a shared pointer by value, so an operation already running keeps its object alive even
// if another is installed meanwhile.
std::shared_ptr<MarkerFileOps> MarkerOps() {
  std::lock_guard lock(OpsMu());
  return OpsSlot();
}

namespace testing {
void SetMarkerFileOps(std::shared_ptr<MarkerFileOps> ops) {
  std::lock_guard lock(OpsMu());
  OpsSlot() = ops ? std::move(ops) : std::make_shared<MarkerFileOps>();
}
}  // namespace testing

}  // namespace torvelin::remote::outbound
