#pragma once
// What the small crash-safe records of the outbound publisher share: the text rules of their
// fields, the domain-tagged SHA-256, the canonical JSON form a record is hashed and stored in, and
// the bounded, link-refusing read of a record file.
//
// A JSON record's checksum is the digest text of SHA-256 over its kind's tag, one zero byte and
// the canonical JSON of the record without its checksum member (every record type here declares
// its `checksum` last and left out when empty, so the unsigned view is the record with an empty
// checksum). The stored file is the canonical JSON of the whole record, written atomically with
// mode 0600. The checksum detects damage and torn writes; it is no authentication.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/remote/inboundstore/canonical_record.h"

namespace torvelin::remote::outbound {

// Exactly 64 characters of 0-9 and a-f. Upper case is not a digest text.
bool ValidateWatermarkDigest(std::string_view s);
// 1 to max bytes, no byte below 0x20 and none 0x7F (bytes that are not valid UTF-8 pass: they
// read as U+FFFD).
bool PrintableText(std::string_view s, size_t max);
// 1 to max bytes, none of 0x00, 0x0D and 0x0A.
bool SingleLineText(std::string_view s, size_t max);
// ASCII lower case of the letters A-Z; other bytes unchanged.
std::string LowerASCII(std::string_view s);

// SHA-256 over tag, one zero byte and payload, as a digest text.
std::string DomainHashHex(std::string_view tag, std::string_view payload);

// The checksum of rec under tag: the canonical JSON of rec with its checksum emptied.
template <class R>
base::Result<std::string> RecordChecksum(std::string_view tag, R rec) {
  rec.Checksum.clear();
  TV_ASSIGN_OR_RETURN(std::string body, remote::inboundstore::EncodeCanonical(rec));
  return DomainHashHex(tag, body);
}

// rec (normalised and valid) with its checksum set, and its stored bytes; none when the encoding
// fails or exceeds ceiling bytes.
template <class R>
base::Result<std::string> SealRecord(std::string_view tag, R& rec, size_t ceiling,
                                     const base::Error& too_large) {
  auto sum = RecordChecksum(tag, rec);
  if (!sum) return std::unexpected(too_large);
  rec.Checksum = *sum;
  auto bytes = remote::inboundstore::EncodeCanonical(rec);
  if (!bytes || bytes->empty() || bytes->size() > ceiling) return std::unexpected(too_large);
  return bytes;
}

// Decodes exactly one JSON object of R's shape (member names in any letter case, no foreign
// member, nothing but white space after it).
template <class R>
bool DecodeRecordJson(std::string_view data, R* out) {
  return static_cast<bool>(remote::inboundstore::DecodeCanonical(data, out, /*exact=*/false));
}

// A record file read from a directory: its bytes, or why not.
struct RecordFile {
  std::string Data;
  base::Error Err;      // a file-system failure (a missing file: base::ErrNotExist)
  bool Unsafe = false;  // not a regular file (link, FIFO, directory...), empty or above ceiling
};

// Reads name in the directory dirfd without following a link and without blocking on a FIFO.
RecordFile ReadRecordAt(int dirfd, std::string_view name, size_t ceiling);
// The same for the file name in the directory at dir (a missing directory: ErrNotExist).
RecordFile ReadRecordIn(const std::string& dir, std::string_view name, size_t ceiling);

// Calls each with the name and bytes of every NAME.json record directly in dir, in listing order
// (folders and other names are passed over: an interrupted atomic write leaves NAME.json.tmp.X,
// whose extension is not .json). A missing dir lists nothing. An entry that vanished since the
// listing, or is a link, FIFO, empty or above ceiling, fails the listing with unsafe; the first
// error of each ends it.
base::Error ForEachRecordIn(
    const std::string& dir, size_t ceiling, const base::Error& unsafe,
    const std::function<base::Error(std::string_view name, const std::string& data)>& each);

}  // namespace torvelin::remote::outbound
