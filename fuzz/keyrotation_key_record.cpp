// The reader of namespace key record files (current.cbor and the version files). No crash; an
// accepted record is exactly its own canonical encoding, with a recomputing digest, a finalized
// snapshot and a non-zero key, and reads back to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/crypto/secret.h"
#include "internal/keyrotation/key_record.h"

using namespace torvelin;
using namespace torvelin::keyrotation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto record = DecodeKeyRecord(bytes);
  if (!record) return 0;
  FUZZ_CHECK(record->Version == 1 && record->Snapshot.Finalized &&
                 !crypto::IsAllZero(record->Snapshot.Key),
             "a malformed record was accepted");
  const auto digest = KeyRecordDigest(*record);
  FUZZ_CHECK(digest.has_value() && *digest == record->RecordDigest,
             "an accepted record's digest does not recompute");
  const auto again = EncodeKeyRecord(*record);
  FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, bytes),
             "an accepted record is not its own encoding");
  const auto back = DecodeKeyRecord(*again);
  FUZZ_CHECK(back.has_value() && *back == *record, "the record does not read back to itself");
  return 0;
}
