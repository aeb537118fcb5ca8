/*
 * Writes, reads and checks the journal that holds a genesis until its files are installed.
 * Encoding validates the record, hashes its JSON with the checksum set to 32 zeros, then writes it
 * again with the real checksum. Decoding parses, compares the checksum, validates, and finally
 * requires its own re-encoding to equal the input, so a record has one accepted spelling.
 * Validation rests on the chain builder, which verifies the chain inputs and returns the canonical
 * bytes with the verified roster. A separate check recognizes roster renewal journals by keys and
 * checksum without decoding their records.
 */
#include <cctype>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/genesis_internal.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {

namespace {

base::Error Conflict() { return ErrExistingAccountGenesisConflict; }

// The journal's JSON with the given checksum.
std::string WriteJournal(const ExistingAccountGenesisJournal& j, const Bytes32& checksum) {
  // The checksum written is the argument, not the one stored in j, so the same record can be
  // written with zeros or with its sum. Member order is part of the format because the decoder
  // compares whole texts.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.Uint(j.Version);
  w.Key("chain");
  WriteJournalRecord(w, j.Chain);
  w.Key("securityEpoch");
  (void)base::json_internal::EncodeValue(w, j.SecurityEpoch);
  w.Key("checksum");
  WriteJournalRecord(w, checksum);
  w.EndObject();
  return w.Take();
}

bool SameAuthorityKeys(const RosterAuthorityV1& a, const DeviceCertificateUnsignedV1& c) {
  return a.DeviceID == c.DeviceID && a.SigningKeyID == c.SigningKeyID &&
         a.SigningPublicKey == c.SigningPublicKey;
}

}  // namespace

Bytes32 JournalChecksum(std::string_view domain, std::string_view zeroed_json) {
  base::Sha256 h;
  h.Update(domain);
  // The NUL byte marks where the domain ends, so a longer domain with a shorter text cannot give
  // the same input.
  h.Update(std::string_view("\0", 1));
  h.Update(zeroed_json);
  return h.Finish();
}

// Turns a JSON key into a field name: "recoveryKdfProfileId" becomes "RecoveryKDFProfileID" and
// "signerKeyIds" becomes "SignerKeyIDs". In "identityRoot" just the first letter changes, because
// the "Id" there is followed by a small letter.
std::string CapitalizedFieldName(std::string_view key) {
  std::string out(key);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  for (size_t p = out.find("Kdf"); p != std::string::npos; p = out.find("Kdf", p + 3)) {
    out.replace(p, 3, "KDF");
  }
  // "Id" as a word of its own: at the end, before a capital, or as "Ids" at the end.
  for (size_t p = out.find("Id"); p != std::string::npos; p = out.find("Id", p + 2)) {
    const size_t next = p + 2;
    const bool word = next == out.size() ||
                      std::isupper(static_cast<unsigned char>(out[next])) != 0 ||
                      (out[next] == 's' && next + 1 == out.size());
    if (word) out[p + 1] = 'D';
  }
  return out;
}

base::Result<CanonicalGenesisChain> BuildCanonicalGenesisChain(
    base::Clock& clock, const ExistingAccountGenesisChainInputs& chain) {
  // The root has a variable length here but is copied into a fixed array of 32 bytes, so the
  // length is settled before the copy.
  if (chain.ExpectedRecoveryRoot.size() != 32) return std::unexpected(Conflict());
  ChainState state;
  state.Version = 1;
  std::copy(chain.ExpectedRecoveryRoot.begin(), chain.ExpectedRecoveryRoot.end(),
            state.ExpectedRecoveryRoot.begin());
  state.Anchor = chain.Anchor;
  // A genesis chain has one step, its first roster.
  state.Steps.push_back(RosterStep::Plain(chain.Roster));
  TV_ASSIGN_OR_RETURN(VerifiedRoster roster, VerifyChain(clock, state));
  auto bytes = Encode(state);
  // A failed encoding and a chain over the size bound both give the resource limit error.
  if (!bytes || bytes->size() > kMaxGenesisChainBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return CanonicalGenesisChain{std::move(*bytes), std::move(roster)};
}

base::Result<VerifiedRoster> ValidateGenesisJournal(base::Clock& clock,
                                                    const ExistingAccountGenesisJournal& j) {
  if (j.Version != 1 || j.Chain.ExpectedRecoveryRoot.size() != 32) {
    return std::unexpected(Conflict());
  }
  auto canonical = BuildCanonicalGenesisChain(clock, j.Chain);
  // The inner reason is dropped: a failed verification and even an oversized chain are reported as
  // a conflict.
  if (!canonical || canonical->Bytes.empty()) return std::unexpected(Conflict());
  const VerifiedRoster& roster = canonical->Roster;
  const RosterManifestV1& signed_roster = roster.Manifest;
  const RosterManifestUnsignedV1& m = signed_roster.Manifest;
  const auto authorities = Items(roster.Authority.Anchor.Anchor.Authorities);
  const auto devices = Items(m.Devices);
  // One authority with threshold 1, one device, one signer and one signature. The reads of element
  // 0 below depend on these counts.
  if (roster.Authority.Threshold != 1 || authorities.size() != 1 || devices.size() != 1 ||
      Items(signed_roster.SignerKeyIDs).size() != 1 ||
      Items(signed_roster.Signatures).size() != 1) {
    return std::unexpected(Conflict());
  }
  const RosterAuthorityV1& authority = authorities[0];
  const DeviceCertificateV1& credential = devices[0];
  const DeviceCertificateUnsignedV1& c = credential.Certificate;
  // The sole device must be the sole authority, and that authority must have signed both the
  // roster and the device's credential.
  if (!SameAuthorityKeys(authority, c) ||
      Items(signed_roster.SignerKeyIDs)[0] != authority.SigningKeyID ||
      Items(credential.IssuerKeyIDs).size() != 1 ||
      Items(credential.IssuanceSignatures).size() != 1 ||
      Items(credential.IssuerKeyIDs)[0] != authority.SigningKeyID) {
    return std::unexpected(Conflict());
  }
  // An error tests as true, so this branch is taken when the credential is refused.
  if (VerifyExistingAccountGenesisCredential(c, roster.Authority)) {
    return std::unexpected(Conflict());
  }
  const GenesisSecurityEpochV1& e = j.SecurityEpoch;
  // Ties the epoch to this chain by scope, roster hash and access set hash, and holds it to first
  // values: generations 1 and key version 0.
  if (e.Version != 1 || e.ScopeType != kScopeAccount ||
      e.ScopeID != j.Chain.Anchor.Anchor.PersonalScopeID || e.RosterHash != roster.Hash ||
      e.AccessGeneration != 1 || m.AccessGeneration != 1 || e.AccessSetHash != m.AccessSetHash ||
      !Nonzero32(e.BarrierID) || !Nonzero32(e.TreeHeadDigest) ||
      e.KeyMode != securityepoch::kKeyModeRecipientWrapV2 || e.KeyVersion != 0 ||
      e.CoordinatorGeneration != 1) {
    return std::unexpected(Conflict());
  }
  return roster;
}

base::Result<EncodedGenesisJournal> EncodeGenesisJournal(base::Clock& clock,
                                                         ExistingAccountGenesisJournal journal) {
  TV_ASSIGN_OR_RETURN(VerifiedRoster roster, ValidateGenesisJournal(clock, journal));
  // The journal is a copy, so a checksum the caller had set is replaced without touching the
  // caller's record.
  journal.Checksum = JournalChecksum(kGenesisJournalDomain, WriteJournal(journal, Bytes32{}));
  std::string bytes = WriteJournal(journal, journal.Checksum);
  if (bytes.size() > kMaxGenesisJournalBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return EncodedGenesisJournal{std::move(bytes), std::move(roster)};
}

base::Result<DecodedGenesisJournal> DecodeGenesisJournal(base::Clock& clock,
                                                         std::string_view data) {
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  // Trailing bytes pass the parser on purpose; the final comparison refuses them as a conflict.
  options.AllowTrailingData = true;
  options.MaxDepth = 64;
  DecodedGenesisJournal out;
  TV_TRY(base::DecodeJson(data, &out.Journal, options));
  // Exactly one value: the re-encoding below must cover every byte read, so anything after the
  // value (a newline included) fails that comparison.
  const std::string zeroed = WriteJournal(out.Journal, Bytes32{});
  if (JournalChecksum(kGenesisJournalDomain, zeroed) != out.Journal.Checksum) {
    return std::unexpected(Conflict());
  }
  auto roster = ValidateGenesisJournal(clock, out.Journal);
  if (!roster) return std::unexpected(Conflict());
  // Catches what the checksum cannot see, since that is computed from the decoded record: added
  // spacing or another spelling of a key.
  if (WriteJournal(out.Journal, out.Journal.Checksum) != data) return std::unexpected(Conflict());
  out.Roster = std::move(*roster);
  return out;
}

bool IsRosterRenewalJournal(std::string_view data) {
  auto value = base::ParseJson(data, base::JsonReadOptions::Strict());
  // Unreadable text is simply not a renewal journal; the answer is false and no error is reported.
  if (!value || !value->IsObject()) return false;
  static constexpr std::string_view kKeys[] = {"version", "previousRosterHash", "nextRoster",
                                               "nextEpoch", "checksum"};
  const auto& members = value->Members();
  // Equal counts keep the index into kKeys in range in the loop below.
  if (members.size() != std::size(kKeys)) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].Key != kKeys[i]) return false;
  }
  const base::JsonValue& sum = members.back().Value;
  if (!sum.IsArray() || sum.Items().size() != 32) return false;
  Bytes32 checksum{};
  for (size_t i = 0; i < 32; ++i) {
    auto n = sum.Items()[i].AsUint64();
    // A number above 255 would be cut to its low byte by the cast and could then match by
    // accident.
    if (!n || *n > 255) return false;
    checksum[i] = static_cast<uint8_t>(*n);
  }
  // The checksum covers the journal's compact JSON with the checksum set to 32 zeros; the member
  // is the last one, so its array closes the text just before the final brace.
  constexpr std::string_view kMember = ",\"checksum\":[";
  // The last occurrence is the outer member, even if a record inside has a member of the same
  // name.
  const size_t at = data.rfind(kMember);
  if (at == std::string_view::npos || !data.ends_with("]}")) return false;
  // The text before the checksum is reused as it stands, so the sum can be verified without
  // knowing how the inner records are encoded.
  std::string zeroed(data.substr(0, at));
  base::JsonWriter w;
  WriteJournalRecord(w, Bytes32{});
  zeroed += ",\"checksum\":" + w.Take() + "}";
  return JournalChecksum(kRosterRenewalJournalDomain, zeroed) == checksum;
}

}  // namespace torvelin::identity
