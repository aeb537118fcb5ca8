// The reader of the remote plug-in's trust checkpoint file. No crash; an accepted file holds a
// valid checkpoint and is exactly what the writer writes for it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/plugin/truststate/checkpoint.h"

using namespace torvelin;
using namespace torvelin::plugin::truststate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto checkpoint = DecodeCheckpoint(bytes);
  if (!checkpoint) return 0;
  FUZZ_CHECK(!ValidateCheckpoint(*checkpoint), "an invalid checkpoint was accepted");
  const auto again = EncodeCheckpoint(*checkpoint);
  FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, bytes),
             "an accepted checkpoint is not what the writer writes");
  return 0;
}
