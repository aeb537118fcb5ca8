// Bundle opening on the raw file bytes (gzip, tar, manifest, members), then the semantic check
// and the commit into a fresh store; invariants in bundle_run.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/bundle_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvelin::fuzz::OpenVerifyCommit(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
