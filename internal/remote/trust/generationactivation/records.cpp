/*
 * Encodes, decodes and digests statements and attestations through the identity codec. Both
 * decoders run through DecodeExact, so they accept and refuse by the same rule. The two digests
 * blank the fields that may vary between equivalent statements and hash the rest, each under its
 * own domain text.
 */
#include "internal/remote/trust/generationactivation/records.h"

#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"

namespace torvelin::remote::trust::generationactivation {

namespace {

// One record from data: its size in bounds, decoded with the trust chain's strict decoder and
// re-encoded to exactly data. Every refusal is ErrInvalidLocalState alone.
template <class T>
base::Result<T> DecodeExact(std::span<const uint8_t> data) {
  // Checked before decoding, so an oversized input costs no decoding work.
  if (data.empty() || data.size() > kMaxCanonicalBytes) {
    return std::unexpected(ErrInvalidLocalState);
  }
  T record;
  if (identity::Decode(data, &record)) return std::unexpected(ErrInvalidLocalState);
  auto again = identity::Encode(record);
  // The strict decoder alone is not enough: it still reads a map whose keys are out of order,
  // which would give one record several encodings.
  if (!again || !std::equal(again->begin(), again->end(), data.begin(), data.end())) {
    return std::unexpected(ErrInvalidLocalState);
  }
  return record;
}

}  // namespace

bool ValidOpaque(std::string_view text, size_t max) { return identity::ValidText(text, max); }

base::Result<std::vector<uint8_t>> EncodeUnsignedCanonical(
    const GenerationActivationUnsignedV1& s) {
  return identity::Encode(s);
}

base::Result<std::vector<uint8_t>> EncodeCanonical(const GenerationActivationAttestationV1& a) {
  return identity::Encode(a);
}

base::Result<GenerationActivationUnsignedV1> DecodeUnsignedCanonical(
    std::span<const uint8_t> data) {
  return DecodeExact<GenerationActivationUnsignedV1>(data);
}

base::Result<GenerationActivationAttestationV1> DecodeCanonical(std::span<const uint8_t> data) {
  return DecodeExact<GenerationActivationAttestationV1>(data);
}

// Taken by value: the fields are cleared in a copy and the caller's statement keeps them.
base::Result<Bytes32> BindingDigest(GenerationActivationUnsignedV1 s) {
  s.PreviousAuthorityDigest = {};
  s.IssuedAtUnix = 0;
  s.NotAfterUnix = 0;
  s.Nonce = {};
  return identity::Digest(kDomainBinding, s);
}

// Statements that differ only in their predecessor share a binding digest but fall into different
// rounds.
base::Result<Bytes32> EndorsementRoundDigest(GenerationActivationUnsignedV1 s) {
  s.IssuedAtUnix = 0;
  s.NotAfterUnix = 0;
  s.Nonce = {};
  return identity::Digest(kDomainEndorsementRound, s);
}

base::Result<std::vector<uint8_t>> SigningPreimage(const GenerationActivationUnsignedV1& s) {
  return identity::SigningPreimage(kDomainActivation, s);
}

}  // namespace torvelin::remote::trust::generationactivation
