#pragma once
// Device transition plans. A plan is the signed instruction that moves one namespace scope in a
// single step from its current roster, namespace key version and security epoch to the next: it
// carries the next signed roster, the rotation statement and key manifest of the new key
// (keyrotation), the scope's current and next security epoch records, the barrier that binds the
// two epochs, the rescan obligation the cutover creates, a hash of the staged package, and the
// signatures of a threshold of the previous roster's authorities. Nothing here builds or signs a
// plan; plans arrive as JSON blobs and every device checks them itself.
//
// A plan has two encodings. Its JSON form (the blob that is stored, relayed and checksummed) is
// compact JSON (base/json.h, HTML escaping on) with one accepted spelling: the plan's own records
// under their field-table keys, the nested roster, statement and manifest records under the
// capitalised names that plans from peers already carry (CapitalizedFieldName: "SignerKeyIDs"),
// fixed-width byte arrays as arrays of numbers, the wrapped key's ciphertext as padded base64, an
// absent list as null; DecodePlan accepts only what EncodePlan writes. Its canonical CBOR form (the
// trust chain's) is what is hashed and signed.
//
// Every refusal is ErrDurableStateConflict, except the size refusals ("security: resource limit
// exceeded") and the errors that the Algorithms pass through (the chain store's, the encoder's).
// The functions are free of shared state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/records.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::devicetransition {

using identity::Bytes32;
using identity::Bytes64;
using identity::List;

inline const base::Error ErrDurableStateConflict =
    base::NewError("device transition: durable state conflicts with transition plan");

inline constexpr std::string_view kDomainPlanChecksum = "torvelin/device-rekey-transition-plan/v1";
inline constexpr std::string_view kDomainPlanSignature =
    "torvelin/device-rekey-transition-plan-signature/v1";
inline constexpr std::string_view kDomainStagedPackage = "torvelin/device-rekey-staged-package/v1";
inline constexpr std::string_view kDomainSecurityBarrier = "torvelin/security-epoch-barrier/v1";
inline constexpr std::string_view kDomainRescanObligation = "torvelin/rekey-rescan-obligation/v1";

// The largest plan blob, in bytes.
inline constexpr size_t kMaxPlanBytes = 8 * 1024 * 1024;

// A scope's security epoch as a plan states it: the record of security-epoch.json.
using SecurityEpochRecordV1 = securityepoch::SecurityEpochState;

struct PlanV1 {
  uint16_t Version = 0;     // 1
  std::string NamespaceID;  // a canonical lower-case UUID version 7
  Bytes32 PreviousRosterHash{};
  SecurityEpochRecordV1 CurrentSecurityEpoch;
  identity::RosterManifestV1 NextRoster;
  keyrotation::SignedRotationStatementV1 Statement;
  keyrotation::SignedNamespaceKeyManifestV1 KeyManifest;
  int64_t AuthorizedAtUnix = 0;         // the instant at which signers and rotation are judged
  SecurityEpochRecordV1 SecurityEpoch;  // after the transition
  Bytes32 RescanObligationID{};
  Bytes32 StagedPackageHash{};
  List<Bytes32> SignerKeyIDs;  // strictly ascending
  List<Bytes64> Signatures;
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = PlanV1;
    return std::tuple{Field("version", &R::Version),
                      Field("namespaceId", &R::NamespaceID),
                      Field("previousRosterHash", &R::PreviousRosterHash),
                      Field("currentSecurityEpoch", &R::CurrentSecurityEpoch),
                      Field("nextRoster", &R::NextRoster),
                      Field("statement", &R::Statement),
                      Field("keyManifest", &R::KeyManifest),
                      Field("authorizedAtUnix", &R::AuthorizedAtUnix),
                      Field("securityEpoch", &R::SecurityEpoch),
                      Field("rescanObligationId", &R::RescanObligationID),
                      Field("stagedPackageHash", &R::StagedPackageHash),
                      Field("signerKeyIds", &R::SignerKeyIDs),
                      Field("signatures", &R::Signatures),
                      Field("checksum", &R::Checksum)};
  }
  friend bool operator==(const PlanV1&, const PlanV1&) = default;
};

// What the barrier id of the next epoch binds (CBOR only).
struct SecurityBarrierPreimageV1 {
  std::string ScopeID;
  Bytes32 PreviousBarrierID{};
  uint64_t CurrentAccessGeneration = 0;
  Bytes32 CurrentAccessSetHash{};
  uint64_t NextAccessGeneration = 0;
  Bytes32 NextAccessSetHash{};
  std::string NextKeyMode;
  uint64_t NextKeyVersion = 0;
  Bytes32 NextKeyManifestHash{};
  Bytes32 StagedPackageHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = SecurityBarrierPreimageV1;
    return std::tuple{Field("scopeId", &R::ScopeID),
                      Field("previousBarrierId", &R::PreviousBarrierID),
                      Field("currentAccessGeneration", &R::CurrentAccessGeneration),
                      Field("currentAccessSetHash", &R::CurrentAccessSetHash),
                      Field("nextAccessGeneration", &R::NextAccessGeneration),
                      Field("nextAccessSetHash", &R::NextAccessSetHash),
                      Field("nextKeyMode", &R::NextKeyMode),
                      Field("nextKeyVersion", &R::NextKeyVersion),
                      Field("nextKeyManifestHash", &R::NextKeyManifestHash),
                      Field("stagedPackageHash", &R::StagedPackageHash)};
  }
};

// The plan's checks (in order: version 1, a valid namespace ID, non-zero previous roster hash,
// rescan obligation ID and staged package hash, signers present and one signature each, and the
// checksum) and its JSON blob. Signatures are not checked here.
base::Result<std::vector<uint8_t>> EncodePlan(const PlanV1& plan);

// The plan of a blob that is exactly what EncodePlan writes for it (so the checksum is checked
// too). 0 bytes or more than kMaxPlanBytes is "security: resource limit exceeded".
base::Result<PlanV1> DecodePlan(std::span<const uint8_t> blob);

// SHA-256 of kDomainPlanChecksum, one zero byte and the plan's JSON with Checksum all zero.
base::Result<Bytes32> PlanChecksum(const PlanV1& plan);
// The canonical [kDomainPlanSignature, plan] with SignerKeyIDs and Signatures absent and Checksum
// all zero: what each authority signs.
base::Result<std::vector<uint8_t>> PlanSignaturePreimage(const PlanV1& plan);
// SHA-256 of the canonical [kDomainStagedPackage, namespace, previous roster hash, next roster,
// statement, key manifest, authorisation instant].
base::Result<Bytes32> StagedPackageHash(const PlanV1& plan);
// The barrier id of a preimage that binds a well-formed next epoch to a current one.
base::Result<Bytes32> BarrierID(const SecurityBarrierPreimageV1& preimage);
base::Result<Bytes32> RescanObligationID(const Bytes32& next_roster_hash,
                                         const Bytes32& manifest_hash, const Bytes32& barrier_id);

// Whether a threshold of the previous roster's authorities, each with a credential of the
// previous roster valid at the plan's authorisation instant, signed the plan.
[[nodiscard]] base::Error VerifyPlanAuthorization(const identity::VerifiedRoster& previous,
                                                  const PlanV1& plan);

// The previous roster (pinned in the scope's chain) and the plan's next roster, when the plan
// authorises its step. It reads only the chain, whose head may be the previous roster, the next
// one or a later one, so it answers alike before and after the plan was installed. clock bounds
// the next roster's issue time, as for every roster step.
struct VerifiedPlan {
  identity::VerifiedRoster Previous;
  identity::VerifiedRoster Next;
};
base::Result<VerifiedPlan> VerifyPlan(base::Clock& clock, identity::ChainStore& chain,
                                      const PlanV1& plan);

// Whether path is absolute and its own cleaned form.
bool ValidRoot(std::string_view path);

}  // namespace torvelin::remote::trust::devicetransition
