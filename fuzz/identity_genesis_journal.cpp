// The reader of the existing-account genesis journal (security-transition.journal.json), which
// the daemon's start-up reads before anything else of the remote stack. No crash; a journal it
// accepts encodes back to exactly the bytes read, verified to the same roster; a refusal says why
// (the conflict error for anything that decodes, else the JSON decoder's error). The check of the
// renewal coordinator's journal runs on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/clock.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/identity/genesis_test_util.h"

using namespace torvelin;
using namespace torvelin::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)IsRosterRenewalJournal(text);
  base::FakeClock clock(base::Time::Unix(kGenesisTestNow, 0));
  const auto read = DecodeGenesisJournal(clock, text);
  if (!read) {
    FUZZ_CHECK(read.error() && !read.error().Message().empty(), "a refusal without a reason");
    return 0;
  }
  const auto again = EncodeGenesisJournal(clock, read->Journal);
  FUZZ_CHECK(again.has_value(), "an accepted journal does not encode: " + again.error().Message());
  FUZZ_CHECK(again->Bytes == text, "an accepted journal is not its own encoding");
  FUZZ_CHECK(again->Roster.Hash == read->Roster.Hash, "the roster changed on re-encoding");
  return 0;
}
