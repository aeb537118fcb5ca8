/*
 * Turns a device's verified roster and security epoch into a signed activation attestation.
 * PrepareUnsigned derives the fixed part of the statement, Prepare stamps it with times and a
 * nonce, Endorse signs it, and Finalize checks the gathered signatures and encodes the blob.
 * ValidatePrepared runs first in both Endorse and Finalize and derives the fixed part again, so a
 * statement that comes back from storage or a collector is held to the local inputs before it is
 * signed or encoded. Nothing is kept between calls.
 */
#include "internal/remote/trust/generationactivation/build.h"

#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/identity/checks_internal.h"

namespace torvelin::remote::trust::generationactivation {

namespace {

using identity::Nonzero32;

// Without a caller's instant the clock is read anew at each call, so one Build can see three
// readings: in Prepare, in Endorse and in Finalize. Setting input.Now pins them to one instant.
base::Time NowOf(const BuildInput& input) {
  return (input.Now.IsZero() ? base::RealClock().Now() : input.Now).UTC();
}

// Fills out from random (the system's source when null) completely, as io.ReadFull does.
base::Error ReadNonce(platform::Reader* random, std::span<uint8_t> out) {
  if (random == nullptr) return base::RandomFill(out);
  // A reader may return fewer bytes than asked, so got carries the progress: reads of 20 and 12
  // bytes fill a 32-byte nonce, while 20 and then 0 end in "unexpected EOF" instead of passing off
  // a half-filled nonce as whole.
  size_t got = 0;
  while (got < out.size()) {
    auto n =
        random->Read(std::span<char>(reinterpret_cast<char*>(out.data()) + got, out.size() - got));
    if (!n) return n.error();
    if (*n == 0) return base::NewError(got == 0 ? "EOF" : "unexpected EOF");
    got += std::min(*n, out.size() - got);
  }
  return {};
}

// The credential of the roster that names the authority exactly and covers the statement's whole
// validity.
bool ActiveAuthority(const identity::VerifiedRoster& roster, const identity::RosterAuthorityV1& a,
                     const GenerationActivationUnsignedV1& s) {
  for (const identity::DeviceCertificateV1& cred :
       identity::Items(roster.Manifest.Manifest.Devices)) {
    const identity::DeviceCertificateUnsignedV1& c = cred.Certificate;
    // Both ends are inclusive and a single credential must span the window: for a statement from
    // 1000 to 1600, one valid from 1000 to 1600 passes and one ending at 1599 does not, even if a
    // second credential takes over there.
    if (c.DeviceID == a.DeviceID && c.SigningKeyID == a.SigningKeyID &&
        c.SigningPublicKey == a.SigningPublicKey && c.NotBeforeUnix <= s.IssuedAtUnix &&
        c.NotAfterUnix >= s.NotAfterUnix) {
      return true;
    }
  }
  return false;
}

// Clears, on a copy, the three fields that Prepare adds, so that a stamped statement can be
// compared whole with the result of PrepareUnsigned, which leaves them at zero.
GenerationActivationUnsignedV1 WithoutTimes(GenerationActivationUnsignedV1 s) {
  s.IssuedAtUnix = 0;
  s.NotAfterUnix = 0;
  s.Nonce = {};
  return s;
}

}  // namespace

base::Result<GenerationActivationUnsignedV1> PrepareUnsigned(const BuildInput& input) {
  const identity::RosterManifestUnsignedV1& m = input.Roster.Manifest.Manifest;
  const identity::AccountTrustAnchorUnsignedV1& anchor = input.Roster.Authority.Anchor.Anchor;
  const SecurityEpochState& e = input.SecurityEpoch;
  // An empty namespace selects the account scope, whose identifier comes from the trust anchor and
  // not from the caller.
  const bool namespace_scope = !input.NamespaceID.empty();
  const std::string_view scope_type =
      namespace_scope ? identity::kScopeNamespace : identity::kScopeAccount;
  const std::string_view scope_id = namespace_scope ? input.NamespaceID : anchor.PersonalScopeID;

  const bool texts = ValidOpaque(input.AccountID) && ValidOpaque(input.DeviceID) &&
                     ValidOpaque(input.StreamEpoch) && input.AccountID == anchor.AccountID;
  const bool roster_scope = m.ScopeType == scope_type && m.ScopeID == scope_id;
  // The epoch must belong to this very roster: the hash ties the two together, and the access
  // fields that the statement takes from the manifest then hold for the epoch too.
  const bool epoch_matches = e.Version == 1 && e.ScopeType == scope_type && e.ScopeID == scope_id &&
                             e.RosterHash == input.Roster.Hash &&
                             e.AccessGeneration == m.AccessGeneration &&
                             e.AccessSetHash == m.AccessSetHash;
  const bool epoch_set =
      e.CoordinatorGeneration != 0 && Nonzero32(e.BarrierID) && Nonzero32(e.TreeHeadDigest);
  const bool namespace_key = e.KeyMode == securityepoch::kKeyModeNamespaceKeyV1;
  // Mode and version go together: recipient wrap carries version 0, a namespace key needs a
  // non-zero version and a namespace. A namespace key at version 3 is therefore refused for the
  // account scope.
  const bool key_mode =
      (e.KeyMode == securityepoch::kKeyModeRecipientWrapV2 && e.KeyVersion == 0) ||
      (namespace_key && e.KeyVersion != 0 && namespace_scope);
  if (!texts || !roster_scope || !epoch_matches || !epoch_set || !key_mode) {
    return std::unexpected(ErrInvalidLocalState);
  }
  GenerationActivationUnsignedV1 s;
  s.Version = 1;
  s.AccountID = input.AccountID;
  s.NamespaceID = input.NamespaceID;
  s.RosterScopeType = m.ScopeType;
  s.RosterScopeID = m.ScopeID;
  s.StreamEpoch = input.StreamEpoch;
  s.RosterEpoch = m.Epoch;
  s.RosterHash = input.Roster.Hash;
  s.AuthorityEpoch = input.Roster.Authority.AuthorityEpoch;
  s.AuthorityStateHash = input.Roster.Authority.StateHash;
  s.AccessGeneration = m.AccessGeneration;
  s.AccessSetHash = m.AccessSetHash;
  s.SecurityGeneration = e.CoordinatorGeneration;
  s.SecurityBarrier = e.BarrierID;
  s.KeyMode = e.KeyMode;
  s.KeyVersion = e.KeyVersion;
  s.ServerObservedNamespaceKeyVersion = namespace_key && namespace_scope ? e.KeyVersion : 0;
  s.PreviousAuthorityDigest = input.PreviousAuthorityDigest;
  return s;
}

base::Result<Prepared> Prepare(const BuildInput& input) {
  const base::Time now = NowOf(input);
  TV_ASSIGN_OR_RETURN(GenerationActivationUnsignedV1 s, PrepareUnsigned(input));
  if (base::Error err = ReadNonce(input.Random, s.Nonce)) {
    return std::unexpected(base::Errorf("generation activation: nonce: {}", base::W(err)));
  }
  // An all-zero nonce is refused here because ValidatePrepared would turn the statement down
  // later.
  if (!Nonzero32(s.Nonce)) return std::unexpected(base::NewError("generation activation: nonce"));
  s.IssuedAtUnix = now.UnixSeconds();
  s.NotAfterUnix = now.Add(std::chrono::seconds(kStatementLifetimeSeconds)).UnixSeconds();
  TV_ASSIGN_OR_RETURN(const Bytes32 binding, BindingDigest(s));
  return Prepared{std::move(s), binding};
}

base::Error ValidatePrepared(const BuildInput& input, const GenerationActivationUnsignedV1& s) {
  TV_ASSIGN_OR_RETURN_ERR(const GenerationActivationUnsignedV1 want, PrepareUnsigned(input));
  const base::Time now = NowOf(input);
  // The times are outside input and may sit at either end of int64: differences are taken only
  // where they are positive, in unsigned arithmetic, which cannot overflow there.
  const int64_t issued = s.IssuedAtUnix;
  const int64_t not_after = s.NotAfterUnix;
  const int64_t now_unix = now.UnixSeconds();
  auto ahead = [](int64_t later, int64_t earlier) {
    return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
  };
  // The order test comes first so that ahead sees a positive difference: 1000 to 1600 passes, 1000
  // to 1601 is too long, and 1600 to 1000 stops before the subtraction.
  const bool window =
      issued < not_after && ahead(not_after, issued) <= uint64_t{kStatementLifetimeSeconds};
  // For a statement issued at 1000 and expiring at 1600, a clock at 700 is accepted, being 300 s
  // behind the issue time, and 699 is not; 1599 is still current and 1600 is expired.
  const bool current =
      (issued <= now_unix || ahead(issued, now_unix) <= uint64_t{kMaxIssueAheadSeconds}) &&
      now_unix < not_after;
  if (WithoutTimes(s) != want || !Nonzero32(s.Nonce) || !window || !current) {
    return ErrInvalidLocalState;
  }
  return {};
}

base::Result<ActivationEndorsementV1> Endorse(const BuildInput& input,
                                              const GenerationActivationUnsignedV1& s) {
  // Checked before the key is used, so this device does not sign a statement that its own roster
  // and epoch do not describe.
  TV_TRY(ValidatePrepared(input, s));
  const keys::DeviceIdentity& id = input.DeviceIdentity;
  const std::span<const uint8_t> public_half(id.SigningPrivate.data() + 32, 32);
  // The private key carries the public key in bytes 32 to 63, and the two copies must agree. The
  // key id must be the SHA-256 of the public key because the authority lookup below goes by that
  // id.
  if (!base::ConstantTimeEqual(public_half, id.SigningPublic) ||
      id.SigningKeyID != base::Sha256Sum(id.SigningPublic)) {
    return std::unexpected(ErrSigningAuthorityUnavailable);
  }
  const auto& authorities = input.Roster.Authority.Authorities;
  const auto it = authorities.find(id.SigningKeyID);
  if (it == authorities.end() || it->second.DeviceID != input.DeviceID ||
      it->second.SigningKeyID != id.SigningKeyID ||
      it->second.SigningPublicKey != id.SigningPublic ||
      !ActiveAuthority(input.Roster, it->second, s)) {
    return std::unexpected(ErrSigningAuthorityUnavailable);
  }
  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> preimage, SigningPreimage(s));
  auto signature = crypto::Ed25519Sign(id.SigningPrivate, preimage);
  // A seed that does not derive the public half is no whole signing key either.
  if (!signature) return std::unexpected(ErrSigningAuthorityUnavailable);
  ActivationEndorsementV1 out{.SignerKeyID = id.SigningKeyID, .Signature = *signature};
  crypto::Wipe(*signature);
  return out;
}

base::Result<Finalized> Finalize(const BuildInput& input, const GenerationActivationUnsignedV1& s,
                                 const std::vector<ActivationEndorsementV1>& endorsements) {
  TV_TRY(ValidatePrepared(input, s));
  const identity::VerifiedAuthorityState& authority = input.Roster.Authority;
  if (endorsements.size() < authority.Threshold ||
      endorsements.size() > authority.Authorities.size()) {
    return std::unexpected(ErrSigningAuthorityUnavailable);
  }
  // Sorting a copy by signer gives the blob one fixed order and puts repeated signers next to each
  // other, which the duplicate test in the loop depends on.
  std::vector<ActivationEndorsementV1> sorted = endorsements;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.SignerKeyID < b.SignerKeyID; });
  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> preimage, SigningPreimage(s));
  Finalized out;
  out.Attestation.Attestation = s;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const ActivationEndorsementV1& e = sorted[i];
    const auto it = authority.Authorities.find(e.SignerKeyID);
    // One bad entry fails the whole call even when the others meet the threshold: with a threshold
    // of 2, two good endorsements and a third that does not verify yield nothing.
    if ((i > 0 && sorted[i - 1].SignerKeyID == e.SignerKeyID) ||
        it == authority.Authorities.end() || !ActiveAuthority(input.Roster, it->second, s) ||
        !crypto::Ed25519Verify(it->second.SigningPublicKey, preimage, e.Signature)) {
      return std::unexpected(ErrSigningAuthorityUnavailable);
    }
    out.Attestation.SignerKeyIDs.push_back(e.SignerKeyID);
    out.Attestation.Signatures.push_back(e.Signature);
  }
  TV_ASSIGN_OR_RETURN(out.Blob, EncodeCanonical(out.Attestation));
  TV_ASSIGN_OR_RETURN(out.Binding, BindingDigest(s));
  return out;
}

base::Result<Finalized> Build(const BuildInput& input) {
  TV_ASSIGN_OR_RETURN(const Prepared prepared, Prepare(input));
  TV_ASSIGN_OR_RETURN(const ActivationEndorsementV1 own, Endorse(input, prepared.Statement));
  // With a threshold of 2 the single endorsement falls short and Finalize returns
  // ErrSigningAuthorityUnavailable.
  TV_ASSIGN_OR_RETURN(Finalized out, Finalize(input, prepared.Statement, {own}));
  if (out.Binding != prepared.Binding) return std::unexpected(ErrInvalidLocalState);
  return out;
}

}  // namespace torvelin::remote::trust::generationactivation
