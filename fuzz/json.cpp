// The JSON codec: any text either fails to parse or parses to a value whose encoding parses back
// to the same value and encodes to the same bytes again; the same holds for records decoded
// from the text (the store's events and artifact records), strictly and leniently.
#include "internal/base/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/tcf/core/records.h"

using namespace torvelin;

namespace {

void ValueRoundTrip(std::string_view text, const base::JsonReadOptions& opts) {
  auto v = base::ParseJson(text, opts);
  if (!v) return;
  FUZZ_CHECK(base::ValidJson(text), "ParseJson accepts what ValidJson refuses");
  auto once = base::EncodeJson(*v);
  FUZZ_CHECK(once.has_value(), "a parsed value does not encode: " + once.error().Message());
  auto back = base::ParseJson(*once);
  FUZZ_CHECK(back.has_value(), "encoded value does not parse: " + back.error().Message());
  FUZZ_CHECK(*back == *v, "encoded value parses to another value");
  auto twice = base::EncodeJson(*back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "value re-encoding is not stable");
  auto compact = base::Compact(text);
  FUZZ_CHECK(compact.has_value(), "valid JSON does not compact");
  auto indented = base::Indent(*compact, "", "  ");
  FUZZ_CHECK(indented.has_value(), "compacted JSON does not indent");
  auto recompact = base::Compact(*indented);
  FUZZ_CHECK(recompact.has_value() && *recompact == *compact, "indent then compact changes it");
}

template <class T>
void RecordRoundTrip(std::string_view text, const base::JsonReadOptions& opts) {
  T rec;
  if (base::DecodeJson(text, &rec, opts)) return;
  auto once = base::EncodeJson(rec);
  // Values the encoder refuses (a year outside 0..9999) may decode; they must fail cleanly.
  if (!once) return;
  T back;
  // Read back with the options it was read with: raw members (an event's payload) are kept as
  // they came, so a duplicate key inside one stays and a strict read would refuse it.
  base::Error err = base::DecodeJson(*once, &back, opts);
  FUZZ_CHECK(!err, "an encoded record does not decode: " + err.Message());
  auto twice = base::EncodeJson(back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "record re-encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JsonReadOptions lenient;
  base::JsonReadOptions strict = base::JsonReadOptions::Strict();
  strict.MaxDepth = 64;
  ValueRoundTrip(text, lenient);
  ValueRoundTrip(text, strict);
  RecordRoundTrip<tcf::Event>(text, lenient);
  RecordRoundTrip<tcf::Event>(text, strict);
  RecordRoundTrip<tcf::Artifact>(text, lenient);
  return 0;
}
