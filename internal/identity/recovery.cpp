/*
 * Turns an account's published trust chain and its recovery phrase into one new chain step that
 * makes this device an authority again, and converts the chain and the resulting publication to
 * and from JSON. BuildAccountRecovery derives the recovery keys with the anchor's own salt,
 * rebuilds the relay's steps as a ChainState, verifies it, then signs on top of the verified head.
 * The parts are built in a fixed order because each carries hashes of the one before: authority
 * transition, enrollment, credential, roster. The finished step is verified against the old head
 * before its objects are picked out for the relay.
 */
#include "internal/identity/recovery.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/identity/authority.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/genesis_internal.h"
#include "internal/identity/recovery_keys.h"
#include "internal/identity/roster.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {

namespace {

// Limit on the JSON text of either transport form, checked on decoding before the parser sees the
// data.
constexpr size_t kMaxTransportBytes = kMaxChainFileBytes * 3;

// Wraps ErrInvalidRecovery, so callers can match that error while the text after the colon tells
// the cases apart.
base::Error Invalid(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrInvalidRecovery), reason);
}

template <class T>
base::Result<std::vector<uint8_t>> EncodeJSON(const T& v) {
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(v));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The size test comes first, so oversized data is refused without being parsed. Too large,
// malformed and any version other than 1 all give the same error, with what naming the input.
template <class T>
base::Result<T> DecodeJSON(std::span<const uint8_t> data, std::string_view what) {
  T out;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (data.size() > kMaxTransportBytes || base::DecodeJson(text, &out) || out.Version != 1) {
    return std::unexpected(Invalid(std::string(what) + " does not decode"));
  }
  return out;
}

// The chain file's record of what the relay published, pinned to root.
base::Result<ChainState> ChainOf(const RelayAccountChain& relay, const Bytes32& root,
                                 const AccountTrustAnchorV1& anchor) {
  // Only the structure is checked here: consecutive epochs, known kinds and blobs that decode.
  // Signatures and hash links are left to VerifyChain, so the state must not be relied on before
  // that call.
  ChainState state;
  state.Version = 1;
  state.ExpectedRecoveryRoot = root;
  state.Anchor = anchor;
  for (size_t i = 0; i < relay.Steps.size(); ++i) {
    const RelayChainStep& s = relay.Steps[i];
    // Epochs count from 1 while i counts from 0, so the first step must have epoch 1. Steps with
    // epochs 1, 2, 4 fail at i = 2, where 3 is expected; duplicates and reordered steps fail the
    // same way.
    if (s.Epoch != i + 1) return std::unexpected(Invalid("the relay's roster line has a gap"));
    if (s.Kind == kObjectRoster) {
      RosterManifestV1 roster;
      if (Decode(s.Blob, &roster)) return std::unexpected(Invalid("a roster does not decode"));
      state.Steps.push_back(RosterStep::Plain(std::move(roster)));
    } else if (s.Kind == kObjectAtomicAuthorityRosterTransition) {
      AtomicAuthorityRosterTransitionV1 atomic;
      if (Decode(s.Blob, &atomic)) {
        return std::unexpected(Invalid("an authority step does not decode"));
      }
      state.Steps.push_back(RosterStep{.Roster = std::move(atomic.NextRoster),
                                       .AuthorityTransition = std::move(atomic.AuthorityTransition),
                                       .Enrollments = std::move(atomic.RecoveryEnrollments)});
    } else {
      return std::unexpected(Invalid("a roster step of an unknown kind"));
    }
  }
  return state;
}

// The authorities after the recovery: this device with its current keys, and every previous
// authority of another device that holds an active credential in the previous roster at t (one
// whose credential lapsed could not keep its lineage).
std::vector<RosterAuthorityV1> RecoveredAuthorities(const VerifiedRoster& head,
                                                    const RosterAuthorityV1& self, int64_t t) {
  std::vector<RosterAuthorityV1> out{self};
  const auto& devices = head.Manifest.Manifest.Devices;
  for (const auto& [key_id, a] : head.Authority.Authorities) {
    // This device's old entry is skipped because self already stands for it with the new keys.
    // With no device list no other authority can be shown to be active, so only self remains.
    if (a.DeviceID == self.DeviceID || !devices) continue;
    const bool active = std::any_of(devices->begin(), devices->end(), [&](const auto& d) {
      const DeviceCertificateUnsignedV1& c = d.Certificate;
      // The ID and both key fields must match, so a credential that has since moved to other keys
      // does not keep an old authority entry alive. The window is half-open: a credential with
      // NotAfterUnix equal to t no longer counts.
      return c.DeviceID == a.DeviceID && c.SigningKeyID == a.SigningKeyID &&
             c.SigningPublicKey == a.SigningPublicKey && c.NotBeforeUnix <= t && t < c.NotAfterUnix;
    });
    if (active) out.push_back(a);
  }
  // Puts self, which was added first, into its place in ascending signing key ID order.
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.SigningKeyID < y.SigningKeyID; });
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeRelayAccountChain(const RelayAccountChain& chain) {
  return EncodeJSON(chain);
}

base::Result<RelayAccountChain> DecodeRelayAccountChain(std::span<const uint8_t> data) {
  return DecodeJSON<RelayAccountChain>(data, "the relay's account chain");
}

base::Result<std::vector<uint8_t>> EncodeRecoveryPublication(const RecoveryPublication& p) {
  return EncodeJSON(p);
}

base::Result<RecoveryPublication> DecodeRecoveryPublication(std::span<const uint8_t> data) {
  return DecodeJSON<RecoveryPublication>(data, "the recovery publication");
}

base::Result<AccountRecovery> BuildAccountRecovery(AccountRecoveryInput input) {
  // Declared before the first check so that the phrase bytes are wiped on every way out, early
  // errors included.
  struct WipeOnExit {
    std::span<uint8_t> Bytes;
    ~WipeOnExit() { ClearBytes(Bytes); }
  } wipe_phrase{input.RecoveryPhrase};
  TV_TRY(CheckCredentialInput(input.AccountID, input.UserID, input.DeviceID, input.Identity,
                              ErrInvalidRecovery));
  const keys::DeviceIdentity& id = *input.Identity;
  if (input.Chain.Anchor.empty() || input.Chain.Steps.empty()) {
    return std::unexpected(Invalid("the relay holds no trust chain of the account"));
  }
  AccountTrustAnchorV1 anchor;
  if (Decode(input.Chain.Anchor, &anchor)) {
    return std::unexpected(Invalid("the trust anchor does not decode"));
  }
  if (anchor.Anchor.AccountID != input.AccountID) {
    return std::unexpected(Invalid("the trust chain is of another account"));
  }
  // The clock is read once, and this second is used for all timestamps and, through FixedClock,
  // all verifications below. A second reading could place a verification at a different time from
  // the one signed.
  const base::Time raw_now = input.Now ? input.Now() : base::RealClock().Now();
  const int64_t t = raw_now.UnixSeconds();
  // The upper bound keeps t + kMaxCredentialValiditySeconds from overflowing int64_t; the shorter
  // roster window is covered by it too.
  if (t <= 0 || t > std::numeric_limits<int64_t>::max() - kMaxCredentialValiditySeconds) {
    return std::unexpected(Invalid("clock out of range"));
  }

  // The account's own salt and profile: the same phrase derives the account's recovery root.
  TV_ASSIGN_OR_RETURN(RecoveryKeys recovery,
                      DeriveRecoveryKeys(input.RecoveryPhrase, anchor.Anchor.RecoveryKDFProfileID,
                                         anchor.Anchor.RecoverySalt));
  // Holds a reference, so the seed and the other recovery keys are cleared in place on return;
  // recovery must outlive it, which its earlier declaration ensures.
  struct ClearOnExit {
    RecoveryKeys& Keys;
    ~ClearOnExit() { Keys.Clear(); }
  } clear_recovery{recovery};
  // A wrong phrase of valid form still derives keys, just different ones, and shows up only here.
  // It gets its own error so that it can be told from a bad chain.
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(recovery.RootPublic),
                               std::span<const uint8_t>(anchor.Anchor.RecoveryRootPublicKey))) {
    return std::unexpected(ErrRecoveryPhraseMismatch);
  }

  AccountRecovery out;
  out.RecoveryRoot = recovery.RootPublic;
  FixedClock clock(base::Time::Unix(t, 0));
  // The chain is pinned to the root derived from the phrase, not to one the relay supplies.
  TV_ASSIGN_OR_RETURN(ChainState state, ChainOf(input.Chain, recovery.RootPublic, anchor));
  auto head = VerifyChain(clock, state);
  if (!head) {
    return std::unexpected(
        Invalid("the account's trust chain does not verify: " + head.error().Message()));
  }
  out.Previous = *head;
  const RosterManifestUnsignedV1& m = head->Manifest.Manifest;
  const std::vector<DeviceCertificateV1> none;
  const std::vector<DeviceCertificateV1>& devices = m.Devices ? *m.Devices : none;
  const DeviceCertificateV1* known = nullptr;
  for (const DeviceCertificateV1& d : devices) {
    // A device is known by its ID alone. Sharing either the signing or the wrap key with another
    // device's entry is enough to refuse.
    if (d.Certificate.DeviceID == input.DeviceID) known = &d;
    if (d.Certificate.DeviceID != input.DeviceID &&
        (d.Certificate.SigningKeyID == id.SigningKeyID ||
         d.Certificate.WrapKeyID == id.WrapKeyID)) {
      return std::unexpected(Invalid("this device's keys are another device's in the roster"));
    }
  }
  // Both keys must already be listed for the recovery to count as done. If only one matches, the
  // device continues as a key replacement.
  if (known != nullptr && known->Certificate.SigningKeyID == id.SigningKeyID &&
      known->Certificate.WrapKeyID == id.WrapKeyID) {
    return std::unexpected(ErrAlreadyRecovered);
  }
  if (known != nullptr && known->Certificate.UserID != input.UserID) {
    return std::unexpected(Invalid("the roster lists this device for another user"));
  }
  // A listed device at key epoch 3 gets 4, and an unlisted one starts at 1. At the largest
  // uint64_t the addition wraps to 0, which the next line refuses.
  const uint64_t key_epoch = known != nullptr ? known->Certificate.KeyEpoch + 1 : 1;
  if (key_epoch == 0) return std::unexpected(Invalid("no next key epoch"));

  // The authority transition, signed by the recovery root.
  TV_ASSIGN_OR_RETURN(const crypto::Ed25519PrivateKey root_key,
                      crypto::Ed25519KeyFromSeed(recovery.RootSeed));
  const RosterAuthorityV1 self{.DeviceID = input.DeviceID,
                               .SigningKeyID = id.SigningKeyID,
                               .SigningPublicKey = id.SigningPublic};
  AuthorityTransitionV1& transition = out.Step.AuthorityTransition;
  AuthorityTransitionUnsignedV1& tb = transition.Transition;
  tb.Version = 1;
  tb.AccountID = input.AccountID;
  tb.TrustAnchorHash = head->Authority.AnchorHash;
  tb.PreviousStateHash = head->Authority.StateHash;
  tb.PreviousAuthorityEpoch = head->Authority.AuthorityEpoch;
  tb.NewAuthorityEpoch = head->Authority.AuthorityEpoch + 1;
  tb.NewAuthorities = RecoveredAuthorities(*head, self, t);
  // This device alone signs the next roster, so one authority is enough from here on.
  tb.NewThreshold = 1;
  tb.AuthorizationMode = std::string(kAuthorizationRecovery);
  tb.IssuedAtUnix = t;
  TV_TRY(base::RandomFill(tb.Nonce));
  Bytes64 recovery_sig{};
  TV_TRY(SignInto(root_key, kDomainAuthorityRecovery, tb, &recovery_sig));
  // The signer is named by the SHA-256 of the root public key, the usual form of a signing key ID.
  transition.SignerKeyIDs = std::vector<DeviceKeyID>{base::Sha256Sum(recovery.RootPublic)};
  transition.Signatures = std::vector<Bytes64>{recovery_sig};
  // Verifying now also yields the new state hash and epoch, which the credential and roster below
  // must name. The transition must not change after this point, since its hash goes into the
  // enrollment.
  TV_ASSIGN_OR_RETURN(const VerifiedAuthorityState next_authority,
                      VerifyAuthorityTransition(clock, head->Authority, transition));
  TV_ASSIGN_OR_RETURN(const Bytes32 transition_hash, AuthorityTransitionHash(transition));

  // The recovery root's enrollment of this device's keys.
  RecoveryEnrollmentV1 enrollment;
  RecoveryEnrollmentUnsignedV1& e = enrollment.Enrollment;
  e.Version = 1;
  e.AccountID = input.AccountID;
  e.TrustAnchorHash = head->Authority.AnchorHash;
  e.AuthorityTransitionHash = transition_hash;
  e.CandidateDeviceID = input.DeviceID;
  e.CandidateSigningKeyID = id.SigningKeyID;
  e.CandidateSigningPublic = id.SigningPublic;
  e.CandidateWrapKeyID = id.WrapKeyID;
  e.CandidateWrapPublic = id.WrapPublic;
  e.EnvelopeVersions = std::vector<uint16_t>{2, 3};
  TV_TRY(base::RandomFill(e.JoinNonce));
  TV_TRY(base::RandomFill(e.RecoveryNonce));
  e.NotBeforeUnix = t;
  e.NotAfterUnix = t + kMaxCredentialValiditySeconds;
  TV_TRY(SignInto(root_key, kDomainRecoveryEnrollment, e, &enrollment.RecoverySignature));

  // This device's credential in recovery mode, issued by itself as a new authority.
  DeviceCertificateV1 credential;
  DeviceCertificateUnsignedV1& c = credential.Certificate;
  // Runs before the assignments below so that their recovery values replace anything it set.
  FillFirstDeviceCertificate(c, input.AccountID, input.UserID, input.DeviceID, id);
  c.KeyEpoch = key_epoch;
  // Versions, validity window and join nonce are copied from the enrollment so that the two
  // records agree.
  c.EnvelopeVersions = e.EnvelopeVersions;
  c.NotBeforeUnix = e.NotBeforeUnix;
  c.NotAfterUnix = e.NotAfterUnix;
  c.IssuanceMode = std::string(kIssuanceRecovery);
  c.IssuedUnderAuthorityEpoch = next_authority.AuthorityEpoch;
  c.JoinNonce = e.JoinNonce;
  // Needs the signed enrollment, and must precede the possession proof, which is made from this
  // credential.
  TV_ASSIGN_OR_RETURN(c.EnrollmentContextHash, RecoveryEnrollmentContextHash(enrollment));
  c.IssuingAuthorityStateHash = next_authority.StateHash;
  TV_TRY(SignInto(id.SigningPrivate, kDomainDevicePossession, DevicePossessionPreimage(c),
                  &c.CandidateProof));
  Bytes64 issuance{};
  // Signed last, because the signed body includes CandidateProof; changing any field of c
  // afterwards would invalidate it.
  TV_TRY(SignInto(id.SigningPrivate, kDomainDeviceCredential, c, &issuance));
  credential.IssuerKeyIDs = std::vector<DeviceKeyID>{id.SigningKeyID};
  credential.IssuanceSignatures = std::vector<Bytes64>{issuance};
  out.Step.RecoveryEnrollments = std::vector<RecoveryEnrollmentV1>{std::move(enrollment)};

  // The next roster: every other credential carried over, this device's replaced; its window
  // ends no later than a day from now nor than any credential it carries.
  RosterManifestV1& next = out.Step.NextRoster;
  RosterManifestUnsignedV1& n = next.Manifest;
  // Copies scope, anchor hash and minimum envelope version unchanged; what differs per step is
  // overwritten below.
  n = m;
  n.Epoch = m.Epoch + 1;
  n.PreviousHash = head->Hash;
  n.AuthorityStateHash = next_authority.StateHash;
  n.AuthorityEpoch = next_authority.AuthorityEpoch;
  n.AccessGeneration = m.AccessGeneration + 1;
  n.IssuedAtUnix = t;
  n.NotAfterUnix = t + kMaxRosterValiditySeconds;
  std::vector<DeviceCertificateV1> next_devices;
  for (const DeviceCertificateV1& d : devices) {
    if (d.Certificate.DeviceID == input.DeviceID) continue;
    // With t = 1,000,000 the window would end at 1,086,400; a carried credential ending at
    // 1,050,000 shortens it to that. One that has already ended brings it to t or below, and the
    // recovery is refused. This device's own old credential was skipped, so its expiry does not
    // matter.
    n.NotAfterUnix = std::min(n.NotAfterUnix, d.Certificate.NotAfterUnix);
    next_devices.push_back(d);
  }
  if (n.NotAfterUnix <= t) {
    return std::unexpected(Invalid("a credential of the account roster has expired"));
  }
  next_devices.push_back(std::move(credential));
  std::sort(next_devices.begin(), next_devices.end(), [](const auto& a, const auto& b) {
    return a.Certificate.DeviceID < b.Certificate.DeviceID;
  });
  n.Devices = std::move(next_devices);
  // The hash is taken over the final, sorted device list and must be in place before the roster is
  // signed.
  TV_ASSIGN_OR_RETURN(n.AccessSetHash, AccessSetHash(n));
  Bytes64 roster_sig{};
  TV_TRY(SignInto(id.SigningPrivate, kDomainRosterManifest, n, &roster_sig));
  next.SignerKeyIDs = std::vector<DeviceKeyID>{id.SigningKeyID};
  next.Signatures = std::vector<Bytes64>{roster_sig};

  // Checks the whole step against the old head, so a step that does not verify is never returned.
  TV_ASSIGN_OR_RETURN(out.Verified, VerifyAtomicAuthorityRosterTransition(
                                        clock, *head, out.Step.AuthorityTransition,
                                        out.Step.RecoveryEnrollments, out.Step.NextRoster));

  // What the relay lacks: the objects of the new step, linked to those it holds.
  const size_t held = PublicationObjects(state).value_or(std::vector<PublicationObject>{}).size();
  state.Steps.push_back(RosterStep{.Roster = out.Step.NextRoster,
                                   .AuthorityTransition = out.Step.AuthorityTransition,
                                   .Enrollments = out.Step.RecoveryEnrollments});
  TV_ASSIGN_OR_RETURN(std::vector<PublicationObject> objects, PublicationObjects(state));
  if (held == 0 || held > objects.size()) {
    return std::unexpected(Invalid("the account chain cannot be published"));
  }
  // Relies on the old chain's objects coming first in the list: with 5 held and 8 in total, the
  // last 3 are published.
  out.Publication.Objects.assign(objects.begin() + static_cast<std::ptrdiff_t>(held),
                                 objects.end());
  return out;
}

}  // namespace torvelin::identity
