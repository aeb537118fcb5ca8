#pragma once
// Sync-generation activation: before a device reads or writes a scope's relay stream (the account,
// or one namespace), the relay must hold an activation statement that binds the stream epoch to
// the verified roster, the authority state, the access set, the security barrier and the key mode
// the device uses, signed by at least the roster's threshold of authorities.
//
// The statement and the attestation have one canonical CBOR form, written with the trust chain's
// encoder and read with its strict decoder (internal/identity/codec.h): every reader re-encodes
// what it decoded and requires the bytes it was given. The key texts below are a wire format
// shared with the relay and the other devices.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/file.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::generationactivation {

using Bytes32 = identity::Bytes32;
using Bytes64 = identity::Bytes64;

// The three refusals of the activation, compared by identity through any wrapping.
inline const base::Error ErrInvalidLocalState =
    base::NewError("generation activation: invalid local state");
inline const base::Error ErrSigningAuthorityUnavailable =
    base::NewError("generation activation: signing authority unavailable");
inline const base::Error ErrUnresolvedPendingActivation =
    base::NewError("generation activation: unresolved pending activation");

inline constexpr std::string_view kDomainActivation =
    "torvelin/durable-sync-generation-activation/v1";
inline constexpr std::string_view kDomainBinding =
    "torvelin/durable-sync-generation-activation-binding/v1";
inline constexpr std::string_view kDomainEndorsementRound =
    "torvelin/durable-sync-generation-activation-endorsement-round/v1";

// A statement is usable for this long after it was issued, and accepted this far ahead of the
// local clock.
inline constexpr int64_t kStatementLifetimeSeconds = 600;
inline constexpr int64_t kMaxIssueAheadSeconds = 300;
// Bounds of an encoded statement or attestation, and of opaque texts.
inline constexpr size_t kMaxCanonicalBytes = 1024 * 1024;
inline constexpr size_t kMaxOpaqueBytes = 256;

// The unsigned activation statement: every key is always written.
struct GenerationActivationUnsignedV1 {
  uint16_t Version = 0;
  std::string AccountID;
  std::string NamespaceID;      // empty for the account scope
  std::string RosterScopeType;  // "account" or "namespace", from the roster manifest
  std::string RosterScopeID;
  std::string StreamEpoch;  // the relay's, for the scope
  uint64_t RosterEpoch = 0;
  Bytes32 RosterHash{};
  uint64_t AuthorityEpoch = 0;
  Bytes32 AuthorityStateHash{};
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  uint64_t SecurityGeneration = 0;  // the security epoch's coordinator generation
  Bytes32 SecurityBarrier{};
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t ServerObservedNamespaceKeyVersion = 0;  // KeyVersion for a namespace key scope, else 0
  Bytes32 PreviousAuthorityDigest{};  // of the scope's last accepted activation; zero at first
  int64_t IssuedAtUnix = 0;
  int64_t NotAfterUnix = 0;  // IssuedAtUnix + 600
  Bytes32 Nonce{};           // random, never all zero

  static constexpr auto Fields() {
    using base::Field;
    using R = GenerationActivationUnsignedV1;
    return std::tuple{
        Field("version", &R::Version),
        Field("accountId", &R::AccountID),
        Field("namespaceId", &R::NamespaceID),
        Field("rosterScopeType", &R::RosterScopeType),
        Field("rosterScopeId", &R::RosterScopeID),
        Field("streamEpoch", &R::StreamEpoch),
        Field("rosterEpoch", &R::RosterEpoch),
        Field("rosterHash", &R::RosterHash),
        Field("authorityEpoch", &R::AuthorityEpoch),
        Field("authorityStateHash", &R::AuthorityStateHash),
        Field("accessGeneration", &R::AccessGeneration),
        Field("accessSetHash", &R::AccessSetHash),
        Field("securityGeneration", &R::SecurityGeneration),
        Field("securityBarrier", &R::SecurityBarrier),
        Field("keyMode", &R::KeyMode),
        Field("keyVersion", &R::KeyVersion),
        Field("serverObservedNamespaceKeyVersion", &R::ServerObservedNamespaceKeyVersion),
        Field("previousAuthorityDigest", &R::PreviousAuthorityDigest),
        Field("issuedAtUnix", &R::IssuedAtUnix),
        Field("notAfterUnix", &R::NotAfterUnix),
        Field("nonce", &R::Nonce)};
  }
  friend bool operator==(const GenerationActivationUnsignedV1&,
                         const GenerationActivationUnsignedV1&) = default;
};

// The signed attestation: signer key IDs strictly ascending, the i-th signature by the i-th key.
// Its canonical encoding is the attestation blob the relay receives.
struct GenerationActivationAttestationV1 {
  GenerationActivationUnsignedV1 Attestation;
  std::vector<Bytes32> SignerKeyIDs;
  std::vector<Bytes64> Signatures;

  static constexpr auto Fields() {
    using base::Field;
    using R = GenerationActivationAttestationV1;
    return std::tuple{Field("attestation", &R::Attestation),
                      Field("signerKeyIds", &R::SignerKeyIDs), Field("signatures", &R::Signatures)};
  }
  friend bool operator==(const GenerationActivationAttestationV1&,
                         const GenerationActivationAttestationV1&) = default;
};

// One authority's signature of a statement. It has no CBOR form; its JSON form is the endorsement
// journal's.
struct ActivationEndorsementV1 {
  Bytes32 SignerKeyID{};  // SHA-256 of the signer's Ed25519 public key
  Bytes64 Signature{};

  static constexpr auto Fields() {
    using base::Field;
    using R = ActivationEndorsementV1;
    return std::tuple{Field("SignerKeyID", &R::SignerKeyID), Field("Signature", &R::Signature)};
  }
  friend bool operator==(const ActivationEndorsementV1&, const ActivationEndorsementV1&) = default;
};

// The scope's security epoch record (security-epoch.json).
using SecurityEpochState = securityepoch::SecurityEpochState;

// The inputs of every build operation (never stored). Inputs are taken by value and nothing is
// kept between calls.
struct BuildInput {
  std::string AccountID;
  std::string NamespaceID;  // empty for the account scope
  std::string StreamEpoch;
  identity::VerifiedRoster Roster;  // the scope's current verified roster
  SecurityEpochState SecurityEpoch;
  std::string DeviceID;
  keys::DeviceIdentity DeviceIdentity;  // this device's key pairs
  Bytes32 PreviousAuthorityDigest{};
  base::Time Now;                      // the zero time: read the system clock
  platform::Reader* Random = nullptr;  // null: the system's cryptographic random source
};

// ---- what the relay receives and answers ----

// One object of the scope's published trust chain.
struct SignedObject {
  std::string ScopeType;
  std::string ScopeID;
  std::string Kind;  // "trust-anchor", "authority-transition", "roster" or the atomic kind
  uint64_t Sequence = 0;
  Bytes32 PreviousHash{};
  Bytes32 Hash{};
  std::vector<uint8_t> Blob;       // the object's canonical CBOR
  std::vector<uint8_t> ProofBlob;  // left empty
  friend bool operator==(const SignedObject&, const SignedObject&) = default;
};

// This device's credential as the relay registers it.
struct CredentialRegistration {
  std::vector<uint8_t> CredentialBlob;  // the DeviceCertificateV1 in canonical CBOR
  Bytes32 SigningKeyID{};
  Bytes32 WrapKeyID{};
  std::vector<uint16_t> EnvelopeVersions;
  uint64_t RosterEpoch = 0;
  friend bool operator==(const CredentialRegistration&, const CredentialRegistration&) = default;
};

struct ActivationReceipt {
  std::string AuthorityDigest;  // 64 lower-case hexadecimal digits
  uint64_t Revision = 0;
  bool Duplicate = false;
  friend bool operator==(const ActivationReceipt&, const ActivationReceipt&) = default;
};

// Exactly one of Committed and Absent is set; Receipt is meaningful when committed.
struct ActivationStatus {
  bool Committed = false;
  bool Absent = false;
  ActivationReceipt Receipt;
};

// ---- codecs and digests ----

// The opaque text rule: 1 to max bytes of valid UTF-8 without a character below U+0020 and
// without U+007F (C1 controls pass).
bool ValidOpaque(std::string_view text, size_t max = kMaxOpaqueBytes);

base::Result<std::vector<uint8_t>> EncodeUnsignedCanonical(const GenerationActivationUnsignedV1& s);
base::Result<std::vector<uint8_t>> EncodeCanonical(const GenerationActivationAttestationV1& a);
// 1 to kMaxCanonicalBytes that decode strictly and re-encode to exactly themselves; any other
// input is ErrInvalidLocalState. Only the form is checked: no time, threshold or signature.
base::Result<GenerationActivationUnsignedV1> DecodeUnsignedCanonical(std::span<const uint8_t> data);
base::Result<GenerationActivationAttestationV1> DecodeCanonical(std::span<const uint8_t> data);

// What the binding digest covers: the scope, stream epoch, roster, authority, access, security
// and key state, whatever the statement's times, nonce and predecessor.
base::Result<Bytes32> BindingDigest(GenerationActivationUnsignedV1 s);
// The same with the predecessor digest kept: the round of endorsements a statement belongs to.
base::Result<Bytes32> EndorsementRoundDigest(GenerationActivationUnsignedV1 s);

// The bytes an endorsement signs: the canonical [kDomainActivation, statement].
base::Result<std::vector<uint8_t>> SigningPreimage(const GenerationActivationUnsignedV1& s);

}  // namespace torvelin::remote::trust::generationactivation
