#pragma once
// The record of one installed namespace key version: what the key store keeps in a version file
// and, byte-identical, in current.cbor. It holds the unwrapped key with its binding (the
// snapshot), the statement and manifest it was installed from, and a digest over all of it. The
// digest is no signature: it catches damage and foreign bytes, not a writer with the user's
// rights.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/keyrotation/records.h"

namespace torvelin::keyrotation {

inline constexpr std::string_view kDomainKeyRecord = "torvelin/namespace-key-record/v1";
// The largest record file read, in bytes.
inline constexpr size_t kMaxKeyRecordBytes = 8 * 1024 * 1024;

// One installed key version; also what every read of the store returns. Inside a record its CBOR
// keys are the field names themselves.
struct NamespaceKeySnapshot {
  std::string NamespaceID;  // the manifest's
  uint64_t Version = 0;     // the manifest's KeyVersion
  Bytes32 Key{};            // the namespace key; never all zero in a stored record
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  uint64_t IssuedRosterEpoch = 0;
  Bytes32 IssuedRosterHash{};
  Bytes32 ManifestHash{};  // of the manifest the key came from
  bool Finalized = false;  // true in every stored record

  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceKeySnapshot;
    return std::tuple{Field("NamespaceID", &R::NamespaceID),
                      Field("Version", &R::Version),
                      Field("Key", &R::Key),
                      Field("AccessGeneration", &R::AccessGeneration),
                      Field("AccessSetHash", &R::AccessSetHash),
                      Field("IssuedRosterEpoch", &R::IssuedRosterEpoch),
                      Field("IssuedRosterHash", &R::IssuedRosterHash),
                      Field("ManifestHash", &R::ManifestHash),
                      Field("Finalized", &R::Finalized)};
  }
  friend bool operator==(const NamespaceKeySnapshot&, const NamespaceKeySnapshot&) = default;
};

struct NamespaceKeyRecordV1 {
  uint16_t Version = 0;  // 1
  NamespaceKeySnapshot Snapshot;
  SignedRotationStatementV1 Statement;
  SignedNamespaceKeyManifestV1 Manifest;
  // SHA-256 of the canonical [kDomainKeyRecord, this record with RecordDigest all zero].
  Bytes32 RecordDigest{};

  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceKeyRecordV1;
    return std::tuple{Field("version", &R::Version), Field("snapshot", &R::Snapshot),
                      Field("statement", &R::Statement), Field("manifest", &R::Manifest),
                      Field("recordDigest", &R::RecordDigest)};
  }
  friend bool operator==(const NamespaceKeyRecordV1&, const NamespaceKeyRecordV1&) = default;
};

base::Result<Bytes32> KeyRecordDigest(const NamespaceKeyRecordV1& record);

// The file bytes of a record whose RecordDigest is already set.
base::Result<std::vector<uint8_t>> EncodeKeyRecord(const NamespaceKeyRecordV1& record);

// Reads the bytes of a record file. More than kMaxKeyRecordBytes is "security: resource limit
// exceeded"; the identity decoder's refusals (unknown, duplicate or case-folded keys, tags,
// indefinite lengths, more than 32 levels, 1,024 array elements or map pairs) are returned as
// they are. The record is then accepted only when it re-encodes to exactly the bytes read, its
// version is 1, its digest recomputes, its snapshot is finalized and its key is not all zero;
// otherwise "security: metadata mismatch".
base::Result<NamespaceKeyRecordV1> DecodeKeyRecord(std::span<const uint8_t> data);

}  // namespace torvelin::keyrotation
