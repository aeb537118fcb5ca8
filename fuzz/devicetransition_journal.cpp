// The reader of device transition journals (DecodeJournal). No crash; a refusal is the conflict
// error or, past 8 MiB, the resource limit; an accepted journal is exactly what EncodeJournal
// writes for the journal read from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/trust/devicetransition/journal.h"
#include "internal/securewire/errors.h"

using namespace torvelin;
using namespace torvelin::remote::trust::devicetransition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto journal = DecodeJournal(text);
  if (!journal) {
    const bool sized = size > kMaxJournalBytes;
    FUZZ_CHECK(
        journal.error() == (sized ? securewire::ErrResourceLimitExceeded : ErrDurableStateConflict),
        "an unexpected refusal: " + journal.error().Message());
    return 0;
  }
  FUZZ_CHECK(PhaseRank(journal->Phase) >= 0, "an accepted journal has an unknown phase");
  JournalStateV1 copy = *journal;
  const auto again = EncodeJournal(copy);
  FUZZ_CHECK(again.has_value(), "an accepted journal does not encode: " + again.error().Message());
  FUZZ_CHECK(*again == text, "an accepted journal is not its own encoding");
  FUZZ_CHECK(copy == *journal, "encoding changed the checksum of an accepted journal");
  return 0;
}
