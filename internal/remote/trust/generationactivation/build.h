#pragma once
// Making an activation: a fresh statement from the scope's verified roster and security epoch
// (Prepare), one authority's endorsement of it (Endorse), the threshold check that turns
// endorsements into the attestation blob (Finalize), and all three at once for a roster whose
// threshold is 1 (Build). Every operation is a pure function of its input, the clock and the
// random source; on failure no partial result leaves it.
//
// A statement is valid for kStatementLifetimeSeconds from its issue time and is accepted up to
// kMaxIssueAheadSeconds ahead of this device's clock.

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/remote/trust/generationactivation/records.h"

namespace torvelin::remote::trust::generationactivation {

struct Prepared {
  GenerationActivationUnsignedV1 Statement;
  Bytes32 Binding{};
};

struct Finalized {
  std::vector<uint8_t> Blob;
  GenerationActivationAttestationV1 Attestation;
  Bytes32 Binding{};
};

// The statement the inputs describe, with its issue time, expiry and nonce left zero: the scope's
// roster and security epoch must agree (ErrInvalidLocalState otherwise).
base::Result<GenerationActivationUnsignedV1> PrepareUnsigned(const BuildInput& input);

// A fresh statement issued now (input.Now or the clock) with a random nonce, and its binding
// digest. A failed random read is "generation activation: nonce: <cause>", an all-zero draw
// "generation activation: nonce".
base::Result<Prepared> Prepare(const BuildInput& input);

// Whether s is the inputs' statement (times and nonce aside), with a non-zero nonce, an expiry
// 1 to 600 s after its issue time, issued at most 300 s ahead of now and not yet expired at now
// (input.Now or the clock). ErrInvalidLocalState otherwise.
[[nodiscard]] base::Error ValidatePrepared(const BuildInput& input,
                                           const GenerationActivationUnsignedV1& s);

// This device's endorsement of s. ErrSigningAuthorityUnavailable unless this device holds a whole
// signing key, is an authority of the roster under it and has a credential in the roster that
// covers the statement. The threshold is not looked at.
base::Result<ActivationEndorsementV1> Endorse(const BuildInput& input,
                                              const GenerationActivationUnsignedV1& s);

// The attestation of s from endorsements (in any order): at least the threshold of them, at most
// the number of authorities, each by a distinct authority active for the statement whose
// signature verifies; else ErrSigningAuthorityUnavailable. The same endorsements in any order
// give the same blob.
base::Result<Finalized> Finalize(const BuildInput& input, const GenerationActivationUnsignedV1& s,
                                 const std::vector<ActivationEndorsementV1>& endorsements);

// Prepare, Endorse and Finalize with this device's endorsement alone: succeeds only where this
// device is an authority and the threshold is 1.
base::Result<Finalized> Build(const BuildInput& input);

}  // namespace torvelin::remote::trust::generationactivation
