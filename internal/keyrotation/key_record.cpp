/*
 * Turns a key record into file bytes and back, and computes the digest stored inside it. Encoding
 * does not set that digest: a writer calls KeyRecordDigest, stores the result and then encodes,
 * and decoding repeats both steps to compare.
 */
#include "internal/keyrotation/key_record.h"

#include <algorithm>

#include "internal/crypto/secret.h"
#include "internal/identity/codec.h"
#include "internal/keyrotation/rotation.h"
#include "internal/securewire/errors.h"

namespace torvelin::keyrotation {

base::Result<Bytes32> KeyRecordDigest(const NamespaceKeyRecordV1& record) {
  // A digest cannot cover itself, so the field is zeroed in a copy. That copy holds the key too
  // and is wiped before the return.
  NamespaceKeyRecordV1 zeroed = record;
  zeroed.RecordDigest = Bytes32{};
  auto digest = RotationDigest(kDomainKeyRecord, zeroed);
  crypto::Wipe(zeroed.Snapshot.Key);
  return digest;
}

base::Result<std::vector<uint8_t>> EncodeKeyRecord(const NamespaceKeyRecordV1& record) {
  return identity::Encode(record);
}

base::Result<NamespaceKeyRecordV1> DecodeKeyRecord(std::span<const uint8_t> data) {
  if (data.size() > kMaxKeyRecordBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  NamespaceKeyRecordV1 record;
  TV_TRY(identity::Decode(data, &record));
  // Wipes the record's copy of the key on every refusal.
  const auto refuse = [&record] {
    crypto::Wipe(record.Snapshot.Key);
    return std::unexpected(securewire::ErrMetadataMismatch);
  };
  auto again = EncodeKeyRecord(record);
  if (!again) return refuse();
  // Compared before the wipe, because the second buffer also holds the key in clear.
  const bool same = std::ranges::equal(*again, data);
  crypto::Wipe(*again);
  if (!same) return refuse();
  const auto digest = KeyRecordDigest(record);
  if (!digest || record.Version != 1 || *digest != record.RecordDigest ||
      !record.Snapshot.Finalized || crypto::IsAllZero(record.Snapshot.Key)) {
    return refuse();
  }
  return record;
}

}  // namespace torvelin::keyrotation
