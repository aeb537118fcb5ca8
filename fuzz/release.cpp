// The release listing answer of the update check. Whatever it accepts names a target that
// validates, whose sequence is its version's, and which the smallest listing of the same release
// names again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/update/discovery.h"
#include "internal/update/version_sequence.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto target = update::ParseLatestRelease(in);
  if (!target) return 0;
  FUZZ_CHECK(!target->Validate(), "an accepted release gives a target that does not validate");
  auto seq = update::VersionSequence(target->Version);
  FUZZ_CHECK(seq.has_value() && *seq == target->Sequence, "the sequence is not the version's");
  std::string minimal = R"({"tag_name":"v)" + target->Version + R"(","assets":[)";
  for (const char* name : update::kRequiredAssets) {
    minimal += std::string(minimal.ends_with('[') ? "" : ",") + R"({"name":")" + name + "\"}";
  }
  minimal += "]}";
  auto again = update::ParseLatestRelease(minimal);
  FUZZ_CHECK(again.has_value() && again->Version == target->Version &&
                 again->Sequence == target->Sequence,
             "the same release listed plainly names another target");
  return 0;
}
