#pragma once
// Canonical CBOR encoding and strict decoding. Everything one device signs or binds as
// authenticated data for another is built with the canonical encoder, so both sides produce the
// same bytes. Both modes are immutable once built and safe to share between threads.
//
// Canonical encoding (RFC 7049, section 3.9):
//   - map keys sorted length-first: the shorter encoded key first, equal lengths bytewise;
//   - integers with the shortest head;
//   - floats in the shortest of half, single and double precision that keeps the value exactly;
//     every NaN as f9 7e 00, infinities in half precision;
//   - definite lengths only, no tags;
//   - a map with two equal keys, or a text string that is not UTF-8, cannot be encoded.
// Strict decoding refuses duplicate map keys, indefinite lengths, every tag, invalid UTF-8 in
// text strings, nesting deeper and containers longer than the mode's limits, and any data after
// the one item. Records decoded through it refuse unknown fields (see cbor_record.h).

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/securewire/cbor_value.h"

namespace torvelin::securewire {

// Codec errors; every decoding failure wraps one of them (with its own context), testable with
// base::Is.
inline const base::Error ErrCBORMalformed = base::NewError("cbor: malformed data");
inline const base::Error ErrCBORExtraneousData = base::NewError("cbor: extraneous data");
inline const base::Error ErrCBORDuplicateKey = base::NewError("cbor: duplicate map key");
inline const base::Error ErrCBORIndefiniteLength =
    base::NewError("cbor: indefinite-length item not allowed");
inline const base::Error ErrCBORTag = base::NewError("cbor: tag not allowed");
inline const base::Error ErrCBORInvalidUTF8 = base::NewError("cbor: invalid UTF-8 text string");
inline const base::Error ErrCBORLimit = base::NewError("cbor: limit exceeded");
inline const base::Error ErrCBORUnknownField = base::NewError("cbor: unknown field");
inline const base::Error ErrCBORTypeMismatch = base::NewError("cbor: type mismatch");

// The canonical encoding mode.
class EncMode {
 public:
  base::Result<std::vector<uint8_t>> Marshal(const Value& v) const;
};

// Settings of a strict decoding mode. The defaults are the shared strict mode's.
// The deepest nesting limit a mode may set. The decoder, the encoder and the value's destructor
// each recurse once per level; 1024 levels stay far inside a thread's stack (also under the
// sanitizers), while tens of thousands overflow it.
inline constexpr int kMaxNestedLevelsLimit = 1024;

struct DecOptions {
  int MaxNestedLevels = 32;  // arrays and maps, the outermost counting as level 1
  int MaxArrayElements = 2048;
  int MaxMapPairs = 2048;
  // Records decoded through Unmarshal with this mode: a map key must name its field exactly;
  // otherwise a key that names a field only without regard to case is taken for that field.
  bool ExactFieldNames = false;
};

class DecMode {
 public:
  // Fails when a limit is outside 1..2^31-1 (or the depth outside 1..kMaxNestedLevelsLimit).
  static base::Result<DecMode> Make(const DecOptions& options);
  // Make for fixed settings, which failing to build is a programming error: the program stops at
  // once with the reason.
  static DecMode MakeOrDie(const DecOptions& options);

  // Decodes exactly one data item that spans all of data.
  base::Result<Value> Decode(std::span<const uint8_t> data) const;

  const DecOptions& Options() const { return options_; }

 private:
  explicit DecMode(const DecOptions& options) : options_(options) {}
  DecOptions options_;
};

// The process-wide modes, built on first use and never changed.
const EncMode& CanonicalEncMode();
const DecMode& StrictDecMode();

// The value in the canonical encoding mode.
base::Result<std::vector<uint8_t>> Canonical(const Value& v);

}  // namespace torvelin::securewire
