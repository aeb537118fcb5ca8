#pragma once
// The records of a namespace key rotation. A namespace sealed with a shared key (key mode
// "namespace-key-v1") gets a new key version whenever its roster changes who may read. Two signed
// records carry it: the rotation statement, signed by a threshold of the previous roster's
// authorities, binds the old and the new version to the roster transition and the exact devices
// removed, added and changed; the key manifest, signed by one leader device of the new roster,
// carries the new key wrapped once per device of the new roster and once for the account's
// recovery key.
//
// Every record is written in the canonical CBOR form of the trust chain (identity/codec.h): a map
// keyed by the text keys of its field table, every field written, fixed-width byte arrays as byte
// strings of that width, an absent list as null and an empty one as []. The field tables are in
// the records' declaration order, which is also the order of their JSON form inside a device
// transition plan. Nothing here issues statements or manifests: they arrive signed from another
// device and are verified (rotation.h).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/identity/records.h"

namespace torvelin::keyrotation {

using identity::Bytes32;
using identity::Bytes64;
using identity::List;
using Bytes24 = std::array<uint8_t, 24>;

// Digest and signature domains: each hashes or signs the canonical array [domain, values...].
inline constexpr std::string_view kDomainRosterTransitionBinding =
    "torvelin/roster-transition-binding/v1";
inline constexpr std::string_view kDomainStatementHash =
    "torvelin/namespace-rotation-statement-hash/v1";
inline constexpr std::string_view kDomainManifestHash = "torvelin/namespace-key-manifest-hash/v1";
inline constexpr std::string_view kDomainStatementSignature =
    "torvelin/namespace-rotation-statement/v1";
inline constexpr std::string_view kDomainManifestSignature = "torvelin/namespace-key-manifest/v1";
inline constexpr std::string_view kDomainWrapContext = "torvelin/namespace-key-wrap-context/v2";
// The HKDF salt prefix and info prefix of a wrap (raw bytes, not CBOR).
inline constexpr std::string_view kWrapSaltPrefix = "torvelin/namespace-key-wrap-salt/v2";
inline constexpr std::string_view kWrapInfoPrefix = "torvelin/namespace-key-wrap/v2";

inline constexpr std::string_view kRecipientDevice = "device";
inline constexpr std::string_view kRecipientRecovery = "recovery";
inline constexpr std::string_view kRecoveryRecipientID = "account-recovery";

// A sealed key: 32 bytes of key and the 16-byte Poly1305 tag.
inline constexpr size_t kWrappedKeyCiphertextBytes = 48;
// The highest key version a statement may replace (2^63 - 1, exclusive).
inline constexpr uint64_t kMaxKeyVersion = 9'223'372'036'854'775'807ULL;

// The signed body of a rotation.
struct RotationStatementUnsignedV1 {
  uint16_t Version = 0;
  std::string NamespaceID;  // the new roster's scope ID
  uint64_t PreviousVersion = 0;
  uint64_t NewVersion = 0;  // PreviousVersion + 1
  Bytes32 PreviousRosterHash{};
  uint64_t NewRosterEpoch = 0;
  Bytes32 NewRosterHash{};
  uint64_t PreviousAccessGeneration = 0;
  Bytes32 PreviousAccessSetHash{};
  uint64_t NewAccessGeneration = 0;
  Bytes32 NewAccessSetHash{};
  Bytes32 RosterTransitionHash{};
  Bytes32 AuthorityStateHash{};        // the new roster's
  uint64_t AuthorityEpoch = 0;         // the new roster's
  List<std::string> RemovedDeviceIDs;  // each list ascending bytewise; absent when empty
  List<std::string> AddedDeviceIDs;
  List<std::string> ChangedDeviceIDs;
  int64_t IssuedAtUnix = 0;
  int64_t ExpiresAtUnix = 0;
  Bytes32 Nonce{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RotationStatementUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("namespaceId", &R::NamespaceID),
                      Field("previousVersion", &R::PreviousVersion),
                      Field("newVersion", &R::NewVersion),
                      Field("previousRosterHash", &R::PreviousRosterHash),
                      Field("newRosterEpoch", &R::NewRosterEpoch),
                      Field("newRosterHash", &R::NewRosterHash),
                      Field("previousAccessGeneration", &R::PreviousAccessGeneration),
                      Field("previousAccessSetHash", &R::PreviousAccessSetHash),
                      Field("newAccessGeneration", &R::NewAccessGeneration),
                      Field("newAccessSetHash", &R::NewAccessSetHash),
                      Field("rosterTransitionHash", &R::RosterTransitionHash),
                      Field("authorityStateHash", &R::AuthorityStateHash),
                      Field("authorityEpoch", &R::AuthorityEpoch),
                      Field("removedDeviceIds", &R::RemovedDeviceIDs),
                      Field("addedDeviceIds", &R::AddedDeviceIDs),
                      Field("changedDeviceIds", &R::ChangedDeviceIDs),
                      Field("issuedAtUnix", &R::IssuedAtUnix),
                      Field("expiresAtUnix", &R::ExpiresAtUnix),
                      Field("nonce", &R::Nonce)};
  }
  friend bool operator==(const RotationStatementUnsignedV1&,
                         const RotationStatementUnsignedV1&) = default;
};

// A rotation statement with its signers (strictly ascending key IDs) and one signature each.
struct SignedRotationStatementV1 {
  RotationStatementUnsignedV1 Statement;
  List<Bytes32> SignerKeyIDs;
  List<Bytes64> Signatures;

  static constexpr auto Fields() {
    using base::Field;
    using R = SignedRotationStatementV1;
    return std::tuple{Field("statement", &R::Statement), Field("signerKeyIds", &R::SignerKeyIDs),
                      Field("signatures", &R::Signatures)};
  }
  friend bool operator==(const SignedRotationStatementV1&,
                         const SignedRotationStatementV1&) = default;
};

// One sealed copy of a namespace key.
struct NamespaceWrappedKeyV2 {
  Bytes32 EphemeralPublic{};        // the sender's one-time X25519 public key
  Bytes24 Nonce{};                  // XChaCha20-Poly1305
  std::vector<uint8_t> Ciphertext;  // kWrappedKeyCiphertextBytes when well formed

  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceWrappedKeyV2;
    return std::tuple{Field("ephemeralPublic", &R::EphemeralPublic), Field("nonce", &R::Nonce),
                      Field("ciphertext", &R::Ciphertext)};
  }
  friend bool operator==(const NamespaceWrappedKeyV2&, const NamespaceWrappedKeyV2&) = default;
};

// One recipient's copy: a device of the new roster or the account's recovery key.
struct WrappedKeyEntryV2 {
  std::string RecipientType;  // kRecipientDevice or kRecipientRecovery
  std::string RecipientID;    // the device ID, or kRecoveryRecipientID
  Bytes32 RecipientWrapKeyID{};
  NamespaceWrappedKeyV2 Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = WrappedKeyEntryV2;
    return std::tuple{
        Field("recipientType", &R::RecipientType), Field("recipientId", &R::RecipientID),
        Field("recipientWrapKeyId", &R::RecipientWrapKeyID), Field("wrapped", &R::Wrapped)};
  }
  friend bool operator==(const WrappedKeyEntryV2&, const WrappedKeyEntryV2&) = default;
};

// The signed body of a key manifest; every value but the leader and the entries repeats the
// statement it belongs to.
struct NamespaceKeyManifestUnsignedV1 {
  uint16_t Version = 0;
  Bytes32 StatementHash{};
  std::string NamespaceID;
  uint64_t KeyVersion = 0;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  uint64_t IssuedRosterEpoch = 0;
  Bytes32 IssuedRosterHash{};
  Bytes32 AuthorityStateHash{};
  std::string LeaderDeviceID;
  Bytes32 LeaderSigningKeyID{};
  List<WrappedKeyEntryV2> Wrapped;  // ascending by (type, NUL, ID)

  static constexpr auto Fields() {
    using base::Field;
    using R = NamespaceKeyManifestUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("statementHash", &R::StatementHash),
                      Field("namespaceId", &R::NamespaceID),
                      Field("keyVersion", &R::KeyVersion),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash),
                      Field("issuedRosterEpoch", &R::IssuedRosterEpoch),
                      Field("issuedRosterHash", &R::IssuedRosterHash),
                      Field("authorityStateHash", &R::AuthorityStateHash),
                      Field("leaderDeviceId", &R::LeaderDeviceID),
                      Field("leaderSigningKeyId", &R::LeaderSigningKeyID),
                      Field("wrapped", &R::Wrapped)};
  }
  friend bool operator==(const NamespaceKeyManifestUnsignedV1&,
                         const NamespaceKeyManifestUnsignedV1&) = default;
};

struct SignedNamespaceKeyManifestV1 {
  NamespaceKeyManifestUnsignedV1 Manifest;
  Bytes64 Signature{};  // the leader's

  static constexpr auto Fields() {
    using base::Field;
    using R = SignedNamespaceKeyManifestV1;
    return std::tuple{Field("manifest", &R::Manifest), Field("signature", &R::Signature)};
  }
  friend bool operator==(const SignedNamespaceKeyManifestV1&,
                         const SignedNamespaceKeyManifestV1&) = default;
};

// The additional data of one wrap; never stored, rebuilt by the reader from the manifest and the
// entry it opens.
struct WrapContextV2 {
  std::string NamespaceID;
  uint64_t KeyVersion = 0;
  Bytes32 StatementHash{};
  std::string RecipientType;
  std::string RecipientID;
  Bytes32 RecipientWrapKeyID{};
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = WrapContextV2;
    return std::tuple{Field("namespaceId", &R::NamespaceID),
                      Field("keyVersion", &R::KeyVersion),
                      Field("statementHash", &R::StatementHash),
                      Field("recipientType", &R::RecipientType),
                      Field("recipientId", &R::RecipientID),
                      Field("recipientWrapKeyId", &R::RecipientWrapKeyID),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash)};
  }
  friend bool operator==(const WrapContextV2&, const WrapContextV2&) = default;
};

// What the roster transition hash binds.
struct RosterTransitionBindingV1 {
  std::string NamespaceID;
  uint64_t PreviousEpoch = 0;
  Bytes32 PreviousRosterHash{};
  uint64_t NewEpoch = 0;
  Bytes32 NewRosterHash{};
  Bytes32 AuthorityStateHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RosterTransitionBindingV1;
    return std::tuple{Field("namespaceId", &R::NamespaceID),
                      Field("previousEpoch", &R::PreviousEpoch),
                      Field("previousRosterHash", &R::PreviousRosterHash),
                      Field("newEpoch", &R::NewEpoch),
                      Field("newRosterHash", &R::NewRosterHash),
                      Field("authorityStateHash", &R::AuthorityStateHash)};
  }
};

}  // namespace torvelin::keyrotation
