/*
 * Supplies the shape and signature checks on which trust-chain verification rests. Field checks
 * for text, key IDs and times feed the list checks, and a threshold verification first tests the
 * shape of the signer and signature lists, then looks up each signer in a map of authorities keyed
 * by signing key ID and verifies its signature over one shared message. Nothing here keeps state
 * between calls; the time check reads the clock it is given.
 */
#include <set>
#include <string>

#include "internal/base/text.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/identity/checks_internal.h"

namespace torvelin::identity {

base::Error Untrusted(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(securewire::ErrUntrustedRoster), reason);
}

base::Error Mismatched(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(securewire::ErrMetadataMismatch), reason);
}

base::Error VerifyMessageSig(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                             std::span<const uint8_t> signature) {
  // Ed25519Verify refuses keys and signatures of other sizes itself.
  if (!crypto::Ed25519Verify(public_key, message, signature)) {
    return securewire::ErrInvalidSignature;
  }
  return {};
}

bool ValidText(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max || !base::ValidUTF8(text)) return false;
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so a byte test finds exactly the
  // characters below U+0020 and U+007F.
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so "é" (0xC3
    // 0xA9) would be refused without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool Nonzero32(std::span<const uint8_t, 32> value) { return !crypto::IsAllZero(value); }

bool SortedUniqueIDs(std::span<const DeviceKeyID> ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!Nonzero32(ids[i])) return false;
    // Strict order refuses duplicates as well as disorder, so one signer listed twice cannot count
    // as two towards a threshold.
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

bool AuthoritiesValid(const List<RosterAuthorityV1>& authorities, uint16_t threshold) {
  const std::span<const RosterAuthorityV1> list = Items(authorities);
  if (list.empty() || list.size() > kMaxAuthorities) return false;
  // A threshold above the list size could never be met, since signers must be distinct members.
  if (threshold < 1 || threshold > list.size()) return false;
  std::set<std::string_view> device_ids;
  for (size_t i = 0; i < list.size(); ++i) {
    const RosterAuthorityV1& a = list[i];
    if (!ValidText(a.DeviceID, kMaxDeviceIDBytes)) return false;
    // The set holds views into the strings of authorities, which outlive it.
    if (!device_ids.insert(a.DeviceID).second) return false;
    if (!Nonzero32(a.SigningKeyID) || !Nonzero32(a.SigningPublicKey)) return false;
    if (a.SigningKeyID != base::Sha256Sum(a.SigningPublicKey)) return false;
    if (i > 0 && !(list[i - 1].SigningKeyID < a.SigningKeyID)) return false;
  }
  return true;
}

bool FutureSane(base::Clock& clock, int64_t unix_seconds) {
  // The margin is added to the clock's side, so an extreme unix_seconds takes part in no
  // arithmetic that could overflow.
  return unix_seconds > 0 && unix_seconds <= clock.Now().UnixSeconds() + kMaxIssueAheadSeconds;
}

std::map<DeviceKeyID, RosterAuthorityV1> MapAuthorities(
    const List<RosterAuthorityV1>& authorities) {
  std::map<DeviceKeyID, RosterAuthorityV1> out;
  // A repeated key ID keeps the last entry; lists that pass AuthoritiesValid have none.
  for (const RosterAuthorityV1& a : Items(authorities)) out[a.SigningKeyID] = a;
  return out;
}

bool ThresholdListsValid(std::span<const DeviceKeyID> signer_key_ids,
                         std::span<const Bytes64> signatures, uint16_t threshold) {
  // A threshold of 0 never comes out of a verified authority state; refusing it keeps an empty
  // state from accepting unsigned bodies.
  return threshold >= 1 && signer_key_ids.size() == signatures.size() &&
         signer_key_ids.size() >= threshold && SortedUniqueIDs(signer_key_ids);
}

base::Error VerifyThresholdMessage(std::span<const DeviceKeyID> signer_key_ids,
                                   std::span<const Bytes64> signatures, uint16_t threshold,
                                   const std::map<DeviceKeyID, RosterAuthorityV1>& authorities,
                                   std::span<const uint8_t> message) {
  if (!ThresholdListsValid(signer_key_ids, signatures, threshold)) {
    return securewire::ErrInvalidSignature;
  }
  for (size_t i = 0; i < signer_key_ids.size(); ++i) {
    const auto it = authorities.find(signer_key_ids[i]);
    if (it == authorities.end()) return securewire::ErrInvalidSignature;
    // One bad entry refuses the whole list: with threshold 2 and three signers, two good
    // signatures do not make up for a failing third.
    TV_TRY_ERR(VerifyMessageSig(it->second.SigningPublicKey, message, signatures[i]));
  }
  return {};
}

}  // namespace torvelin::identity
