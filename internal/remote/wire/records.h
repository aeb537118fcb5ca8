#pragma once
// The records of the signed event envelopes (versions 2 and 3) and their constants. Other devices
// open what is sealed here, so every key text, field order and constant below is wire format.
//
// One header, wrapped-key entry and sealed body serve both versions. Version 2 is JSON: fixed-size
// byte fields as arrays of numbers, variable-length ones as padded base64, an absent list or byte
// string as null. Version 3 is CBOR: every byte field a byte string, and the envelope leaves out
// an empty body encoding, ciphertext and wrapped-key list. The header AAD and the signature input
// of both are canonical CBOR of these records keyed by their JSON names, every field present.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire {

using Bytes24 = std::array<uint8_t, 24>;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

inline constexpr uint16_t kVersion2 = 2;
inline constexpr uint16_t kVersion3 = 3;

inline constexpr std::string_view kPurposeEvent = "event";
inline constexpr std::string_view kPurposeRetainedClear = "retained-clear";
inline constexpr std::string_view kAlgorithmEvent = "xchacha20poly1305+ed25519";
inline constexpr std::string_view kAlgorithmRetainedClear = "ed25519";
inline constexpr std::string_view kBodyEncodingRaw = "raw";
inline constexpr std::string_view kBodyEncodingGzip = "gzip";
inline constexpr std::string_view kBodyEncodingZstd = "zstd";
inline constexpr std::string_view kLaneLive = "live";
inline constexpr std::string_view kLaneRetained = "retained";
inline constexpr std::string_view kRecoveryRecipientID = "account-recovery";

inline constexpr std::string_view kHeaderAADDomainV2 = "torvelin/event-envelope/v2";
inline constexpr std::string_view kSignatureDomainV2 = "torvelin/event-signature/v2";
inline constexpr std::string_view kHeaderAADDomainV3 = "torvelin.envelope.v3";
inline constexpr std::string_view kSignatureDomainV3 = "torvelin.envelope.v3.sig";
inline constexpr std::string_view kHeaderEvidenceDomain =
    "torvelin/inbound-authenticated-header-evidence/v1";

// Bounds, in bytes.
inline constexpr size_t kMaxEnvelopeBytes = 64u << 20;
inline constexpr size_t kCompressionThreshold = 4096;  // bodies above it may be compressed
inline constexpr size_t kMaxInflatedBodyBytes = 256u << 20;

// Neither an entry nor the legacy key list names this device.
inline const base::Error ErrNotAddressed =
    base::NewError("syncd: event is not addressed to this device");

struct RoutingMetadataV2 {
  std::string NamespaceID;  // empty unless the artifact is namespace-scoped
  std::string BranchID;     // the normalised branch, "main" for an event without one
  std::string ArtifactID;
  std::string WireEventID;  // the identifier the relay carries the envelope under
  std::string ParentHash;
  std::string Kind;
  std::string EventType;
  int64_t TimestampUnixNano = 0;
  uint64_t Sequence = 0;     // the sender's outbound sequence number
  std::string OriginDevice;  // the sending device; equals the envelope's signer
  std::string SourceAgent;
  std::string Lane;  // kLaneLive or kLaneRetained
  bool Clear = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RoutingMetadataV2;
    return std::tuple{Field("namespaceId", &R::NamespaceID),
                      Field("branchId", &R::BranchID),
                      Field("artifactId", &R::ArtifactID),
                      Field("wireEventId", &R::WireEventID),
                      Field("parentHash", &R::ParentHash),
                      Field("kind", &R::Kind),
                      Field("eventType", &R::EventType),
                      Field("timestampUnixNano", &R::TimestampUnixNano),
                      Field("sequence", &R::Sequence),
                      Field("originDevice", &R::OriginDevice),
                      Field("sourceAgent", &R::SourceAgent),
                      Field("lane", &R::Lane),
                      Field("clear", &R::Clear)};
  }
  friend bool operator==(const RoutingMetadataV2&, const RoutingMetadataV2&) = default;
};

// The identity of a committed event, as the header carries it; all empty in retained clear.
struct CanonicalMetadataV2 {
  std::string ArtifactID;
  std::string EventID;
  std::string ParentHash;
  std::string Branch;  // as stored: empty for main
  std::string EventType;
  int64_t TimestampUnixNano = 0;
  std::string ProvenanceDevice;
  std::string ProvenanceSourceAgent;
  std::string EventHash;
  std::string AlignedHead;
  std::string AlignedEventID;

  static constexpr auto Fields() {
    using base::Field;
    using R = CanonicalMetadataV2;
    return std::tuple{Field("artifactId", &R::ArtifactID),
                      Field("eventId", &R::EventID),
                      Field("parentHash", &R::ParentHash),
                      Field("branch", &R::Branch),
                      Field("eventType", &R::EventType),
                      Field("timestampUnixNano", &R::TimestampUnixNano),
                      Field("provenanceDevice", &R::ProvenanceDevice),
                      Field("provenanceSourceAgent", &R::ProvenanceSourceAgent),
                      Field("eventHash", &R::EventHash),
                      Field("alignedHead", &R::AlignedHead),
                      Field("alignedEventId", &R::AlignedEventID)};
  }
  friend bool operator==(const CanonicalMetadataV2&, const CanonicalMetadataV2&) = default;
};

// The signed header. No key is ever left out.
struct EventHeaderV2 {
  std::string Purpose;  // kPurposeEvent or kPurposeRetainedClear
  RoutingMetadataV2 Routing;
  CanonicalMetadataV2 Canonical;
  uint64_t RosterEpoch = 0;
  Bytes32 RosterHash{};
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};  // never all zero
  Bytes32 TreeHeadDigest{};     // carried and signed; compared by the importer
  std::string KeyMode;          // "recipient-wrap-v2" or "namespace-key-v1"
  uint64_t KeyVersion = 0;      // 0, or the namespace key version (at least 1)
  Bytes32 EventSalt{};          // reserved: all zero

  static constexpr auto Fields() {
    using base::Field;
    using R = EventHeaderV2;
    return std::tuple{Field("purpose", &R::Purpose),
                      Field("routing", &R::Routing),
                      Field("canonical", &R::Canonical),
                      Field("rosterEpoch", &R::RosterEpoch),
                      Field("rosterHash", &R::RosterHash),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash),
                      Field("securityBarrierId", &R::SecurityBarrierID),
                      Field("treeHeadDigest", &R::TreeHeadDigest),
                      Field("keyMode", &R::KeyMode),
                      Field("keyVersion", &R::KeyVersion),
                      Field("eventSalt", &R::EventSalt)};
  }
  friend bool operator==(const EventHeaderV2&, const EventHeaderV2&) = default;
};

// The content key wrapped for one recipient.
struct WrappedKeyEntryV2 {
  std::string RecipientType;  // "device" or "recovery"
  std::string RecipientID;    // the device ID, or kRecoveryRecipientID
  Bytes32 WrapKeyID{};        // never all zero
  Bytes32 EphemeralPublic{};
  Bytes24 Nonce{};
  std::vector<uint8_t> Ciphertext;  // exactly 48 bytes

  static constexpr auto Fields() {
    using base::Field;
    using R = WrappedKeyEntryV2;
    return std::tuple{Field("recipientType", &R::RecipientType),
                      Field("recipientId", &R::RecipientID),
                      Field("wrapKeyId", &R::WrapKeyID),
                      Field("ephemeralPublic", &R::EphemeralPublic),
                      Field("nonce", &R::Nonce),
                      Field("ciphertext", &R::Ciphertext)};
  }
  friend bool operator==(const WrappedKeyEntryV2&, const WrappedKeyEntryV2&) = default;
};

// What a project-scoped event says of its project: the ID, the version-control kind and the
// remote identity the ID normalises to.
struct RemoteProjectClaimV2 {
  std::string ID;
  std::string VCS;
  std::string RemoteIdentity;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteProjectClaimV2;
    return std::tuple{Field("id", &R::ID), Field("vcs", &R::VCS),
                      Field("remoteIdentity", &R::RemoteIdentity)};
  }
  friend bool operator==(const RemoteProjectClaimV2&, const RemoteProjectClaimV2&) = default;
};

// The plaintext that is encrypted: the committed event in its stored JSON form.
struct SealedBodyV2 {
  tcf::Event Event;
  std::string EnvScope;                            // "global", "project" or "namespace"
  std::optional<RemoteProjectClaimV2> EnvProject;  // the project scope only

  static constexpr auto Fields() {
    using base::Field;
    using R = SealedBodyV2;
    return std::tuple{Field("event", &R::Event), Field("envScope", &R::EnvScope),
                      Field("envProject", &R::EnvProject, base::kOmitEmpty)};
  }
};

// The members of a signed envelope, shared by both versions; EventEnvelopeV2 and EventEnvelopeV3
// give them their wire forms.
struct SignedEnvelope {
  uint16_t Version = 0;
  std::string Algorithm;
  std::string BodyEncoding;  // "raw", "gzip" or "zstd"; empty in retained clear
  EventHeaderV2 Header;
  Bytes24 BodyNonce{};                                 // all zero in retained clear
  std::optional<std::vector<uint8_t>> BodyCiphertext;  // absent in retained clear
  // One entry per recipient in "recipient-wrap-v2" mode, in canonical order; absent otherwise.
  // Absent and empty sign differently.
  std::optional<std::vector<WrappedKeyEntryV2>> WrappedKeys;
  std::string SignerDeviceID;
  Bytes32 SignerKeyID{};
  Bytes64 Signature{};
};

// The JSON document of version 2: every key written.
struct EventEnvelopeV2 : SignedEnvelope {
  static constexpr auto Fields() {
    using base::Field;
    using R = SignedEnvelope;
    return std::tuple{
        Field("version", &R::Version),           Field("algorithm", &R::Algorithm),
        Field("bodyEncoding", &R::BodyEncoding), Field("header", &R::Header),
        Field("bodyNonce", &R::BodyNonce),       Field("bodyCiphertext", &R::BodyCiphertext),
        Field("wrappedKeys", &R::WrappedKeys),   Field("signerDeviceId", &R::SignerDeviceID),
        Field("signerKeyId", &R::SignerKeyID),   Field("signature", &R::Signature)};
  }
};

// The CBOR map of version 3: an empty body encoding, ciphertext or wrapped-key list is left out,
// and a left-out key reads as empty (so an absent list still signs as null).
struct EventEnvelopeV3 : SignedEnvelope {
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = SignedEnvelope;
    return std::tuple{Field("version", &R::Version),
                      Field("algorithm", &R::Algorithm),
                      Field("bodyEncoding", &R::BodyEncoding, kOmitEmpty),
                      Field("header", &R::Header),
                      Field("bodyNonce", &R::BodyNonce),
                      Field("bodyCiphertext", &R::BodyCiphertext, kOmitEmpty),
                      Field("wrappedKeys", &R::WrappedKeys, kOmitEmpty),
                      Field("signerDeviceId", &R::SignerDeviceID),
                      Field("signerKeyId", &R::SignerKeyID),
                      Field("signature", &R::Signature)};
  }
};

// What an authenticated open proves: the header as signed, its signer and the header evidence
// digest the importer binds its evidence to.
struct AuthenticatedEnvelopeV2 {
  EventHeaderV2 Header;
  std::string SignerDeviceID;
  Bytes32 SignerKeyID{};
  Bytes32 HeaderAADSHA256{};
  friend bool operator==(const AuthenticatedEnvelopeV2&, const AuthenticatedEnvelopeV2&) = default;
};

}  // namespace torvelin::remote::wire
