// Opening legacy (version 1) envelopes as dev-b. Invariant: what opens seals again for the same
// recipient and opens as the same event, scope and project.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "fuzz/envelope_fixture.h"
#include "internal/remote/wire/envelope_v1.h"
#include "internal/tcf/core/event_hash.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& b = fuzz::Envelopes().account.Device("dev-b");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = remote::wire::OpenEnvelope(input, "dev-b", b.WrapPrivate);
  if (!got) return 0;
  auto event = tcf::MarshalEvent(got->Event);
  if (!event) return 0;  // a payload that is no JSON, or a year out of range: not sealable
  const remote::wire::Recipient to{"dev-b", b.WrapPublic};
  auto again = remote::wire::SealEnvelopeWithLevel(
      got->Scope, got->Project ? &*got->Project : nullptr, std::span(&to, 1), 6, got->Event);
  FUZZ_CHECK(again.has_value(),
             "an opened envelope does not seal again: " + again.error().Message());
  auto reopened = remote::wire::OpenEnvelope(*again, "dev-b", b.WrapPrivate);
  FUZZ_CHECK(reopened.has_value(), "a sealed envelope does not open");
  FUZZ_CHECK(tcf::MarshalEvent(reopened->Event).value_or("") == *event &&
                 reopened->Scope == got->Scope && reopened->Project == got->Project,
             "the event changed through a seal and an open");
  return 0;
}
