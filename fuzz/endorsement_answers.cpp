// The relay's answers to an authority endorsement exchange, as both collectors decode them: the
// input is the answer's JSON. No crash; a freshness answer accepted holds a proposal whose digest
// is the answer's and which is its own canonical roster encoding; an activation answer accepted
// holds a canonical statement that expires with the answer; every refusal is the collector's own
// error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/drivers/collectors.h"
#include "internal/remote/trust/generationactivation/records.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plugin::proto::RemoteExchangeAuthorityEndorsementsV1Result answer;
  if (base::DecodeJson(text, &answer)) return 0;

  const auto roster = remote::trust::drivers::DecodeFreshnessAnswer(answer);
  if (roster) {
    const auto bytes = identity::CanonicalRosterBytes(*roster);
    FUZZ_CHECK(bytes && answer.Proposal && *bytes == *answer.Proposal,
               "an accepted roster proposal is not its own canonical form");
    FUZZ_CHECK(base::Sha256Sum(*answer.Proposal) == answer.ProposalDigest,
               "an accepted proposal does not match its digest");
    FUZZ_CHECK(answer.ExpiresAtUnix > 0, "an accepted answer without an expiry");
  } else {
    FUZZ_CHECK(roster.error() == identity::ErrInvalidFreshnessRenewal,
               "a freshness answer refused with another error: " + roster.error().Message());
  }

  const auto statement = remote::trust::drivers::DecodeActivationAnswer(answer);
  if (statement) {
    const auto bytes = remote::trust::generationactivation::EncodeUnsignedCanonical(*statement);
    FUZZ_CHECK(bytes && answer.Proposal && *bytes == *answer.Proposal,
               "an accepted statement is not its own canonical form");
    FUZZ_CHECK(base::Sha256Sum(*answer.Proposal) == answer.ProposalDigest,
               "an accepted statement does not match its digest");
    FUZZ_CHECK(statement->NotAfterUnix == answer.ExpiresAtUnix,
               "an accepted statement does not expire with its answer");
  } else {
    FUZZ_CHECK(
        statement.error() == remote::trust::generationactivation::ErrUnresolvedPendingActivation,
        "an activation answer refused with another error: " + statement.error().Message());
  }
  return 0;
}
