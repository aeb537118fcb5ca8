#pragma once
// The one canonical-record helper of the durable stores: checksummed JSON records written through
// the field-table codec in its compact, deterministic form (members in table order, strings escaped
// as base::AppendJsonString does, <, > and & as \u003c, \u003e and \u0026), read back strictly
// (unknown members refused, nothing but white space after the object) and, where a store requires
// it, only in exactly the bytes its writer produces. Also the shared character rules of identifiers
// that cross the relay boundary, domain-separated SHA-256 and the length-prefixed key digests of
// file names.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"

namespace torvelin::remote::inboundstore {

// A printable token of min..max bytes: every byte from '!' (33) to '~' (126).
bool ValidPrintable(std::string_view s, size_t min, size_t max);
// The lower-case hex SHA-256 of s.
inline std::string HexSha256(std::string_view s) { return base::Sha256Hex(s); }

// SHA-256 over tag, one zero byte and body.
base::Sha256Digest DomainSha256(std::string_view tag, std::string_view body);

// SHA-256 over tag, one zero byte and then each added part: a string as its length in an unsigned
// 64-bit big-endian integer followed by its bytes, a number as an unsigned 64-bit big-endian
// integer.
class KeyDigest {
 public:
  explicit KeyDigest(std::string_view tag);
  KeyDigest& Add(std::string_view s);
  KeyDigest& AddU64(uint64_t v);
  std::string Hex();

 private:
  base::Sha256 h_;
};

// The compact canonical encoding of a record.
template <class R>
base::Result<std::string> EncodeCanonical(const R& rec) {
  return base::EncodeJson(rec);
}

// Why a record did not decode.
enum class DecodeFault {
  kNone,
  kDecode,        // not one JSON object of the record's shape (syntax, type, unknown member)
  kTrailing,      // something other than white space after the object
  kNonCanonical,  // decodes, but its canonical encoding differs from the bytes read
};

struct DecodeOutcome {
  DecodeFault Fault = DecodeFault::kNone;
  base::Error Cause;  // the decoder's own error for kDecode
  explicit operator bool() const { return Fault == DecodeFault::kNone; }
};

namespace internal {
// Splits data into the first JSON value (syntax checked, duplicate keys refused when asked) and
// what follows it.
base::Result<size_t> FirstValueEnd(std::string_view data, bool reject_duplicates);
bool OnlyWhiteSpace(std::string_view s);
}  // namespace internal

// Decodes one object into *out, refusing members the record (at any depth) does not have. With
// exact set the bytes must be exactly EncodeCanonical(*out).
template <class R>
DecodeOutcome DecodeCanonical(std::string_view data, R* out, bool exact) {
  auto end = internal::FirstValueEnd(data, exact);
  if (!end) return {DecodeFault::kDecode, end.error()};
  base::JsonReadOptions opts;
  opts.RejectUnknownFields = true;
  opts.RejectDuplicateKeys = exact;
  if (base::Error err = base::DecodeJson(data.substr(0, *end), out, opts)) {
    return {DecodeFault::kDecode, err};
  }
  if (!internal::OnlyWhiteSpace(data.substr(*end))) return {DecodeFault::kTrailing, {}};
  if (exact) {
    auto again = EncodeCanonical(*out);
    if (!again || *again != data) return {DecodeFault::kNonCanonical, {}};
  }
  return {};
}

// The checksum input of a record: its canonical encoding with the checksum member set to `blank`
// (still written), hashed under tag.
template <class R, class C>
base::Result<base::Sha256Digest> RecordChecksum(std::string_view tag, R rec, C R::* checksum,
                                                C blank) {
  rec.*checksum = std::move(blank);
  TV_ASSIGN_OR_RETURN(std::string body, EncodeCanonical(rec));
  return DomainSha256(tag, body);
}

}  // namespace torvelin::remote::inboundstore
