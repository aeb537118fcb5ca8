// An adapter plug-in's plugin.json. A manifest that reads writes, reads back to the same bytes and
// validates the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/manifest.h"

using namespace torvelin;
namespace proto = torvelin::plugin::proto;

// Decodes the input, validates and encodes it, then puts the copy that reads back through the same
// steps and compares bytes and validation message. A manifest that fails validation is not
// dropped: it has to survive the round trip with its failure unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  proto::Manifest m;
  if (base::DecodeJson(json, &m)) return 0;
  base::Error verdict = m.Validate();
  FUZZ_CHECK(!verdict || !(m.IsAdapter() && m.IsRemote()), "a manifest is of both kinds");
  auto once = base::EncodeJson(m);
  FUZZ_CHECK(once.has_value(), "a manifest that reads does not write");
  proto::Manifest back;
  base::Error err = base::DecodeJson(*once, &back);
  FUZZ_CHECK(!err, "a written manifest does not read back: " + err.Message());
  FUZZ_CHECK(base::EncodeJson(back).value() == *once, "a manifest changes on a round trip");
  base::Error again = back.Validate();
  // Verdicts are compared by message, so a manifest refused for one reason before the trip and for
  // another after it fails here.
  FUZZ_CHECK(verdict.Message() == again.Message(), "validation changes on a round trip");
  return 0;
}
