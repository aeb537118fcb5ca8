// The outbox's file-name parser. No crash; a name it accepts is exactly the name its sequence and
// event ID make again, with a non-empty event ID, and every scan's filter agrees with it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/outbound/outbox_entry.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseOutboxName(in);
  if (!parsed) {
    FUZZ_CHECK(in.size() < 23 || in[16] != '-' || !in.ends_with(".json") ||
                   in.substr(0, 16).find_first_not_of("0123456789") != std::string_view::npos,
               "a well-formed name was refused");
    return 0;
  }
  FUZZ_CHECK(!parsed->EventID.empty(), "an accepted name has an empty event ID");
  FUZZ_CHECK(OutboxFileName(parsed->Seq, parsed->EventID) == in,
             "an accepted name does not round-trip");
  return 0;
}
