// Reading the sealed body of signed envelopes: the input is the body's JSON, sealed raw in a
// namespace-mode envelope whose header names the event the body holds. Invariant: an open
// succeeds only for one strict JSON object (no unknown key at any level) whose event hashes to its
// stored hash, and gives that event back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/envelope_fixture.h"
#include "internal/tcf/core/event_hash.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::EnvelopeFixture& f = fuzz::Envelopes();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string sealed = fuzz::EnvelopeAroundBody(body);
  if (sealed.empty()) return 0;
  auto* provider = const_cast<remote::wire::testutil::FakeNamespaceKeys*>(&f.provider);
  remote::wire::OpenedEnvelope got = remote::wire::OpenEnvelopeV2(
      sealed, "dev-b", provider, f.account.Roster, f.account.Device("dev-b").WrapPrivate, nullptr);
  if (got.Err) return 0;
  remote::wire::SealedBodyV2 strict;
  FUZZ_CHECK(!remote::wire::internal::DecodeOneJson(body, &strict),
             "opened a body that is not strict");
  FUZZ_CHECK(tcf::ComputeHash(strict.Event).value_or("") == strict.Event.Hash,
             "opened an event whose hash does not hold");
  FUZZ_CHECK(tcf::MarshalEvent(got.Body.Event).value_or("x") ==
                 tcf::MarshalEvent(strict.Event).value_or("y"),
             "the opened event is not the body's");
  return 0;
}
