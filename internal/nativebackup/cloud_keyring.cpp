/*
 * Reads, validates and creates a file of cloud backup master keys, and moves an older single raw
 * key into it. Reading goes from path to folder handle to bounded read, then through strict
 * decoding and ValidateKeyring, so a ring reaches the caller after passing the checks. Creating
 * builds a ring, fills in its checksum, validates it, writes a flushed temporary file and installs
 * that under a name that must not exist yet. LoadOrCreate and MigrateLegacyCloudBackupKey share
 * this path and read the result back from disk, since another process may have installed its file
 * first.
 */
#include "internal/nativebackup/cloud_keyring.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/cloud_keyring_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/platform/file.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::nativebackup {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

namespace {

constexpr std::string_view kKeyringTempPrefix = ".cloud-keyring-";
constexpr std::string_view kMigrateTempPrefix = ".cloud-keyring-migrate-";
// LoadWithRetry returns after the last attempt without sleeping, so 64 attempts mean at most 63
// pauses of 2 ms, about 126 ms of waiting.
constexpr int kLoadAttempts = 64;
constexpr auto kLoadRetryPause = std::chrono::milliseconds(2);

// The keys folder is the user's alone. Reading checks it (a folder the user owns that is open to
// others is made private again) and never creates it; creating a keyring creates it.
constexpr privatefs::DirPolicy kKeysDirRead{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                            /*AllowExisting=*/false};
constexpr privatefs::DirPolicy kKeysDirCreate{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                              /*AllowExisting=*/true};
// The legacy key's folder is checked as it stands: nothing is created or repaired.
constexpr privatefs::DirPolicy kLegacyDir{privatefs::kDirPrivate, /*RepairOwned=*/false,
                                          /*AllowExisting=*/false};

// Holds a reference, so it must be declared after its Root: it is then destroyed first, while the
// Root still exists.
struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

std::int64_t NowUnix(base::Clock& clock) { return clock.Now().UnixSeconds(); }

// Splits an absolute form of path into the folder to open and the name to use inside it:
// "/data/keys/a.cbor" gives "/data/keys" and "a.cbor".
base::Result<std::pair<std::string, std::string>> SplitPath(const std::string& path) {
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(path));
  return std::pair{base::filepath::Dir(abs), base::filepath::Base(abs)};
}

Result<CloudBackupKeyRingV2> LoadKeyring(const std::string& path, base::Clock& clock,
                                         base::Logger& logger) {
  TV_ASSIGN_OR_RETURN(auto where, SplitPath(path));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(where.first, kKeysDirRead));
  RootCloser closer{root};
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(where.second));
  // The result is checked only after the file is closed, so a failed read closes it too. An
  // oversized file yields one byte past the limit, 32,769, which DecodeKeyring then refuses by
  // size.
  auto data = platform::ReadLimited(f, kMaxCloudKeyringBytes);
  (void)f.Close();
  if (!data) return std::unexpected(data.error());
  // The raw bytes contain the keys. They are wiped on leaving the function, after the decoded
  // result has been built, and also when decoding fails.
  crypto::ScopedWipe wipe(*data);
  return DecodeKeyring(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()),
                       CloudClockCheck{NowUnix(clock), &logger});
}

// Writes bytes into a fresh temporary file of root named prefix + random digits, flushed and
// closed. Returns its name; on failure nothing is left.
Result<std::string> WriteTemp(const privatefs::Root& root, std::string_view prefix,
                              const std::vector<std::uint8_t>& bytes) {
  TV_ASSIGN_OR_RETURN(privatefs::TempFile temp, root.CreateTemp(".", prefix));
  // The first failure is the one reported: Sync is skipped after a failed write, Close runs in
  // either case, and its error counts only if nothing failed before.
  Error err =
      temp.File.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The data must reach the disk before the caller renames the file, or the final name could show
  // an incomplete keyring after a crash.
  if (!err) err = temp.File.Sync();
  Error closed = temp.File.Close();
  if (!err) err = closed;
  if (err) {
    (void)root.RemoveRegular(temp.Rel);
    return std::unexpected(err);
  }
  return temp.Rel;
}

// A fresh keyring's file bytes for key, created now; the key must be valid for writing.
Result<std::vector<std::uint8_t>> EncodeFresh(std::span<const std::uint8_t, 32> key,
                                              base::Clock& clock) {
  // The clock is read once, so the creation time and the time it is validated against are the same
  // number and the limit on future times cannot trip here.
  const std::int64_t now = NowUnix(clock);
  TV_ASSIGN_OR_RETURN(CloudBackupKeyRingV2 ring, NewCloudKeyring(key, now));
  // Encoding has to come before validation because EncodeKeyring fills in ring.Checksum, which
  // ValidateKeyring compares.
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, EncodeKeyring(ring));
  if (Error err = ValidateKeyring(ring, CloudClockCheck{now, nullptr})) {
    crypto::Wipe(bytes);
    return std::unexpected(err);
  }
  return bytes;
}

// Compares the key bytes themselves and ignores State, so a retired record counts as holding the
// key too.
bool HoldsKey(const CloudBackupKeyRingV2& ring, std::span<const std::uint8_t, 32> key) {
  return std::any_of(ring.Keys.begin(), ring.Keys.end(), [&](const CloudBackupKeyRecordV2& r) {
    return base::ConstantTimeEqual(std::span<const std::uint8_t>(r.Key),
                                   std::span<const std::uint8_t>(key));
  });
}

}  // namespace

// The mode is built on the first call and shared afterwards; initialization of a local static is
// thread-safe. Its limit of 1,024 array elements lies above kMaxCloudKeys, so a ring of 257 keys
// gets past the decoder and is refused by ValidateKeyring.
const securewire::DecMode& CloudCborDecMode() {
  static const securewire::DecMode kMode = [] {
    auto m = securewire::DecMode::Make(securewire::DecOptions{32, 1024, 1024});
    return *m;  // fixed settings inside the allowed ranges
  }();
  return kMode;
}

Result<CloudKeyID> KeyIDFor(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 32> copy;
  std::copy(key.begin(), key.end(), copy.begin());
  auto encoded = securewire::Canonical(std::tuple{kCloudMasterKeyIDLabel, copy});
  // Wiped before the error check, so that this copy is cleared on both paths.
  crypto::Wipe(copy);
  if (!encoded) return std::unexpected(encoded.error());
  crypto::ScopedWipe wipe(*encoded);
  return base::Sha256Sum(std::span<const std::uint8_t>(*encoded));
}

// The checksum cannot cover itself, so it is computed over a copy whose field is zero. Writing and
// validating both come through here and so agree on the bytes hashed.
Result<std::array<std::uint8_t, 32>> KeyringChecksum(const CloudBackupKeyRingV2& ring) {
  CloudBackupKeyRingV2 zeroed = ring;
  zeroed.Checksum = {};
  auto encoded = securewire::Canonical(std::tuple{kCloudKeyringLabel, zeroed});
  if (!encoded) return std::unexpected(encoded.error());
  crypto::ScopedWipe wipe(*encoded);
  return base::Sha256Sum(std::span<const std::uint8_t>(*encoded));
}

// The order of the checks decides which error a ring with several faults reports: shape first,
// then the records in list order, then the count of current keys, and the checksum last.
Error ValidateKeyring(const CloudBackupKeyRingV2& ring, const CloudClockCheck& clock) {
  if (ring.Version != kCloudKeyringVersion || ring.Generation == 0 || ring.Keys.empty() ||
      ring.Keys.size() > kMaxCloudKeys) {
    return ErrInvalidCloudKeyringShape;
  }
  int current = 0;
  for (size_t i = 0; i < ring.Keys.size(); ++i) {
    const CloudBackupKeyRecordV2& r = ring.Keys[i];
    // Strictly less, so a repeated identifier fails here as well as a wrong order. Later checks
    // and lookups can rely on an identifier matching at most one record.
    if (i > 0 && !(ring.Keys[i - 1].KeyID < r.KeyID)) return ErrCloudKeyringIDsNotSorted;
    auto id = KeyIDFor(r.Key);
    if (!id || *id != r.KeyID) return ErrCloudKeyringKeyIDMismatch;
    if (r.CreatedAtUnix <= 0) return ErrInvalidCloudKeyTimestamp;
    // With NowUnix 1,000,000 a creation time of 1,086,400 passes, while 1,086,401 is refused or
    // logged.
    if (r.CreatedAtUnix > clock.NowUnix + kMaxCloudClockSkewSeconds) {
      if (clock.LogFuture == nullptr) return ErrInvalidCloudKeyTimestamp;
      clock.LogFuture->Warn("cloud key created ahead of the clock",
                            {{"keyId", base::HexEncode(r.KeyID)},
                             {"createdAtUnix", r.CreatedAtUnix},
                             {"nowUnix", clock.NowUnix}});
    }
    if (r.State == kCloudKeyStateCurrent) {
      if (r.KeyID != ring.CurrentKeyID) return ErrCurrentCloudKeyMismatch;
      ++current;
    } else if (r.State != kCloudKeyStateRetired) {
      return ErrInvalidCloudKeyState;
    }
  }
  // Identifiers are unique by now and a current record must match CurrentKeyID, so a second
  // current one has already failed above. What arrives here with a wrong count has none.
  if (current != 1) return ErrCloudKeyringCurrentCount;
  auto sum = KeyringChecksum(ring);
  if (!sum || *sum != ring.Checksum) return ErrCloudKeyringChecksumMismatch;
  return {};
}

// Writes the checksum into the caller's ring, so that same ring can be validated next. The
// returned bytes contain the keys, and the caller has to wipe them.
Result<std::vector<std::uint8_t>> EncodeKeyring(CloudBackupKeyRingV2& ring) {
  TV_ASSIGN_OR_RETURN(ring.Checksum, KeyringChecksum(ring));
  return securewire::Canonical(ring);
}

Result<CloudBackupKeyRingV2> DecodeKeyring(std::span<const std::uint8_t> data,
                                           const CloudClockCheck& clock) {
  if (data.empty() || data.size() > static_cast<size_t>(kMaxCloudKeyringBytes)) {
    return std::unexpected(ErrInvalidCloudKeyringSize);
  }
  CloudBackupKeyRingV2 ring;
  // The decoder's error is wrapped as the cause, so base::Is still finds it behind the added text.
  if (Error err = securewire::Unmarshal(CloudCborDecMode(), data, &ring)) {
    return std::unexpected(Errorf("nativebackup: decode cloud keyring: {}", W(err)));
  }
  TV_TRY(ValidateKeyring(ring, clock));
  return ring;
}

// Leaves Checksum at zero: the ring does not pass ValidateKeyring until EncodeKeyring has run on
// it. now_unix is taken unchecked.
Result<CloudBackupKeyRingV2> NewCloudKeyring(std::span<const std::uint8_t, 32> key,
                                             std::int64_t now_unix) {
  TV_ASSIGN_OR_RETURN(CloudKeyID id, KeyIDFor(key));
  CloudBackupKeyRingV2 ring;
  ring.Version = kCloudKeyringVersion;
  ring.Generation = 1;
  ring.CurrentKeyID = id;
  CloudBackupKeyRecordV2& r = ring.Keys.emplace_back();
  r.KeyID = id;
  r.CreatedAtUnix = now_unix;
  r.State = kCloudKeyStateCurrent;
  std::copy(key.begin(), key.end(), r.Key.begin());
  return ring;
}

// Goes by CurrentKeyID and does not look at State; in a validated ring both name the same record.
// The caller gets a copy, which wipes its key when destroyed.
Result<CloudBackupKeyRecordV2> CurrentKey(const CloudBackupKeyRingV2& ring) {
  for (const CloudBackupKeyRecordV2& r : ring.Keys) {
    if (r.KeyID == ring.CurrentKeyID) return r;
  }
  return std::unexpected(ErrCurrentCloudKeyAbsent);
}

Result<CloudBackupKeyRecordV2> KeyByID(const CloudBackupKeyRingV2& ring, const CloudKeyID& id) {
  for (const CloudBackupKeyRecordV2& r : ring.Keys) {
    if (r.KeyID == id) return r;
  }
  return std::unexpected(ErrArchiveCloudKeyUnavailable);
}

// Hashes the bare key without a domain label, so this name is unrelated to the KeyID that KeyIDFor
// derives from the same key.
std::string LegacyKeyID(std::span<const std::uint8_t, 32> key) {
  const base::Sha256Digest sum = base::Sha256Sum(std::span<const std::uint8_t>(key));
  return base::HexEncode(std::span<const std::uint8_t>(sum.data(), 8));
}

bool TransientCloudKeyringLoadError(const Error& err) {
  return base::Is(err, privatefs::ErrUnsafeFileIdentity);
}

Result<CloudBackupKeyRingV2> CloudBackupKeyStore::Load() const {
  return LoadKeyring(path_, clock_, logger_);
}

Result<CloudBackupKeyRingV2> CloudBackupKeyStore::LoadWithRetry(bool allow_missing) const {
  for (int attempt = 1;; ++attempt) {
    auto ring = Load();
    if (ring) return ring;
    const bool retry = TransientCloudKeyringLoadError(ring.error()) ||
                       (allow_missing && base::Is(ring.error(), base::ErrNotExist));
    if (!retry || attempt == kLoadAttempts) return ring;
    std::this_thread::sleep_for(kLoadRetryPause);
  }
}

Result<CloudBackupKeyRingV2> CloudBackupKeyStore::LoadOrCreate() const {
  // A missing file is not retried here, so the first creation starts without the wait.
  auto loaded = LoadWithRetry(false);
  if (loaded || !base::Is(loaded.error(), base::ErrNotExist)) return loaded;

  TV_ASSIGN_OR_RETURN(auto where, SplitPath(path_));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(where.first, kKeysDirCreate));
  RootCloser closer{root};
  crypto::SecretArray<32> key;
  if (Error err = base::RandomFill(key.Span())) {
    return std::unexpected(Errorf("nativebackup: generate cloud key: {}", W(err)));
  }
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, EncodeFresh(key, clock_));
  // The error is checked after the wipe, not by the macro, so the key bytes are cleared when
  // writing fails too.
  auto temp = WriteTemp(root, kKeyringTempPrefix, bytes);
  crypto::Wipe(bytes);
  if (!temp) return std::unexpected(temp.error());
  Error installed = root.InstallNoReplace(*temp, where.second);
  // An Error tests true when it holds a failure, so this is the success path. Reading back returns
  // what is on disk, after the same checks as any load.
  if (!installed) return LoadWithRetry(false);
  (void)root.RemoveRegular(*temp);
  if (!base::Is(installed, base::ErrExist)) return std::unexpected(installed);
  // Another process won the race: its keyring is the one everyone uses.
  auto theirs = LoadWithRetry(true);
  if (!theirs) {
    return std::unexpected(
        Errorf("nativebackup: load concurrently installed cloud keyring: {}", W(theirs.error())));
  }
  return theirs;
}

// The keyring is installed first and the legacy file removed last, so stopping at any point in
// between leaves the key in at least one file.
Error MigrateLegacyCloudBackupKey(const std::string& legacy_key_path,
                                  const std::string& keyring_path, base::Clock& clock,
                                  base::Logger& logger) {
  const CloudBackupKeyStore store(keyring_path, clock, logger);
  auto existing = store.Load();
  if (existing) return {};
  // Anything but a missing keyring, such as a damaged one, ends the migration before the legacy
  // file is opened.
  if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();

  TV_ASSIGN_OR_RETURN_ERR(auto legacy, SplitPath(legacy_key_path));
  auto legacy_root = privatefs::OpenRoot(legacy.first, kLegacyDir);
  if (!legacy_root) {
    return base::Is(legacy_root.error(), base::ErrNotExist) ? Error() : legacy_root.error();
  }
  RootCloser legacy_closer{*legacy_root};
  auto f = legacy_root->OpenReadRegular(legacy.second);
  if (!f) return base::Is(f.error(), base::ErrNotExist) ? Error() : f.error();
  auto data = platform::ReadLimited(*f, 32);
  Error closed = f->Close();
  if (!data) return data.error();
  crypto::ScopedWipe wipe_data(*data);
  if (closed) return closed;
  // A longer file comes back with more than 32 bytes, so it fails here instead of being cut down
  // to a key.
  if (data->size() != 32) return ErrInvalidLegacyCloudKeyLength;
  crypto::SecretArray<32> key(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(data->data()), 32));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::uint8_t> bytes, EncodeFresh(key, clock));

  TV_ASSIGN_OR_RETURN_ERR(auto target, SplitPath(keyring_path));
  auto root = privatefs::OpenRoot(target.first, kKeysDirCreate);
  if (!root) {
    crypto::Wipe(bytes);
    return root.error();
  }
  RootCloser closer{*root};
  auto temp = WriteTemp(*root, kMigrateTempPrefix, bytes);
  crypto::Wipe(bytes);
  if (!temp) return temp.error();
  if (Error installed = root->InstallNoReplace(*temp, target.second)) {
    (void)root->RemoveRegular(*temp);
    // After any failed install, a keyring that loads now is taken as another process's work and
    // the migration goes on; otherwise the install error is returned.
    if (!store.Load()) return installed;
  }
  TV_ASSIGN_OR_RETURN_ERR(CloudBackupKeyRingV2 ring, store.Load());
  // A keyring that another process installed meanwhile may hold other keys. The legacy key is
  // removed only once the keyring on disk holds it: otherwise it would be lost, and with it
  // every archive sealed under it.
  if (!HoldsKey(ring, key)) {
    // This counts as success. Later calls return at their first Load while the keyring stays
    // readable, so the warning does not come up again from them.
    logger.Warn("cloud keyring does not hold the legacy cloud key; legacy key kept",
                {{"path", legacy_key_path}});
    return {};
  }
  return legacy_root->RemoveRegular(legacy.second);
}

}  // namespace torvelin::nativebackup
