#pragma once
// Cloud archives: a native snapshot leaves the device only as one file that holds the snapshot
// directory as a gzip-compressed tar stream, sealed in 1 MiB chunks with AES-256-GCM.
//
// Version 2 (written): each archive has its own key, derived with HKDF-SHA256 from the keyring's
// current master key and a random salt in the header. The SHA-256 of the header's exact bytes is
// bound into every chunk's additional data, a chunk's nonce is its position, and a sealed final
// record carries the chunk count, the plaintext length and the plaintext's SHA-256: any change,
// reordering, truncation or extension of the file is detected. Version 1 archives of earlier
// releases, sealed under the master key itself, are still read; they authenticate each chunk but
// neither the chunk count nor the end.
//
// Both operations stream, holding one chunk at a time whatever the snapshot's size, and report
// the lengths and SHA-256 digests of the payload and of the archive file from the same pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kCloudArchiveAlgorithm = "AES-256-GCM-HKDF-SHA256";
// The largest archive file and payload either operation takes, in bytes (64 GiB).
inline constexpr std::int64_t kMaxCloudArchiveBytes = std::int64_t{64} << 30;

// What an encryption or decryption did.
struct CloudArchiveResult {
  // The header's algorithm: kCloudArchiveAlgorithm, or a version 1 header's text.
  std::string Algorithm;
  // Version 2: the master key's identifier in 64 lower-case hex digits. Version 1: the header's
  // legacy key identifier.
  std::string KeyID;
  std::int64_t PlainBytes = 0;      // the payload stream (the gzip-compressed tar)
  std::string PlainSHA256;          // lower-case hex
  std::int64_t EncryptedBytes = 0;  // the archive file written, or the bytes read from it
  std::string CipherSHA256;         // lower-case hex
};

// Writes a version 2 archive of the whole of snapshot_dir at encrypted_path, replacing any file
// there, under the current key of the keyring at key_path (created on first use). The archive's
// folder is created owner-only when missing. The archive is written to a temporary file beside
// it and renamed into place only when complete and flushed; every failure, a cancellation too,
// leaves no new file.
base::Result<CloudArchiveResult> EncryptSnapshotDirContext(const base::Context& ctx,
                                                           const std::string& snapshot_dir,
                                                           const std::string& encrypted_path,
                                                           const std::string& key_path);

// Reads a version 1 or 2 archive, authenticates it and unpacks the snapshot into dest_dir
// (created owner-only when missing; see ExtractSnapshotTarGzReader for what it may hold). The
// keyring at key_path must exist. The payload is read to its authenticated end before success
// is reported. A failure part-way leaves the files already unpacked: callers unpack into a fresh
// folder and remove it. Keys or archives created more than a day ahead of this device's clock
// are logged to logger and accepted.
base::Result<CloudArchiveResult> DecryptSnapshotArchive(
    const std::string& archive_path, const std::string& dest_dir, const std::string& key_path,
    base::Logger& logger = base::DiscardLogger());

}  // namespace torvelin::nativebackup
