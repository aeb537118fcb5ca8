#pragma once
// The gzip members of the daily log archives: one member is appended per closed log, with the
// log's file name and modification time in its header, and members are read back one at a time
// to tell which closed logs an archive already holds.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/platform/file.h"

namespace torvelin::daemon {

// A member's identity: the file name in its header and the SHA-256 of its uncompressed body.
struct GzipMemberID {
  std::string Name;
  base::Sha256Digest Digest{};

  friend bool operator==(const GzipMemberID&, const GzipMemberID&) = default;
};

// Appends to out one gzip member of everything src yields, compressed at the fastest level, with
// name and mtime (Unix seconds) in the header. Returns the SHA-256 of the bytes compressed.
base::Result<base::Sha256Digest> WriteGzipMember(platform::Writer& out, platform::Reader& src,
                                                 const std::string& name, int64_t mtime_unix);

// The identities of the members of an archive, in order, skipping members without a header name.
// A damaged member or an archive that ends inside one fails.
base::Result<std::vector<GzipMemberID>> ReadGzipMemberIDs(platform::Reader& archive);

}  // namespace torvelin::daemon
