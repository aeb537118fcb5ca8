#pragma once
// The cloud archive format: the version 2 writer and the readers of versions 1 and 2.
//
// Version 2 file (integers unsigned, big-endian):
//   magic "TORVELIN-NATIVE-BACKUP-CLOUD-2\n" (31 bytes) | header length H (4, 1..65,536) |
//   header (canonical CBOR CloudArchiveHeaderV2) | chunks: length L (4, 16..1,048,592) and L
//   bytes of AES-GCM output | end marker: length 0 (4) | final record length F (4, 16..4,096) |
//   sealed canonical CBOR CloudFinalV2 | nothing more.
// Chunk i is sealed under the archive key with nonce NonceFor(i) and additional data
// AadFor("torvelin/native-cloud/chunk/v2", i, SHA-256 of the header bytes); the final record with
// the final label and the chunk count in place of i. Only the last chunk may hold less than
// 1 MiB, and it is never empty (an empty payload has no chunks).
//
// Version 1 file: magic "TORVELIN-NATIVE-BACKUP-CLOUD-1\n" | header length | a JSON header
// (CloudArchiveHeaderV1) | chunks sealed under the master key with the nonce prefix and the
// chunk number, the header bytes as additional data | end marker | nothing more.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/crypto/secret.h"
#include "internal/nativebackup/cloud_keyring.h"
#include "internal/nativebackup/cloud_keyring_internal.h"
#include "internal/platform/file.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kCloudMagicV2 = "TORVELIN-NATIVE-BACKUP-CLOUD-2\n";
inline constexpr std::string_view kCloudMagicV1 = "TORVELIN-NATIVE-BACKUP-CLOUD-1\n";
inline constexpr size_t kCloudMagicBytes = 31;
inline constexpr std::string_view kCloudArchiveV1Algorithm =
    "torvelin-native-backup-chunked-aes-256-gcm-v1";

inline constexpr std::uint16_t kCloudArchiveVersion = 2;
inline constexpr std::uint32_t kCloudChunkBytes = 1 << 20;
inline constexpr std::uint32_t kMaxCloudHeaderBytes = 65536;
inline constexpr std::uint32_t kMinSealedChunkBytes = 16;  // the tag of an empty piece
inline constexpr std::uint32_t kMaxSealedChunkBytes = kCloudChunkBytes + 16;
inline constexpr std::uint32_t kMinFinalRecordBytes = 16;
inline constexpr std::uint32_t kMaxFinalRecordBytes = 4096;
inline constexpr std::uint64_t kMaxCloudChunks = 1 << 20;

inline constexpr std::string_view kArchiveKeyLabel = "torvelin/native-cloud/archive-key/v2";
inline constexpr std::string_view kChunkLabel = "torvelin/native-cloud/chunk/v2";
inline constexpr std::string_view kFinalLabel = "torvelin/native-cloud/final/v2";

// The end of an input at a record boundary, and an input that ends inside a record.
inline const base::Error ErrCloudEndOfData = base::NewError("EOF");

struct CloudArchiveHeaderV2 {
  std::uint16_t Version = 0;
  std::string Algorithm;
  CloudKeyID MasterKeyID{};
  std::array<std::uint8_t, 32> ArchiveSalt{};
  std::uint32_t ChunkSize = 0;
  std::int64_t CreatedAtUnix = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &CloudArchiveHeaderV2::Version),
                      Field("algorithm", &CloudArchiveHeaderV2::Algorithm),
                      Field("masterKeyId", &CloudArchiveHeaderV2::MasterKeyID),
                      Field("archiveSalt", &CloudArchiveHeaderV2::ArchiveSalt),
                      Field("chunkSize", &CloudArchiveHeaderV2::ChunkSize),
                      Field("createdAtUnix", &CloudArchiveHeaderV2::CreatedAtUnix)};
  }
};

struct CloudFinalV2 {
  std::uint64_t ChunkCount = 0;
  std::uint64_t PlainBytes = 0;
  std::array<std::uint8_t, 32> PlainSHA256{};

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("chunkCount", &CloudFinalV2::ChunkCount),
                      Field("plainBytes", &CloudFinalV2::PlainBytes),
                      Field("plainSha256", &CloudFinalV2::PlainSHA256)};
  }
};

struct CloudArchiveHeaderV1 {
  int Version = 0;
  std::string Algorithm;
  std::string KeyID;
  std::int64_t ChunkSize = 0;
  std::vector<std::uint8_t> NoncePrefix;  // standard base64 in the JSON text
  base::Time CreatedAt;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &CloudArchiveHeaderV1::Version),
                      Field("algorithm", &CloudArchiveHeaderV1::Algorithm),
                      Field("keyId", &CloudArchiveHeaderV1::KeyID),
                      Field("chunkSize", &CloudArchiveHeaderV1::ChunkSize),
                      Field("noncePrefix", &CloudArchiveHeaderV1::NoncePrefix),
                      Field("createdAt", &CloudArchiveHeaderV1::CreatedAt)};
  }
};

// The bounds a reader enforces: the chunk count and the plaintext length. The archive size is
// bounded where the file is opened.
struct CloudDecryptLimits {
  std::int64_t MaxEncryptedBytes = 0;
  std::int64_t MaxPlainBytes = 0;
  std::uint64_t MaxChunks = 0;
};

using CloudNonce = std::array<std::uint8_t, 12>;

// HKDF-SHA256 of the master key with the archive salt and the info canonical CBOR
// ["torvelin/native-cloud/archive-key/v2", master key id].
base::Result<crypto::SecretArray<32>> DeriveArchiveKey(std::span<const std::uint8_t, 32> master,
                                                       std::span<const std::uint8_t, 32> salt,
                                                       const CloudKeyID& master_key_id);
// Canonical CBOR [label, header hash, chunk].
base::Result<std::vector<std::uint8_t>> AadFor(std::string_view label, std::uint64_t chunk,
                                               const base::Sha256Digest& header_hash);
// Four zero bytes, then chunk as 64 bits big-endian.
CloudNonce NonceFor(std::uint64_t chunk);
// Version, algorithm, salt, key identifier and chunk size (ErrInvalidCloudArchiveHeader), then
// the creation time (ErrInvalidCloudArchiveTimestamp, or logged; see CloudClockCheck).
[[nodiscard]] base::Error ValidateHeader(const CloudArchiveHeaderV2& header,
                                         const CloudClockCheck& clock);

// The version 2 writer: the payload written into it is sealed chunk by chunk onto out.
class CloudEncryptWriter final : public platform::Writer {
 public:
  // Writes the magic, the header length and the header (created at now_unix) before it returns.
  static base::Result<std::unique_ptr<CloudEncryptWriter>> New(platform::Writer& out,
                                                               const CloudBackupKeyRecordV2& key,
                                                               std::int64_t now_unix);
  CloudEncryptWriter(const CloudEncryptWriter&) = delete;
  CloudEncryptWriter& operator=(const CloudEncryptWriter&) = delete;

  // After Close: ErrArchiveWriterClosed.
  base::Error Write(std::string_view data) override;
  // Seals the last piece, writes the end marker and the final record. A second Close succeeds
  // without writing.
  [[nodiscard]] base::Error Close();

 private:
  CloudEncryptWriter(platform::Writer& out, const crypto::SecretArray<32>& key,
                     const base::Sha256Digest& header_hash);
  [[nodiscard]] base::Error Flush();

  platform::Writer& out_;
  crypto::SecretArray<32> key_;
  base::Sha256Digest header_hash_;
  std::uint64_t chunk_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint64_t total_ = 0;
  base::Sha256 plain_hash_;
  bool closed_ = false;
};

// The plaintext of an archive, and whether it was read to its authenticated end.
class CloudPlainReader : public platform::Reader {
 public:
  [[nodiscard]] virtual base::Error VerifyComplete() const = 0;
};

// An opened archive of either version. source is the input with the magic put back in front;
// reader reads from it and must not outlive it.
struct OpenedCloudArchive {
  std::unique_ptr<platform::Reader> Source;
  std::unique_ptr<CloudPlainReader> Reader;
  std::string Algorithm;
  std::string KeyID;
};

// Chooses the reader by the magic (an input shorter than the magic fails with the end-of-data
// errors; an unknown magic with ErrUnsupportedCloudArchive) and sets it up.
base::Result<OpenedCloudArchive> NewCloudDecryptReaderAny(platform::Reader& in,
                                                          const CloudDecryptLimits& limits,
                                                          const CloudBackupKeyRingV2& ring,
                                                          const CloudClockCheck& clock);
// The readers of each version on an input positioned at the magic, with the header they read.
base::Result<std::pair<std::unique_ptr<CloudPlainReader>, CloudArchiveHeaderV2>>
NewCloudDecryptReader(platform::Reader& in, const CloudDecryptLimits& limits,
                      const CloudBackupKeyRingV2& ring, const CloudClockCheck& clock);
base::Result<std::pair<std::unique_ptr<CloudPlainReader>, CloudArchiveHeaderV1>>
NewCloudDecryptReaderV1(platform::Reader& in, const CloudDecryptLimits& limits,
                        const CloudBackupKeyRingV2& ring);

}  // namespace torvelin::nativebackup
