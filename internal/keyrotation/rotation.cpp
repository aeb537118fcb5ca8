/*
 * Verifies the two signed records of a key rotation and opens one recipient's copy of the new key.
 * VerifyRotationStatement recomputes the roster transition hash and the device differences from
 * both rosters, compares them with the statement, then checks the signatures of the previous
 * roster's authorities. VerifyNamespaceKeyManifest ties the manifest to that statement by hash and
 * checks its leader and recipients; it does not verify the statement itself, so that call belongs
 * first. WrapContextFor and UnwrapKeyV2 then turn a verified entry into the key. The functions
 * share no state, and each stops at its first failed check.
 */
#include "internal/keyrotation/rotation.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/hash.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/x25519.h"

namespace torvelin::keyrotation {

namespace {

using identity::DeviceCertificateUnsignedV1;
using identity::VerifiedRoster;

// The credentials of a roster by device ID; a later credential with the same ID replaces an
// earlier one.
std::map<std::string, const DeviceCertificateUnsignedV1*> ByDevice(const VerifiedRoster& r) {
  // The map points into the roster's credentials, so it must not outlive r.
  std::map<std::string, const DeviceCertificateUnsignedV1*> out;
  for (const auto& d : identity::Items(r.Manifest.Manifest.Devices)) {
    out[d.Certificate.DeviceID] = &d.Certificate;
  }
  return out;
}

// An empty result becomes an absent list because the statement's lists are compared with == later:
// a statement that carries [] instead of null does not match. The input must already be sorted, as
// nothing is sorted here.
List<std::string> Listed(std::vector<std::string> ids) {
  if (ids.empty()) return std::nullopt;
  return ids;  // std::map iteration already gives bytewise ascending order
}

// Only the key epoch, key IDs and public keys count. A credential renewed with new validity times
// but the same keys is not a change.
bool KeysDiffer(const DeviceCertificateUnsignedV1& a, const DeviceCertificateUnsignedV1& b) {
  return a.KeyEpoch != b.KeyEpoch || a.SigningKeyID != b.SigningKeyID ||
         a.SigningPublicKey != b.SigningPublicKey || a.WrapKeyID != b.WrapKeyID ||
         a.WrapPublicKey != b.WrapPublicKey;
}

// An empty span counts as all zero, since all_of holds for an empty range.
bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Whether issued lies no more than identity::kMaxIssueAheadSeconds after now, without overflow.
bool NotTooFarAhead(int64_t issued, int64_t now) {
  // The first test is needed because the unsigned difference would wrap to a huge number for an
  // issue in the past. When issued is larger, the difference is exact even where int64_t would
  // overflow: INT64_MAX against -1 gives 2^63.
  return issued <= now || static_cast<uint64_t>(issued) - static_cast<uint64_t>(now) <=
                              static_cast<uint64_t>(identity::kMaxIssueAheadSeconds);
}

bool StatementMetadataValid(int64_t now, const VerifiedRoster& previous, const VerifiedRoster& next,
                            const RotationStatementUnsignedV1& s, const Bytes32& transition_hash,
                            const AccessDifference& diff) {
  const auto& p = previous.Manifest.Manifest;
  const auto& n = next.Manifest.Manifest;
  // Every field of the statement is checked here. The upper bound on PreviousVersion keeps
  // NewVersion within 2^63 - 1, and the UINT64_MAX test stands before the addition so that
  // generation 0 cannot pass as a successor. PreviousVersion is checked only for its range, not
  // against any installed key. The statement is still good in the second of its expiry.
  return s.Version == 1 && s.NamespaceID == n.ScopeID && s.PreviousVersion >= 1 &&
         s.PreviousVersion < kMaxKeyVersion && s.NewVersion == s.PreviousVersion + 1 &&
         s.PreviousRosterHash == previous.Hash && s.NewRosterEpoch == n.Epoch &&
         s.NewRosterHash == next.Hash && s.PreviousAccessGeneration == p.AccessGeneration &&
         s.PreviousAccessSetHash == p.AccessSetHash &&
         s.NewAccessGeneration == n.AccessGeneration && s.NewAccessSetHash == n.AccessSetHash &&
         p.AccessGeneration != UINT64_MAX && n.AccessGeneration == p.AccessGeneration + 1 &&
         s.RosterTransitionHash == transition_hash &&
         s.AuthorityStateHash == next.Authority.StateHash &&
         s.AuthorityEpoch == next.Authority.AuthorityEpoch && s.RemovedDeviceIDs == diff.Removed &&
         s.AddedDeviceIDs == diff.Added && s.ChangedDeviceIDs == diff.Changed &&
         NotTooFarAhead(s.IssuedAtUnix, now) && s.IssuedAtUnix < s.ExpiresAtUnix &&
         s.ExpiresAtUnix >= now && !AllZero(s.Nonce);
}

// Whether the previous roster holds a credential of the authority valid at instant.
bool AuthorityActive(const VerifiedRoster& roster, const identity::RosterAuthorityV1& authority,
                     int64_t instant) {
  for (const auto& d : identity::Items(roster.Manifest.Manifest.Devices)) {
    const auto& c = d.Certificate;
    // The device ID, key ID and public key must all agree, so an authority whose device changed
    // its key no longer matches. The validity is half open: with 100 to 200, instants 100 and 199
    // pass and 200 does not.
    if (c.DeviceID == authority.DeviceID && c.SigningKeyID == authority.SigningKeyID &&
        c.SigningPublicKey == authority.SigningPublicKey && c.NotBeforeUnix <= instant &&
        instant < c.NotAfterUnix) {
      return true;
    }
  }
  return false;
}

// The NUL keeps type and ID apart: without it, "device" with "x" and "devicex" with no ID would
// give the same key. It is appended as a char because a "\0" literal would add nothing. These keys
// also define the order of the manifest's entries, which puts devices before the recovery
// recipient.
std::string RecipientKey(std::string_view type, std::string_view id) {
  std::string key(type);
  key += '\0';
  key += id;
  return key;
}

// The statement hash covers the signers and signatures too, so a manifest belongs to one exact
// signed statement and not just to its body. The leader and the entries are left to
// VerifyNamespaceKeyManifest.
bool ManifestMetadataValid(const NamespaceKeyManifestUnsignedV1& m,
                           const RotationStatementUnsignedV1& s, const Bytes32& statement_hash) {
  return m.Version == 1 && m.StatementHash == statement_hash && m.NamespaceID == s.NamespaceID &&
         m.KeyVersion == s.NewVersion && m.AccessGeneration == s.NewAccessGeneration &&
         m.AccessSetHash == s.NewAccessSetHash && m.IssuedRosterEpoch == s.NewRosterEpoch &&
         m.IssuedRosterHash == s.NewRosterHash && m.AuthorityStateHash == s.AuthorityStateHash;
}

}  // namespace

base::Result<Bytes32> RosterTransitionHash(const VerifiedRoster& previous,
                                           const VerifiedRoster& next) {
  const auto& p = previous.Manifest.Manifest;
  const auto& n = next.Manifest.Manifest;
  // The UINT64_MAX test prevents a wrap that would let epoch 0 follow the highest epoch. Epochs
  // may not be skipped either: 4 must be followed by 5.
  if (p.ScopeID != n.ScopeID || p.Epoch == UINT64_MAX || n.Epoch != p.Epoch + 1) {
    return std::unexpected(ErrInvalidRosterTransition);
  }
  const RosterTransitionBindingV1 binding{.NamespaceID = n.ScopeID,
                                          .PreviousEpoch = p.Epoch,
                                          .PreviousRosterHash = previous.Hash,
                                          .NewEpoch = n.Epoch,
                                          .NewRosterHash = next.Hash,
                                          .AuthorityStateHash = next.Authority.StateHash};
  return RotationDigest(kDomainRosterTransitionBinding, binding);
}

AccessDifference AccessDiff(const VerifiedRoster& previous, const VerifiedRoster& next) {
  const auto before = ByDevice(previous);
  const auto after = ByDevice(next);
  std::vector<std::string> removed, added, changed;
  // For devices a, b and c before, and a, b with new keys and d after, this loop gives removed c
  // and changed b, and the next one gives added d. A device with the same keys, like a, is in no
  // list. Walking the maps in key order yields the sorted input that Listed relies on.
  for (const auto& [id, cert] : before) {
    const auto it = after.find(id);
    if (it == after.end()) {
      removed.push_back(id);
    } else if (KeysDiffer(*cert, *it->second)) {
      changed.push_back(id);
    }
  }
  for (const auto& [id, cert] : after) {
    if (!before.contains(id)) added.push_back(id);
  }
  return AccessDifference{Listed(std::move(removed)), Listed(std::move(added)),
                          Listed(std::move(changed))};
}

// Must pass before CheckAuthoritySignatures, which pairs signers and signatures by index, stops at
// the shorter list and finds no fault in empty ones.
bool AuthoritySignerCountValid(const VerifiedRoster& previous, size_t signers, size_t signatures) {
  return signers == signatures && signers >= previous.Authority.Threshold &&
         signers <= previous.Authority.Authorities.size();
}

SignerFault CheckAuthoritySignatures(const VerifiedRoster& previous,
                                     std::span<const Bytes32> signers,
                                     std::span<const Bytes64> signatures,
                                     std::span<const uint8_t> message, int64_t instant) {
  for (size_t i = 0; i < signers.size() && i < signatures.size(); ++i) {
    // Strictly ascending order also rules out duplicates, so one authority cannot count twice
    // towards the threshold.
    if (i > 0 && !(signers[i - 1] < signers[i])) return SignerFault::kOrder;
    // Each listed signature has to hold, even beyond the threshold: with a threshold of 2, two
    // good signatures and a bad third are still refused.
    const auto it = previous.Authority.Authorities.find(signers[i]);
    if (it == previous.Authority.Authorities.end() ||
        !AuthorityActive(previous, it->second, instant) ||
        !crypto::Ed25519Verify(it->second.SigningPublicKey, message, signatures[i])) {
      return SignerFault::kInvalid;
    }
  }
  return SignerFault::kNone;
}

base::Error VerifyRotationStatement(base::Time now, const VerifiedRoster& previous,
                                    const VerifiedRoster& next,
                                    const SignedRotationStatementV1& statement) {
  // A broken epoch sequence is reported from here as its own error, before any field of the
  // statement is looked at.
  TV_ASSIGN_OR_RETURN_ERR(const Bytes32 transition_hash, RosterTransitionHash(previous, next));
  const AccessDifference diff = AccessDiff(previous, next);
  const RotationStatementUnsignedV1& s = statement.Statement;
  if (!StatementMetadataValid(now.UnixSeconds(), previous, next, s, transition_hash, diff)) {
    return ErrStatementMetadataMismatch;
  }
  const auto signers = identity::Items(statement.SignerKeyIDs);
  const auto signatures = identity::Items(statement.Signatures);
  if (!AuthoritySignerCountValid(previous, signers.size(), signatures.size())) {
    return ErrInsufficientRotationSignatures;
  }
  // Only the body is signed, not the signer list, so every authority signs the same bytes whoever
  // else takes part.
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> message,
                          SignedBytes(kDomainStatementSignature, s));
  // Credentials are judged at the issue time and not at now, so an authority's credential that has
  // expired since still counts. The authorities are those of the previous roster, so a new roster
  // cannot approve itself.
  switch (CheckAuthoritySignatures(previous, signers, signatures, message, s.IssuedAtUnix)) {
    case SignerFault::kNone:
      break;
    case SignerFault::kOrder:
      return ErrNoncanonicalRotationSigners;
    case SignerFault::kInvalid:
      return ErrInvalidRotationSignature;
  }
  return {};
}

base::Result<Bytes32> StatementHash(const SignedRotationStatementV1& statement) {
  return RotationDigest(kDomainStatementHash, statement);
}

base::Result<Bytes32> ManifestHash(const SignedNamespaceKeyManifestV1& manifest) {
  return RotationDigest(kDomainManifestHash, manifest);
}

base::Error VerifyNamespaceKeyManifest(const VerifiedRoster& next,
                                       const SignedRotationStatementV1& statement,
                                       const SignedNamespaceKeyManifestV1& manifest) {
  TV_ASSIGN_OR_RETURN_ERR(const Bytes32 statement_hash, StatementHash(statement));
  const NamespaceKeyManifestUnsignedV1& m = manifest.Manifest;
  if (!ManifestMetadataValid(m, statement.Statement, statement_hash)) {
    return ErrManifestMetadataMismatch;
  }
  // The leader needs a credential in the new roster with both the device ID and the signing key
  // ID; the device with a replaced key is not enough.
  const DeviceCertificateUnsignedV1* leader = nullptr;
  for (const auto& d : identity::Items(next.Manifest.Manifest.Devices)) {
    if (d.Certificate.DeviceID == m.LeaderDeviceID &&
        d.Certificate.SigningKeyID == m.LeaderSigningKeyID) {
      leader = &d.Certificate;
      break;
    }
  }
  if (leader == nullptr) return ErrManifestLeaderNotActive;
  const auto message = SignedBytes(kDomainManifestSignature, m);
  // A failure to encode the body is reported as a bad signature, since nothing could be verified.
  if (!message || !crypto::Ed25519Verify(leader->SigningPublicKey, *message, manifest.Signature)) {
    return ErrInvalidManifestLeaderSignature;
  }
  // Maps each recipient that must have a copy to its wrap key ID. Two devices make three entries,
  // as the recovery key is one more.
  std::map<std::string, Bytes32> expected;
  for (const auto& d : identity::Items(next.Manifest.Manifest.Devices)) {
    expected[RecipientKey(kRecipientDevice, d.Certificate.DeviceID)] = d.Certificate.WrapKeyID;
  }
  expected[RecipientKey(kRecipientRecovery, kRecoveryRecipientID)] =
      next.Authority.Anchor.Anchor.RecoveryWrapKeyID;
  const auto entries = identity::Items(m.Wrapped);
  if (expected.size() != entries.size()) return ErrIncompleteManifestRecipients;
  std::string before;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WrappedKeyEntryV2& e = entries[i];
    std::string key = RecipientKey(e.RecipientType, e.RecipientID);
    const auto it = expected.find(key);
    // Keys must rise strictly, and each must still be in the map, so a repeated recipient fails.
    // Comparing the wrap key ID makes sure that the copy is meant for the recipient's key in this
    // roster.
    if ((i > 0 && !(before < key)) || it == expected.end() || it->second != e.RecipientWrapKeyID ||
        e.Wrapped.Ciphertext.size() != kWrappedKeyCiphertextBytes) {
      return ErrInvalidManifestRecipientSet;
    }
    expected.erase(it);
    before = std::move(key);
  }
  if (!expected.empty()) return ErrIncompleteManifestRecipientSet;
  return {};
}

// The recipient fields come from the entry, the rest from the manifest. These values authenticate
// the ciphertext, so an entry moved to another manifest or given another recipient no longer
// opens.
WrapContextV2 WrapContextFor(const NamespaceKeyManifestUnsignedV1& manifest,
                             const WrappedKeyEntryV2& entry) {
  return WrapContextV2{.NamespaceID = manifest.NamespaceID,
                       .KeyVersion = manifest.KeyVersion,
                       .StatementHash = manifest.StatementHash,
                       .RecipientType = entry.RecipientType,
                       .RecipientID = entry.RecipientID,
                       .RecipientWrapKeyID = entry.RecipientWrapKeyID,
                       .AccessGeneration = manifest.AccessGeneration,
                       .AccessSetHash = manifest.AccessSetHash};
}

base::Result<crypto::SecretArray<32>> UnwrapKeyV2(const NamespaceWrappedKeyV2& wrapped,
                                                  std::span<const uint8_t, 32> private_key,
                                                  const WrapContextV2& context) {
  // Every failure gives the same error, so callers cannot tell a wrong key from damaged data.
  const auto fail = [] { return std::unexpected(ErrWrapAuthenticationFailed); };
  if (wrapped.Ciphertext.size() != kWrappedKeyCiphertextBytes) return fail();
  // One agreement gives both the recipient's public key and the shared secret; an all-zero
  // shared point (a small-order ephemeral key) fails in it.
  auto agreement = crypto::X25519Agree(private_key, wrapped.EphemeralPublic);
  if (!agreement) return fail();
  const crypto::X25519Public& recipient_public = agreement->OwnPublic;
  // Stops a private key that does not belong to this entry before any key is derived. The ID is
  // the SHA-256 of the raw public key.
  if (base::Sha256Sum(recipient_public) != context.RecipientWrapKeyID) return fail();
  const auto aad = SignedBytes(kDomainWrapContext, context);
  if (!aad) return fail();

  // Prefix, ephemeral key and recipient key go in without separators, so their order is part of
  // the format. Any change here derives another key, and existing wraps stop opening.
  base::Sha256 salt_hash;
  salt_hash.Update(kWrapSaltPrefix);
  salt_hash.Update(wrapped.EphemeralPublic);
  salt_hash.Update(recipient_public);
  const base::Sha256Digest salt = salt_hash.Finish();
  // The info is the prefix followed by the hash of the encoded context. The context thus shapes
  // the derived key and is also passed to the cipher as additional data.
  std::vector<uint8_t> info(kWrapInfoPrefix.begin(), kWrapInfoPrefix.end());
  const base::Sha256Digest aad_hash = base::Sha256Sum(*aad);
  info.insert(info.end(), aad_hash.begin(), aad_hash.end());
  const crypto::SecretArray<32> kek = crypto::HkdfSha256(agreement->Shared, salt, info);

  crypto::SecretArray<32> key;
  // The 48 bytes checked at the top are 32 of key and 16 of tag, so the plaintext fills key
  // exactly. If the tag does not match, key is dropped and only the error is returned.
  if (!crypto::XChaCha20Poly1305Open(kek.Span(), wrapped.Nonce, wrapped.Ciphertext, *aad,
                                     key.Span())) {
    return fail();
  }
  return key;
}

}  // namespace torvelin::keyrotation
