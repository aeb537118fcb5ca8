/*
 * Builds a first trust chain in memory, with one device as both sole authority and first member.
 * The input is checked before anything is drawn or derived, then each record is made from the one
 * before: the recovery keys sign the anchor, the verified anchor yields the authority state, its
 * hashes go into the credential, and the credential goes into the roster. Each stage passes the
 * matching verifier before the next uses it, so a caller gets either a complete, verified result
 * or an error. The shared helpers check key pairs and credential input and fill the certificate's
 * common fields.
 */
#include "internal/identity/genesis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/authority.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/genesis_internal.h"
#include "internal/identity/recovery_keys.h"
#include "internal/identity/roster.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {

namespace {

constexpr int64_t kDaySeconds = 86'400;
constexpr int64_t kCredentialDays = 365;

// Wipes a buffer when the scope ends.
class WipeOnExit {
 public:
  // Holds a view, not a copy, so the buffer must outlive the guard. Declare the guard after the
  // buffer: locals are destroyed in reverse order, so the wipe runs first.
  explicit WipeOnExit(std::span<uint8_t> bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { crypto::Wipe(bytes_); }

 private:
  std::span<uint8_t> bytes_;
};

base::Error Invalid() { return ErrInvalidExistingAccountGenesisInput; }

// The system's cryptographic random source as a reader.
class SystemRandom final : public platform::Reader {
 public:
  // Fills the whole request or fails, so ReadGenesisRandom finishes in one round with this source.
  // Sources passed in by the caller may return short counts.
  base::Result<size_t> Read(std::span<char> buf) override {
    TV_TRY(
        base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())));
    return buf.size();
  }
};

// Fills out completely from random, reading until it is full ("identity: generate <label>:
// <cause>", wrapping ErrRandomEOF or ErrRandomUnexpectedEOF when the source ends first); an
// all-zero draw is refused. The buffer is cleared on failure.
base::Error ReadGenesisRandom(platform::Reader* random, std::span<uint8_t> out,
                              std::string_view label) {
  if (random == nullptr || out.empty()) return Invalid();
  size_t got = 0;
  base::Error cause;
  while (got < out.size()) {
    auto n =
        random->Read(std::span<char>(reinterpret_cast<char*>(out.data()) + got, out.size() - got));
    if (!n) {
      cause = n.error();
      break;
    }
    // A count of zero means the source has ended; without this exit the loop would never finish.
    // For a 32-byte draw, zero on the first read gives ErrRandomEOF, while 20 bytes and then zero
    // gives ErrRandomUnexpectedEOF.
    if (*n == 0) {
      cause = got == 0 ? ErrRandomEOF : ErrRandomUnexpectedEOF;
      break;
    }
    // The clamp keeps got within the buffer even if a reader reports more than was asked. With 16
    // bytes wanted and 10 present, a reported 9 adds only 6, so the unsigned subtraction cannot
    // wrap around.
    got += std::min(*n, out.size() - got);
  }
  if (cause) {
    crypto::Wipe(out);
    return base::Errorf("identity: generate {}: {}", label, base::W(cause));
  }
  if (crypto::IsAllZero(out)) {
    return base::Errorf("{}: zero {}", base::W(ErrInvalidExistingAccountGenesisInput), label);
  }
  return {};
}

// The 36-character text of a version-7 UUID whose time field is unix_ms and whose other bits
// come from random (16 bytes, cleared on return).
base::Result<std::string> RandomUUIDv7(platform::Reader* random, int64_t unix_ms) {
  // The time field has 48 bits, so a negative or larger value would be cut silently by the shifts
  // below.
  if (unix_ms < 0 || unix_ms > (int64_t{1} << 48) - 1) return std::unexpected(Invalid());
  std::array<uint8_t, 16> b{};
  WipeOnExit wipe(b);
  TV_TRY(ReadGenesisRandom(random, b, "personal scope UUID"));
  // Writes the time big-endian over the first six random bytes: 0x0123456789AB becomes 01 23 45 67
  // 89 AB. All 16 bytes are still drawn, which fixes how much of the source this step consumes.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(unix_ms >> (8 * (5 - i)));
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x7B, and 0xFF into 0xBF. That leaves 74 random bits.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace

// Sets only the fields that follow from the names and the key pairs. The caller must still set the
// validity period, the issuance fields, the nonce and the hashes before signing anything over c.
void FillFirstDeviceCertificate(DeviceCertificateUnsignedV1& c, std::string_view account_id,
                                std::string_view user_id, std::string_view device_id,
                                const keys::DeviceIdentity& id) {
  c.Version = 1;
  c.AccountID = std::string(account_id);
  c.UserID = std::string(user_id);
  c.DeviceID = std::string(device_id);
  c.KeyEpoch = 1;
  c.SigningKeyID = id.SigningKeyID;
  c.SigningPublicKey = id.SigningPublic;
  c.WrapKeyID = id.WrapKeyID;
  c.WrapPublicKey = id.WrapPublic;
  c.EnvelopeVersions = std::vector<uint16_t>{2, 3};
}

// Ties each key ID to its public key and each public key to its private half, so that nothing is
// later signed under an ID that other verifiers would reject.
bool ValidDeviceIdentity(const keys::DeviceIdentity& id) {
  if (base::Sha256Sum(id.SigningPublic) != id.SigningKeyID) return false;
  // An Ed25519 private key here is 64 bytes, the seed followed by the public key, so the second
  // half must equal the separately stored public key.
  if (!base::ConstantTimeEqual(std::span<const uint8_t>(id.SigningPrivate.data() + 32, 32),
                               id.SigningPublic)) {
    return false;
  }
  if (!crypto::Ed25519KeyConsistent(id.SigningPrivate)) return false;
  // X25519 clamps the scalar during multiplication, so an unclamped key could still produce the
  // matching public key. The stored form is therefore checked by itself.
  if (!crypto::IsClampedX25519(id.WrapPrivate)) return false;
  auto wrap_public = crypto::X25519Base(id.WrapPrivate);
  if (!wrap_public) return false;
  const bool ok = !crypto::IsAllZero(*wrap_public) && *wrap_public == id.WrapPublic &&
                  base::Sha256Sum(id.WrapPublic) == id.WrapKeyID;
  crypto::Wipe(*wrap_public);
  return ok;
}

// Wraps kind into each refusal, so a caller can test for its own error whichever check failed. A
// null id is refused with the same text as an inconsistent one.
base::Error CheckCredentialInput(std::string_view account_id, std::string_view user_id,
                                 std::string_view device_id, const keys::DeviceIdentity* id,
                                 const base::Error& kind) {
  if (!ValidText(account_id, kMaxAccountIDBytes) || !ValidText(user_id, 256) ||
      !ValidText(device_id, kMaxDeviceIDBytes)) {
    return base::Errorf("{}: invalid account, user or device", base::W(kind));
  }
  if (id == nullptr || !ValidDeviceIdentity(*id)) {
    return base::Errorf("{}: inconsistent device identity", base::W(kind));
  }
  return {};
}

// A recovery credential has no approver, so all three approver fields must be empty or zero, and
// its context hash must be the anchor's, which binds it to this chain. The possession proof is
// then checked against the certificate's own signing key. A wrong shape gives the genesis input
// error, a bad proof the error of VerifySig.
base::Error VerifyExistingAccountGenesisCredential(const DeviceCertificateUnsignedV1& c,
                                                   const VerifiedAuthorityState& authority) {
  if (c.IssuanceMode != kIssuanceRecovery || !Nonzero32(c.JoinNonce) ||
      c.EnrollmentContextHash != authority.AnchorHash || !c.ApproverDeviceID.empty() ||
      Nonzero32(c.ApproverSigningKeyID) || !crypto::IsAllZero(c.ApproverProof)) {
    return Invalid();
  }
  return VerifySig(c.SigningPublicKey, kDomainDevicePossession, DevicePossessionPreimage(c),
                   c.CandidateProof);
}

base::Result<ExistingAccountGenesisResult> BuildExistingAccountGenesis(
    ExistingAccountGenesisInput input) {
  // Must stay the first statement so that the early refusals wipe the phrase too. Although input
  // is passed by value, the span still points at the caller's buffer.
  WipeOnExit wipe_phrase(input.RecoveryPhrase);
  // 1. The input texts, once confirmed.
  if (!input.Confirmed || !ValidText(input.ServiceOrigin, kMaxServiceOriginBytes) ||
      !ValidText(input.AccountID, kMaxAccountIDBytes) || !ValidText(input.UserID, 256) ||
      !ValidText(input.DeviceID, kMaxDeviceIDBytes)) {
    return std::unexpected(Invalid());
  }
  // 2. The device identity.
  const keys::DeviceIdentity& id = input.Identity;
  if (!ValidDeviceIdentity(id)) return std::unexpected(Invalid());

  // 3. The time, truncated to whole seconds.
  const base::Time raw_now = input.Now ? input.Now() : base::RealClock().Now();
  if (raw_now.IsZero()) return std::unexpected(Invalid());
  // The records hold whole seconds, and the same truncated time drives the clock of the final
  // verification.
  const base::Time now = base::Time::Unix(raw_now.UnixSeconds(), 0);
  const int64_t t = now.UnixSeconds();
  const int64_t t365 = now.Add(std::chrono::hours(24 * kCredentialDays)).UnixSeconds();
  const int64_t t1 = now.Add(std::chrono::hours(24)).UnixSeconds();
  // For t = 1,700,000,000 the roster ends at 1,700,086,400 and the credential at 1,731,536,000.
  // The comparisons refuse a clock so late that adding a day or a year no longer gives a later
  // time, and keep the roster from outliving the credential.
  if (t <= 0 || t >= t365 || t >= t1 || t1 > t365) return std::unexpected(Invalid());

  // 4. The random draws, in their fixed order.
  SystemRandom system_random;
  platform::Reader* random = input.Random != nullptr ? input.Random : &system_random;
  std::array<uint8_t, kRecoverySaltBytes> salt{};
  TV_TRY(ReadGenesisRandom(random, salt, "recovery salt"));
  // Tested before the multiplication, because signed overflow is undefined; RandomUUIDv7 then
  // applies its narrower 48-bit limit.
  if (t > std::numeric_limits<int64_t>::max() / 1000) return std::unexpected(Invalid());
  TV_ASSIGN_OR_RETURN(const std::string scope_id, RandomUUIDv7(random, t * 1000));
  Bytes32 barrier{}, tree_head{}, join_nonce{};
  TV_TRY(ReadGenesisRandom(random, barrier, "security barrier"));
  TV_TRY(ReadGenesisRandom(random, tree_head, "tree head"));
  TV_TRY(ReadGenesisRandom(random, join_nonce, "device join nonce"));

  // 5. The recovery keys; the private halves are cleared on every way out from here.
  TV_ASSIGN_OR_RETURN(RecoveryKeys recovery,
                      DeriveRecoveryKeys(input.RecoveryPhrase, kRecoveryKDFProfileID, salt));
  // Declared after recovery, so it runs while the keys still exist, including when a later step
  // returns early.
  struct ClearOnExit {
    RecoveryKeys& Keys;
    ~ClearOnExit() { Keys.Clear(); }
  } clear_recovery{recovery};

  // 6. The trust anchor, signed by the recovery root key.
  AccountTrustAnchorV1 anchor;
  // A reference into anchor: the fields set through it are the body that is signed below, so all
  // of them must be set before SignInto.
  AccountTrustAnchorUnsignedV1& a = anchor.Anchor;
  a.Version = 1;
  a.ServiceOrigin = input.ServiceOrigin;
  a.AccountID = input.AccountID;
  a.PersonalScopeID = scope_id;
  a.RecoveryKDFProfileID = std::string(kRecoveryKDFProfileID);
  a.RecoverySalt = salt;
  a.RecoveryRootPublicKey = recovery.RootPublic;
  a.RecoveryWrapKeyID = recovery.WrapKeyID;
  a.RecoveryWrapPublicKey = recovery.WrapPublic;
  a.AuthorityEpoch = 1;
  a.Authorities = std::vector<RosterAuthorityV1>{{.DeviceID = input.DeviceID,
                                                  .SigningKeyID = id.SigningKeyID,
                                                  .SigningPublicKey = id.SigningPublic}};
  a.AuthorityThreshold = 1;
  {
    TV_ASSIGN_OR_RETURN(const crypto::Ed25519PrivateKey root_key,
                        crypto::Ed25519KeyFromSeed(recovery.RootSeed));
    TV_TRY(SignInto(root_key, kDomainTrustAnchor, a, &anchor.RecoverySignature));
  }

  // 7. The authority state the anchor founds.
  TV_ASSIGN_OR_RETURN(const VerifiedAuthorityState authority,
                      VerifyTrustAnchor(recovery.RootPublic, anchor));

  // 8. This device's credential with its possession proof.
  DeviceCertificateV1 credential;
  DeviceCertificateUnsignedV1& c = credential.Certificate;
  FillFirstDeviceCertificate(c, input.AccountID, input.UserID, input.DeviceID, id);
  c.NotBeforeUnix = t;
  c.NotAfterUnix = t365;
  c.IssuanceMode = std::string(kIssuanceRecovery);
  c.IssuedUnderAuthorityEpoch = 1;
  c.JoinNonce = join_nonce;
  c.EnrollmentContextHash = authority.AnchorHash;
  c.IssuingAuthorityStateHash = authority.StateHash;
  // The proof has to be in place before the issuance signature, which is made over c as it then
  // stands. Changing c after that would invalidate the signature.
  TV_TRY(SignInto(id.SigningPrivate, kDomainDevicePossession, DevicePossessionPreimage(c),
                  &c.CandidateProof));
  // 9. The same check the installer applies to a stored genesis.
  TV_TRY(VerifyExistingAccountGenesisCredential(c, authority));
  // 10. Issued by this device as the single authority.
  Bytes64 issuance{};
  TV_TRY(SignInto(id.SigningPrivate, kDomainDeviceCredential, c, &issuance));
  credential.IssuerKeyIDs = std::vector<DeviceKeyID>{id.SigningKeyID};
  credential.IssuanceSignatures = std::vector<Bytes64>{issuance};

  // 11. The first roster.
  RosterManifestV1 roster;
  RosterManifestUnsignedV1& m = roster.Manifest;
  m.Version = 1;
  m.ScopeType = std::string(kScopeAccount);
  m.ScopeID = scope_id;
  m.Epoch = 1;
  m.TrustAnchorHash = authority.AnchorHash;
  m.AuthorityStateHash = authority.StateHash;
  m.AuthorityEpoch = 1;
  m.AccessGeneration = 1;
  m.IssuedAtUnix = t;
  m.NotAfterUnix = t1;
  m.MinEnvelopeVersion = 2;
  // Moves the credential away, so c must not be used from here on.
  m.Devices = std::vector<DeviceCertificateV1>{std::move(credential)};
  // Computed once the devices and the other body fields are set, and before signing, since the
  // roster signature covers it.
  TV_ASSIGN_OR_RETURN(m.AccessSetHash, AccessSetHash(m));
  Bytes64 roster_sig{};
  TV_TRY(SignInto(id.SigningPrivate, kDomainRosterManifest, m, &roster_sig));
  roster.SignerKeyIDs = std::vector<DeviceKeyID>{id.SigningKeyID};
  roster.Signatures = std::vector<Bytes64>{roster_sig};

  // 12. Verified as any first roster is.
  FixedClock clock(now);
  TV_ASSIGN_OR_RETURN(VerifiedRoster verified, VerifyGenesis(clock, authority, roster));

  // 13. The genesis security epoch.
  ExistingAccountGenesisResult out;
  // Takes the hash from the verified roster, and reads m before roster is moved into the result
  // below.
  out.SecurityEpoch =
      GenesisSecurityEpochV1{.Version = 1,
                             .ScopeType = std::string(kScopeAccount),
                             .ScopeID = scope_id,
                             .RosterHash = verified.Hash,
                             .AccessGeneration = 1,
                             .AccessSetHash = m.AccessSetHash,
                             .BarrierID = barrier,
                             .TreeHeadDigest = tree_head,
                             .KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2),
                             .KeyVersion = 0,
                             .CoordinatorGeneration = 1};
  out.Chain.Anchor = std::move(anchor);
  // Copies the public key out before the guard clears the recovery keys.
  out.Chain.ExpectedRecoveryRoot.assign(recovery.RootPublic.begin(), recovery.RootPublic.end());
  out.Chain.Roster = std::move(roster);
  out.Verified = std::move(verified);
  return out;
}

}  // namespace torvelin::identity
