// The identity decoder over the trust-chain records (the first byte picks the record), and the
// verifiers over what it decodes, against a fixed valid chain: no crash; a decoded record
// re-encodes, decodes back to itself and encodes to the same bytes again; and every refusal of a
// verifier is, or wraps, one of the shared security values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/identity_fixture.h"
#include "internal/base/clock.h"
#include "internal/identity/authority.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster.h"
#include "internal/securewire/errors.h"

using namespace torvelin;
using namespace torvelin::identity;

namespace {

// Returns false when the decoder refuses the input, which is an ordinary outcome and no finding.
// On true, the record has been filled and has passed the round trip, so callers hand it to a
// verifier only then.
template <class T>
bool DecodeStable(std::span<const uint8_t> data, T* record) {
  if (Decode(data, record)) return false;
  const auto again = Encode(*record);
  FUZZ_CHECK(again.has_value(), "a decoded record does not encode: " + again.error().Message());
  T back;
  const base::Error err = Decode(*again, &back);
  FUZZ_CHECK(!err, "a re-encoded record does not decode: " + err.Message());
  FUZZ_CHECK(back == *record, "the re-decoded record differs");
  // Compares bytes as well as values, so the check does not rest on the record's equality operator
  // alone.
  FUZZ_CHECK(*Encode(back) == *again, "the encoding is not stable");
  return true;
}

// A template because the verifiers return different result types. Success passes unchecked, since
// a fuzzed record may be a valid one.
template <class T>
void CheckRefusal(const base::Result<T>& got) {
  if (got) return;
  const base::Error& err = got.error();
  FUZZ_CHECK(base::Is(err, securewire::ErrUntrustedRoster) ||
                 base::Is(err, securewire::ErrMetadataMismatch) ||
                 base::Is(err, securewire::ErrInvalidSignature),
             "a refusal without a shared security value: " + err.Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const TestChain& chain = fuzz::FixedChain();
  base::FakeClock clock(base::Time::Unix(fuzz::kIdentityNow, 0));
  // Verified once, on the first input, and reused by later ones. This holds because each call sets
  // its clock to the same fixed time.
  static const VerifiedRoster genesis = [&] {
    auto g = VerifyGenesis(clock, chain.Authority, chain.Genesis);
    FUZZ_CHECK(g.has_value(), "the fixed genesis does not verify");
    return *g;
  }();
  // The modulo gives every byte a case: 7 picks the roster, 5 and 11 the default. Renumbering the
  // cases changes what existing inputs exercise.
  switch (data[0] % 6) {
    case 0: {
      AccountTrustAnchorV1 anchor;
      if (!DecodeStable(in, &anchor)) return 0;
      // The key comes from the decoded anchor itself, so both arguments are fuzzed.
      CheckRefusal(VerifyTrustAnchor(anchor.Anchor.RecoveryRootPublicKey, anchor));
      return 0;
    }
    case 1: {
      RosterManifestV1 roster;
      if (!DecodeStable(in, &roster)) return 0;
      CheckRefusal(VerifyGenesis(clock, chain.Authority, roster));
      // The same roster is tried in both roles, as a genesis and as the successor of the fixed
      // one.
      CheckRefusal(VerifyTransition(clock, genesis, genesis.Authority, roster));
      return 0;
    }
    case 2: {
      AtomicAuthorityRosterTransitionV1 step;
      if (!DecodeStable(in, &step)) return 0;
      CheckRefusal(VerifyAtomicAuthorityRosterTransition(
          clock, genesis, step.AuthorityTransition, step.RecoveryEnrollments, step.NextRoster));
      return 0;
    }
    case 3: {
      AuthorityTransitionV1 transition;
      if (!DecodeStable(in, &transition)) return 0;
      CheckRefusal(VerifyAuthorityTransition(clock, chain.Authority, transition));
      return 0;
    }
    // This case and the default stop at the round trip, so the result is dropped.
    case 4: {
      DeviceCertificateV1 credential;
      (void)DecodeStable(in, &credential);
      return 0;
    }
    default: {
      RecoveryEnrollmentV1 enrollment;
      (void)DecodeStable(in, &enrollment);
      return 0;
    }
  }
}
