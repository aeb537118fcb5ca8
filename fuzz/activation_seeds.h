#pragma once
// Seeds of the generationactivation_records and generationactivation_state targets, written by the
// activation's own builders and stores for a test scope made in work: the byte before each seed
// picks the reader, as in the targets (and a journal seed carries its binding after it).
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/encoding.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/build.h"
#include "internal/remote/trust/generationactivation/state.h"

namespace torvelin::fuzz {

using TargetSeedFn =
    std::function<void(const std::string& target, const std::string& name, std::string_view data)>;

inline void ActivationSeeds(const std::string& work, const TargetSeedFn& seed) {
  using namespace remote::trust::generationactivation;  // NOLINT
  auto with = [](char selector, std::string_view data) {
    return std::string(1, selector) + std::string(data);
  };
  auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  TestScope scope(work + "/activation-identity", 2);
  BuildInput in = scope.Input();
  const std::string nonce(32, 'Z');  // seeds that do not change from one run to the next
  platform::StringReader random(nonce);
  in.Random = &random;
  auto prepared = Prepare(in);
  FUZZ_CHECK(prepared.has_value(), "prepare");
  const GenerationActivationUnsignedV1& s = prepared->Statement;
  auto a = Endorse(in, s);
  auto b = Endorse(scope.Input(1), s);
  FUZZ_CHECK(a && b, "endorse");
  auto final = Finalize(in, s, {*a, *b});
  FUZZ_CHECK(final.has_value(), "finalize");

  const std::string records = "generationactivation_records";
  seed(records, "attestation.cbor", with('\0', text(final->Blob)));
  seed(records, "statement.cbor", with('\1', text(*EncodeUnsignedCanonical(s))));
  seed(records, "authority-digest.txt", with('\2', base::HexEncode(final->Binding)));

  const std::string state = "generationactivation_state";
  DurableState d;
  d.Version = 1;
  d.StreamEpoch = std::string(kTestStreamEpoch);
  d.PublishedDigest.fill(1);
  d.ActivatedBindingDigest.fill(2);
  d.AuthorityDigest.fill(3);
  d.AuthorityRevision = 4;
  seed(state, "active.json", with('\0', *EncodeDurableState(d)));
  d.Pending = PendingActivation{.BindingDigest = final->Binding,
                                .AttestationBlob = final->Blob,
                                .PreparedAt = scope.Clock.Now()};
  seed(state, "pending.json", with('\0', *EncodeDurableState(d)));
  const std::string binding(final->Binding.begin(), final->Binding.end());
  seed(state, "journal-proposal.json",
       with('\1', binding + *EncodeEndorsementJournal(final->Binding, s, {})));
  seed(state, "journal-endorsed.json",
       with('\1', binding + *EncodeEndorsementJournal(final->Binding, s, {*a, *b})));
  seed(state, "security-epoch.json",
       with('\2', *securityepoch::EncodeSecurityEpochState(scope.Epoch)));
}

}  // namespace torvelin::fuzz
