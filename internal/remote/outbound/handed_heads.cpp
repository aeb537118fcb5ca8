/*
 * Keeps one small file per artifact branch whose whole content is an event hash. Record checks the
 * hash and replaces the file, and Lookup rebuilds the same name from the same pair and reads it
 * back. Nothing is cached in memory, so each answer comes from the disk.
 */
#include "internal/remote/outbound/handed_heads.h"

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/remote/outbound/durable_record.h"

namespace torvelin::remote::outbound {
namespace {

constexpr std::string_view kHandedHeadTag = "torvelin/handed-head/v1";
constexpr std::string_view kHandedHeadExt = ".head";
// Also the read ceiling: a longer file comes back as Unsafe, a shorter one fails the digest check.
constexpr size_t kHandedHeadBytes = 64;

// The zero byte keeps "ab" with "c" apart from "a" with "bc". An empty branch and "main" share one
// file.
std::string NameOf(std::string_view artifact_id, std::string_view branch) {
  std::string key(artifact_id);
  key.push_back('\0');
  key.append(branch.empty() ? std::string_view("main") : branch);
  return DomainHashHex(kHandedHeadTag, key) + std::string(kHandedHeadExt);
}

}  // namespace

base::Error HandedHeadStore::Init() {
  if (Root.empty()) return base::NewError("handed heads: no folder");
  return base::MkdirAll(Root, 0700);
}

base::Error HandedHeadStore::Record(std::string_view artifact_id, std::string_view branch,
                                    std::string_view event_hash) {
  // Folded before the check, because the digest check refuses upper case.
  const std::string hash = LowerASCII(event_hash);
  if (artifact_id.empty() || !ValidateWatermarkDigest(hash)) {
    return base::NewError("handed heads: invalid record");
  }
  return atomicfile::ReplaceFile(base::filepath::Join({Root, NameOf(artifact_id, branch)}), hash,
                                 0600);
}

base::Result<std::optional<std::string>> HandedHeadStore::Lookup(std::string_view artifact_id,
                                                                 std::string_view branch) const {
  RecordFile f = ReadRecordIn(Root, NameOf(artifact_id, branch), kHandedHeadBytes);
  if (f.Err) {
    if (base::Is(f.Err, base::ErrNotExist)) return std::nullopt;
    return std::unexpected(f.Err);
  }
  // A damaged record names no event: the head counts as not taken and goes out again.
  if (f.Unsafe || !ValidateWatermarkDigest(f.Data)) return std::nullopt;
  return f.Data;
}

}  // namespace torvelin::remote::outbound
