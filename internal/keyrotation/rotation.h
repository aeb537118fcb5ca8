#pragma once
// Verification of a namespace key rotation against two verified rosters, and the opening of this
// device's copy of the new key. Callers run VerifyRotationStatement and then
// VerifyNamespaceKeyManifest with the same rosters, passing as "now" the instant at which the
// rotation was authorised (a transition plan's, recorded durably), not the clock, so that a check
// repeated after a restart decides as the first one did.
//
// Every function is pure and returns the first failure, with one of the errors below; nothing is
// partly produced. The unwrap never says which of its steps failed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/crypto/secret.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/records.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::keyrotation {

inline const base::Error ErrInvalidRosterTransition =
    base::NewError("keyrotation: invalid roster transition");
inline const base::Error ErrStatementMetadataMismatch =
    base::NewError("keyrotation: rotation statement metadata mismatch");
inline const base::Error ErrInsufficientRotationSignatures =
    base::NewError("keyrotation: insufficient rotation signatures");
inline const base::Error ErrNoncanonicalRotationSigners =
    base::NewError("keyrotation: noncanonical rotation signers");
inline const base::Error ErrInvalidRotationSignature =
    base::NewError("keyrotation: invalid rotation signature");
inline const base::Error ErrManifestMetadataMismatch =
    base::NewError("keyrotation: namespace key manifest metadata mismatch");
inline const base::Error ErrManifestLeaderNotActive =
    base::NewError("keyrotation: manifest leader is not active");
inline const base::Error ErrInvalidManifestLeaderSignature =
    base::NewError("keyrotation: invalid manifest leader signature");
// The manifest has another number of entries than the new roster has recipients.
inline const base::Error ErrIncompleteManifestRecipients =
    base::NewError("keyrotation: incomplete manifest recipients");
inline const base::Error ErrInvalidManifestRecipientSet =
    base::NewError("keyrotation: invalid manifest recipient set");
// As many entries as recipients, yet a recipient has none.
inline const base::Error ErrIncompleteManifestRecipientSet =
    base::NewError("keyrotation: incomplete manifest recipient set");
inline const base::Error ErrWrapAuthenticationFailed =
    base::NewError("keyrotation: wrap authentication failed");

// SHA-256 of the canonical array [domain, values...]; an encoding failure is the error.
template <class... V>
base::Result<Bytes32> RotationDigest(std::string_view domain, const V&... values) {
  TV_ASSIGN_OR_RETURN(
      std::vector<uint8_t> bytes,
      securewire::Canonical(std::tuple<std::string_view, const V&...>(domain, values...)));
  return base::Sha256Sum(bytes);
}

// The bytes a signature of domain covers: the canonical array [domain, body].
template <class T>
base::Result<std::vector<uint8_t>> SignedBytes(std::string_view domain, const T& body) {
  return securewire::Canonical(std::tuple<std::string_view, const T&>(domain, body));
}

// The binding hash of a step from previous to next: both of one scope, next's epoch previous's
// + 1; else ErrInvalidRosterTransition.
base::Result<Bytes32> RosterTransitionHash(const identity::VerifiedRoster& previous,
                                           const identity::VerifiedRoster& next);

// Device IDs removed (only in previous), added (only in next) and changed (in both with another
// key epoch, signing or wrap key), each ascending bytewise and absent when empty. Of two
// credentials with one device ID the later counts.
struct AccessDiff {
  List<std::string> Removed;
  List<std::string> Added;
  List<std::string> Changed;
};
AccessDiff ComputeAccessDiff(const identity::VerifiedRoster& previous,
                             const identity::VerifiedRoster& next);

// The signer rules shared by rotation statements and device transition plans, both signed by a
// threshold of the previous roster's authorities. The count is valid when there are as many
// signatures as signers, at least the authority threshold and no more than there are authorities.
bool AuthoritySignerCountValid(const identity::VerifiedRoster& previous, size_t signers,
                               size_t signatures);
// Walks the signers in order and stops at the first fault: a key ID not strictly greater than the
// one before (kOrder); one that names no authority of previous, whose authority holds no
// credential in previous valid at instant (not-before <= instant < not-after), or whose signature
// of message does not verify (kInvalid).
enum class SignerFault { kNone, kOrder, kInvalid };
SignerFault CheckAuthoritySignatures(const identity::VerifiedRoster& previous,
                                     std::span<const Bytes32> signers,
                                     std::span<const Bytes64> signatures,
                                     std::span<const uint8_t> message, int64_t instant);

[[nodiscard]] base::Error VerifyRotationStatement(base::Time now,
                                                  const identity::VerifiedRoster& previous,
                                                  const identity::VerifiedRoster& next,
                                                  const SignedRotationStatementV1& statement);

// Does not verify the statement itself (VerifyRotationStatement does).
[[nodiscard]] base::Error VerifyNamespaceKeyManifest(const identity::VerifiedRoster& next,
                                                     const SignedRotationStatementV1& statement,
                                                     const SignedNamespaceKeyManifestV1& manifest);

base::Result<Bytes32> StatementHash(const SignedRotationStatementV1& statement);
base::Result<Bytes32> ManifestHash(const SignedNamespaceKeyManifestV1& manifest);

// The wrap context of one manifest entry, as the reader rebuilds it.
WrapContextV2 WrapContextFor(const NamespaceKeyManifestUnsignedV1& manifest,
                             const WrappedKeyEntryV2& entry);

// Opens one copy of the key with the recipient's X25519 private key; every failure is
// ErrWrapAuthenticationFailed.
base::Result<crypto::SecretArray<32>> UnwrapKeyV2(const NamespaceWrappedKeyV2& wrapped,
                                                  std::span<const uint8_t, 32> private_key,
                                                  const WrapContextV2& context);

}  // namespace torvelin::keyrotation
