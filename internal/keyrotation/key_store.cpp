/*
 * Takes a signed rotation to a key record on disk and hands out snapshots from such records. An
 * install first checks time, statement and manifest and unwraps the key; then it opens the folder,
 * takes the lock, and reads current.cbor and, if needed, the version file to choose between
 * refusing, returning what is held, repairing and writing. Reads and installs share OpenNamespace
 * and ReadRecord, so both apply the same path and record checks. Returned snapshots are copies
 * made before KeyWipe clears the record they came from.
 */
#include "internal/keyrotation/key_store.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/clock.h"
#include "internal/base/uuid.h"
#include "internal/crypto/secret.h"
#include "internal/filelock/lock.h"
#include "internal/keyrotation/rotation.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"

namespace torvelin::keyrotation {

namespace {

constexpr base::Duration kLockTimeout = std::chrono::seconds(30);

// The namespace's folder, created owner-only when missing (an owned one with wrong access is
// repaired) and opened as a private root.
struct NamespaceDir {
  // Kept beside Root because the lock is taken by full path, while records are read and written
  // relative to Root.
  std::string Path;
  privatefs::Root Root;
};

base::Result<NamespaceDir> OpenNamespace(const std::string& root, std::string_view namespace_id) {
  // Checked before the name becomes part of a path: "../x" is no UUID and is refused before a
  // folder is created. An empty root would put the namespace directly under "/".
  if (root.empty() || !base::IsCanonicalUUIDv7(namespace_id)) {
    return std::unexpected(securewire::ErrUnsafeIdentifier);
  }
  NamespaceDir dir;
  dir.Path = root + "/" + std::string(namespace_id);
  const privatefs::DirPolicy create{
      .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true};
  TV_TRY(privatefs::EnsureDir(dir.Path, create));
  TV_ASSIGN_OR_RETURN(
      dir.Root, privatefs::OpenRoot(dir.Path, privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                                   .RepairOwned = true}));
  return dir;
}

// Reads and checks one record file; a missing file keeps its not-exist error.
base::Result<NamespaceKeyRecordV1> ReadRecord(const privatefs::Root& root, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(name));
  auto data = platform::ReadLimited(f, static_cast<int64_t>(kMaxKeyRecordBytes));
  const base::Error close_err = f.Close();
  // Read failure, close failure and excess size share one error. A missing file is reported by the
  // open above instead, and InstallVerifiedAt depends on that difference to tell an absent record
  // from an unreadable one.
  if (!data || close_err || data->size() > kMaxKeyRecordBytes) {
    if (data) crypto::Wipe(*data);
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  auto record =
      DecodeKeyRecord(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  // Wiped only after decoding, since the span passed to DecodeKeyRecord points into this buffer.
  crypto::Wipe(*data);
  return record;
}

// Writes a record file through a temporary file and a rename. A version file is flushed with its
// folder before anything may name it; current.cbor is flushed, and its folder synced by the caller.
base::Error WriteRecord(const privatefs::Root& root, std::string_view name,
                        const std::vector<uint8_t>& bytes) {
  const privatefs::FilePolicy policy{.FolderUnflushed = name == kCurrentKeyFile};
  return root.WriteFile(
      name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), policy);
}

base::Error WriteCurrent(const privatefs::Root& root, const std::vector<uint8_t>& bytes) {
  TV_TRY_ERR(WriteRecord(root, kCurrentKeyFile, bytes));
  // Makes the rename durable. A failed sync is returned like a failed write, although the new
  // current.cbor may already be in place.
  return root.SyncDir(".");
}

// Overwrites a record's copy of the key when it goes out of scope; whoever needs the key copies
// the snapshot first.
class KeyWipe {
 public:
  // Holds a reference, so the key must outlive the guard: declare the guard after the record. A
  // returned copy of the snapshot is made before the destructor runs and keeps its key.
  explicit KeyWipe(Bytes32& key) : key_(key) {}
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;
  ~KeyWipe() { crypto::Wipe(key_); }

 private:
  Bytes32& key_;
};

bool VersionInRange(uint64_t version) { return version != 0 && version <= kMaxKeyVersion; }

}  // namespace

// Twenty digits fit the largest uint64_t, so names sort in version order: 7 gives
// version-00000000000000000007.cbor.
std::string VersionFileName(uint64_t version) {
  return fmt::format("version-{:020d}.cbor", version);
}

base::Result<NamespaceKeySnapshot> NamespaceKeyStore::InstallVerifiedAt(
    const base::Context& /*ctx*/, std::string_view recipient_type, std::string_view recipient_id,
    const identity::VerifiedRoster& previous, const identity::VerifiedRoster& next,
    const SignedRotationStatementV1& statement, const SignedNamespaceKeyManifestV1& manifest,
    std::span<const uint8_t, 32> private_key, base::Time at) {
  const RotationStatementUnsignedV1& s = statement.Statement;
  // Both ends are inclusive: a statement issued at 100 and expiring at 200 passes this check at
  // 100 and at 200, but not at 99 or 201.
  if (at.IsZero() || s.IssuedAtUnix > at.UnixSeconds() || s.ExpiresAtUnix < at.UnixSeconds()) {
    return std::unexpected(ErrInvalidDurableAuthorizationInstant);
  }
  TV_TRY(VerifyRotationStatement(at, previous, next, statement));
  TV_TRY(VerifyNamespaceKeyManifest(next, statement, manifest));
  const NamespaceKeyManifestUnsignedV1& m = manifest.Manifest;
  const WrappedKeyEntryV2* entry = nullptr;
  for (const WrappedKeyEntryV2& e : identity::Items(m.Wrapped)) {
    // Type and ID must both match, so an entry of another recipient type with the same ID is
    // passed over.
    if (e.RecipientType == recipient_type && e.RecipientID == recipient_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(ErrNoExactRecipientWrap);
  TV_ASSIGN_OR_RETURN(const crypto::SecretArray<32> key,
                      UnwrapKeyV2(entry->Wrapped, private_key, WrapContextFor(m, *entry)));
  TV_ASSIGN_OR_RETURN(const Bytes32 manifest_hash, ManifestHash(manifest));
  NamespaceKeyRecordV1 record{.Version = 1,
                              .Snapshot = {.NamespaceID = m.NamespaceID,
                                           .Version = m.KeyVersion,
                                           .AccessGeneration = m.AccessGeneration,
                                           .AccessSetHash = m.AccessSetHash,
                                           .IssuedRosterEpoch = m.IssuedRosterEpoch,
                                           .IssuedRosterHash = m.IssuedRosterHash,
                                           .ManifestHash = manifest_hash,
                                           .Finalized = true},
                              .Statement = statement,
                              .Manifest = manifest};
  std::copy(key.begin(), key.end(), record.Snapshot.Key.begin());
  // The record's key copy goes on every way out; the caller gets its own in the snapshot.
  const KeyWipe wipe_record(record.Snapshot.Key);

  // Everything above works without the disk, so a refused statement, manifest or wrap creates no
  // folder and takes no lock. The folder must exist before the lock file inside it can be taken,
  // and both records are read under the lock so that no other install can change them before the
  // write.
  TV_ASSIGN_OR_RETURN(NamespaceDir dir, OpenNamespace(root_, m.NamespaceID));
  TV_ASSIGN_OR_RETURN(
      filelock::Lock lock,
      filelock::Acquire(dir.Path + "/" + std::string(kNamespaceKeyLockFile), kLockTimeout));

  auto current = ReadRecord(dir.Root, kCurrentKeyFile);
  // Gives the guards below something to refer to when a read failed and there is no record to
  // wipe.
  Bytes32 no_key{};
  const KeyWipe wipe_current(current ? current->Snapshot.Key : no_key);
  if (current) {
    const NamespaceKeySnapshot& held = current->Snapshot;
    // With version 5 current, 4 is refused, 5 with another manifest hash is refused, 5 with the
    // same hash returns the held snapshot, and 6 goes on.
    if (m.KeyVersion < held.Version ||
        (m.KeyVersion == held.Version && held.ManifestHash != manifest_hash)) {
      return std::unexpected(ErrRollbackOrEquivocation);
    }
    if (m.KeyVersion == held.Version) return held;
  } else if (!base::Is(current.error(), base::ErrNotExist)) {
    return std::unexpected(current.error());
  }

  const std::string version_file = VersionFileName(m.KeyVersion);
  auto stored = ReadRecord(dir.Root, version_file);
  const KeyWipe wipe_stored(stored ? stored->Snapshot.Key : no_key);
  if (stored) {
    // Matters when current.cbor is behind or gone: if an install of 6 stopped after its version
    // file, a different manifest for 6 is still refused here.
    if (stored->Snapshot.ManifestHash != manifest_hash) {
      return std::unexpected(ErrSameVersionManifestEquivocation);
    }
    // An install that stopped after its version file, or a lost current.cbor: point current.cbor
    // at the stored record.
    TV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, EncodeKeyRecord(*stored));
    const base::Error err = WriteCurrent(dir.Root, bytes);
    crypto::Wipe(bytes);
    if (err) return std::unexpected(err);
    return stored->Snapshot;
  }
  if (!base::Is(stored.error(), base::ErrNotExist)) return std::unexpected(stored.error());

  // Computed last because the digest covers the key and every other field; a change to the record
  // after this would make it unreadable.
  TV_ASSIGN_OR_RETURN(record.RecordDigest, KeyRecordDigest(record));
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, EncodeKeyRecord(record));
  // The version file first: current.cbor never names a version whose file is missing.
  base::Error err = WriteRecord(dir.Root, version_file, bytes);
  // Skipped when the version file failed, which leaves the old current.cbor in force. The buffer
  // is wiped before the error is looked at, so both outcomes clear it.
  if (!err) err = WriteCurrent(dir.Root, bytes);
  crypto::Wipe(bytes);
  if (err) return std::unexpected(err);
  return record.Snapshot;
}

base::Result<NamespaceKeySnapshot> NamespaceKeyStore::InstallVerified(
    const base::Context& ctx, std::string_view recipient_type, std::string_view recipient_id,
    const identity::VerifiedRoster& previous, const identity::VerifiedRoster& next,
    const SignedRotationStatementV1& statement, const SignedNamespaceKeyManifestV1& manifest,
    std::span<const uint8_t, 32> private_key) {
  // The clock is read anew on each call, so a repeat after the statement's ExpiresAtUnix is
  // refused, even for a version that is already current.
  return InstallVerifiedAt(ctx, recipient_type, recipient_id, previous, next, statement, manifest,
                           private_key, base::RealClock().Now());
}

base::Result<NamespaceKeySnapshot> NamespaceKeyStore::ByVersion(const base::Context& /*ctx*/,
                                                                std::string_view namespace_id,
                                                                uint64_t version) {
  // Comes before OpenNamespace, which would create the folder; a bad version is therefore reported
  // ahead of a bad namespace ID.
  if (!VersionInRange(version)) return std::unexpected(securewire::ErrMetadataMismatch);
  TV_ASSIGN_OR_RETURN(const NamespaceDir dir, OpenNamespace(root_, namespace_id));
  TV_ASSIGN_OR_RETURN(NamespaceKeyRecordV1 record, ReadRecord(dir.Root, VersionFileName(version)));
  const KeyWipe wipe(record.Snapshot.Key);
  return record.Snapshot;
}

base::Result<NamespaceKeySnapshot> NamespaceKeyStore::Current(const base::Context& /*ctx*/,
                                                              std::string_view namespace_id) {
  TV_ASSIGN_OR_RETURN(const NamespaceDir dir, OpenNamespace(root_, namespace_id));
  // current.cbor holds the whole record, so one read gives a consistent snapshot and no version
  // file has to be followed.
  TV_ASSIGN_OR_RETURN(NamespaceKeyRecordV1 record, ReadRecord(dir.Root, kCurrentKeyFile));
  const KeyWipe wipe(record.Snapshot.Key);
  return record.Snapshot;
}

}  // namespace torvelin::keyrotation
