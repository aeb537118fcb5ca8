#pragma once
// The cloud keyring: the master keys that seal native snapshots into cloud archives. They never
// leave this device. One small file, `native-cloud-keyring-v2.cbor` in the data directory's keys
// folder, holds up to 256 keys in canonical CBOR; exactly one is current (new archives are sealed
// under it), the others are retired and only kept so older archives stay readable. A domain-
// tagged SHA-256 checksum over the canonical encoding detects damage, and each key's identifier
// is derived again from the key whenever the file is read.
//
// The file is created on first use with one fresh random key, by whichever process needs it
// first: it reaches its name only through a no-replace rename of a complete, flushed temporary
// file, so of processes racing to create it exactly one wins and all use the winner's file. It is
// never rewritten, repaired or replaced afterwards: a damaged keyring is reported, not mended.
// Earlier releases kept one raw key in `backup.key`; MigrateLegacyCloudBackupKey moves it into a
// new keyring as the current key.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/crypto/secret.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kCloudKeyringFileName = "native-cloud-keyring-v2.cbor";
inline constexpr std::string_view kLegacyCloudKeyFileName = "backup.key";

inline constexpr std::string_view kCloudKeyStateCurrent = "current";
inline constexpr std::string_view kCloudKeyStateRetired = "retired";

using CloudKeyID = std::array<std::uint8_t, 32>;

// One master key. Key is secret: it is wiped when the record goes away.
struct CloudBackupKeyRecordV2 {
  CloudKeyID KeyID{};                  // always the identifier derived from Key
  std::int64_t CreatedAtUnix = 0;      // whole seconds since the Unix epoch, UTC
  std::string State;                   // "current" or "retired"
  std::array<std::uint8_t, 32> Key{};  // the AES-256 master key

  CloudBackupKeyRecordV2() = default;
  CloudBackupKeyRecordV2(const CloudBackupKeyRecordV2&) = default;
  CloudBackupKeyRecordV2& operator=(const CloudBackupKeyRecordV2&) = default;
  ~CloudBackupKeyRecordV2() { crypto::Wipe(Key); }

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("keyId", &CloudBackupKeyRecordV2::KeyID),
                      Field("createdAtUnix", &CloudBackupKeyRecordV2::CreatedAtUnix),
                      Field("state", &CloudBackupKeyRecordV2::State),
                      Field("key", &CloudBackupKeyRecordV2::Key)};
  }
};

// The content of the keyring file.
struct CloudBackupKeyRingV2 {
  std::uint16_t Version = 0;     // 2
  std::uint64_t Generation = 0;  // not 0; every keyring this release writes has 1
  CloudKeyID CurrentKeyID{};
  std::vector<CloudBackupKeyRecordV2> Keys;  // 1 to 256, strictly ascending by KeyID
  std::array<std::uint8_t, 32> Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &CloudBackupKeyRingV2::Version),
                      Field("generation", &CloudBackupKeyRingV2::Generation),
                      Field("currentKeyId", &CloudBackupKeyRingV2::CurrentKeyID),
                      Field("keys", &CloudBackupKeyRingV2::Keys),
                      Field("checksum", &CloudBackupKeyRingV2::Checksum)};
  }
};

// The keyring file at one path. The clock gives key creation times and the reference for the
// one-day bound on them; the logger hears of keys created ahead of that clock.
class CloudBackupKeyStore {
 public:
  explicit CloudBackupKeyStore(std::string path, base::Clock& clock = base::RealClock(),
                               base::Logger& logger = base::DiscardLogger())
      : path_(std::move(path)), clock_(clock), logger_(logger) {}

  const std::string& Path() const { return path_; }

  // The keyring as it stands, validated; never created. The keys folder must be owner-only (one
  // the user owns that is open to others is made private), the file an owner-only regular file
  // with one link, read up to one byte past the size ceiling. A missing folder or file fails
  // with an error that tests as base::ErrNotExist.
  base::Result<CloudBackupKeyRingV2> Load() const;
  // The keyring, created with one fresh current key when there is none. Whatever fails to load
  // for another reason than being absent is returned unchanged and never replaced. Of processes
  // creating it at once, all return the one keyring that reached the disk first, read back from
  // disk.
  base::Result<CloudBackupKeyRingV2> LoadOrCreate() const;

 private:
  // Load, repeated up to 64 times 2 ms apart while it fails transiently, or (with allow_missing)
  // because the file is not there yet.
  base::Result<CloudBackupKeyRingV2> LoadWithRetry(bool allow_missing) const;

  std::string path_;
  base::Clock& clock_;
  base::Logger& logger_;
};

// Moves the raw 32-byte key of legacy_key_path into a new keyring at keyring_path as its current
// key, then removes the legacy file. Nothing happens when a keyring already loads (the legacy
// file then stays), when the legacy file's folder or the file itself is absent. A legacy file of
// any other size than 32 bytes fails and stays. Called before every cloud backup and restore.
[[nodiscard]] base::Error MigrateLegacyCloudBackupKey(const std::string& legacy_key_path,
                                                      const std::string& keyring_path,
                                                      base::Clock& clock = base::RealClock(),
                                                      base::Logger& logger = base::DiscardLogger());

}  // namespace torvelin::nativebackup
