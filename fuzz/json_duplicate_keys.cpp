// The duplicate-key walk that guards every JSON document native backups trust (manifests, the
// sanitize journal, agent configurations being redacted). It accepts exactly what the JSON reader
// accepts when it refuses repeated keys, and a document it refuses for a repeated key is one the
// reader refuses too; no input, however deeply nested, exhausts the stack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_value.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/verify_internal.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Error err = nativebackup::RejectDuplicateJsonKeys(in);
  base::JsonReadOptions strict;
  strict.RejectDuplicateKeys = true;
  const bool reader_accepts = base::ParseJson(in, strict).has_value();
  FUZZ_CHECK(!err == reader_accepts, "the walk and the reader disagree: " + err.Message());
  if (err == nativebackup::ErrTrailingManifestData) {
    base::JsonReadOptions first_value = strict;
    first_value.AllowTrailingData = true;
    FUZZ_CHECK(base::ParseJson(in, first_value).has_value(),
               "trailing data reported after a value the reader refuses");
  }
  return 0;
}
