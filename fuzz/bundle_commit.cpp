// The semantic check and the commit into a fresh store: the input is a list of members (see
// members.h) that the target packs with a right manifest, so that records, event chains, heads,
// counts, blob names and the commit itself meet arbitrary content. Invariants in bundle_run.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/bundle_run.h"
#include "fuzz/members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvelin::fuzz;
  std::string bundle =
      MembersBundle(SplitMembers(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (!bundle.empty()) OpenVerifyCommit(bundle);
  return 0;
}
