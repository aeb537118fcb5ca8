#pragma once
// What crosses the connection to the remote plug-in after `initialize`, part two: devices and
// namespace keys, trust objects, security epochs, device credentials, sync generations and
// authority endorsements. Every record follows the encodings of message.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/plugin/proto/message.h"

namespace torvelin::plugin::proto {

// Kinds of signed object.
inline constexpr std::string_view kSignedObjectTrustAnchor = "trust-anchor";
// These spellings are what RemoteOpaqueSignedObject.Kind carries on the wire, so changing one
// changes what the other side receives.
inline constexpr std::string_view kSignedObjectAuthorityTransition = "authority-transition";
inline constexpr std::string_view kSignedObjectRoster = "roster";
inline constexpr std::string_view kSignedObjectAtomicAuthorityRosterTransition =
    "atomic-authority-roster-transition";
inline constexpr std::string_view kSignedObjectDeviceTransitionPlan = "device-transition-plan";

// ---- devices and namespace keys ----

struct RemoteListNamespaceDevicesParams {
  std::string NamespaceID;

  // The return type is deduced from the tuple, so the body has to stay in the header, where the
  // JSON code can see it. Renaming a member leaves the JSON key as it is, while changing the
  // quoted text changes the wire format.
  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteListNamespaceDevicesParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID)};
  }
};

struct RemoteDevice {
  std::string DeviceID;
  ByteString Pubkey;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteDevice;
    return std::tuple{Field("device_id", &R::DeviceID), Field("pubkey", &R::Pubkey)};
  }
};

struct RemoteListNamespaceDevicesResult {
  std::vector<RemoteDevice> Devices;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteListNamespaceDevicesResult;
    return std::tuple{Field("devices", &R::Devices)};
  }
};

// Same JSON form as RemoteDevice but a type of its own, so a field added to the entries of one
// device list does not reach the other.
struct RemoteAccountDevice {
  std::string DeviceID;
  ByteString Pubkey;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteAccountDevice;
    return std::tuple{Field("device_id", &R::DeviceID), Field("pubkey", &R::Pubkey)};
  }
};

struct RemoteListAccountDevicesResult {
  std::vector<RemoteAccountDevice> Devices;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteListAccountDevicesResult;
    return std::tuple{Field("devices", &R::Devices)};
  }
};

// This device's wrap public key.
struct RemoteRegisterWrapKeyParams {
  ByteString WrapPubkey;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRegisterWrapKeyParams;
    return std::tuple{Field("wrap_pubkey", &R::WrapPubkey)};
  }
};

// A namespace key wrapped for one device.
struct RemoteWrappedKey {
  std::string DeviceID;
  ByteString Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteWrappedKey;
    return std::tuple{Field("device_id", &R::DeviceID), Field("wrapped", &R::Wrapped)};
  }
};

// Also the params of the broadcast call, through the alias below. One namespace and one key
// version apply to the whole list, and each entry holds the key wrapped for the device it names;
// two versions therefore need two calls.
struct RemotePutNamespaceKeyParams {
  std::string NamespaceID;
  int64_t KeyVersion = 0;
  std::vector<RemoteWrappedKey> Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePutNamespaceKeyParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("key_version", &R::KeyVersion),
                      Field("wrapped", &R::Wrapped)};
  }
};
using RemoteBroadcastNamespaceKeyParams = RemotePutNamespaceKeyParams;

struct RemotePutNamespaceKeyResult {
  bool Claimed = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemotePutNamespaceKeyResult;
    return std::tuple{Field("claimed", &R::Claimed)};
  }
};

struct RemoteGetNamespaceKeyParams {
  std::string NamespaceID;
  // Signed, as in the other namespace key records, while KeyVersion in RemoteSecurityEpoch is
  // unsigned. A value copied between them needs a range check, since -1 would turn into 2^64 - 1.
  int64_t KeyVersion = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetNamespaceKeyParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("key_version", &R::KeyVersion)};
  }
};

// The "wrapped" key is written even when Found is false, so a reader has to go by Found and not by
// the key's presence.
struct RemoteGetNamespaceKeyResult {
  bool Found = false;
  std::vector<RemoteWrappedKey> Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetNamespaceKeyResult;
    return std::tuple{Field("found", &R::Found), Field("wrapped", &R::Wrapped)};
  }
};

// Tells of the new version without carrying any wrapped key, unlike
// RemoteNamespaceKeyBroadcastNotification.
struct RemoteNamespaceKeyRotatedNotification {
  std::string NamespaceID;
  int64_t NewVersion = 0;
  std::string RemovedUserID;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteNamespaceKeyRotatedNotification;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("new_version", &R::NewVersion),
                      Field("removed_user_id", &R::RemovedUserID)};
  }
};

// Same JSON form as RemotePutNamespaceKeyParams but a separate type: a field added to the call has
// to be added here as well if the notification is to carry it.
struct RemoteNamespaceKeyBroadcastNotification {
  std::string NamespaceID;
  int64_t KeyVersion = 0;
  std::vector<RemoteWrappedKey> Wrapped;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteNamespaceKeyBroadcastNotification;
    return std::tuple{Field("namespace_id", &R::NamespaceID), Field("key_version", &R::KeyVersion),
                      Field("wrapped", &R::Wrapped)};
  }
};

struct RemoteGetNamespaceRoleParams {
  std::string NamespaceID;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetNamespaceRoleParams;
    return std::tuple{Field("namespace_id", &R::NamespaceID)};
  }
};

struct RemoteGetNamespaceRoleResult {
  // Written even when Found is false, so Found is what tells a missing role from an empty one.
  std::string Role;
  bool Found = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetNamespaceRoleResult;
    return std::tuple{Field("role", &R::Role), Field("found", &R::Found)};
  }
};

// ---- trust objects ----

// A signed identity object as the relay stores it. Blob is the object's canonical CBOR, or for kind
// "device-transition-plan" the plan's canonical JSON.
struct RemoteOpaqueSignedObject {
  std::string ScopeType;
  std::string ScopeID;
  std::string Kind;
  // Plain data at this level: the record neither recomputes Hash from Blob nor compares
  // PreviousHash with another object's hash, so code that relies on the chain has to do both.
  uint64_t Sequence = 0;
  Bytes32 PreviousHash{};
  Bytes32 Hash{};
  ByteString Blob;
  ByteString ProofBlob;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteOpaqueSignedObject;
    // An empty ProofBlob leaves its key out altogether. The other seven keys are always written,
    // previous_hash included when it is all zeros.
    return std::tuple{Field("scope_type", &R::ScopeType),
                      Field("scope_id", &R::ScopeID),
                      Field("kind", &R::Kind),
                      Field("sequence", &R::Sequence),
                      Field("previous_hash", &R::PreviousHash),
                      Field("hash", &R::Hash),
                      Field("blob", &R::Blob),
                      Field("proof_blob", &R::ProofBlob, base::kOmitEmpty)};
  }
};

// Puts the object under an "object" key. The plan call shares this record through the alias below,
// and nothing here ties a kind to a call, so the caller has to set the Object.Kind that suits it.
struct RemoteSubmitSignedObjectParams {
  RemoteOpaqueSignedObject Object;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubmitSignedObjectParams;
    return std::tuple{Field("object", &R::Object)};
  }
};
using RemoteSubmitDeviceTransitionPlanParams = RemoteSubmitSignedObjectParams;

struct RemoteSubmitTrustAnchorResult {
  // The empty braces give the fixed-size field a defined starting value; the same form is used for
  // the Bytes32 and Bytes64 members throughout.
  Bytes32 ObjectHash{};
  bool Duplicate = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubmitTrustAnchorResult;
    return std::tuple{Field("object_hash", &R::ObjectHash), Field("duplicate", &R::Duplicate)};
  }
};

// Also the answer to the signed roster call, through the alias below. Object has no omit flag, so
// with Found false the JSON still holds a whole object made of default values.
struct RemoteGetTrustAnchorResult {
  bool Found = false;
  RemoteOpaqueSignedObject Object;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetTrustAnchorResult;
    return std::tuple{Field("found", &R::Found), Field("object", &R::Object)};
  }
};
using RemoteGetSignedRosterResult = RemoteGetTrustAnchorResult;

struct RemoteGetSignedRosterParams {
  std::string ScopeType;
  std::string ScopeID;
  // Left out of the JSON when 0, so a request for epoch 0 looks the same as one that names no
  // epoch; 3 is sent as "epoch":3.
  uint64_t Epoch = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetSignedRosterParams;
    return std::tuple{Field("scope_type", &R::ScopeType), Field("scope_id", &R::ScopeID),
                      Field("epoch", &R::Epoch, base::kOmitEmpty)};
  }
};

struct RemoteGetAuthorityTransitionsParams {
  uint64_t FromExclusive = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetAuthorityTransitionsParams;
    return std::tuple{Field("from_exclusive", &R::FromExclusive)};
  }
};

// The device transition plan call answers with the same record; the Kind of each object tells what
// was returned.
struct RemoteGetAuthorityTransitionsResult {
  std::vector<RemoteOpaqueSignedObject> Objects;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetAuthorityTransitionsResult;
    return std::tuple{Field("objects", &R::Objects)};
  }
};
using RemoteGetDeviceTransitionPlansResult = RemoteGetAuthorityTransitionsResult;

// Names a scope, which RemoteGetAuthorityTransitionsParams does not, so the two requests have
// separate records although their answers share one.
struct RemoteGetDeviceTransitionPlansParams {
  std::string ScopeID;
  uint64_t FromExclusive = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetDeviceTransitionPlansParams;
    return std::tuple{Field("scope_id", &R::ScopeID), Field("from_exclusive", &R::FromExclusive)};
  }
};

// There is no Found flag, so an empty Blob is the only way this record can show that there is
// nothing to return.
struct RemoteGetServiceTrustConfigResult {
  ByteString Blob;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetServiceTrustConfigResult;
    return std::tuple{Field("blob", &R::Blob)};
  }
};

struct RemoteGetRosterConsistencyParams {
  uint64_t OldTreeSize = 0;
  uint64_t LeafIndex = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetRosterConsistencyParams;
    return std::tuple{Field("old_tree_size", &R::OldTreeSize), Field("leaf_index", &R::LeafIndex)};
  }
};

struct RemoteGetRosterConsistencyResult {
  ByteString ProofBlob;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetRosterConsistencyResult;
    return std::tuple{Field("proof_blob", &R::ProofBlob)};
  }
};

// ---- security epochs, credentials, sync generations and endorsements ----

struct RemoteSecurityEpoch {
  uint64_t Generation = 0;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 BarrierID{};
  std::string KeyMode;
  uint64_t KeyVersion = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSecurityEpoch;
    return std::tuple{Field("generation", &R::Generation),
                      Field("access_generation", &R::AccessGeneration),
                      Field("access_set_hash", &R::AccessSetHash),
                      Field("barrier_id", &R::BarrierID),
                      Field("key_mode", &R::KeyMode),
                      Field("key_version", &R::KeyVersion)};
  }
};

// A barrier identifier appears three times: here, in Current and in Next. The record does not
// compare them, so whoever fills or reads it has to.
struct RemoteSecurityEpochPrepareParams {
  std::string ScopeID;
  Bytes32 BarrierID{};
  RemoteSecurityEpoch Current;
  RemoteSecurityEpoch Next;
  Bytes32 StagedPackageHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSecurityEpochPrepareParams;
    return std::tuple{Field("scope_id", &R::ScopeID), Field("barrier_id", &R::BarrierID),
                      Field("current", &R::Current), Field("next", &R::Next),
                      Field("staged_package_hash", &R::StagedPackageHash)};
  }
};

// Identifies a change by scope and barrier alone; the epochs and the staged package hash travel in
// the prepare call and are not repeated here.
struct RemoteSecurityEpochCommandParams {
  std::string ScopeID;
  Bytes32 BarrierID{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSecurityEpochCommandParams;
    return std::tuple{Field("scope_id", &R::ScopeID), Field("barrier_id", &R::BarrierID)};
  }
};

// Phase is "prepared", "committed" or "active".
struct RemoteSecurityEpochStatusResult {
  std::string ScopeID;
  std::string Phase;
  RemoteSecurityEpoch Current;
  RemoteSecurityEpoch Next;
  Bytes32 StagedPackageHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSecurityEpochStatusResult;
    return std::tuple{Field("scope_id", &R::ScopeID), Field("phase", &R::Phase),
                      Field("current", &R::Current), Field("next", &R::Next),
                      Field("staged_package_hash", &R::StagedPackageHash)};
  }
};

struct RemoteRegisterDeviceCredentialParams {
  ByteString CredentialBlob;
  Bytes32 SigningKeyID{};
  Bytes32 WrapKeyID{};
  // Each entry has to fit in 16 bits, so 65535 is the largest version that can be sent.
  std::vector<uint16_t> EnvelopeVersions;
  uint64_t RosterEpoch = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteRegisterDeviceCredentialParams;
    return std::tuple{
        Field("credential_blob", &R::CredentialBlob), Field("signing_key_id", &R::SigningKeyID),
        Field("wrap_key_id", &R::WrapKeyID), Field("envelope_versions", &R::EnvelopeVersions),
        Field("roster_epoch", &R::RosterEpoch)};
  }
};

// AttestationBlob is the CBOR attestation.
struct RemoteActivateSyncGenerationParams {
  // The status query shares this record through the alias below, so it is asked with the
  // attestation itself and not with the digest or revision from an activation answer.
  ByteString AttestationBlob;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteActivateSyncGenerationParams;
    return std::tuple{Field("attestation_blob", &R::AttestationBlob)};
  }
};
using RemoteGetSyncGenerationStatusParams = RemoteActivateSyncGenerationParams;

struct RemoteActivateSyncGenerationResult {
  std::string AuthorityDigest;
  uint64_t Revision = 0;
  bool Duplicate = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteActivateSyncGenerationResult;
    return std::tuple{Field("authority_digest", &R::AuthorityDigest),
                      Field("revision", &R::Revision), Field("duplicate", &R::Duplicate)};
  }
};

// Status is "committed" or "absent".
struct RemoteGetSyncGenerationStatusResult {
  std::string Status;
  std::string AuthorityDigest;
  uint64_t Revision = 0;
  bool Duplicate = false;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteGetSyncGenerationStatusResult;
    // Only status is always present. An "absent" answer with the other members at their defaults
    // is just {"status":"absent"}; a committed one with revision 3 and Duplicate false has no
    // "duplicate" key, which has to be read as false.
    return std::tuple{Field("status", &R::Status),
                      Field("authority_digest", &R::AuthorityDigest, base::kOmitEmpty),
                      Field("revision", &R::Revision, base::kOmitEmpty),
                      Field("duplicate", &R::Duplicate, base::kOmitEmpty)};
  }
};

// Says who signed and gives the signature, but not what was signed; that has to come from the
// request or answer that holds it.
struct RemoteAuthorityEndorsementV1 {
  Bytes32 SignerKeyID{};
  Bytes64 Signature{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteAuthorityEndorsementV1;
    return std::tuple{Field("signer_key_id", &R::SignerKeyID), Field("signature", &R::Signature)};
  }
};

// Purpose is "generation-activation-v1" or "roster-freshness-v1"; ExpiresAtUnix is in seconds.
struct RemoteExchangeAuthorityEndorsementsV1Params {
  std::string Purpose;
  std::string ScopeType;
  std::string ScopeID;
  Bytes32 RoundDigest{};
  ByteString Proposal;
  int64_t ExpiresAtUnix = 0;
  std::vector<RemoteAuthorityEndorsementV1> Endorsements;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteExchangeAuthorityEndorsementsV1Params;
    return std::tuple{
        Field("purpose", &R::Purpose),          Field("scope_type", &R::ScopeType),
        Field("scope_id", &R::ScopeID),         Field("round_digest", &R::RoundDigest),
        Field("proposal", &R::Proposal),        Field("expires_at_unix", &R::ExpiresAtUnix),
        Field("endorsements", &R::Endorsements)};
  }
};

// Gives back a proposal, its digest, an expiry and endorsements, but no purpose, scope or round
// digest, so the caller needs its own request to place the answer.
struct RemoteExchangeAuthorityEndorsementsV1Result {
  Bytes32 ProposalDigest{};
  ByteString Proposal;
  int64_t ExpiresAtUnix = 0;
  std::vector<RemoteAuthorityEndorsementV1> Endorsements;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteExchangeAuthorityEndorsementsV1Result;
    return std::tuple{Field("proposal_digest", &R::ProposalDigest), Field("proposal", &R::Proposal),
                      Field("expires_at_unix", &R::ExpiresAtUnix),
                      Field("endorsements", &R::Endorsements)};
  }
};

// ---- joining the account ----

// A device asking to join: its join request (the candidate's credential body, canonical CBOR).
// The relay keeps one request per device of the account (a later one replaces an unapproved
// earlier one) and names it.
struct RemoteSubmitJoinRequestV1Params {
  ByteString Request;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubmitJoinRequestV1Params;
    return std::tuple{Field("request", &R::Request)};
  }
};

struct RemoteSubmitJoinRequestV1Result {
  std::string RequestID;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubmitJoinRequestV1Result;
    return std::tuple{Field("request_id", &R::RequestID)};
  }
};

// One request the relay holds: the device that sent it (as the relay knows it) and, once an
// authority approved it, the approval (the joined account state the candidate installs).
struct RemoteJoinRequestV1 {
  std::string RequestID;
  std::string DeviceID;
  ByteString Request;
  ByteString Approval;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteJoinRequestV1;
    return std::tuple{Field("request_id", &R::RequestID), Field("device_id", &R::DeviceID),
                      Field("request", &R::Request),
                      Field("approval", &R::Approval, base::kOmitEmpty)};
  }
};

struct RemoteListJoinRequestsV1Result {
  std::vector<RemoteJoinRequestV1> Requests;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteListJoinRequestsV1Result;
    return std::tuple{Field("requests", &R::Requests)};
  }
};

struct RemoteSubmitJoinApprovalV1Params {
  std::string RequestID;
  ByteString Approval;

  static constexpr auto Fields() {
    using base::Field;
    using R = RemoteSubmitJoinApprovalV1Params;
    return std::tuple{Field("request_id", &R::RequestID), Field("approval", &R::Approval)};
  }
};

}  // namespace torvelin::plugin::proto
