#pragma once
// The payload of a cloud archive: a snapshot directory packed as a tar stream inside one gzip
// member, and such a stream unpacked into a new private directory.
//
// The stream holds one entry per object below the snapshot directory, in walk order (within each
// directory by name, byte order; a directory's entry right before its contents): directories as
// type '5' with permission bits 0700, files as type '0' with 0600, each with its modification
// time to the second and no owner, link or device. Names are paths relative to the snapshot
// directory with "/" separators and no leading "./" or trailing "/", each accepted by
// SafeTarName. The gzip member is written at the fastest level.
//
// Member names follow the native archive rule (safepath::ValidateNativeArchiveName): these
// archives are sealed under a key that never leaves this device and are unpacked only here, so a
// snapshot of a file the agents may name `notes:x.md` packs like any other. A name the rule
// refuses (one a snapshot never holds) fails the packing.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::nativebackup {

// Limits of the unpacker.
inline constexpr std::int64_t kMaxArchiveEntries = 1000000;

// The compressed stream a packing wrote: its length and lower-case hex SHA-256.
struct PackedPayload {
  std::int64_t Bytes = 0;
  std::string SHA256;
};

// Whether name may name an entry of the payload (safepath::ValidateNativeArchiveName).
bool SafeTarName(std::string_view name);

// Packs snapshot_dir into out. Links anywhere fail with ErrSourceLinksNotAllowed, devices, pipes
// and sockets with ErrSpecialSourceFile, refused names with ErrUnsafeArchivePath; the context is
// checked before each object and around each piece of a file's content (its budget, if any, is
// honoured). A file whose size changes while it is read fails the tar writer. After a failure
// out holds an unusable partial stream.
base::Result<PackedPayload> WriteSnapshotTarGzContext(const base::Context& ctx,
                                                      const std::string& snapshot_dir,
                                                      platform::Writer& out);

// Unpacks a payload stream into dest_dir, created owner-only when missing (with its missing
// parents). At most byte_bound + 1 bytes of in are read; at most kMaxArchiveEntries entries and
// byte_bound bytes of file content are taken. Only files and directories under names SafeTarName
// accepts are made, all owner-only and below dest_dir; a file that exists already fails the
// exclusive create. After the tar end-of-archive marker the gzip stream is read to its end, so
// its trailer is checked and in has been read to its end when this returns successfully. A
// failure leaves what was made so far; the caller removes the directory.
[[nodiscard]] base::Error ExtractSnapshotTarGzReader(platform::Reader& in,
                                                     const std::string& dest_dir,
                                                     std::int64_t byte_bound);

}  // namespace torvelin::nativebackup
