#pragma once
// The keyring's encoding, identifiers and validation, shared inside the package with the cloud
// archive format, which uses the same CBOR modes.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/nativebackup/cloud_keyring.h"
#include "internal/securewire/cbor.h"

namespace torvelin::nativebackup {

// Domain labels of the hashed and derived values.
inline constexpr std::string_view kCloudMasterKeyIDLabel = "torvelin/native-cloud/master-key-id/v2";
inline constexpr std::string_view kCloudKeyringLabel = "torvelin/native-cloud/keyring/v2";

inline constexpr std::uint16_t kCloudKeyringVersion = 2;
inline constexpr size_t kMaxCloudKeys = 256;
// The largest keyring file, in bytes; readers read at most one byte more.
inline constexpr std::int64_t kMaxCloudKeyringBytes = 32768;
// How far a key or archive may have been created ahead of the reader's clock, in seconds.
inline constexpr std::int64_t kMaxCloudClockSkewSeconds = 86400;

// The strict decoding mode of the keyring and the archive records: no duplicate keys, tags or
// indefinite lengths, at most 1,024 array elements and map pairs, nesting at most 32.
const securewire::DecMode& CloudCborDecMode();

// How a creation time more than kMaxCloudClockSkewSeconds ahead of now_unix is met. With no
// logger it is refused: the record is about to be written. With one it is logged there and
// accepted: the record was read back, and a clock that once ran fast must not lock the user out
// of the keyring, and with it every archive, once the clock is put right.
struct CloudClockCheck {
  std::int64_t NowUnix = 0;
  base::Logger* LogFuture = nullptr;
};

// SHA-256 of canonical CBOR ["torvelin/native-cloud/master-key-id/v2", key].
base::Result<CloudKeyID> KeyIDFor(std::span<const std::uint8_t, 32> key);
// SHA-256 of canonical CBOR ["torvelin/native-cloud/keyring/v2", ring with a zero checksum];
// the given Checksum is ignored.
base::Result<std::array<std::uint8_t, 32>> KeyringChecksum(const CloudBackupKeyRingV2& ring);
// The first rule ring breaks, or success.
[[nodiscard]] base::Error ValidateKeyring(const CloudBackupKeyRingV2& ring,
                                          const CloudClockCheck& clock);
// Fills in ring.Checksum and returns the file bytes; validates nothing.
base::Result<std::vector<std::uint8_t>> EncodeKeyring(CloudBackupKeyRingV2& ring);
// Size check, strict decode ("nativebackup: decode cloud keyring: " and the decoder's text),
// validation.
base::Result<CloudBackupKeyRingV2> DecodeKeyring(std::span<const std::uint8_t> data,
                                                 const CloudClockCheck& clock);
// A keyring of one current key, generation 1, created at now_unix.
base::Result<CloudBackupKeyRingV2> NewCloudKeyring(std::span<const std::uint8_t, 32> key,
                                                   std::int64_t now_unix);

// The record whose KeyID is the keyring's CurrentKeyID (the first in list order), or
// ErrCurrentCloudKeyAbsent.
base::Result<CloudBackupKeyRecordV2> CurrentKey(const CloudBackupKeyRingV2& ring);
// The first record with that KeyID, current or retired, or ErrArchiveCloudKeyUnavailable.
base::Result<CloudBackupKeyRecordV2> KeyByID(const CloudBackupKeyRingV2& ring,
                                             const CloudKeyID& id);
// The first 8 bytes of the key's SHA-256 in 16 lower-case hex digits: how version 1 archives
// name their key.
std::string LegacyKeyID(std::span<const std::uint8_t, 32> key);
// Whether a failed load may succeed when repeated. On Linux a keyring is installed by a
// no-replace rename, which shows the whole file or none; only where the file system lacks that
// rename is it installed by link and unlink, and for that moment it has two names, which the
// one-link check refuses (privatefs::ErrUnsafeFileIdentity). Every other failure is final.
bool TransientCloudKeyringLoadError(const base::Error& err);

}  // namespace torvelin::nativebackup
