// Bundle opening on tar bytes: the input is the archive inside the gzip layer (meta.json and the
// members), so that mutations reach the tar reader and the member rules rather than the gzip
// checksum. Invariants in bundle_run.h.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/bundle_run.h"
#include "fuzz/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvelin::fuzz;
  OpenVerifyCommit(Gzip(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
