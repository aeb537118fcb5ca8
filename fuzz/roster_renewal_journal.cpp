// The reader of the roster renewal journal (security-transition.journal.json in a scope folder),
// which every renewal pass reads first, and of the security-epoch.json record a renewal carries
// over. No crash; a journal it accepts encodes back to exactly the bytes read; every refusal is
// the unresolved-renewal error (the epoch record's: the metadata mismatch).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/trust/rosterenewal/journal.h"
#include "internal/securewire/errors.h"

using namespace torvelin;
using namespace torvelin::remote::trust::rosterenewal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto journal = DecodeRenewalJournal(text);
  if (journal) {
    const auto again = EncodeRenewalJournal(*journal);
    FUZZ_CHECK(again.has_value(),
               "an accepted journal does not encode: " + again.error().Message());
    FUZZ_CHECK(*again == text, "an accepted journal is not its own encoding");
    FUZZ_CHECK(!JournalLabel(*journal).empty(), "an accepted journal has no label");
  } else {
    FUZZ_CHECK(base::Is(journal.error(), ErrUnresolvedDurableRenewal),
               "a journal refused with another error: " + journal.error().Message());
  }
  const auto epoch = DecodeEpochRecord(text);
  if (!epoch) {
    FUZZ_CHECK(base::Is(epoch.error(), securewire::ErrMetadataMismatch),
               "an epoch record refused with another error: " + epoch.error().Message());
  }
  return 0;
}
